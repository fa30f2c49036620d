// End-to-end checks of the command line and the intake: argument count, usage, options,
// test banner, per-input header, length and rate checks, and the exit code of each stage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "driver/cpu.h"
#include "run_tool.h"
#include "wav_fixture.h"

namespace {

// Line-wise output appends one line feed to the text.
std::string line(const std::string& text) { return text + "\n"; }

// The line ends are spelled out byte by byte: each literal given to line() ends in CR and line()
// adds the LF. A literal ending in "\r\n\r" therefore gives its own line end plus one blank line.
// The "Detectable offset" text already carries CR LF, so it is joined without line(), which would
// add a second LF.
std::string usage_text() {
    return line("Alignex ver.5.0.2 ()\r") + line(" Equalize offset and gain of wav files.\r") +
           line("  Accept 32bit float, 32bit, 16bit int 44100/48000 Hz stereo wav.\r") +
           line("   Then output them as 16bit raw/wav, to perform an abc/hr test.\r\n\r") +
           line("     usage:  alignex5 original.wav lossy1.wav lossy2.wav.....\r\n\r") +
           " Detectable offset: -4410 ~ 8819[sample].\r\n" +
           line("   Yulewalk filter for 44.1/48kHz is used to normalize gain.\r\n\r") + line(" Options\r") +
           line("  -flat : disable Yulewalk filter, use Unweighted filter like ABC/HR for Java.\r") +
           line("  -wav  : output to wav format, instead of raw.\r") +
           line("  -test : self-testing the yulewalk filter based gain equalizing.\r") +
           line("  -clip : Intentionally limit the float wav input to 1.0.\r") +
           line("  -nosse: disable the SSE optimization. the result should be identical.\r") + line("\r");
}

// Asks CPUID leaf 1 and tests the SSE bit of EDX, so the expected texts follow the machine the
// tests run on instead of assuming a processor.
bool host_has_sse() {
    uint32_t a = 0, b = 0, c = 0, d = 0;
    cpuid(1, &a, &b, &c, &d);
    return (d & CPU_EDX_SSE) != 0;
}

// What the processor check prints on this host once the usage is behind.
std::string cpu_text() {
    // Empty on a host with SSE, so the cases can put cpu_text() in front of their expected text
    // without a condition.
    return host_has_sse() ? std::string() : line("Your old CPU doesn't support SSE. SSE code disabled.\r");
}

// The texts below are compared byte for byte, so spelling, the blank before CR and the leading
// blanks all count. A change of wording in the tool has to be repeated here.
const std::string WAV_LINE = line("-wav, setting to wav output. \r");
const std::string FLAT_LINE = line("-flat, using the flat filter, instead of the yulewalk filter. \r");
const std::string TEST_LINE = line("-test, setting the test mode. Test the sanity of the yulewalk filter. \r");
const std::string NOSSE_LINE = line("-nosse, disabling the SSE optimized code. \r");
// Follows NOSSE_LINE when SSE is off by the time the option is met, either because the host has
// none or because an earlier -nosse switched it off.
const std::string ALREADY_LINE = line("        Although SSE has disabled already. \r");
const std::string CLIP_LINE = line("-clip, limiting the float input range to +/- 1.0. \r");
const std::string DIFF_LINE = line("-diff, output the diff. You may also want to use -wav option. \r");

// position counts from 0 after the program name, and "1+" is printed literally. The third argument
// "-wa" has position 2 and gives "argv[1+2]=-wa, Unrecognized option."
std::string unrecognised(int position, const std::string& arg) {
    return "argv[1+" + std::to_string(position) + "]=" + arg + ", Unrecognized option. \r\n";
}

// Only the opening of the self-test's output. What follows it is not compared here, so cases that
// expect BANNER set prefix_only.
const std::string BANNER = line("Test mode: self-test the sanity of the volume equalization,\r") +
                           line(" using internally generated test waveform.\r") +
                           line("If the default yulewalk filter is properly working, \r") +
                           line(" the offset shoule be -1, 23, -456, 7890, -987, 65, -4, \r") +
                           line(" the gain should be about 1.10, 1.20, 1.30, 1.40, 1.50, 1.60, 1.70.\r");

// Expected with exit code 22, when at least two arguments were given but none of them is a file
// name.
const std::string NO_FILES = line("Error: There were no arguments of wav files. \r") +
                             line(" You need 1 original wav file and 1+ comare wav file(s). \r");

// Comes before the original is opened: the cases with an empty or a missing original still expect
// this line, followed by the refusal.
std::string reference(const std::string& arg) { return "alignex v.5.0.2  /  original reference file:" + arg + "\r\n"; }

// A notice and not an error: the cases that expect it also expect exit code 0, and the run goes on
// to write the output.
std::string no_compare(const std::string& path) {
    return "There were a reference wav file " + path + ", but no compare wav file. \r\n";
}

// Type code, index in two places, ">", name part cut or filled to 14, ">".
std::string tag(const std::string& code, int index, const std::string& name) {
    // Holds the index and its terminator; snprintf would cut a longer number to 7 characters.
    // Index 0 becomes " 0", so tag("Int", 0, "a.wav") starts with "Int 0>a.wav".
    char head[8];
    std::snprintf(head, sizeof head, "%2d", index);
    // Cut first, then filled, so the field is exactly 14 wide either way: "q.wav" gets nine
    // blanks. Folders are not removed here, so callers pass the bare file name.
    std::string n = name.substr(0, 14);
    n.resize(14, ' ');
    return code + head + ">" + n + ">";
}

// shown is not the frame count of the file but that count plus 4410: a file of 17639 frames is
// reported as 22049, one of 100 frames as 4510. By the same sum the minimum of 17640 corresponds
// to the recommended 22050.
std::string too_short(const std::string& t, int shown) {
    return "MINIMAL_WAV_LENGTH : 17640[samples]\r\n       RECOMMENDED : 22050[samples]\r\nshortest_wav_length: " +
           std::to_string(shown) + "[samples]\r\n" + t + " INPUT FILES TOO SHORT.\r\n";
}

// id is what the tool could read of the chunk's name. It is empty when the file ended before the
// chunk header, as in the case cut inside the form type.
std::string skipped(const std::string& t, const std::string& id) {
    return t + " skipped unknown chunk '" + id + "' while searching 'fmt '.\r\n";
}

// stops picks the second line: true for a rate that ends the run with exit code 16, false for one
// that is only advised against. The cases put the accepted range at 2000 to 192000 Hz, both ends
// included.
std::string rate_lines(const std::string& t, int rate, bool stops) {
    return t + " The sample rate of this file is " + std::to_string(rate) + "Hz.\r\n" + t +
           (stops ? " this file might be collapsed, stopping. \r\n"
                  : " Using sample rate other than 44.1kHz, 48kHz is not recommended.\r\n");
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
}

// The fewest frames that pass the length check; one less ends the run with exit code 20. Passing
// the intake does not mean that the analysis has enough to compare.
constexpr int32_t MIN_FRAMES = 17640;

// A music-like 16-bit file that passes the intake.
wav_layout music16(int32_t frames = MIN_FRAMES, int32_t rate = 44100, uint32_t seed = 1) {
    // The seed is handed to the signal generator. Cases with two accepted files give the second
    // one another seed or build it in another way.
    return stereo16(to_int16(music_signal(frames, seed)), rate);
}

// ASSERT_TRUE needs a function returning void and leaves only this function. After a failed write
// the caller goes on, so a later mismatch in the tool's output may be just a consequence of it.
void write_in(const std::string& dir, const std::string& name, const wav_layout& layout) {
    ASSERT_TRUE(write_wav(dir + "/" + name, layout)) << name;
}

// Writes the bytes without any WAV structure, for files that end before a header is complete, down
// to an empty one.
void write_raw(const std::string& dir, const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(write_bytes(dir + "/" + name, std::vector<uint8_t>(bytes.begin(), bytes.end()))) << name;
}

// A chunk id has four characters, so n may be at most 10: the ids run from "unk0" to "unk9", and
// an eleventh would become "unk10".
std::vector<extra_chunk> unknown_chunks(int n, int32_t size) {
    std::vector<extra_chunk> out;
    for (int k = 0; k < n; ++k) out.push_back(make_chunk("unk" + std::to_string(k), size));
    return out;
}

// The messages for the first n chunks of unknown_chunks().
std::string skipped_unknown(const std::string& t, int n) {
    // Builds the ids in the same way and order as unknown_chunks(); the two have to be changed
    // together.
    std::string out;
    for (int k = 0; k < n; ++k) out += skipped(t, "unk" + std::to_string(k));
    return out;
}

// A chunk header whose size field promises a body the file does not hold.
extra_chunk declared_only(const std::string& id, int32_t declared_size) {
    // Starts from an empty body, then overrides only the size field, so the file stays small
    // whatever size it declares.
    extra_chunk c = make_chunk(id, 0);
    c.declared_size = declared_size;
    return c;
}

// Both numbers are frames, not bytes: a 16-bit stereo size field of 0x80000000 bytes is a claim of
// 536870912 frames. The text begins with a blank because it is put right after a tag.
std::string held(uint32_t claimed, int32_t used) {
    return " Data chunk claims " + std::to_string(claimed) + " frames, the file holds " + std::to_string(used) +
           "; using " + std::to_string(used) + ".\r\n";
}

// The general refusal followed by the reason. A file that is missing gets the first line alone,
// which is how the two causes are told apart at the same exit code 12.
std::string not_regular(const std::string& path) {
    return "Cannot open this file : " + path + "\r\n" + path +
           " is not a regular file: inputs are read twice, so they must be regular files.\r\n";
}

// Follows symbolic links, and gives false for every failure of stat, not just for a missing file.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One run of the tool: make fills a fresh directory, then args are passed with that directory,
// which is why the file names in the tables are relative.
struct cli_case {
    const char* name;
    // May be empty when the case needs no files; run_case() tests for that before calling it.
    std::function<void(const std::string& dir)> make;
    std::vector<std::string> args;
    int exit_code;
    std::string expected;  // the whole output, or its beginning when `prefix_only`
    // Needed where the run goes on after the intake and prints analysis results, which these
    // tables do not describe.
    bool prefix_only;
};

// The output is compared with EXPECT and not ASSERT, so a mismatch in the exit code still shows
// the text mismatch, and the directory is still removed at the end. The one ASSERT comes before
// there is anything to remove.
void run_case(const cli_case& c) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir("alignex_intake_");
    ASSERT_FALSE(dir.empty());
    if (c.make) c.make(dir);
    tool_result r = run_tool(c.args, dir);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.prefix_only) {
        // When the output is shorter than expected, substr from 0 returns all of it, so the
        // comparison fails instead of throwing.
        EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected);
    } else {
        EXPECT_EQ(r.out, c.expected);
    }
    std::filesystem::remove_all(dir);
}

