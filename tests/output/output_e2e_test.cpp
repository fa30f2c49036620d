// Whole runs of alignex5 on generated files: every output is read back with sox and checked
// for rate, channels, length and alignment, and outputs never replace inputs or each other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

const int32_t FRAMES = 20000;
const int32_t DELAY1 = 37;   // float compare file, level 0.8
const int32_t DELAY2 = -23;  // 32-bit compare file, level 1.25
const int32_t LENGTH = FRAMES - DELAY1 + DELAY2;

// Runs a shell command and returns what it wrote to stdout; `ok` tells whether it exited 0.
std::string shell(const std::string& cmd, bool* ok) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *ok = false;
        return out;
    }
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    *ok = pclose(p) == 0;
    return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

int soxi_value(const std::string& flag, const std::string& path) {
    bool ok = false;
    std::string out = shell("soxi " + flag + " " + quoted(path) + " 2>&1", &ok);
    EXPECT_TRUE(ok) << "soxi " << flag << " " << path << ": " << out;
    return ok ? std::atoi(out.c_str()) : -1;
}

std::vector<int16_t> to_values(const std::string& bytes) {
    std::vector<int16_t> v;
    for (size_t k = 0; k + 1 < bytes.size(); k += 2)
        v.push_back(static_cast<int16_t>(
            static_cast<uint16_t>(static_cast<uint8_t>(bytes[k]) | (static_cast<uint8_t>(bytes[k + 1]) << 8))));
    return v;
}

// A .final.wav as sox reads it: rate, channels, frames and the 16-bit values.
struct sox_view {
    int rate;
    int channels;
    int frames;
    std::vector<int16_t> values;
};

// What sox reports of an output: 44100 Hz stereo, `frames` long, every value read.
void expect_stereo_44100(const sox_view& v, int frames) {
    EXPECT_EQ(v.rate, 44100);
    EXPECT_EQ(v.channels, 2);
    EXPECT_EQ(v.frames, frames);
    ASSERT_EQ(v.values.size(), 2u * static_cast<size_t>(frames));
}

sox_view read_wav_by_sox(const std::string& path) {
    sox_view v{soxi_value("-r", path), soxi_value("-c", path), soxi_value("-s", path), {}};
    bool ok = false;
    std::string raw = shell("sox " + quoted(path) + " -t raw -e signed-integer -b 16 -L -", &ok);
    EXPECT_TRUE(ok) << "sox cannot read " << path;
    v.values = to_values(raw);
    return v;
}

std::vector<int16_t> read_raw_by_sox(const std::string& path, int rate) {
    bool ok = false;
    std::string raw = shell("sox -t raw -r " + std::to_string(rate) + " -e signed-integer -b 16 -c 2 -L " +
                                quoted(path) + " -t raw -e signed-integer -b 16 -L -",
                            &ok);
    EXPECT_TRUE(ok) << "sox cannot read " << path;
    return to_values(raw);
}

// The label that starts an input's messages: type code, index, name in 14 columns.
std::string tag_of(const char* code, int index, const std::string& name) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%2d>%-14.14s>", code, index, name.c_str());
    return buf;
}

// Offset and gain from the input's row of the result table.
bool row_of(const std::string& out, const std::string& name, int* offset, double* gain) {
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.size() > 21 && line[5] == '>' && line[20] == '>' && line.compare(6, name.size(), name) == 0 &&
            std::sscanf(line.c_str() + 21, "%d %lf", offset, gain) == 2)
            return true;
    }
    return false;
}

int summary_value(const std::string& out, const std::string& label) {
    size_t p = out.find(label);
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + label.size());
}

int worst_difference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    if (a.size() != b.size()) return 1 << 30;
    int worst = 0;
    for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
    return worst;
}

int loudest(const std::vector<int16_t>& a) {
    int worst = 0;
    for (int16_t v : a) worst = std::max(worst, std::abs(static_cast<int>(v)));
    return worst;
}

class OutputRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("output_e2e_");
        ASSERT_FALSE(dir_.empty());
        const std::vector<double> music = music_signal(FRAMES, 1);
        original_ = to_int16(music);
        ASSERT_TRUE(write_wav(at("orig.wav"), stereo16(original_)));
        ASSERT_TRUE(write_wav(at("c1.wav"), stereo_float(to_float(delayed(music, DELAY1, 0.8, FRAMES, 2)))));
        ASSERT_TRUE(write_wav(at("c2.wav"), stereo32(to_int32(delayed(music, DELAY2, 1.25, FRAMES, 3)))));
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    // Runs the tool in the test directory and checks that it found the known delays and
    // kept the global gain at 1, so the original's output is its window unchanged.
    tool_result run_aligned(const std::vector<std::string>& options) {
        std::vector<std::string> args = options;
        for (const char* f : {"orig.wav", "c1.wav", "c2.wav"}) args.push_back(f);
        tool_result r = run_tool(args, dir_);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        int offset = 0;
        double gain = 0;
        EXPECT_TRUE(row_of(r.out, "c1.wav", &offset, &gain)) << r.out;
        EXPECT_EQ(offset, DELAY1);
        EXPECT_NEAR(gain, 1.25, 1e-3);
        EXPECT_TRUE(row_of(r.out, "c2.wav", &offset, &gain)) << r.out;
        EXPECT_EQ(offset, DELAY2);
        EXPECT_NEAR(gain, 0.8, 1e-3);
        EXPECT_EQ(summary_value(r.out, "usable length    : "), LENGTH);
        EXPECT_NE(r.out.find("global gain      : 1.000000\r\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Clipped"), std::string::npos) << r.out;
        return r;
    }

    // The original's output at G = 1: its window from frame -D, -32768 written as -32767.
    std::vector<int16_t> original_window() const {
        std::vector<int16_t> w(original_.begin() + 2 * -DELAY2, original_.begin() + 2 * (-DELAY2 + LENGTH));
        for (int16_t& s : w)
            if (s == -32768) s = -32767;
        return w;
    }

    std::string dir_;
    std::vector<int16_t> original_;
};

TEST_F(OutputRun, WavOutputsReadBackBySoxAreAlignedToEachOther) {
    run_aligned({"-wav"});
    const sox_view orig = read_wav_by_sox(at("orig.final.wav"));
    for (const char* name : {"orig.final.wav", "c1.final.wav", "c2.final.wav"}) {
        SCOPED_TRACE(name);
        const sox_view v = read_wav_by_sox(at(name));
        ASSERT_NO_FATAL_FAILURE(expect_stereo_44100(v, LENGTH));
        // The compare files were the original delayed and scaled; after alignment and
        // level matching they differ from it only by rounding.
        EXPECT_LE(worst_difference(v.values, orig.values), 2);
    }
    EXPECT_EQ(orig.values, original_window());
    EXPECT_GT(loudest(orig.values), 5000);
}

TEST_F(OutputRun, RawOutputsHoldTheSameValuesWithoutHeader) {
    run_aligned({"-wav"});
    run_aligned({});
    for (const char* base : {"orig", "c1", "c2"}) {
        SCOPED_TRACE(base);
        const std::string raw = at(std::string(base) + ".raw");
        EXPECT_EQ(read_bytes(raw).size(), 4u * LENGTH);
        const std::vector<int16_t> values = read_raw_by_sox(raw, 44100);
        EXPECT_EQ(values.size(), 2u * LENGTH);
        EXPECT_EQ(values, read_wav_by_sox(at(std::string(base) + ".final.wav")).values);
    }
}

TEST_F(OutputRun, DiffOutputsAreSilentForTheOriginalAndNearlySilentForAlignedCompares) {
    run_aligned({"-wav", "-diff"});
    for (const char* name : {"orig.final.wav", "c1.final.wav", "c2.final.wav"}) {
        SCOPED_TRACE(name);
        const sox_view v = read_wav_by_sox(at(name));
        ASSERT_NO_FATAL_FAILURE(expect_stereo_44100(v, LENGTH));
        EXPECT_LE(loudest(v.values), std::string(name) == "orig.final.wav" ? 0 : 2);
    }
}

// Ends with the refusal of output `name`.
void expect_refused(const tool_result& r, const std::string& name) {
    EXPECT_EQ(r.exit_code, 61) << r.out;
    const std::string message = "Output path " + name + " is not available.\r\n";
    ASSERT_GE(r.out.size(), message.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message) << r.out;
}

