// Malformed and unusual inputs, end to end: each run's exit code and message, inputs left
// as they were, and no output or temporary file left behind when the run fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

constexpr int32_t FRAMES = 20000;

std::vector<int16_t> music16(int32_t frames, uint32_t seed) { return to_int16(music_signal(frames, seed)); }

// A plain 16-bit header with a format chunk of the given declared size and bytes.
wav_layout with_fmt(int64_t fmt_size) {
    wav_layout w = stereo16(music16(FRAMES, 1));
    w.fmt_size = fmt_size;
    return w;
}

// Files in the run's folder, the command line, and what the run must end with.
struct bad_case {
    const char* name;
    std::function<bool(const std::string& dir, std::vector<std::string>* args)> make;
    int exit_code;
    std::string message;      // stdout must hold this text
    run_options how = {};     // cwd is the case's folder
    bool needs_root = false;  // the case needs files of a user other than the tool's
};

// The original is the case's file, the compare file a good copy of the music.
std::function<bool(const std::string&, std::vector<std::string>*)> original(const wav_layout& w) {
    return [w](const std::string& dir, std::vector<std::string>* args) {
        *args = {"bad.wav", "good.wav"};
        return write_wav(dir + "/bad.wav", w) && write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1)));
    };
}

// The compare file is the case's file.
std::function<bool(const std::string&, std::vector<std::string>*)> compare(const wav_layout& w) {
    return [w](const std::string& dir, std::vector<std::string>* args) {
        *args = {"good.wav", "bad.wav"};
        return write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1))) && write_wav(dir + "/bad.wav", w);
    };
}

// Every entry below the folder, with the bytes of the regular files.
void folder_files(const std::string& dir, const std::string& prefix,
                  std::map<std::string, std::vector<uint8_t>>* files) {
    for (const std::string& name : names_in(dir)) {
        struct stat st;
        const std::string path = dir + "/" + name;
        (*files)[prefix + name] = {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) (*files)[prefix + name] = read_bytes(path);
        if (S_ISDIR(st.st_mode)) folder_files(path, prefix + name + "/", files);
    }
}

std::map<std::string, std::vector<uint8_t>> folder_files(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    folder_files(dir, "", &files);
    return files;
}

void run_case(const bad_case& c) {
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << c.name << ": needs root, to run the tool as another user";
    temp_dir dir("bad_input_");
    std::vector<std::string> args;
    ASSERT_TRUE(c.make(dir.path, &args)) << c.name;
    const auto before = folder_files(dir.path);
    run_options how = c.how;
    how.cwd = dir.path;
    const tool_result r = run_tool(args, how);
    if (r.exit_code == RUN_SETUP_FAILED) GTEST_SKIP() << c.name << ": the child could not be set up";
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": no \"" << c.message << "\" in\n" << r.out;
    const auto after = folder_files(dir.path);
    for (const auto& f : before) {
        auto it = after.find(f.first);
        ASSERT_NE(it, after.end()) << c.name << ": " << f.first << " is gone";
        EXPECT_TRUE(it->second == f.second) << c.name << ": " << f.first << " changed";
    }
    if (c.exit_code != 0) {
        for (const auto& f : after) EXPECT_TRUE(before.count(f.first)) << c.name << ": left " << f.first;
    }
}

// The bytes of a layout with a little-endian 32-bit field overwritten at `offset`.
std::function<bool(const std::string&, std::vector<std::string>*)> original_patched(const wav_layout& w, size_t offset,
                                                                                    uint32_t value) {
    return [w, offset, value](const std::string& dir, std::vector<std::string>* args) {
        std::vector<uint8_t> bytes = build_wav(w);
        for (int k = 0; k < 4; ++k) bytes.at(offset + k) = static_cast<uint8_t>(value >> (8 * k));
        *args = {"bad.wav", "good.wav"};
        return write_bytes(dir + "/bad.wav", bytes) && write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1)));
    };
}

wav_layout with_chunk(extra_chunk c, bool before) {
    wav_layout w = stereo16(music16(FRAMES, 1));
    (before ? w.before_fmt : w.after_fmt).push_back(c);
    return w;
}

wav_layout extensible_cut(int64_t fmt_size) {
    wav_layout w = stereo16(music16(FRAMES, 1));
    w.format_tag = 0xFFFE;
    w.fmt_size = fmt_size;
    return w;
}

wav_layout frames16(int32_t frames) { return stereo16(music16(frames, 1)); }

wav_layout with_size(wav_layout w, uint32_t data_size) {
    w.data_size = data_size;
    return w;
}