// A fatal failure inside run_case() returns from that call only, so the remaining cases still run.
void run_all(const std::vector<cli_case>& cases) {
    for (const cli_case& c : cases) run_case(c);
}

// A std::function without a target converts to false, and run_case() then skips the preparation.
// Calling it would throw.
const auto NOTHING = std::function<void(const std::string&)>();

}  // namespace

TEST(CommandLine, CountUsageAndOptions) {
    // Fifteen arguments are refused even when all are options, and before the processor check, so
    // that output has no cpu_text(). Fourteen are the largest accepted number.
    const std::vector<std::string> fifteen(15, "-flat");
    const std::vector<std::string> fourteen(14, "-flat");
    // With SSE present the first -nosse switches it off and only the second finds it off already.
    // Without SSE both find it off, so the extra line comes twice.
    const std::string nosse_twice =
        host_has_sse() ? NOSSE_LINE + NOSSE_LINE + ALREADY_LINE : NOSSE_LINE + ALREADY_LINE + NOSSE_LINE + ALREADY_LINE;
    // The number of arguments picks the path. None gives the usage; exactly one gives the usage
    // and then the self-test, even for a file name; two or more drop the usage. Options match by
    // their beginning and by case: "-wave" counts as -wav, while "-wa" and "-Wav" are
    // unrecognized, and an unrecognized option does not stop the parsing.
    const std::vector<cli_case> cases = {
        {"no argument", NOTHING, {}, 0, usage_text(), false},
        {"fifteen arguments", NOTHING, fifteen, 1, "Too many lossy files : wav_num:15.\r\n", false},
        {"fourteen arguments", NOTHING, fourteen, 22, cpu_text() + repeat(FLAT_LINE, 14) + NO_FILES, false},
        {"prefix matching",
         NOTHING,
         {"-wave", "-nosseXYZ", "-wa", "-Wav", "-", "-x", "-clipped", "-diffs"},
         22,
         cpu_text() + WAV_LINE + NOSSE_LINE + unrecognised(2, "-wa") + unrecognised(3, "-Wav") + unrecognised(4, "-") +
             unrecognised(5, "-x") + CLIP_LINE + DIFF_LINE + NO_FILES,
         false},
        {"nosse twice", NOTHING, {"-nosse", "-nosse"}, 22, cpu_text() + nosse_twice + NO_FILES, false},
        {"lone option runs the self-test", NOTHING, {"-flat"}, 0, usage_text() + cpu_text() + FLAT_LINE + BANNER, true},
        {"lone file name is never opened", NOTHING, {"absent.wav"}, 0, usage_text() + cpu_text() + BANNER, true},
        {"test option ignores the file names",
         NOTHING,
         {"-test", "absent1.wav", "absent2.wav"},
         0,
         cpu_text() + TEST_LINE + BANNER,
         true},
    };
    run_all(cases);
}