// An output that would replace an input, another output of the run, or anything but a
// regular file ends the run with 61 before any output is written: the folder holds what it
// held before, and those files are as they were.
TEST_F(OutputRun, OutputNeverReplacesAnInputOrAnotherOutputAndNothingIsWritten) {
    enum class extra { none, hard_link, symbolic_link, directory, fifo };
    struct refusal {
        const char* what;
        std::string first, second;      // copies of orig.wav and c1.wav under these names
        extra kind;                     // made before the run: `name`, linked to `target`
        std::string name, target;       // a target starting with @ starts at ../<this case's folder>
        std::string refused;            // the output name the run stops at
        std::vector<std::string> kept;  // files that must survive byte for byte
    };
    // clang-format off
    const refusal cases[] = {
        {"x.raw is the output of x", "x", "x.raw", extra::none, "", "", "x.raw", {"x.raw"}},
        {"hard link to an input", "orig.wav", "c1.wav", extra::hard_link, "orig.raw", "c1.wav", "orig.raw", {"c1.wav"}},
        {"second output a hard link to the first input", "orig.wav", "c1.wav", extra::hard_link, "c1.raw", "orig.wav", "c1.raw", {"orig.wav"}},
        {"symlink to an input", "orig.wav", "c1.wav", extra::symbolic_link, "orig.raw", "c1.wav", "orig.raw", {"c1.wav"}},
        {"a.wav and a.WAV give a.raw", "a.wav", "a.WAV", extra::none, "", "", "a.raw", {"a.wav", "a.WAV"}},
        {"symlink to the first output", "orig.wav", "c1.wav", extra::symbolic_link, "c1.raw", "orig.raw", "c1.raw", {}},
        {"symlink to the first output by another path", "orig.wav", "c1.wav", extra::symbolic_link, "c1.raw", "@/./orig.raw", "c1.raw", {}},
        {"a directory", "orig.wav", "c1.wav", extra::directory, "c1.raw", "", "c1.raw", {}},
        {"a FIFO", "orig.wav", "c1.wav", extra::fifo, "c1.raw", "", "c1.raw", {}},
        {"symlink to /dev/null", "orig.wav", "c1.wav", extra::symbolic_link, "c1.raw", "/dev/null", "c1.raw", {}},
        {"symlink to a directory", "orig.wav", "c1.wav", extra::symbolic_link, "orig.raw", "/", "orig.raw", {}},
    };
    // clang-format on
    int n = 0;
    for (const refusal& t : cases) {
        SCOPED_TRACE(t.what);
        const std::string d = at("case" + std::to_string(n++));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_TRUE(write_bytes(d + "/" + t.first, read_bytes(at("orig.wav"))));
        ASSERT_TRUE(write_bytes(d + "/" + t.second, read_bytes(at("c1.wav"))));
        const std::string name = d + "/" + t.name;
        std::string target = t.target;
        if (!target.empty() && target[0] == '@') target = "../" + d.substr(d.rfind('/') + 1) + target.substr(1);
        int made = 0;
        if (t.kind == extra::hard_link) made = link((d + "/" + target).c_str(), name.c_str());
        if (t.kind == extra::symbolic_link) made = symlink(target.c_str(), name.c_str());
        if (t.kind == extra::directory) made = mkdir(name.c_str(), 0755);
        if (t.kind == extra::fifo) made = mkfifo(name.c_str(), 0644);
        ASSERT_EQ(made, 0) << name;
        std::vector<std::vector<uint8_t>> before;
        for (const std::string& k : t.kept) before.push_back(read_bytes(d + "/" + k));
        const std::vector<std::string> names = names_in(d);

        tool_result r = run_tool({t.first, t.second}, d);
        expect_refused(r, t.refused);
        EXPECT_EQ(names_in(d), names) << "the run made or removed a file";
        for (size_t k = 0; k < t.kept.size(); ++k) {
            EXPECT_FALSE(before[k].empty());
            EXPECT_EQ(read_bytes(d + "/" + t.kept[k]), before[k]) << t.kept[k] << " changed";
        }
        struct stat st;
        ASSERT_EQ(stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
    }
}

// A folder the tool cannot write to refuses that output before any other is written, here
// the second one with the first folder writable. Root writes to any folder, so as root the
// tool runs as nobody.
TEST_F(OutputRun, ReadOnlyFolderIsRefusedBeforeAnythingIsWritten) {
    const std::string writable = at("w"), read_only = at("ro");
    ASSERT_EQ(mkdir(writable.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(read_only.c_str(), 0755), 0);
    ASSERT_TRUE(write_bytes(writable + "/orig.wav", read_bytes(at("orig.wav"))));
    ASSERT_TRUE(write_bytes(read_only + "/c1.wav", read_bytes(at("c1.wav"))));
    // Readable for nobody too; mkdir and the umask may have left less.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
    ASSERT_EQ(chmod((writable + "/orig.wav").c_str(), 0644), 0);
    ASSERT_EQ(chmod((read_only + "/c1.wav").c_str(), 0644), 0);
    ASSERT_EQ(chmod(read_only.c_str(), 0555), 0);

    run_options options;
    options.cwd = dir_;
    options.unprivileged = true;
    tool_result r = run_tool({"w/orig.wav", "ro/c1.wav"}, options);
    chmod(read_only.c_str(), 0755);
    if (r.exit_code == RUN_SETUP_FAILED) GTEST_SKIP() << "cannot run the tool as nobody";
    expect_refused(r, "ro/c1.raw");
    EXPECT_EQ(names_in(writable), std::vector<std::string>{"orig.wav"});
    EXPECT_EQ(names_in(read_only), std::vector<std::string>{"c1.wav"});
}

// In a folder with the sticky bit an existing output is replaced when the tool's user owns
// it or the folder, as the system allows; the output keeps the old file's permission bits.
// The tool runs as nobody, so the files are given to nobody, which takes root.
TEST_F(OutputRun, StickyFolderOutputsOfTheUserOrInTheUsersFolderAreReplaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    const uid_t nobody = 65534;
    const struct {
        const char* what;
        uid_t file_owner;
        uid_t folder_owner;
    } rows[] = {{"the user's file", nobody, 0}, {"another's file in the user's folder", 0, nobody}};
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    int n = 0;
    for (const auto& t : rows) {
        SCOPED_TRACE(t.what);
        const std::string d = at("shared" + std::to_string(n++));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (const char* f : {"orig.wav", "c1.wav"}) {
            ASSERT_TRUE(write_bytes(d + "/" + f, read_bytes(at(f))));
            ASSERT_EQ(chmod((d + "/" + f).c_str(), 0644), 0);
        }
        ASSERT_TRUE(write_bytes(d + "/c1.raw", {'o', 'l', 'd'}));
        ASSERT_EQ(chmod((d + "/c1.raw").c_str(), 0666), 0);
        ASSERT_EQ(chown((d + "/c1.raw").c_str(), t.file_owner, t.file_owner), 0);
        ASSERT_EQ(chown(d.c_str(), t.folder_owner, t.folder_owner), 0);
        ASSERT_EQ(chmod(d.c_str(), 01777), 0);
        run_options options;
        options.cwd = d;
        options.unprivileged = true;
        const tool_result r = run_tool({"orig.wav", "c1.wav"}, options);
        if (r.exit_code == RUN_SETUP_FAILED) GTEST_SKIP() << "cannot run the tool as nobody";
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(read_bytes(d + "/c1.raw").size(), 4u * (FRAMES - DELAY1));
        struct stat st;
        ASSERT_EQ(stat((d + "/c1.raw").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(names_in(d), (std::vector<std::string>{"c1.raw", "c1.wav", "orig.raw", "orig.wav"}));
    }
}

// A replaced output keeps the owner and group of the file it replaces as far as the system
// lets the run give them: root gives both, another user the group, where the user belongs
// to it. A link another user planted in a sticky folder that anyone may write to is not
// followed, as the kernel would not follow it either: the run is refused before anything
// is written and the file the link leads to keeps its bytes. Needs root, to give files to
// other users; the tool runs as root or as nobody as the row says.
TEST_F(OutputRun, ReplacedOutputsKeepTheirOwnersAndPlantedLinksAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
    const uid_t nobody = 65534, someone = 65533;
    const gid_t users = 100;
    struct row {
        const char* what;
        bool as_nobody;
        mode_t folder_mode;
        uid_t folder_owner;
        bool planted_link;  // c1.raw a link to ../secret, owned by link_owner; else a file
        uid_t owner;        // of c1.raw (the link or the file)
        gid_t group;
        int code;
    };
    // clang-format off
    const row rows[] = {
        {"another user's file, replaced by root", false, 0755, 0, false, someone, users, 0},
        {"a file in another group, replaced by its owner", true, 0755, nobody, false, nobody, users, 0},
        {"another user's link in /tmp, run by root", false, 01777, 0, true, nobody, nobody, 61},
        {"a link of neither the user nor the folder's owner, run by nobody", true, 01777, someone, true, 0, 0, 61},
    };
    // clang-format on
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    int n = 0;
    for (const row& t : rows) {
        SCOPED_TRACE(t.what);
        const std::string d = at("owned" + std::to_string(n));
        const std::string secret = at("secret" + std::to_string(n++));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (const char* f : {"orig.wav", "c1.wav"}) {
            ASSERT_TRUE(write_bytes(d + "/" + f, read_bytes(at(f))));
            ASSERT_EQ(chmod((d + "/" + f).c_str(), 0644), 0);
        }
        const std::vector<uint8_t> old = {'o', 'l', 'd'};
        ASSERT_TRUE(write_bytes(secret, old));
        // Writable by anyone: only the link's owner can stop the run.
        ASSERT_EQ(chmod(secret.c_str(), 0666), 0);
        const std::string out = d + "/c1.raw";
        if (t.planted_link) {
            ASSERT_EQ(symlink(secret.c_str(), out.c_str()), 0);
            ASSERT_EQ(lchown(out.c_str(), t.owner, t.group), 0);
        } else {
            ASSERT_TRUE(write_bytes(out, old));
            ASSERT_EQ(chown(out.c_str(), t.owner, t.group), 0);
            ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        }
        ASSERT_EQ(chown(d.c_str(), t.folder_owner, t.folder_owner), 0);
        ASSERT_EQ(chmod(d.c_str(), t.folder_mode), 0);
        const std::vector<std::string> names = names_in(d);

        run_options options;
        options.cwd = d;
        options.unprivileged = t.as_nobody;
        options.extra_group = t.as_nobody ? users : 0;
        const tool_result r = run_tool({"orig.wav", "c1.wav"}, options);
        if (r.exit_code == RUN_SETUP_FAILED) GTEST_SKIP() << "cannot run the tool as nobody";
        EXPECT_EQ(read_bytes(secret), old) << "the file behind the link changed";
        if (t.code != 0) {
            expect_refused(r, "c1.raw");
            EXPECT_NE(r.out.find("Output path c1.raw is a symbolic link in a shared folder"), std::string::npos)
                << r.out;
            EXPECT_EQ(names_in(d), names) << "the run made or removed a file";
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(read_bytes(out).size(), 4u * (FRAMES - DELAY1));
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, t.owner);
        EXPECT_EQ(st.st_gid, t.group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// A reader that goes away before the run ends (`alignex5 ... | head -1`) neither stops the
// outputs nor changes the exit code, and leaves no temporary file.
TEST_F(OutputRun, ClosedStdoutStopsNeitherTheOutputsNorChangesTheExitCode) {
    const tool_result whole = run_tool({"-wav", "orig.wav", "c1.wav", "c2.wav"}, dir_);
    ASSERT_EQ(whole.exit_code, 0) << whole.out;
    std::vector<std::vector<uint8_t>> outputs;
    for (const char* f : {"orig.final.wav", "c1.final.wav", "c2.final.wav"}) outputs.push_back(read_bytes(at(f)));
    const std::vector<std::string> names = names_in(dir_);
    for (const char* f : {"orig.final.wav", "c1.final.wav", "c2.final.wav"}) ASSERT_EQ(unlink(at(f).c_str()), 0);

    run_options options;
    options.cwd = dir_;
    options.stdout_closed = true;
    const tool_result r = run_tool({"-wav", "orig.wav", "c1.wav", "c2.wav"}, options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(names_in(dir_), names);
    int k = 0;
    for (const char* f : {"orig.final.wav", "c1.final.wav", "c2.final.wav"}) EXPECT_EQ(read_bytes(at(f)), outputs[k++]);

    // A refused run keeps its own code.
    EXPECT_EQ(run_tool({"orig.wav", "orig.wav"}, options).exit_code, 61);
}

// A name with control characters shows them as '?' in the table and in messages, so that a
// row stays one line; the file is still read and its output named by the bytes given.
TEST_F(OutputRun, ControlCharactersInNamesArePrintedAsQuestionMarks) {
    const std::string odd = "c\n1\x1b[2J.wav";
    ASSERT_TRUE(write_bytes(at(odd), read_bytes(at("c1.wav"))));
    const tool_result r = run_tool({"orig.wav", odd}, dir_);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    int offset = 0;
    double gain = 0;
    EXPECT_TRUE(row_of(r.out, "c?1?[2J.wav", &offset, &gain)) << r.out;
    EXPECT_EQ(offset, DELAY1);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(lines, 9u) << r.out;
    EXPECT_EQ(read_bytes(at("c\n1\x1b[2J.raw")).size(), 4u * (FRAMES - DELAY1));

    // In a message too: an output name that is a folder.
    ASSERT_EQ(mkdir(at("c\n1\x1b[2J.raw.d").c_str(), 0755), 0);
    ASSERT_EQ(unlink(at("c\n1\x1b[2J.raw").c_str()), 0);
    ASSERT_EQ(rename(at("c\n1\x1b[2J.raw.d").c_str(), at("c\n1\x1b[2J.raw").c_str()), 0);
    expect_refused(run_tool({"orig.wav", odd}, dir_), "c?1?[2J.raw");
}

// A symbolic link at an output's name keeps pointing where it did: the file it leads to,
// in another folder, existing or not yet, becomes the output.
TEST_F(OutputRun, SymlinkAtTheOutputNameLeadsTheOutputToItsTarget) {
    ASSERT_EQ(run_tool({"orig.wav", "c1.wav"}, dir_).exit_code, 0);
    const std::vector<uint8_t> orig_raw = read_bytes(at("orig.raw"));
    const std::vector<uint8_t> c1_raw = read_bytes(at("c1.raw"));
    ASSERT_EQ(orig_raw.size(), 4u * (FRAMES - DELAY1));
    ASSERT_EQ(c1_raw.size(), orig_raw.size());

    const std::string run_dir = at("run"), elsewhere = at("elsewhere");
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_TRUE(write_bytes(run_dir + "/orig.wav", read_bytes(at("orig.wav"))));
    ASSERT_TRUE(write_bytes(run_dir + "/c1.wav", read_bytes(at("c1.wav"))));
    ASSERT_TRUE(write_bytes(elsewhere + "/old.raw", std::vector<uint8_t>(10, 7)));
    // An existing file by an absolute link, a file not made yet by a relative one.
    const std::string to_old = elsewhere + "/old.raw", to_new = "../elsewhere/new.raw";
    ASSERT_EQ(symlink(to_old.c_str(), (run_dir + "/orig.raw").c_str()), 0);
    ASSERT_EQ(symlink(to_new.c_str(), (run_dir + "/c1.raw").c_str()), 0);

    tool_result r = run_tool({"orig.wav", "c1.wav"}, run_dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const struct {
        const char* name;
        std::string link;
        std::string target;
        const std::vector<uint8_t>* bytes;
    } rows[] = {{"orig.raw", to_old, to_old, &orig_raw}, {"c1.raw", to_new, elsewhere + "/new.raw", &c1_raw}};
    for (const auto& t : rows) {
        SCOPED_TRACE(t.name);
        const std::string name = run_dir + "/" + t.name;
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        char link[4096] = {};
        ASSERT_GT(readlink(name.c_str(), link, sizeof link - 1), 0);
        EXPECT_EQ(std::string(link), t.link);
        EXPECT_EQ(read_bytes(t.target), *t.bytes);
    }
    EXPECT_EQ(names_in(elsewhere), (std::vector<std::string>{"new.raw", "old.raw"}));
    EXPECT_EQ(names_in(run_dir), (std::vector<std::string>{"c1.raw", "c1.wav", "orig.raw", "orig.wav"}));
}

// A write error, also one that shows only when the stream is flushed or closed, ends the
// run: 62 for float input, 63 for integer input. No output is cut short, no temporary file
// is left, and a file that had the output's name keeps its bytes. The limit stops every
// output here, all being of one size, so the first input's code is the run's. SIGXFSZ is
// left at its default, as after `ulimit -f` in a shell: the program must not be ended by it,
// and it names the system's reason after the line that callers match.
TEST_F(OutputRun, WriteErrorEndsTheRunAndLeavesNoPartOfAnOutput) {
    struct row {
        std::vector<std::string> args;
        int64_t limit;
        std::string output;
        std::string tag;
        int code;
    };
    // clang-format off
    const row rows[] = {
        {{"orig.wav", "c1.wav", "c2.wav"}, 30000, "orig.raw", tag_of("Int", 0, "orig.wav"), 63},
        {{"-wav", "c2.wav", "orig.wav"}, 30000, "c2.final.wav", tag_of("INT", 0, "c2.wav"), 63},
        {{"c1.wav", "orig.wav"}, 30000, "c1.raw", tag_of("FLO", 0, "c1.wav"), 62},
        // The whole output less one byte: the error shows when the buffer goes out.
        {{"-wav", "c1.wav", "orig.wav"}, 44 + 4 * (FRAMES - DELAY1) - 1, "c1.final.wav", tag_of("FLO", 0, "c1.wav"), 62},
    };
    // clang-format on
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    int n = 0;
    for (const row& t : rows) {
        SCOPED_TRACE(t.output);
        const std::string d = at("fail" + std::to_string(n++));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        for (const char* f : {"orig.wav", "c1.wav", "c2.wav"}) {
            ASSERT_TRUE(write_bytes(d + "/" + f, read_bytes(at(f))));
        }
        ASSERT_TRUE(write_bytes(d + "/" + t.output, earlier));
        const std::vector<std::string> names = names_in(d);
        run_options options;
        options.cwd = d;
        options.file_size_limit = t.limit;
        tool_result r = run_tool(t.args, options);
        EXPECT_EQ(r.exit_code, t.code) << r.out;
        const std::string message = t.tag + " Write error: Disk is full.\r\n" + t.tag + " Reason: File too large.\r\n";
        ASSERT_GE(r.out.size(), message.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - message.size()), message) << r.out;
        EXPECT_EQ(read_bytes(d + "/" + t.output), earlier);
        EXPECT_EQ(names_in(d), names) << "the run left a file";
    }
}

// The demo set: the delays and gains the generator states are the ones the run finds, and
// the written outputs line up.
TEST(DemoSet, AlignsAtTheOffsetsAndGainsItStates) {
    const std::string dir = make_temp_dir("demo_set_");
    ASSERT_FALSE(dir.empty());
    std::string tool = tool_path();
    const std::string generator = tool.substr(0, tool.rfind('/') + 1) + "make_demo_set";
    bool ok = false;
    const std::string told = shell(quoted(generator) + " " + quoted(dir) + " 30000", &ok);
    ASSERT_TRUE(ok) << "make_demo_set failed (is it built?): " << told;
    // The float file carries the 18-byte fmt chunk of float WAV files, cbSize 0.
    const std::vector<uint8_t> float_file = read_bytes(dir + "/lossy1.wav");
    ASSERT_GE(float_file.size(), 40u);
    EXPECT_EQ(std::string(float_file.begin() + 12, float_file.begin() + 16), "fmt ");
    EXPECT_EQ(float_file[16] | float_file[17] << 8 | float_file[18] << 16 | float_file[19] << 24, 18);
    EXPECT_EQ(float_file[20] | float_file[21] << 8, 3);
    EXPECT_EQ(float_file[36] | float_file[37] << 8, 0);
    EXPECT_EQ(std::string(float_file.begin() + 38, float_file.begin() + 42), "data");

    tool_result r = run_tool({"-wav", "original.wav", "lossy1.wav", "lossy2.wav"}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (const char* name : {"lossy1.wav", "lossy2.wav"}) {
        SCOPED_TRACE(name);
        size_t line = told.find(std::string("  ") + name);
        ASSERT_NE(line, std::string::npos) << told;
        size_t said = told.find("expect offset ", line);
        ASSERT_NE(said, std::string::npos) << told;
        int stated_offset = 0;
        double stated_gain = 0;
        ASSERT_EQ(std::sscanf(told.c_str() + said, "expect offset %d, gain %lf", &stated_offset, &stated_gain), 2);
        int offset = 0;
        double gain = 0;
        ASSERT_TRUE(row_of(r.out, name, &offset, &gain)) << r.out;
        EXPECT_EQ(offset, stated_offset);
        EXPECT_NEAR(gain, stated_gain, 1e-3);
    }
    const int length = summary_value(r.out, "usable length    : ");
    const sox_view orig = read_wav_by_sox(dir + "/original.final.wav");
    EXPECT_EQ(orig.frames, length);
    EXPECT_GT(loudest(orig.values), 5000);
    for (const char* name : {"lossy1.final.wav", "lossy2.final.wav"}) {
        SCOPED_TRACE(name);
        const sox_view v = read_wav_by_sox(dir + "/" + name);
        EXPECT_EQ(v.rate, 44100);
        EXPECT_EQ(v.channels, 2);
        EXPECT_EQ(v.frames, length);
        EXPECT_LE(worst_difference(v.values, orig.values), 2);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
