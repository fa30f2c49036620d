// libFuzzer harness of the whole program, run in-process on an original and 1 to 13
// compare files made from the input as whole_run_input.h describes. Beside the sanitizers'
// reports it stops at any difference between a run and the same run with -nosse toggled:
// exit code, printed bytes (but for the option's own line) and every file left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "diff_support.h"
#include "driver/driver.h"
#include "wav_fixture.h"
#include "whole_run_input.h"

namespace {

using namespace diff_support;
using namespace whole_run_input;

const char* const HARNESS = "whole_run_fuzz";
// Must match the program's output byte for byte, trailing space and line end included. Both texts
// are arrays, not pointers, so that sizeof gives their length.
const char NOSSE_LINE[] = "-nosse, disabling the SSE optimized code. \r\n";
const char ALREADY_LINE[] = "        Although SSE has disabled already. \r\n";

// Both runs use the same path, so that the paths they print are the same: the first run's
// directory is moved aside before the second gets a fresh one.
std::string base;
std::string run_dir;
std::string first_dir;
std::vector<double> music;
std::vector<uint8_t> original_fills[4];  // at level 1, made once
// With ALIGNEX_FUZZ_STDOUT=1 what each run printed is copied to the harness's own stdout, to
// see how far a reproducer gets.
int kept_stdout = -1;

struct input_file {
    std::string name;
    std::vector<uint8_t> bytes;
};

// What both runs share. file_args holds full paths in command-line order, and options_at is the
// number of them that come before the options.
struct run_case {
    std::vector<input_file> files;  // the original first; none for the compare file that names it
    std::vector<std::string> file_args;
    uint8_t options;
    int32_t options_at;
    std::string description;
};

struct outcome {
    int code;
    std::string out;
};

// A missing directory counts as empty, which is the state of first_dir whenever a case made no
// second run.
void clear_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

void remove_dir(const std::string& dir) {
    clear_dir(dir);
    rmdir(dir.c_str());
}

// Runs at exit, with base last because it holds the other two. abort skips atexit handlers, so a
// reported difference leaves the case's files on disk.
void remove_all() {
    remove_dir(run_dir);
    remove_dir(first_dir);
    rmdir(base.c_str());
}

// Gives the shared music, scaled and then converted to the coding, as the bytes that go behind a
// file's own.
std::vector<uint8_t> fill_bytes(int coding, double level) {
    if (coding == FILL_NONE) return {};
    std::vector<double> scaled(music.size());
    for (size_t k = 0; k < music.size(); ++k) scaled[k] = music[k] * level;
    switch (coding) {
        case FILL_INT16:
            return pcm16(to_int16(scaled));
        case FILL_INT32:
            return pcm32(to_int32(scaled));
        case FILL_FLOAT:
            return f32(to_float(scaled));
        default:
            return {};
    }
}

// Options in the order of OPT_ bits, with -nosse as `nosse` says.
std::vector<std::string> option_args(uint8_t options, bool nosse) {
    // The two tables go in step. For -nosse the parameter decides and the bit in `options` is
    // ignored, so one run_case yields both argument lists.
    const uint8_t BITS[] = {OPT_WAV, OPT_FLAT, OPT_NOSSE, OPT_CLIP, OPT_DIFF};
    const char* const NAMES[] = {"-wav", "-flat", "-nosse", "-clip", "-diff"};
    std::vector<std::string> out;
    for (int k = 0; k < 5; ++k) {
        if (BITS[k] == OPT_NOSSE ? nosse : (options & BITS[k]) != 0) out.push_back(NAMES[k]);
    }
    return out;
}

// Counts files and options but not the program name; toggling -nosse changes it by one.
int32_t arguments(const run_case& c, bool nosse) {
    return static_cast<int32_t>(c.file_args.size() + option_args(c.options, nosse).size());
}

// Splits the input into control bytes and the files' leading bytes. With n compare files the
// control part takes 3n + 2 bytes: two of flags, two for the original's length, then a level and a
// length for each compare file, except that the last has no length. One file needs 5 bytes, 13
// need 41.
run_case describe(const uint8_t* data, size_t size) {
    byte_reader in(data, size);
    run_case c;
    const uint8_t flags = in.u8();
    const uint8_t files = in.u8();
    c.options = flags & (OPT_WAV | OPT_FLAT | OPT_NOSSE | OPT_CLIP | OPT_DIFF);
    const int32_t count = compare_count(flags, files);
    const int coding = (flags >> FILL_SHIFT) & 3;
    const bool same_file = (flags & SAME_FILE) != 0;

    std::vector<size_t> lengths(count + 1);
    std::vector<uint8_t> levels(count + 1, SAME_LEVEL);
    lengths[0] = in.u16();
    for (int32_t k = 1; k <= count; ++k) {
        levels[k] = in.u8();
        // The last file gets the largest size_t, cut below to what is left, so it takes the rest
        // of the input.
        lengths[k] = k < count ? in.u16() : static_cast<size_t>(-1);
    }
    size_t at = in.pos;
    const char* const FILLS[4] = {"no fill", "16-bit fill", "32-bit fill", "float fill"};
    char text[160];
    std::snprintf(text, sizeof text, "%d compare file%s (asked %d%s), %s, levels", count, count == 1 ? "" : "s",
                  COMPARE_COUNTS[files & COUNT_MASK], (files & UNCAPPED) ? ", uncapped" : "", FILLS[coding]);
    c.description = text;
    for (int32_t k = 0; k <= count; ++k) {
        const std::string name = k == 0 ? "o.wav" : "c" + std::to_string(k) + ".wav";
        c.file_args.push_back(run_dir + "/" + (k == 1 && same_file ? "o.wav" : name));
        // Cannot wrap: the reader stops at size, and `at` moves by no more than `left`. With two
        // compare files, lengths 100 and 50 and 120 input bytes, 8 of them control, the files get
        // 100, 12 and 0 bytes.
        const size_t left = size - at;
        const size_t length = lengths[k] < left ? lengths[k] : left;
        // The original's path is passed again and no file is written for it. Its bytes are still
        // skipped, so flipping this flag leaves the other files' content as it was.
        if (k == 1 && same_file) {
            at += length;
            c.description += " (the original)";
            continue;
        }
        input_file f{name, std::vector<uint8_t>(data + at, data + at + length)};
        at += length;
        const uint8_t level = levels[k];
        // The fill goes behind the input's bytes, so a few bytes of input can describe a long
        // file. The original takes the ready-made fill, as its level stays at SAME_LEVEL.
        const std::vector<uint8_t> fill =
            level == SAME_LEVEL ? original_fills[coding] : fill_bytes(coding, level / static_cast<double>(SAME_LEVEL));
        f.bytes.insert(f.bytes.end(), fill.begin(), fill.end());
        c.files.push_back(f);
        if (k != 0) c.description += " " + std::to_string(level);
    }
    // Ranges from 0, before the original, to count + 1, behind the last file. Larger codes are
    // cut, since run would never reach them and would drop the options.
    c.options_at = files >> OPTIONS_AT_SHIFT;
    if (c.options_at > count + 1) c.options_at = count + 1;
    const std::vector<std::string> options = option_args(c.options, (c.options & OPT_NOSSE) != 0);
    std::string listed;
    for (const std::string& a : options) listed += (listed.empty() ? "" : " ") + a;
    c.description +=
        listed.empty() ? ", no option" : ", " + listed + " after " + std::to_string(c.options_at) + " files";
    return c;
}

// mkdir fails on a directory that exists, so run_dir must have been removed or moved aside before;
// a run then starts with its inputs and nothing else.
void write_inputs(const run_case& c) {
    if (mkdir(run_dir.c_str(), 0777) != 0) std::abort();
    for (const input_file& f : c.files) {
        if (!write_bytes(run_dir + "/" + f.name, f.bytes)) std::abort();
    }
}

// Runs the program in this process. The loop goes one step past the last file so that the options
// can also come at the end.
outcome run(const run_case& c, bool nosse) {
    std::vector<std::string> args = {"alignex5"};
    const std::vector<std::string> options = option_args(c.options, nosse);
    for (size_t k = 0; k <= c.file_args.size(); ++k) {
        if (static_cast<int32_t>(k) == c.options_at) args.insert(args.end(), options.begin(), options.end());
        if (k < c.file_args.size()) args.push_back(c.file_args[k]);
    }
    // Pointers are taken only once args is complete, because growing the vector could move the
    // strings. The null closes argv as main expects.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    capture_begin();
    outcome o;
    // Each call is a run of its own and leaves nothing behind; the leak check sees the rest.
    o.code = alignex_main(static_cast<int>(args.size()), argv.data());
    o.out = capture_end();
    // Written straight to the descriptor kept from before the redirection, so this text stays out
    // of the captured output.
    if (kept_stdout >= 0) {
        const std::string head =
            "== " + c.description + (nosse ? ", -nosse" : "") + ": exit code " + std::to_string(o.code) + "\n";
        if (write(kept_stdout, head.data(), head.size()) < 0 || write(kept_stdout, o.out.data(), o.out.size()) < 0) {
            std::abort();
        }
    }
    return o;
}

// What a run with -nosse printed, less the option's line (and the note that may follow it),
// or false when the line is not there.
bool without_nosse_line(std::string* out) {
    // Only the first occurrence is cut, so a line printed twice still shows as a difference.
    // sizeof counts the closing NUL, hence the - 1 below.
    const size_t at = out->find(NOSSE_LINE);
    if (at == std::string::npos) return false;
    size_t end = at + sizeof NOSSE_LINE - 1;
    if (out->compare(end, sizeof ALREADY_LINE - 1, ALREADY_LINE) == 0) end += sizeof ALREADY_LINE - 1;
    out->erase(at, end - at);
    return true;
}

// Names are compared first and a mismatch ends the run, so the byte comparison works on files
// listed on both sides. The inputs are compared too, which shows a change made to them by one run
// alone.
void compare_dirs(const run_case& c, const char* which) {
    const std::vector<std::string> want = names_in(first_dir);
    const std::vector<std::string> got = names_in(run_dir);
    if (want != got) {
        std::string a, b;
        for (const std::string& n : want) a += " " + n;
        for (const std::string& n : got) b += " " + n;
        report_difference(HARNESS, std::string(which) + " left other files:" + b + "; the first run:" + a,
                          c.description);
    }
    for (const std::string& n : want) {
        const std::vector<uint8_t> x = read_bytes(first_dir + "/" + n);
        const std::vector<uint8_t> y = read_bytes(run_dir + "/" + n);
        if (x == y) continue;
        size_t k = 0;
        while (k < x.size() && k < y.size() && x[k] == y[k]) ++k;
        report_difference(HARNESS,
                          std::string(which) + " wrote " + n + " of " + std::to_string(y.size()) +
                              " bytes, the first " + std::to_string(x.size()) + "; they differ from byte " +
                              std::to_string(k),
                          c.description);
    }
}

}  // namespace