TEST(Intake, FileArgumentsAndChecks) {
    // Files are taken in order and the first failure ends the run. Several cases name a b.wav that
    // they never create: the original is refused first, so no message about b.wav may appear.
    // Where the compare file is the subject, the original has to be valid.
    const std::vector<cli_case> cases = {
        {"empty argument",
         NOTHING,
         {"", "b.wav"},
         12,
         cpu_text() + reference("") + line("Cannot open this empty path ''\r"),
         false},
        {"missing original",
         [](const std::string& d) { write_in(d, "b.wav", music16()); },
         {"missing.wav", "b.wav"},
         12,
         cpu_text() + reference("missing.wav") + "Cannot open this file : missing.wav\r\n",
         false},
        {"missing compare file",
         [](const std::string& d) { write_in(d, "a.wav", music16()); },
         {"a.wav", "missing.wav"},
         12,
         cpu_text() + reference("a.wav") + "Cannot open this file : missing.wav\r\n",
         false},
        {"one option and one file name",
         [](const std::string& d) { write_in(d, "a.wav", music16()); },
         {"-clip", "a.wav"},
         0,
         cpu_text() + CLIP_LINE + reference("a.wav") + no_compare("a.wav"),
         true},
        {"original of 17639 frames",
         [](const std::string& d) { write_in(d, "a.wav", music16(MIN_FRAMES - 1)); },
         {"a.wav", "b.wav"},
         20,
         cpu_text() + reference("a.wav") + too_short(tag("Int", 0, "a.wav"), 22049),
         false},
        {"32-bit float original of 17639 frames",
         [](const std::string& d) { write_in(d, "a.wav", stereo_float(to_float(music_signal(MIN_FRAMES - 1, 2)))); },
         {"a.wav", "b.wav"},
         20,
         cpu_text() + reference("a.wav") + too_short(tag("FLO", 0, "a.wav"), 22049),
         false},
        {"compare file of 17639 frames, also at another rate",
         [](const std::string& d) {
             write_in(d, "a.wav", music16());
             // Wrong in both length and rate, which fixes the order of the checks: the length is
             // tested first, so only exit code 20 and its message are expected, not 21.
             write_in(d, "b.wav", music16(MIN_FRAMES - 1, 48000));
         },
         {"a.wav", "b.wav"},
         20,
         cpu_text() + reference("a.wav") + too_short(tag("Int", 1, "b.wav"), 22049),
         false},
        {"44100 against 48000 Hz",
         [](const std::string& d) {
             write_in(d, "a.wav", music16());
             // Long enough to pass the length check, so that the rate comparison with the original
             // is reached.
             write_in(d, "b.wav", music16(MIN_FRAMES, 48000, 2));
         },
         {"a.wav", "b.wav"},
         21,
         cpu_text() + reference("a.wav") + tag("Int", 1, "b.wav") + " This file has a sampling rate 48000 Hz. \r\n" +
             " But the original reference file is 44100 Hz. \r\n",
         false},
        {"extensible float compare file at another rate",
         [](const std::string& d) {
             write_in(d, "a.wav", music16());
             wav_layout s = stereo_float(to_float(music_signal(MIN_FRAMES, 3)), 48000);
             // 0xFFFE is the extensible format tag, which moves the real format into the sub
             // format, where 3 means float. The tag code then reads FLX. The -diff between the two
             // names does not count as a file, so b.wav keeps index 1.
             s.format_tag = 0xFFFE;
             s.sub_format = 3;
             write_in(d, "b.wav", s);
         },
         {"a.wav", "-diff", "b.wav"},
         21,
         cpu_text() + DIFF_LINE + reference("a.wav") + tag("FLX", 1, "b.wav") +
             " This file has a sampling rate 48000 Hz. \r\n But the original reference file is 44100 Hz. \r\n",
         false},
        // A short read after a full one shows only its own bytes.
        {"short compare file after a valid original",
         [](const std::string& d) {
             write_in(d, "a.wav", music16());
             write_raw(d, "b.wav", "RI");
         },
         {"a.wav", "b.wav"},
         13,
         cpu_text() + reference("a.wav") + "RIFF != RI\r\n" + tag("???", 1, "b.wav") +
             " Not a valid RIFF WAV File: b.wav\r\n",
         false},
        {"only options, then no file",
         NOTHING,
         {"-clip", "-diff"},
         22,
         cpu_text() + CLIP_LINE + DIFF_LINE + NO_FILES,
         false},
    };
    run_all(cases);
}