// A float file whose byte rate says 16 bits.
wav_layout fnt(int32_t frames) {
    wav_layout w = stereo_float(to_float(music_signal(frames, 1)));
    w.byte_rate = 44100 * 4;
    return w;
}

// A float file of the music with one value replaced.
wav_layout float_with(int32_t frames, size_t at, float v) {
    std::vector<float> s = to_float(music_signal(frames, 1));
    s.at(at) = v;
    return stereo_float(s);
}

const float FNAN = std::numeric_limits<float>::quiet_NaN();
const float FINF = std::numeric_limits<float>::infinity();

// The compare argument is `name` (made by `make_name` in the folder) and the original good.
std::function<bool(const std::string&, std::vector<std::string>*)> compare_named(
    const std::string& name, std::function<bool(const std::string&)> make_name) {
    return [name, make_name](const std::string& dir, std::vector<std::string>* args) {
        *args = {"good.wav", name};
        return write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1))) && make_name(dir);
    };
}

// A "junk" chunk whose size field claims `size` bytes, with a body of 16.
extra_chunk claiming_chunk(uint32_t size) {
    extra_chunk c = make_chunk("junk", 16);
    c.declared_size = static_cast<int32_t>(size);
    return c;
}

wav_layout claiming(uint32_t data_size) {
    wav_layout w = stereo16(music16(FRAMES, 2));
    w.data_size = data_size;
    return w;
}

std::vector<bad_case> header_cases() {
    extra_chunk past_end = make_chunk("junk", 0);
    past_end.declared_size = 1000000;  // the data chunk and the end of the file lie inside it
    extra_chunk odd_no_pad = make_chunk("junk", 5);
    odd_no_pad.pad = false;
    wav_layout data_first = stereo16(music16(FRAMES, 1));
    data_first.before_fmt.push_back(make_chunk("data", 8));
    data_first.has_data = false;
    wav_layout two_fmt = stereo16(music16(FRAMES, 1));
    two_fmt.after_fmt.push_back(make_chunk("fmt ", 16));
    wav_layout odd_data = stereo16(music16(FRAMES, 1));
    odd_data.data.push_back(0);
    odd_data.data_size = static_cast<int64_t>(odd_data.data.size());
    wav_layout no_channels = stereo16(music16(FRAMES, 1));
    no_channels.channels = 0;
    no_channels.byte_rate = 44100 * 4;
    wav_layout no_byte_rate = stereo16(music16(FRAMES, 1));
    no_byte_rate.byte_rate = 0;
    wav_layout rate0 = stereo16(music16(FRAMES, 1));
    rate0.sample_rate = 0;
    rate0.byte_rate = 44100 * 4;
    wav_layout rate_max = stereo16(music16(FRAMES, 1));
    rate_max.sample_rate = -1;  // 0xFFFFFFFF
    rate_max.byte_rate = 44100 * 4;
    return {
        // The format fields are then read from the next chunk's identifier, "da".
        {"fmt size 0", original(with_fmt(0)), 14, "This is not a linear(integer) or float PCM. 24932"},
        {"fmt size 0xFFFFFFF7", original_patched(with_fmt(16), 16, 0xFFFFFFF7u), 17, "There are no data chunk."},
        {"chunk size past the end", original(with_chunk(past_end, false)), 17,
         "Huge chunk found, name:junk size:f4240"},
        {"chunk of size 0", original(with_chunk(make_chunk("junk", 0), true)), 0,
         "skipped unknown chunk 'junk' while searching 'fmt '."},
        {"odd chunk size with its pad byte", original(with_chunk(make_chunk("junk", 5), false)), 0, "usable length"},
        {"odd chunk size without a pad byte", original(with_chunk(odd_no_pad, false)), 17, "There are no data chunk."},
        {"no channels", original(no_channels), 15, "This is not a stereo file. # of channel is 0."},
        {"byte rate 0", original(no_byte_rate), 16, "This is probably a 0 bit wave file."},
        {"rate 0", original(rate0), 16, "The sample rate of this file is 0Hz."},
        {"rate 0xFFFFFFFF", original(rate_max), 16, "this file might be collapsed, stopping."},
        {"data before fmt", original(data_first), 17, "skipped unknown chunk 'data' while searching 'fmt '."},
        {"two fmt chunks", original(two_fmt), 0, "usable length"},
        {"extensible fmt of 18 bytes", original(extensible_cut(18)), 17, "There are no data chunk."},
        {"extensible fmt of 28 bytes", original(extensible_cut(28)), 0, "usable length"},
        {"extensible fmt of 39 bytes", original(extensible_cut(39)), 0, "usable length"},
        {"huge LIST chunk", original(with_chunk(make_chunk("LIST", 100000), false)), 0,
         "Huge chunk found, name:LIST size:186a0"},
        {"odd 16-bit data size", compare(odd_data), 0, "ILLEGAL DATA CHUNK LENGTH : 80001"},
        {"17639 frames", compare(frames16(17639)), 20, "INPUT FILES TOO SHORT."},
        {"17640 frames: nothing to compare", compare(frames16(17640)), 53, "ERROR: Original wav file is silent. 4410"},
        {"17641 frames", compare(frames16(17641)), 0, "usable length    : 17641"},
        {"NaN inside the compared length", compare(float_with(FRAMES, 2 * 9000, FNAN)), 55,
         "The float wav file is corrupted"},
        // Past the shorter file's length the value only counts for the peak and is reported.
        {"NaN past the compared length", compare(float_with(FRAMES + 1000, 2 * (FRAMES + 500), FNAN)), 0,
         "The float wav file is corrupted, nan found."},
        {"infinity inside the compared length", compare(float_with(FRAMES, 2 * 9000, FINF)), 55,
         "ERROR: Compare wav file is collapsed."},
        {"infinity past the compared length", compare(float_with(FRAMES + 1000, 2 * (FRAMES + 500), FINF)), 0,
         "global gain      : 1.000000"},
        {"streaming size 0xFFFFFFFF", compare(claiming(0xFFFFFFFFu)), 0,
         "Data chunk claims 1073741823 frames, the file holds 20000; using 20000."},
        {"streaming size 0x7FFFFFFF", compare(claiming(0x7FFFFFFFu)), 0,
         "Data chunk claims 536870911 frames, the file holds 20000; using 20000."},
        {"444 bytes claiming 2 GiB", compare(with_size(stereo16(music16(100, 3)), 0x80000000u)), 20,
         "INPUT FILES TOO SHORT."},
        {"float with a 16-bit byte rate", compare(fnt(FRAMES)), 0, "Fnt 1>bad.wav       >"},
        // Sizes of 2^31 and more are sizes, not negative ones; a chunk beyond the end of the
        // file ends the walk wherever it stands, and says so.
        {"junk claiming 0x90000000 bytes before fmt", original(with_chunk(claiming_chunk(0x90000000u), true)), 17,
         "Chunk 'junk' claims 2415919104 bytes, more than the file holds.\r\n??? 0>bad.wav       > There are no data "
         "chunk."},
        {"junk claiming 0x90000000 bytes after fmt", original(with_chunk(claiming_chunk(0x90000000u), false)), 17,
         "Huge chunk found, name:junk size:90000000 \r\nInt 0>bad.wav       > There are no data chunk."},
        {"junk claiming 1000000 bytes before fmt", original(with_chunk(claiming_chunk(1000000), true)), 17,
         "Chunk 'junk' claims 1000000 bytes, more than the file holds."},
        {"fmt size 0x80000000", original_patched(with_fmt(16), 16, 0x80000000u), 17,
         "Int 0>bad.wav       > Chunk 'fmt ' claims 2147483648 bytes, more than the file holds.\r\n"},
    };
}