// The order counts: the real stdout is duplicated before the capture replaces it, and music is
// made before the fills that use it. The capture file loses its name, so base can be removed at
// exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* keep = std::getenv("ALIGNEX_FUZZ_STDOUT");
    if (keep != nullptr && std::strcmp(keep, "1") == 0) {
        kept_stdout = dup(fileno(stdout));
        if (kept_stdout < 0) std::abort();
    }
    base = make_temp_dir("alignex-fuzz-run-");
    if (base.empty()) std::abort();
    run_dir = base + "/run";
    first_dir = base + "/first";
    capture_stdout_in(base + "/stdout");
    // The file stays open; its name goes now.
    std::remove((base + "/stdout").c_str());
    music = music_signal(FILL_FRAMES, 5);
    for (int coding = 1; coding < 4; ++coding) original_fills[coding] = fill_bytes(coding, 1.0);
    std::atexit(remove_all);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < CONTROL_BYTES) return 0;
    run_case c = describe(data, size);
    const bool nosse = (c.options & OPT_NOSSE) != 0;
    // Dropping -nosse from a run that fits leaves one that fits. Only a run with exactly
    // MAX_WAV_NUM arguments and no -nosse fits while its toggled twin does not.
    const bool fits = arguments(c, nosse) <= MAX_WAV_NUM;
    const bool toggled_fits = arguments(c, !nosse) <= MAX_WAV_NUM;

    write_inputs(c);
    const outcome first = run(c, nosse);
    std::string result = "exit code " + std::to_string(first.code);
    // Exit code 1 says the arguments were too many, and nothing else.
    if (fits && first.code == 1) report_difference(HARNESS, "a run that fits ended with exit code 1", c.description);
    if (!fits) {
        // Refused before anything is read: nothing but the inputs may be left.
        if (first.code != 1) {
            report_difference(HARNESS, std::to_string(arguments(c, nosse)) + " arguments gave " + result + ", not 1",
                              c.description);
        }
        std::vector<std::string> inputs;
        for (const input_file& f : c.files) inputs.push_back(f.name);
        // The comparison below relies on names_in giving its names in sorted order.
        std::sort(inputs.begin(), inputs.end());
        if (names_in(run_dir) != inputs)
            report_difference(HARNESS, "a run refused for its arguments left files", c.description);
        result += ", too many arguments";
    } else if (toggled_fits) {
        // Fails when first_dir still holds files, so each case has to remove it at its end.
        if (rename(run_dir.c_str(), first_dir.c_str()) != 0) std::abort();
        write_inputs(c);
        const outcome second = run(c, !nosse);
        const char* which = nosse ? "the run without -nosse" : "the run with -nosse";
        if (second.code != first.code) {
            report_difference(HARNESS,
                              std::string(which) + " ended with " + std::to_string(second.code) + ", not " +
                                  std::to_string(first.code),
                              c.description);
        }
        std::string want = first.out;
        std::string got = second.out;
        // The line is cut from the text of whichever run had -nosse: the first when the case set
        // the option, else the second.
        if (!without_nosse_line(nosse ? &want : &got))
            report_difference(HARNESS, "the run with -nosse did not print its line", c.description);
        if (want != got)
            report_difference(HARNESS, std::string(which) + " printed " + where_texts_differ(want, got), c.description);
        compare_dirs(c, which);
        result += " on both paths";
    } else {
        result += ", no room for -nosse";
    }
    if (verbose()) std::fprintf(stderr, "%s: %s\n", c.description.c_str(), result.c_str());
    // The next case's mkdir and rename need both paths free.
    remove_dir(run_dir);
    remove_dir(first_dir);
    return 0;
}