// Inputs are read twice, for the analysis and for the output: a pipe or a device would give
// other bytes (or none) the second time, and a FIFO without a writer would block the run.
TEST(Intake, OnlyRegularFilesAreInputs) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The read end stays open in the tool, as a process substitution's does.
    const std::string pipe_name = "/dev/fd/" + std::to_string(pipe_fds[0]);
    // Four bytes fit into the pipe at once, so this does not block. The write end stays open in
    // the test until the last case is done, so a tool that read the pipe would see no end of file
    // after "RIFF".
    ASSERT_EQ(write(pipe_fds[1], "RIFF", 4), 4);
    // Returns the preparation step for a FIFO of the given name. The name is captured by copy
    // because the step runs later from the table. A regular a.wav is always added, so the FIFO can
    // take either place, original or compare file.
    auto fifo = [](const std::string& name) {
        return [name](const std::string& d) {
            write_in(d, "a.wav", music16());
            ASSERT_EQ(mkfifo((d + "/" + name).c_str(), 0644), 0);
        };
    };
    auto with_original = [](const std::string& d) { write_in(d, "a.wav", music16()); };
    // Binding a Unix socket to a path creates a socket file there.
    auto socket_file = [](const std::string& d) {
        write_in(d, "a.wav", music16());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = d + "/s.wav";
        // sun_path is a small fixed array. The strict comparison leaves room for the terminator,
        // which the copy below includes through size() + 1, so a long temporary directory fails
        // here instead of overrunning the address.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing does not remove the socket's file, so the tool still finds it under that name.
        close(fd);
    };
    auto link_to_regular = [](const std::string& d) {
        write_in(d, "a.wav", music16());
        // The target is relative and is resolved from the link's own directory, so it means the
        // a.wav written just before.
        ASSERT_EQ(symlink("a.wav", (d + "/l.wav").c_str()), 0);
    };
    // Each refused case expects exit code 12 with both lines of not_regular(), and nothing after
    // them. The last case is the counterpart: a link is judged by what it points to, so a link to
    // a regular file is accepted, and the messages keep the link's name.
    const std::vector<cli_case> cases = {
        {"FIFO without a writer as the original",
         fifo("a.fifo"),
         {"a.fifo", "a.wav"},
         12,
         cpu_text() + reference("a.fifo") + not_regular("a.fifo"),
         false},
        {"FIFO without a writer as a compare file",
         fifo("b.fifo"),
         {"a.wav", "b.fifo"},
         12,
         cpu_text() + reference("a.wav") + not_regular("b.fifo"),
         false},
        {"pipe as a compare file",
         with_original,
         {"a.wav", pipe_name},
         12,
         cpu_text() + reference("a.wav") + not_regular(pipe_name),
         false},
        {"character device as a compare file",
         with_original,
         {"a.wav", "/dev/zero"},
         12,
         cpu_text() + reference("a.wav") + not_regular("/dev/zero"),
         false},
        {"directory as a compare file",
         with_original,
         {"a.wav", "."},
         12,
         cpu_text() + reference("a.wav") + not_regular("."),
         false},
        {"socket as a compare file",
         socket_file,
         {"a.wav", "s.wav"},
         12,
         cpu_text() + reference("a.wav") + not_regular("s.wav"),
         false},
        {"symbolic link to a regular file",
         link_to_regular,
         {"-flat", "l.wav"},
         0,
         cpu_text() + FLAT_LINE + reference("l.wav") + no_compare("l.wav"),
         true},
    };
    run_all(cases);
    // The descriptors must live until all cases have run, since the /dev/fd path in the table
    // names the read end by its number.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A data chunk that claims more than the file holds (a streaming header's size, a file cut