std::vector<bad_case> file_and_output_cases() {
    // 987 characters, in folders of at most 200 characters each.
    std::string long_name;
    std::vector<std::string> folders;
    while (long_name.size() + 201 < 987 - 8) {
        long_name += std::string(200, 'd') + "/";
        folders.push_back(long_name);
    }
    long_name += std::string(987 - 4 - long_name.size(), 'n') + ".wav";
    bad_case read_only = {"read-only output folder",
                          [](const std::string& dir, std::vector<std::string>* args) {
                              *args = {"good.wav", "sub/other.wav"};
                              // The run is made as an unprivileged user, for whom the case's folder is open.
                              return chmod(dir.c_str(), 0777) == 0 &&
                                     write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1))) &&
                                     mkdir((dir + "/sub").c_str(), 0777) == 0 &&
                                     write_wav(dir + "/sub/other.wav", stereo16(music16(FRAMES, 1))) &&
                                     chmod((dir + "/sub").c_str(), 0555) == 0;
                          },
                          61, "Output path sub/other.raw is not available."};
    read_only.how.unprivileged = true;
    // An existing output the tool's user may not write to, in a folder everyone may write
    // to: replacing it by a rename would be allowed, writing into it was not.
    bad_case write_protected = {"write-protected existing output",
                                [](const std::string& dir, std::vector<std::string>* args) {
                                    *args = {"good.wav", "other.wav"};
                                    return chmod(dir.c_str(), 0777) == 0 &&
                                           write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1))) &&
                                           write_wav(dir + "/other.wav", stereo16(music16(FRAMES, 1))) &&
                                           write_bytes(dir + "/other.raw", {'o', 'l', 'd'}) &&
                                           chmod((dir + "/other.raw").c_str(), 0444) == 0;
                                },
                                61, "Output path other.raw is not available."};
    write_protected.how.unprivileged = true;
    // In a folder with the sticky bit only the owner of a file or of the folder may replace
    // the file, though everyone may write into it; both are root's, the tool runs as nobody.
    bad_case sticky = {"another user's output in a sticky folder",
                       [](const std::string& dir, std::vector<std::string>* args) {
                           *args = {"good.wav", "other.wav"};
                           return chmod(dir.c_str(), 01777) == 0 &&
                                  write_wav(dir + "/good.wav", stereo16(music16(FRAMES, 1))) &&
                                  write_wav(dir + "/other.wav", stereo16(music16(FRAMES, 1))) &&
                                  write_bytes(dir + "/other.raw", {'o', 'l', 'd'}) &&
                                  chmod((dir + "/other.raw").c_str(), 0666) == 0;
                       },
                       61, "Output path other.raw is not available."};
    sticky.how.unprivileged = true;
    sticky.needs_root = true;
    bad_case full = {"write failure in the middle of an output", compare(frames16(FRAMES)), 63,
                     "Int 0>good.wav      > Write error: Disk is full."};
    full.how.file_size_limit = 40000;
    return {
        {"a directory",
         compare_named("dir.wav", [](const std::string& d) { return mkdir((d + "/dir.wav").c_str(), 0777) == 0; }), 12,
         "dir.wav is not a regular file"},
        {"a FIFO",
         compare_named("fifo.wav", [](const std::string& d) { return mkfifo((d + "/fifo.wav").c_str(), 0666) == 0; }),
         12, "fifo.wav is not a regular file"},
        {"/dev/zero", compare_named("/dev/zero", [](const std::string&) { return true; }), 12,
         "/dev/zero is not a regular file"},
        // Its first 987 characters name a good file, which must not be opened instead.
        {"a 988-character name",
         compare_named(long_name + "x",
                       [long_name, folders](const std::string& d) {
                           for (const std::string& f : folders) {
                               if (mkdir((d + "/" + f).c_str(), 0777) != 0) return false;
                           }
                           return write_wav(d + "/" + long_name, stereo16(music16(FRAMES, 1)));
                       }),
         12, "Cannot open this file : " + long_name + "x\r\n"},
        {"an output name linked to an input",
         compare_named("b.wav",
                       [](const std::string& d) {
                           return write_wav(d + "/b.wav", stereo16(music16(FRAMES, 1))) &&
                                  link((d + "/good.wav").c_str(), (d + "/b.raw").c_str()) == 0;
                       }),
         61, "Output path b.raw is not available."},
        read_only,
        write_protected,
        sticky,
        // One file where case is ignored, so the second would replace the first there.
        {"outputs differing only in case",
         [](const std::string& dir, std::vector<std::string>* args) {
             *args = {"x.wav", "Take.wav", "TAKE.wav"};
             return write_wav(dir + "/x.wav", stereo16(music16(FRAMES, 1))) &&
                    write_wav(dir + "/Take.wav", stereo16(music16(FRAMES, 1))) &&
                    write_wav(dir + "/TAKE.wav", stereo16(music16(FRAMES, 1)));
         },
         61,
         "Output names Take.raw and TAKE.raw differ only in case: where case is ignored they are one file.\r\n"
         "Output path TAKE.raw is not available.\r\n"},
        // Case beyond ASCII is folded differently by each kind of folder that ignores case:
        // such names are left to the system.
        {"outputs differing in the case of a letter beyond ASCII",
         [](const std::string& dir, std::vector<std::string>* args) {
             *args = {"\xc3\x89t\xc3\xa9.wav", "\xc3\xa9t\xc3\xa9.wav"};
             return write_wav(dir + "/" + (*args)[0], stereo16(music16(FRAMES, 1))) &&
                    write_wav(dir + "/" + (*args)[1], stereo16(music16(FRAMES, 1)));
         },
         0, "usable length"},
        full,
    };
}

TEST(BadInput, HeadersSizesSamplesFilesAndOutputs) {
    std::vector<bad_case> cases = header_cases();
    for (const bad_case& c : file_and_output_cases()) cases.push_back(c);
    for (const bad_case& c : cases) run_case(c);
}

}  // namespace