// short), and a float file whose byte rate says 16 bits: the run uses the whole frames
// there are, so the outputs are as long as the shortest input really is.
TEST(Intake, DataChunkLongerThanTheFile) {
    // The original has 30000 frames and the longer compare files 25000 real ones, so a usable
    // length of 25000 can only come from what the compare file really holds.
    const std::vector<double> music = music_signal(30000, 5);
    const wav_layout original = stereo16(to_int16(music));
    const wav_layout shorter = stereo16(to_int16(delayed(music, 0, 0.5, 25000, 6)));
    // Works on its own copy, so every call starts from the same valid file and changes nothing but
    // the declared size. The 64-bit parameter can carry values above the signed 32-bit range, such
    // as 0xFFFFFFFF.
    auto sized = [shorter](int64_t size) {
        wav_layout s = shorter;
        s.data_size = size;
        return s;
    };
    wav_layout cut = stereo16(to_int16(delayed(music, 0, 0.5, 27000, 6)));
    // 44 header bytes, 25000 whole frames of 4 bytes and 3 bytes of another: 100047 bytes. The
    // header still claims 27000 frames, and the 3 loose bytes must not count as a frame.
    cut.cut_at = 44 + 4 * 25000 + 3;  // inside the next frame
    // 444 bytes: 100 frames behind a size of 2 GiB.
    wav_layout tiny = stereo16(to_int16(music_signal(100, 7)));
    // Divided by 4 this is exactly 536870912 frames, so no illegal-length line is expected. The
    // sizes 0xFFFFFFFF and 0x7FFFFFFF both leave 3 bytes over and do get that line before the
    // claim is reduced.
    tiny.data_size = 0x80000000LL;
    wav_layout fnt = stereo_float(to_float(delayed(music, 0, 0.5, 25000, 6)));
    // The rate that 16-bit stereo would have; float stereo takes 8 bytes a frame and so twice as
    // much. The frame count has to come from the 8 bytes and not from this field.
    fnt.byte_rate = 44100 * 4;
    const std::string B = tag("Int", 1, "b.wav");
    const std::string illegal = B + " ILLEGAL DATA CHUNK LENGTH : ";
    const struct {
        const char* name;
        wav_layout b;
        int exit_code;
        std::string head;  // the output's beginning
        // Also selects the kind of check: with 0 the run has to stop in the intake, so head is
        // then compared with the whole output and no files are read.
        int32_t usable;    // frames of each output; 0: no outputs
    } cases[] = {
        {"streaming size 0xFFFFFFFF", sized(0xFFFFFFFFLL), 0,
         reference("a.wav") + illegal + "4294967295\r\n" + B + held(1073741823, 25000), 25000},
        {"streaming size 0x7FFFFFFF", sized(0x7FFFFFFFLL), 0,
         reference("a.wav") + illegal + "2147483647\r\n" + B + held(536870911, 25000), 25000},
        {"cut short inside a frame", cut, 0, reference("a.wav") + B + held(27000, 25000), 25000},
        // Counted at 4 bytes a frame it would claim twice the frames it holds.
        {"float with a 16-bit byte rate", fnt, 0, reference("a.wav"), 25000},
        {"444 bytes claiming 2 GiB", tiny, 20, reference("a.wav") + B + held(536870912, 100) + too_short(B, 4410 + 100),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir("alignex_intake_");
        ASSERT_FALSE(dir.path.empty());
        write_in(dir.path, "a.wav", original);
        write_in(dir.path, "b.wav", c.b);
        tool_result r = run_tool({"a.wav", "b.wav"}, dir.path);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // The processor line depends on the host, so it is added here and left out of the table.
        const std::string head = cpu_text() + c.head;
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        if (c.usable == 0) {
            EXPECT_EQ(r.out, head);
            continue;
        }
        EXPECT_NE(r.out.find("usable length    : " + std::to_string(c.usable) + "\r\n"), std::string::npos) << r.out;
        // Two channels of 16 bits make 4 bytes a frame. The original is cut as well, from 30000
        // frames to the 25000 of the compare file: 100000 bytes.
        EXPECT_EQ(read_bytes(dir.path + "/a.raw").size(), 4u * c.usable);
        const std::vector<uint8_t> b_out = read_bytes(dir.path + "/b.raw");
        ASSERT_EQ(b_out.size(), 4u * c.usable);
        // The compare output ends with music, not with silence padded past its end.
        size_t last_nonzero = b_out.size();
        while (last_nonzero > 0 && b_out[last_nonzero - 1] == 0) --last_nonzero;
        // 400 bytes are the last 100 frames. Counting only the size would miss an output that was
        // filled up with zeros.
        EXPECT_GT(last_nonzero, b_out.size() - 400);
    }
}

// An infinity past the compared length of a float input (so the analysis never filters it)
// is left out of the peak: the global gain stays 1 and the outputs hold the music.
TEST(Intake, InfinityInAFloatInputLeavesThePeakAndTheGain) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<double> music = music_signal(32000, 9);
    // Takes the samples by value, so the shared signal stays intact for the other cases. Samples
    // are interleaved, so index 2 * frame is the first channel of that frame; at() throws if the
    // frame lies outside the signal.
    auto with_value_at = [](std::vector<float> v, int32_t frame, float value) {
        v.at(2 * static_cast<size_t>(frame)) = value;
        return v;
    };
    // Two samples a frame, so this is the first 30000 of the 32000 frames. The 30000 frames of the
    // shorter input set the usable length, and the infinities at frames 30500, 31000 and 31999 all
    // lie beyond it.
    const std::vector<float> orig = to_float(std::vector<double>(music.begin(), music.begin() + 2 * 30000));
    const std::vector<float> comp = to_float(delayed(music, 0, 0.5, 32000, 10));
    const std::vector<float> long_orig = to_float(music);
    const std::vector<float> short_comp = to_float(delayed(music, 0, 0.5, 30000, 10));
    const struct {
        const char* name;
        std::vector<float> a;
        std::vector<float> b;
    } cases[] = {
        {"+Inf in the compare file", orig, with_value_at(comp, 31000, inf)},
        {"-Inf in the compare file", orig, with_value_at(comp, 30500, -inf)},
        {"+Inf in the original", with_value_at(long_orig, 31999, inf), short_comp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir("alignex_intake_");
        ASSERT_FALSE(dir.path.empty());
        write_in(dir.path, "a.wav", stereo_float(c.a));
        write_in(dir.path, "b.wav", stereo_float(c.b));
        tool_result r = run_tool({"a.wav", "b.wav"}, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // Searches the whole output, so an infinite value in any printed line fails the case, not
        // just one in the gain.
        EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("global gain      : 1.000000\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("usable length    : 30000\r\n"), std::string::npos) << r.out;
        for (const char* name : {"a.raw", "b.raw"}) {
            const std::vector<uint8_t> out = read_bytes(dir.path + "/" + name);
            ASSERT_EQ(out.size(), 4u * 30000) << name;
            size_t nonzero = 0;
            for (uint8_t byte : out) nonzero += byte != 0;
            // The right size alone would also be met by a silent file. More than half of the bytes
            // being nonzero shows that the samples were not scaled away.
            EXPECT_GT(nonzero, out.size() / 2) << name;
        }
    }
}

// The shortest input decides: 17640 frames pass the intake but leave an empty compared
// window, so a run needs at least 17641 frames in every input.
TEST(Intake, ShortestRunThatWorksHas17641Frames) {
    // One frame above the minimum, 17641 in all. The cases cut their files from this one signal,
    // so they differ in length and not in content.
    const std::vector<double> music = music_signal(MIN_FRAMES + 1, 11);
    const std::string heading = line("                    Offset[sample]  Gain   Gain[dB]  Score  MaxAmplitude\r");
    const std::string silent = "ERROR: Original wav file is silent. 4410 0.000000 \r\n";
    // Either input can be the short one. At 17639 the intake refuses the file with exit code 20
    // and names it by its tag; at 17640 the run gets as far as the result heading and ends with
    // 53; at 17641 in both it completes.
    const struct {
        const char* name;
        int32_t orig_frames;
        int32_t comp_frames;
        int exit_code;
        // The end is compared because the output between the intake and the last lines varies with
        // the analysis; only the beginning and this end are fixed.
        std::string tail;  // the end of the output
    } cases[] = {
        {"original of 17639", MIN_FRAMES - 1, MIN_FRAMES + 1, 20, too_short(tag("Int", 0, "a.wav"), 22049)},
        {"compare file of 17639", MIN_FRAMES + 1, MIN_FRAMES - 1, 20, too_short(tag("Int", 1, "b.wav"), 22049)},
        {"both of 17640", MIN_FRAMES, MIN_FRAMES, 53, heading + silent},
        {"compare file of 17640", MIN_FRAMES + 1, MIN_FRAMES, 53, heading + silent},
        {"both of 17641", MIN_FRAMES + 1, MIN_FRAMES + 1, 0,
         "usable length    : 17641\r\noriginal rate    : 44100\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir("alignex_intake_");
        ASSERT_FALSE(dir.path.empty());
        // Iterators count samples and not frames, hence the factor 2 for stereo.
        const std::vector<double> orig(music.begin(), music.begin() + 2 * c.orig_frames);
        write_in(dir.path, "a.wav", stereo16(to_int16(orig)));
        write_in(dir.path, "b.wav", stereo16(to_int16(delayed(music, 0, 0.5, c.comp_frames, 12))));
        tool_result r = run_tool({"a.wav", "b.wav"}, dir.path);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        const std::string head = cpu_text() + reference("a.wav");
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        // Has to be fatal: the subtraction below is unsigned, and with an output shorter than the
        // tail it would wrap to a huge position, on which substr throws.
        ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
        // Checks both directions: a successful run leaves b.raw, and a refused one leaves none.
        EXPECT_EQ(exists(dir.path + "/b.raw"), c.exit_code == 0);
    }
}

// The expected text has the option's line before the reference line although the option stands
// after a.wav, so all options are handled before the first file is.
TEST(Intake, OptionBetweenFileNamesAppliesToBoth) {
    const std::string dir = make_temp_dir("alignex_intake_");
    ASSERT_FALSE(dir.empty());
    const std::vector<double> music = music_signal(30000, 7);
    write_in(dir, "a.wav", stereo16(to_int16(music)));
    write_in(dir, "b.wav", stereo16(to_int16(delayed(music, 37, 0.8, 30000, 8))));
    tool_result r = run_tool({"a.wav", "-wav", "b.wav"}, dir);
    EXPECT_EQ(r.exit_code, 0);
    const std::string intake = cpu_text() + WAV_LINE + reference("a.wav");
    EXPECT_EQ(r.out.substr(0, intake.size()), intake);
    // b.wav is a compare file, not a second reference: no lone-original notice.
    EXPECT_EQ(r.out.find("but no compare wav file"), std::string::npos);
    // With -wav the outputs are named with .final.wav and take the place of the raw files, for the
    // original given before the option as well as for b.wav.
    EXPECT_TRUE(exists(dir + "/a.final.wav"));
    EXPECT_TRUE(exists(dir + "/b.final.wav"));
    EXPECT_FALSE(exists(dir + "/a.raw"));
    EXPECT_FALSE(exists(dir + "/b.raw"));
    std::filesystem::remove_all(dir);
}

TEST(Intake, LoneOriginalGoesOnToTheOutput) {
    const std::string dir = make_temp_dir("alignex_intake_");
    ASSERT_FALSE(dir.empty());
    write_in(dir, "a.wav", music16());
    // The option is needed to reach this path: a single argument would start the self-test and
    // never open the file.
    tool_result r = run_tool({"-flat", "a.wav"}, dir);
    EXPECT_EQ(r.exit_code, 0);
    const std::string intake = cpu_text() + FLAT_LINE + reference("a.wav") + no_compare("a.wav");
    EXPECT_EQ(r.out.substr(0, intake.size()), intake);
    EXPECT_TRUE(exists(dir + "/a.raw"));
    std::filesystem::remove_all(dir);
}

// Header cases: each fixture is the original, given with -flat, so that an accepted header
// ends its intake with the lone-original notice.
TEST(Intake, HeaderStatusesAndMessages) {
    const std::string T = tag("???", 0, "x.wav");
    const std::string INT = tag("INT", 0, "x.wav");
    const std::string Int = tag("Int", 0, "x.wav");
    // Every case starts from a fresh valid file and applies its edit to it, so only the edited
    // part can explain the result. The edit may also replace the whole layout, as the sample rate
    // cases do.
    auto file = [](std::function<void(wav_layout&)> edit) {
        return [edit](const std::string& d) {
            wav_layout s = music16();
            edit(s);
            write_in(d, "x.wav", s);
        };
    };
    // The option after the name makes two arguments, so the file is opened as the original instead
    // of starting the self-test.
    const std::vector<std::string> args = {"x.wav", "-flat"};
    const std::string head = cpu_text() + FLAT_LINE + reference("x.wav");
    // Ends the compared text of the accepted cases; warnings come before it. Doubling the data
    // size claims 2 * 17640 = 35280 frames, so that case expects the held() line first and this
    // notice after it.
    const std::string accepted_tail = no_compare("x.wav");
    std::vector<extra_chunk> nine_odd = unknown_chunks(8, 4);
    // The odd size needs a pad byte after the body. A reader that did not skip it would look for
    // the next id one byte too early and miss "fmt ".
    nine_odd.push_back(make_chunk("odd!", 3));
    // The exit code names the stage: 12 opening, 13 RIFF id or too many chunks, 14 format tag, 15
    // channels, 16 depth or rate, 17 data chunk, 20 length. A cut at byte 10 leaves "WA" of the
    // form type, and the search then meets ten empty ids. A cut at byte 24 comes after the format
    // tag and the channel count, so the missing rate reads as 0 and is refused.
    const std::vector<cli_case> cases = {
        {"wrong RIFF id", file([](wav_layout& s) { s.riff_id = "RIFX"; }), args, 13,
         head + "RIFF != RIFX\r\n" + T + " Not a valid RIFF WAV File: x.wav\r\n", false},
        {"file of two bytes", [](const std::string& d) { write_raw(d, "x.wav", "RI"); }, args, 13,
         head + "RIFF != RI\r\n" + T + " Not a valid RIFF WAV File: x.wav\r\n", false},
        {"empty file", [](const std::string& d) { write_raw(d, "x.wav", ""); }, args, 13,
         head + "RIFF != \r\n" + T + " Not a valid RIFF WAV File: x.wav\r\n", false},
        {"directory", [](const std::string& d) { ASSERT_EQ(mkdir((d + "/x.wav").c_str(), 0755), 0); }, args, 12,
         head + not_regular("x.wav"), false},
        {"wrong WAVE id is only reported", file([](wav_layout& s) { s.wave_id = "WAVX"; }), args, 0,
         head + "WAVE != WAVX\r\n" + accepted_tail, true},
        {"cut inside the form type", file([](wav_layout& s) { s.cut_at = 10; }), args, 13,
         head + "WAVE != WA\r\n" + repeat(skipped(T, ""), 10) + T + " Chunks too much.\r\n", false},
        {"cut inside the format chunk", file([](wav_layout& s) { s.cut_at = 24; }), args, 16,
         head + rate_lines(INT, 0, true), false},
        {"format tag 2", file([](wav_layout& s) { s.format_tag = 2; }), args, 14,
         head + T + " This is not a linear(integer) or float PCM. 2\r\n", false},
        {"format tag 0xFFFF", file([](wav_layout& s) { s.format_tag = 0xFFFF; }), args, 14,
         head + T + " This is not a linear(integer) or float PCM. 65535\r\n", false},
        {"mono", file([](wav_layout& s) { s.channels = 1; }), args, 15,
         head + INT + " This is not a stereo file. # of channel is 1.\r\n", false},
        {"extensible with six channels", file([](wav_layout& s) {
             // The channel count is refused while the code is still EXT; compare FLX in the table
             // above, where the channels were right and the sub format had been read.
             s.format_tag = 0xFFFE;
             s.channels = 6;
         }),
         args, 15, head + tag("EXT", 0, "x.wav") + " This is not a stereo file. # of channel is 6.\r\n", false},
        {"24 bits", file([](wav_layout& s) { s.bits = 24; }), args, 16,
         head + INT + " This is not a 32bit nor 16bit depth wave file.\r\n" + INT +
             " This is probably a 24 bit wave file.\r\n",
         false},
        {"no data chunk", file([](wav_layout& s) { s.has_data = false; }), args, 17,
         head + Int + " There are no data chunk.\r\n", false},
        {"data size beyond the end of the file", file([](wav_layout& s) { s.data_size = 2 * s.data.size(); }), args, 0,
         head + Int + held(35280, MIN_FRAMES) + accepted_tail, true},
        {"nine unknown chunks before fmt, one of odd size",
         file([nine_odd](wav_layout& s) { s.before_fmt = nine_odd; }), args, 0,
         head + skipped_unknown(T, 8) + skipped(T, "odd!") + accepted_tail, true},
        {"nine before fmt and one between", file([](wav_layout& s) {
             // Nine skipped chunks are accepted in the case before this one. The tenth, here after
             // "fmt ", uses up the limit, so the data chunk is there but is not reached. Ten in
             // front of "fmt " fail earlier, with 13.
             s.before_fmt = unknown_chunks(9, 2);
             s.after_fmt = {make_chunk("LIST", 2)};
         }),
         args, 17, head + skipped_unknown(T, 9) + Int + " There are no data chunk.\r\n", false},
        {"ten before fmt", file([](wav_layout& s) { s.before_fmt = unknown_chunks(10, 0); }), args, 13,
         head + skipped_unknown(T, 10) + T + " Chunks too much.\r\n", false},
        // Declared sizes far beyond the file: the skip must not walk them byte by byte, nor
        // overflow when the pad byte is added.
        {"huge chunk before fmt", file([](wav_layout& s) { s.before_fmt = {declared_only("big ", 2147483647)}; }), args,
         17,
         head + skipped(T, "big ") + T + " Chunk 'big ' claims 2147483647 bytes, more than the file holds.\r\n" + T +
             " There are no data chunk.\r\n",
         false},
        {"huge chunk before data", file([](wav_layout& s) { s.after_fmt = {declared_only("big ", 2147483647)}; }), args,
         17, head + Int + " Huge chunk found, name:big  size:7fffffff \r\n" + Int + " There are no data chunk.\r\n",
         false},
        {"chunk of 65535 bytes before data", file([](wav_layout& s) { s.after_fmt = {make_chunk("LIST", 65535)}; }),
         args, 0, head + accepted_tail, true},
        {"chunk of 65536 bytes before data", file([](wav_layout& s) { s.after_fmt = {make_chunk("LIST", 65536)}; }),
         args, 0, head + Int + " Huge chunk found, name:LIST size:10000 \r\n" + accepted_tail, true},
        {"odd chunk of 65537 bytes and its pad before data", file([](wav_layout& s) {
             // The sizes are printed in hexadecimal: 65537 is 10001 and 70000 is 11170. From 65536
             // bytes on a chunk is reported but still skipped. JUNK is only recognised if the pad
             // byte after the odd chunk is skipped too.
             s.after_fmt = {make_chunk("pad1", 65537), make_chunk("JUNK", 70000)};
         }),
         args, 0,
         head + Int + " Huge chunk found, name:pad1 size:10001 \r\n" + Int +
             " Huge chunk found, name:JUNK size:11170 \r\n" + accepted_tail,
         true},
        {"22050 Hz", file([](wav_layout& s) { s = music16(MIN_FRAMES, 22050); }), args, 0,
         head + rate_lines(INT, 22050, false) + accepted_tail, true},
        {"2000 Hz", file([](wav_layout& s) { s = music16(MIN_FRAMES, 2000); }), args, 0,
         head + rate_lines(INT, 2000, false) + accepted_tail, true},
        {"192000 Hz", file([](wav_layout& s) { s = music16(MIN_FRAMES, 192000); }), args, 0,
         head + rate_lines(INT, 192000, false) + accepted_tail, true},
        {"1999 Hz", file([](wav_layout& s) { s.sample_rate = 1999; }), args, 16, head + rate_lines(INT, 1999, true),
         false},
        {"192001 Hz", file([](wav_layout& s) { s.sample_rate = 192001; }), args, 16,
         head + rate_lines(INT, 192001, true), false},
        {"negative rate", file([](wav_layout& s) { s.sample_rate = -44100; }), args, 16,
         head + rate_lines(INT, -44100, true), false},
        // The tag only shows in a message printed after the format chunk: a short input.
        {"float with 16-bit byte rate", file([](wav_layout& s) {
             // 100 stereo frames, far below the minimum, so the run stops with the length message.
             // That message carries the code Fnt, which marks the float file with this byte rate.
             s = stereo_float(std::vector<float>(2 * 100, 0.25f));
             s.byte_rate = 44100 * 4;
         }),
         args, 20, head + too_short(tag("Fnt", 0, "x.wav"), 4410 + 100), false},
    };
    run_all(cases);
}

TEST(Intake, TagShape) {
    // Ten frames are refused for their length, and that message prints the tag. Parent folders are
    // created first. On the systems these tests use, a backslash is an ordinary character in a
    // file name, so "a\b" makes one folder of that name.
    auto short_file = [](const std::string& rel) {
        return [rel](const std::string& d) {
            std::filesystem::create_directories(std::filesystem::path(d + "/" + rel).parent_path());
            write_in(d, rel, stereo16(std::vector<int16_t>(2 * 10, 0)));
        };
    };
    // 4420 is the ten frames plus 4410. The b.wav in the arguments is not created, since the run
    // ends at the original.
    auto expect = [](const std::string& arg, const std::string& t) {
        return cpu_text() + reference(arg) + too_short(t, 4420);
    };
    // The tags are written out instead of built with tag(), so they also check that helper's
    // shape. The name starts after the last separator of either kind: "sub/b\c.wav" gives "c.wav".
    // "long_name_here" is exactly 14 characters, so its extension falls away.
    const std::vector<cli_case> cases = {
        {"long name cut to 14",
         short_file("abcdefghijklmnopq.wav"),
         {"abcdefghijklmnopq.wav", "b.wav"},
         20,
         expect("abcdefghijklmnopq.wav", "Int 0>abcdefghijklmn>"),
         false},
        {"short name filled with blanks",
         short_file("q.wav"),
         {"q.wav", "b.wav"},
         20,
         expect("q.wav", "Int 0>q.wav         >"),
         false},
        // The messages keep the whole path; only the tag drops the folders.
        {"last slash separates the name",
         short_file("sub/deeper/name.wav"),
         {"sub/deeper/name.wav", "b.wav"},
         20,
         expect("sub/deeper/name.wav", "Int 0>name.wav      >"),
         false},
        {"slash after a backslash",
         short_file("a\\b/long_name_here.wav"),
         {"a\\b/long_name_here.wav", "b.wav"},
         20,
         expect("a\\b/long_name_here.wav", "Int 0>long_name_here>"),
         false},
        {"backslash after a slash",
         short_file("sub/b\\c.wav"),
         {"sub/b\\c.wav", "b.wav"},
         20,
         expect("sub/b\\c.wav", "Int 0>c.wav         >"),
         false},
        {"backslash separates the name",
         short_file("dir\\x.wav"),
         {"dir\\x.wav", "b.wav"},
         20,
         expect("dir\\x.wav", "Int 0>x.wav         >"),
         false},
        {"last backslash counts",
         short_file("a\\b\\long_name_here.wav"),
         {"a\\b\\long_name_here.wav", "b.wav"},
         20,
         expect("a\\b\\long_name_here.wav", "Int 0>long_name_here>"),
         false},
    };
    run_all(cases);
}

// A path slot holds 987 characters. A longer name is refused whole: it is never cut to
// the name of another file, here a valid input that would be accepted.
TEST(Intake, NamesLongerThanASlotAreRefused) {
    // Nested directories keep every component under the file-system's name limit.
    std::string rel;
    while (rel.size() + 100 < 987) rel += std::string(99, 'd') + "/";
    // The loop stops at nine folders of 99 characters and a slash, 900 in all. The file name fills
    // the rest: 83 letters and ".wav" make 987.
    rel += std::string(987 - rel.size() - 4, 'f') + ".wav";
    ASSERT_EQ(rel.size(), 987u);
    // Cutting this name to 987 characters would give rel, which exists and is valid, so a tool
    // that shortened it would accept the file and fail the case.
    const std::string longer = rel + "X";
    auto files = [rel](const std::string& d) {
        // create_directories returns true only if it created something, which holds because
        // run_case() gives each case a new directory. The tool gets the relative name, so its
        // length does not depend on where that directory lies.
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(d + "/" + rel).parent_path()));
        write_in(d, rel, music16());
        write_in(d, "a.wav", music16(MIN_FRAMES, 44100, 2));
    };
    // The first case shows that 987 characters are still accepted. The other two add one
    // character, once in each position, and expect the full name in the refusal with exit code 12.
    const std::vector<cli_case> cases = {
        {"987 characters", files, {rel, "-flat"}, 0, cpu_text() + FLAT_LINE + reference(rel) + no_compare(rel), true},
        {"988 characters as the original",
         files,
         {longer, "-flat"},
         12,
         cpu_text() + FLAT_LINE + reference(longer) + "Cannot open this file : " + longer + "\r\n",
         false},
        {"988 characters as a compare file",
         files,
         {"a.wav", longer},
         12,
         cpu_text() + reference("a.wav") + "Cannot open this file : " + longer + "\r\n",
         false},
    };
    run_all(cases);
}
