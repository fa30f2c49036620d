// Record fields and messages of the WAV header reader, called in-process on fixture files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "wav_fixture.h"
#include "wavin/wav_header.h"

namespace {

// Files are opened by relative name so that each tag shows just the name.
class HeaderReader : public ::testing::Test {
  protected:
    // The working directory belongs to the whole process, so the old one is saved before chdir and
    // TearDown can return to it. A failed ASSERT here keeps the test body from running, so no
    // fixture is written into the starting directory.
    void SetUp() override {
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        dir_ = make_temp_dir("alignex_header_");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        init_wav_common(&wc_);
        // The index becomes the number in the tag, right-aligned in two places: 0 gives "Int 0>",
        // 13 gives "Int13>".
        wc_.index = 0;
    }
    void TearDown() override {
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        // The process leaves the directory before it is deleted. Otherwise it would stand in a
        // removed folder and the getcwd of the next SetUp would fail.
        ASSERT_EQ(chdir(old_cwd_), 0);
        std::filesystem::remove_all(dir_);
    }

    // Runs the reader on `path` and returns its status; `out` gets what it printed.
    int32_t check(const char* path, std::string* out) {
        // Only the reader call lies inside the capture, so `out` holds the reader's text alone and
        // GoogleTest's own messages still reach the console. `out` is overwritten, not appended
        // to, so one string can serve several calls.
        testing::internal::CaptureStdout();
        int32_t status = wav_validity_check(&wc_, path);
        *out = testing::internal::GetCapturedStdout();
        return status;
    }

    // getcwd returns null when the path and its terminator do not fit here, and SetUp asserts on
    // that.
    char old_cwd_[4096];
    std::string dir_;
    // One record serves all cases of a table. Each loop closes its stream and resets it first, so
    // that a value left by the previous case cannot satisfy an expectation of the next.
    wav_common wc_;
};

// What the record's tag must still be when the reader gives up before the tag is final. It has the
// length of a finished tag: 6 bytes up to the first '>', 14 for the name and the closing '>', 21
// in all.
const std::string DEFAULT_TAG = "??? ?>**************>";

// Eight frames whose first value tells where the samples begin.
const std::vector<int16_t> V16 = {0x1234, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16};
// Sixteen 4-byte values make 64 data bytes, or 8 stereo frames of 8 bytes; the 16-bit set makes 32
// bytes with frames of 4. The first value is stored low byte first, as 78 56 34 12, so a start
// that is off by a byte shows up.
const std::vector<int32_t> V32 = {0x12345678, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12, 13, -14, 15, -16};
const std::vector<float> VF = {0.5f, -0.25f, 0.125f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Moves the real sample kind into the sub-format and marks the file as extensible with 0xFFFE. The
// longer format chunk moves the first sample from byte 44 to byte 68 in the expected records.
wav_layout extensible(wav_layout s, uint16_t sub_format) {
    s.format_tag = 0xFFFE;
    s.sub_format = sub_format;
    return s;
}

// Declares 4 bytes per frame and leaves the samples as they are: 176400 bytes per second at 44100
// Hz, where 32-bit stereo has 352800. The expected records then have is_16bit set, yet frames
// still count 8 bytes each, so 64 data bytes stay 8 frames.
wav_layout float16(wav_layout s) {
    s.byte_rate = static_cast<int64_t>(s.sample_rate) * 4;
    return s;
}

// The layout is taken by value, so an edit changes a private copy and a table entry can state its
// one deviation inside an expression.
template <typename F>
wav_layout edited(wav_layout s, F edit) {
    edit(s);
    return s;
}

// The notice of a data chunk that claims more frames than the file holds, after the tag.
std::string held(uint32_t claimed, int32_t used) {
    // Both numbers are whole frames, not bytes: a claim of 1001 bytes at 4 bytes per frame appears
    // as 250. The used count is printed twice, since what the file holds is exactly what gets
    // used.
    return " Data chunk claims " + std::to_string(claimed) + " frames, the file holds " + std::to_string(used) +
           "; using " + std::to_string(used) + ".\r\n";
}

// One readable file and the record it must produce. The expected values are typed in rather than
// computed from the layout, so a mistake in the reader's arithmetic cannot repeat itself in the
// test.
struct accepted_case {
    const char* name;
    wav_layout layout;
    int32_t index;
    // 0 stands for integer samples, 1 for the plain float format tag and 2 for float announced
    // through an extensible header.
    int32_t is_float;
    int32_t is_16bit;
    // The first three letters tell the kind: "Int" and "INT" are 16-bit and 32-bit integer, "Fnt"
    // and "FLO" the same pair for float. Extensible files get "INX" or "FLX" for either width.
    std::string tag;
    int32_t data_frames;
    // 44 is the RIFF header (12), the format chunk (24) and the data chunk's own header (8). An
    // extra chunk adds 8 bytes plus its body, padded to an even size: 10 bytes of LIST give 62, 5
    // bytes of fact give 58. Format chunks of 17 and 18 bytes both give 46 for the same reason.
    int32_t data_start;
    std::string out;
};

}  // namespace

// Writes each layout under the same name, reads it into a fresh record and compares every expected
// field, the printed text and the position of the open stream.
TEST_F(HeaderReader, AcceptedFilesFillTheRecord) {
    const std::string Int = "Int 0>x.wav         >";
    // Frame counts are the data size divided by the frame size, rounded down: 1001 bytes give 250
    // frames of 4 or 125 frames of 8, and the remainder brings the length message. 0x80000000
    // divides evenly, so that case prints only the notice about missing frames. A cut at 44 + 23
    // bytes leaves 5 whole frames, and the 3 odd bytes are dropped without a length message,
    // because the declared size itself was even.
    const std::vector<accepted_case> cases = {
        {"16-bit integer", stereo16(V16), 0, 0, 1, Int, 8, 44, ""},
        {"32-bit integer", stereo32(V32), 0, 0, 0, "INT 0>x.wav         >", 8, 44, ""},
        {"32-bit float", stereo_float(VF), 0, 1, 0, "FLO 0>x.wav         >", 8, 44, ""},
        {"float with a 16-bit byte rate", float16(stereo_float(VF)), 0, 1, 1, "Fnt 0>x.wav         >", 8, 44, ""},
        {"extensible float", extensible(stereo_float(VF), 3), 0, 2, 0, "FLX 0>x.wav         >", 8, 68, ""},
        {"float with a 16-bit byte rate, size a multiple of 4 only",
         edited(float16(stereo_float(VF)), [](wav_layout& s) { s.data.resize(68, 0); }), 0, 1, 1,
         "Fnt 0>x.wav         >", 8, 44, "Fnt 0>x.wav         > ILLEGAL DATA CHUNK LENGTH : 68\r\n"},
        {"extensible 16-bit float", extensible(float16(stereo_float(VF)), 3), 0, 2, 1, "FLX 0>x.wav         >", 8, 68,
         ""},
        {"extensible 16-bit integer", extensible(stereo16(V16), 1), 0, 0, 1, "INX 0>x.wav         >", 8, 68, ""},
        {"extensible 32-bit, other sub-format", extensible(stereo32(V32), 0xABCD), 0, 0, 0, "INX 0>x.wav         >", 8,
         68, ""},
        {"index in two places", stereo16(V16), 13, 0, 1, "Int13>x.wav         >", 8, 44, ""},
        {"16-bit data size of 1001", edited(stereo16(V16), [](wav_layout& s) { s.data.resize(1001, 7); }), 0, 0, 1, Int,
         250, 44, Int + " ILLEGAL DATA CHUNK LENGTH : 1001\r\n"},
        {"32-bit data size of 1001", edited(stereo32(V32), [](wav_layout& s) { s.data.resize(1001, 7); }), 0, 0, 0,
         "INT 0>x.wav         >", 125, 44, "INT 0>x.wav         > ILLEGAL DATA CHUNK LENGTH : 1001\r\n"},
        // A size beyond the file: the whole frames the file holds are used.
        {"16-bit data size of 1001 in a file of 8 frames",
         edited(stereo16(V16), [](wav_layout& s) { s.data_size = 1001; }), 0, 0, 1, Int, 8, 44,
         Int + " ILLEGAL DATA CHUNK LENGTH : 1001\r\n" + Int + held(250, 8)},
        {"32-bit data size of 1001 in a file of 8 frames",
         edited(stereo32(V32), [](wav_layout& s) { s.data_size = 1001; }), 0, 0, 0, "INT 0>x.wav         >", 8, 44,
         "INT 0>x.wav         > ILLEGAL DATA CHUNK LENGTH : 1001\r\nINT 0>x.wav         >" + held(125, 8)},
        {"streaming size 0xFFFFFFFF", edited(stereo16(V16), [](wav_layout& s) { s.data_size = 0xFFFFFFFF; }), 0, 0, 1,
         Int, 8, 44, Int + " ILLEGAL DATA CHUNK LENGTH : 4294967295\r\n" + Int + held(1073741823, 8)},
        {"streaming size 0x7FFFFFFF", edited(stereo16(V16), [](wav_layout& s) { s.data_size = 0x7FFFFFFF; }), 0, 0, 1,
         Int, 8, 44, Int + " ILLEGAL DATA CHUNK LENGTH : 2147483647\r\n" + Int + held(536870911, 8)},
        {"float streaming size 0xFFFFFFFF", edited(stereo_float(VF), [](wav_layout& s) { s.data_size = 0xFFFFFFFF; }),
         0, 1, 0, "FLO 0>x.wav         >", 8, 44,
         "FLO 0>x.wav         > ILLEGAL DATA CHUNK LENGTH : 4294967295\r\nFLO 0>x.wav         >" + held(536870911, 8)},
        {"size of 2 GiB", edited(stereo16(V16), [](wav_layout& s) { s.data_size = 0x80000000; }), 0, 0, 1, Int, 8, 44,
         Int + held(536870912, 8)},
        {"cut inside a value of frame 5", edited(stereo16(V16), [](wav_layout& s) { s.cut_at = 44 + 4 * 5 + 3; }), 0, 0,
         1, Int, 5, 44, Int + held(8, 5)},
        {"cut right after frame 5", edited(stereo32(V32), [](wav_layout& s) { s.cut_at = 44 + 8 * 5; }), 0, 0, 0,
         "INT 0>x.wav         >", 5, 44, "INT 0>x.wav         >" + held(8, 5)},
        {"chunk before fmt", edited(stereo16(V16), [](wav_layout& s) { s.before_fmt = {make_chunk("LIST", 10)}; }), 0,
         0, 1, Int, 8, 62, "??? 0>x.wav         > skipped unknown chunk 'LIST' while searching 'fmt '.\r\n"},
        {"odd chunk after fmt and its pad byte",
         edited(stereo16(V16), [](wav_layout& s) { s.after_fmt = {make_chunk("fact", 5)}; }), 0, 0, 1, Int, 8, 58, ""},
        {"format chunk of 18 bytes", edited(stereo16(V16), [](wav_layout& s) { s.fmt_size = 18; }), 0, 0, 1, Int, 8, 46,
         ""},
        {"format chunk of odd size", edited(stereo16(V16), [](wav_layout& s) { s.fmt_size = 17; }), 0, 0, 1, Int, 8, 46,
         ""},
        {"data before fmt is skipped, the later one counts",
         edited(stereo16(V16),
                [](wav_layout& s) {
                    // While the reader searches for the format chunk, a data chunk is just another
                    // unknown one: its 8 + 4 bytes are skipped and the samples start at 44 + 12 =
                    // 56.
                    extra_chunk early = make_chunk("data", 4);
                    s.before_fmt = {early};
                }),
         0, 0, 1, Int, 8, 56, "??? 0>x.wav         > skipped unknown chunk 'data' while searching 'fmt '.\r\n"},
    };
    for (const accepted_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_wav("x.wav", c.layout));
        // The old stream is closed while the record still points to it; the reset on the next line
        // would lose the pointer.
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        init_wav_common(&wc_);
        wc_.index = c.index;
        std::string out;
        // Fatal, unlike most checks below, because the rest reads through a stream that exists
        // only after success.
        ASSERT_EQ(check("x.wav", &out), 0);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(wc_.is_float, c.is_float);
        EXPECT_EQ(wc_.is_16bit, c.is_16bit);
        EXPECT_EQ(std::string(wc_.tag), c.tag);
        EXPECT_EQ(wc_.data_frames, c.data_frames);
        EXPECT_EQ(wc_.data_start, c.data_start);
        EXPECT_EQ(wc_.sample_rate, c.layout.sample_rate);
        ASSERT_NE(wc_.fp, nullptr);
        // The stream is left at the first sample.
        EXPECT_EQ(std::ftell(wc_.fp), static_cast<long>(c.data_start));
        const std::vector<uint8_t> bytes = read_bytes("x.wav");
        // Four bytes are one 16-bit frame or a single 32-bit value. Reading them through the
        // record's stream and comparing them with the file's own bytes at data_start ties the
        // reported offset to the real position.
        unsigned char first[4] = {0, 0, 0, 0};
        ASSERT_EQ(std::fread(first, 1, 4, wc_.fp), 4u);
        EXPECT_EQ(std::vector<uint8_t>(first, first + 4),
                  std::vector<uint8_t>(bytes.begin() + c.data_start, bytes.begin() + c.data_start + 4));
    }
}

// One refused file with the status and whatever the record holds by then. The fields differ
// between cases because the reader stores values as it goes and does not take them back on
// failure.
struct rejected_case {
    const char* name;
    wav_layout layout;
    // 4 means an unsupported format tag, 5 a channel count other than two, 6 a bad sample rate or
    // bit depth, and 7 no usable data chunk.
    int32_t status;
    // 0 where the reader stops before it stores the rate. The format tag and channel cases show 0,
    // the bit depth cases 44100, so the rate is stored between those checks.
    int32_t sample_rate;
    int32_t is_float;
    std::string tag;  // the record's tag afterwards
    std::string out;
};

// Pins the order of the reader's checks through what each refusal leaves behind, and requires the
// frame count and data start to stay 0.
TEST_F(HeaderReader, RejectedFilesKeepWhatWasRead) {
    // The prefix of messages printed before the format is known; the file name is already in it.
    const std::string T = "??? 0>x.wav         >";
    // Messages about the rate or bit depth carry this prefix even for a 16-bit file, since the
    // width is not settled yet. The record's own tag is still the default then, so the prefix in
    // `out` and the expected `tag` differ on purpose.
    const std::string INT = "INT 0>x.wav         >";
    const std::vector<rejected_case> cases = {
        {"rate 1999 is stored", edited(stereo16(V16), [](wav_layout& s) { s.sample_rate = 1999; }), 6, 1999, 0,
         DEFAULT_TAG,
         INT + " The sample rate of this file is 1999Hz.\r\n" + INT + " this file might be collapsed, stopping. \r\n"},
        {"rate 192001 is stored", edited(stereo_float(VF), [](wav_layout& s) { s.sample_rate = 192001; }), 6, 192001, 1,
         DEFAULT_TAG,
         "FLO 0>x.wav         > The sample rate of this file is 192001Hz.\r\n"
         "FLO 0>x.wav         > this file might be collapsed, stopping. \r\n"},
        {"24 bits", edited(stereo16(V16), [](wav_layout& s) { s.bits = 24; }), 6, 44100, 0, DEFAULT_TAG,
         INT + " This is not a 32bit nor 16bit depth wave file.\r\n" + INT +
             " This is probably a 24 bit wave file.\r\n"},
        {"extensible with 8 bits", edited(extensible(stereo16(V16), 3), [](wav_layout& s) { s.bits = 8; }), 6, 44100, 2,
         DEFAULT_TAG,
         "EXT 0>x.wav         > This is not a 32bit nor 16bit depth wave file.\r\n"
         "EXT 0>x.wav         > This is probably a 8 bit wave file.\r\n"},
        {"format tag 2", edited(stereo16(V16), [](wav_layout& s) { s.format_tag = 2; }), 4, 0, 0, DEFAULT_TAG,
         T + " This is not a linear(integer) or float PCM. 2\r\n"},
        {"mono float", edited(stereo_float(VF), [](wav_layout& s) { s.channels = 1; }), 5, 0, 1, DEFAULT_TAG,
         "FLO 0>x.wav         > This is not a stereo file. # of channel is 1.\r\n"},
        // The tag is final once the format chunk has been read.
        {"no data chunk", edited(stereo16(V16), [](wav_layout& s) { s.has_data = false; }), 7, 44100, 0,
         "Int 0>x.wav         >", "Int 0>x.wav         > There are no data chunk.\r\n"},
        {"only a data chunk before fmt",
         edited(stereo16(V16),
                [](wav_layout& s) {
                    // The only data chunk comes too early. It is skipped during the search for the
                    // format chunk and the reader does not go back for it, so the result is status
                    // 7 as if there were none.
                    s.before_fmt = {make_chunk("data", 4)};
                    s.has_data = false;
                }),
         7, 44100, 0, "Int 0>x.wav         >",
         T + " skipped unknown chunk 'data' while searching 'fmt '.\r\n" +
             "Int 0>x.wav         > There are no data chunk.\r\n"},
        // Sizes are unsigned: 0xFFFFFFF8 is no size of -8 but one far beyond the file.
        {"chunk size 0xFFFFFFF8 before fmt",
         edited(stereo16(V16), [](wav_layout& s) { s.before_fmt = {make_chunk("neg ", -8)}; }), 7, 0, 0, DEFAULT_TAG,
         T + " skipped unknown chunk 'neg ' while searching 'fmt '.\r\n" + T +
             " Chunk 'neg ' claims 4294967288 bytes, more than the file holds.\r\n" + T +
             " There are no data chunk.\r\n"},
        {"chunk past the end after fmt, smaller than 64 KiB",
         edited(stereo16(V16),
                [](wav_layout& s) {
                    s.after_fmt = {make_chunk("LIST", 100)};
                    // The LIST body starts at byte 44 and would end at 144, but the file stops at
                    // 102, so 58 of the claimed 100 bytes exist. The reader must notice this
                    // instead of taking the end of the file for the next chunk.
                    s.cut_at = 44 + 8 + 50;
                }),
         7, 44100, 0, "Int 0>x.wav         >",
         "Int 0>x.wav         > Chunk 'LIST' claims 100 bytes, more than the file holds.\r\n"
         "Int 0>x.wav         > There are no data chunk.\r\n"},
    };
    for (const rejected_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_wav("x.wav", c.layout));
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        init_wav_common(&wc_);
        wc_.index = 0;
        std::string out;
        // Non-fatal, so one wrong case does not hide the results of the others.
        EXPECT_EQ(check("x.wav", &out), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(wc_.sample_rate, c.sample_rate);
        EXPECT_EQ(wc_.is_float, c.is_float);
        EXPECT_EQ(std::string(wc_.tag), c.tag);
        // A refused file must not leave a count or an offset that looks usable.
        EXPECT_EQ(wc_.data_frames, 0);
        EXPECT_EQ(wc_.data_start, 0);
        // Left open for the end of the process to release.
        EXPECT_NE(wc_.fp, nullptr);
    }
}

// A data chunk that starts past 2 GiB (behind a huge chunk) cannot be held in the record:
// refused, not wrapped to a negative start.
TEST_F(HeaderReader, DataStartBeyondTwoGiBIsRefused) {
    // The numbers: the declared size 0x7FFFFFFF is odd, so body and pad byte together take
    // 0x80000000 bytes. The data chunk's header then lies at 44 + 2147483648 = 2147483692 and its
    // samples at 2147483700, just above the largest int32_t, 2147483647.
    wav_layout s = stereo16(V16);
    s.after_fmt = {make_chunk("big ", 0)};
    // Only the declared size is raised and the body stays empty, so the file image can be built in
    // memory without 2 GiB of bytes.
    s.after_fmt[0].declared_size = 0x7FFFFFFF;
    std::vector<uint8_t> head = build_wav(s);
    // Everything from the data chunk on (after the RIFF header, fmt and the huge chunk's
    // header: 12 + 24 + 8 bytes) goes behind the huge chunk's body and pad byte.
    const size_t data_at = 44;
    std::vector<uint8_t> tail(head.begin() + static_cast<long>(data_at), head.end());
    head.resize(data_at);
    ASSERT_TRUE(write_bytes("x.wav", head));
    // "r+b" keeps the head that was just written; "wb" would empty the file.
    FILE* f = std::fopen("x.wav", "r+b");
    ASSERT_NE(f, nullptr);
    const off_t tail_at = static_cast<off_t>(data_at) + 0x80000000LL;
    // Seeking past the end and writing there leaves a gap that reads as zeros. File systems with
    // sparse files do not spend disk space on it.
    ASSERT_EQ(fseeko(f, tail_at, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    // Checked because buffered bytes may reach the file only now, so a full disk could show up
    // here first.
    ASSERT_EQ(std::fclose(f), 0);
    std::string out;
    EXPECT_EQ(check("x.wav", &out), 7);
    const std::string Int = "Int 0>x.wav         >";
    EXPECT_EQ(out, Int + " Huge chunk found, name:big  size:7fffffff \r\n" + Int + " The data chunk starts at byte " +
                       std::to_string(tail_at + 8) + ", beyond the 2 GiB this program can address.\r\n");
    EXPECT_EQ(wc_.data_frames, 0);
    EXPECT_EQ(wc_.data_start, 0);
}

// Two failures that treat the stream differently: an empty path returns before the record is
// touched, while a path that cannot be opened leaves a null stream.
TEST_F(HeaderReader, OpenFailures) {
    std::string out;
    // Any non-null pointer would do; it is compared but not read from.
    FILE* const sentinel = stdin;
    wc_.fp = sentinel;
    EXPECT_EQ(check("", &out), 2);
    EXPECT_EQ(out, "Cannot open this empty path ''\r\n");
    EXPECT_EQ(wc_.fp, sentinel);

    // This call has to follow the empty path: it replaces the sentinel with null, so TearDown
    // finds nothing to close and stdin stays open.
    EXPECT_EQ(check("missing.wav", &out), 2);
    EXPECT_EQ(out, "Cannot open this file : missing.wav\r\n");
    EXPECT_EQ(wc_.fp, nullptr);
    EXPECT_EQ(std::string(wc_.tag), DEFAULT_TAG);
}

// Inputs are read twice, so anything but a regular file is refused before it is opened:
// a FIFO without a writer would block the open itself.
TEST_F(HeaderReader, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(mkdir("folder", 0755), 0);
    ASSERT_EQ(mkfifo("fifo.wav", 0644), 0);
    ASSERT_TRUE(write_wav("real.wav", stereo16(V16)));
    // Links are judged by their target: the one to a regular file is read, the one to the FIFO is
    // refused like the FIFO itself.
    ASSERT_EQ(symlink("real.wav", "link.wav"), 0);
    ASSERT_EQ(symlink("fifo.wav", "link_to_fifo.wav"), 0);
    const struct {
        const char* path;
        int32_t status;
    } cases[] = {
        {"folder", 2}, {"fifo.wav", 2}, {"link_to_fifo.wav", 2}, {"/dev/zero", 2}, {"link.wav", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        init_wav_common(&wc_);
        wc_.index = 0;
        std::string out;
        EXPECT_EQ(check(c.path, &out), c.status);
        if (c.status == 0) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(wc_.data_frames, 8);
            EXPECT_NE(wc_.fp, nullptr);
        } else {
            // Two lines are expected, the general one that a missing file also gets and then the
            // reason. Neither carries a tag, since the refusal comes before the tag is made.
            EXPECT_EQ(out, std::string("Cannot open this file : ") + c.path + "\r\n" + c.path +
                               " is not a regular file: inputs are read twice, so they must be regular files.\r\n");
            EXPECT_EQ(wc_.fp, nullptr);
            EXPECT_EQ(std::string(wc_.tag), DEFAULT_TAG);
        }
    }
}

// A file shorter than the 4-byte RIFF mark gets status 3, and the message shows only the bytes
// that were there.
TEST_F(HeaderReader, UnreadableOrShortInputs) {
    ASSERT_TRUE(write_bytes("cut.wav", {'R', 'I', 'F'}));
    const struct {
        const char* path;
        std::string out;
    } cases[] = {
        {"cut.wav", "RIFF != RIF\r\n??? 0>cut.wav       > Not a valid RIFF WAV File: cut.wav\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        init_wav_common(&wc_);
        wc_.index = 0;
        std::string out;
        EXPECT_EQ(check(c.path, &out), 3);
        EXPECT_EQ(out, c.out);
    }
}

// The tag shows the first 14 bytes of the file's name, after the last '/' or '\' of the
// path, blank-filled; a cut never splits a UTF-8 sequence, so the tag stays 21 bytes.
TEST_F(HeaderReader, TagShowsTheFileName) {
    // Folder and file are kept apart because a backslash is an ordinary character in a POSIX file
    // name: "a\b" is one folder and "e\f.wav" one file, though the tag treats the backslash as a
    // separator.
    struct tag_case {
        const char* name;
        std::string dir;   // created under the temporary directory first
        std::string file;  // relative to `dir`
        std::string tag;
    };
    // A cut example: "x" and six 2-byte letters take 13 bytes, the 14th would begin another
    // letter, so that letter is dropped and one blank fills the place. Four 3-byte characters take
    // 12 bytes and leave two blanks. In the malformed names the bytes around the cut form no valid
    // sequence, so nothing is dropped and the 14th byte is kept as it is.
    const std::vector<tag_case> cases = {
        {"plain name", "", "x.wav", "Int 0>x.wav         >"},
        {"after the last slash", "music/test", "a.wav", "Int 0>a.wav         >"},
        {"dot folder", ".", "b.wav", "Int 0>b.wav         >"},
        {"slash after a backslash", "a\\b", "c.wav", "Int 0>c.wav         >"},
        {"backslash after a slash", "d", "e\\f.wav", "Int 0>f.wav         >"},
        {"long name after a slash", "dir", "abcdefghijklmnopq.wav", "Int 0>abcdefghijklmn>"},
        // Two-byte characters: the 14th byte ends a character, or begins one.
        {"2-byte, cut on a boundary", "", "äöüäöüäöü.wav", "Int 0>äöüäöüä>"},
        {"2-byte, cut inside", "", "xäöüäöüäöü.wav", "Int 0>xäöüäöü >"},
        {"2-byte at the end", "", "abcdefghijklmä.wav", "Int 0>abcdefghijklm >"},
        // Three-byte characters: the cut after one byte, two bytes, or on a boundary.
        {"3-byte, 2 bytes in", "", "音楽ファイル.wav", "Int 0>音楽ファ  >"},
        {"3-byte, 1 byte in", "", "a音楽ファイル.wav", "Int 0>a音楽ファ >"},
        {"3-byte, on a boundary", "", "ab音楽ファイル.wav", "Int 0>ab音楽ファ>"},
        // Four-byte characters: 2, 1, 0 and 3 bytes in.
        {"4-byte, 2 bytes in", "", "🎵🎵🎵🎵.wav", "Int 0>🎵🎵🎵  >"},
        {"4-byte, 1 byte in", "", "a🎵🎵🎵🎵.wav", "Int 0>a🎵🎵🎵 >"},
        {"4-byte, on a boundary", "", "ab🎵🎵🎵🎵.wav", "Int 0>ab🎵🎵🎵>"},
        {"4-byte, 3 bytes in", "", "abc🎵🎵🎵🎵.wav", "Int 0>abc🎵🎵   >"},
        {"folder with 3-byte name", "音楽", "ä.wav", "Int 0>ä.wav        >"},
        // Bytes that are not well-formed UTF-8 count alone and stay as they are.
        {"lead byte without its continuation", "", "abcdefghijklm\xC3x.wav", "Int 0>abcdefghijklm\xC3>"},
        {"stray continuation bytes", "",
         "\x80\xBF"
         "abcdefghijklmn.wav",
         "Int 0>\x80\xBF"
         "abcdefghijkl>"},
        {"lead byte 0xFF", "", "abcdefghijklm\xFF\x80.wav", "Int 0>abcdefghijklm\xFF>"},
        {"overlong lead 0xE0 0x80", "", "abcdefghijkl\xE0\x80\x80.wav", "Int 0>abcdefghijkl\xE0\x80>"},
        {"surrogate 0xED 0xA0", "", "abcdefghijkl\xED\xA0\x80.wav", "Int 0>abcdefghijkl\xED\xA0>"},
        {"beyond U+10FFFF", "", "abcdefghijk\xF4\x90\x80\x80.wav", "Int 0>abcdefghijk\xF4\x90\x80>"},
        {"sequence cut short by the end", "", "abcdefghijklm\xE6\x97", "Int 0>abcdefghijklm\xE6>"},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.dir.empty()) std::filesystem::create_directories(c.dir);
        // Without the test for an empty folder the path would begin with "/" and point to the root
        // directory.
        const std::string path = c.dir.empty() ? c.file : c.dir + "/" + c.file;
        ASSERT_TRUE(write_wav(path, stereo16(V16))) << path;
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        init_wav_common(&wc_);
        wc_.index = 0;
        std::string out;
        EXPECT_EQ(check(path.c_str(), &out), 0) << out;
        EXPECT_EQ(std::string(wc_.tag), c.tag);
        // Counted in bytes, not characters: 6 + 14 + 1. Names with multi-byte letters therefore
        // look shorter on screen but fill the same space.
        EXPECT_EQ(std::strlen(wc_.tag), 21u);
    }
}

// The same from an absolute path, the case of two files in one folder.
TEST_F(HeaderReader, TwoFilesOfOneFolderGetTheirOwnNames) {
    std::filesystem::create_directories("music/test");
    // The folder part alone is longer than the 14 bytes of the name field, so a tag cut from the
    // start of the path would be the same for both files.
    const std::string folder = dir_ + "/music/test/";
    const char* expected[2] = {"Int 1>a.wav         >", "Int 2>b.wav         >"};
    const char* names[2] = {"a.wav", "b.wav"};
    for (int k = 0; k < 2; ++k) {
        const std::string path = folder + names[k];
        ASSERT_TRUE(write_wav(path, stereo16(V16)));
        if (wc_.fp != nullptr) std::fclose(wc_.fp);
        init_wav_common(&wc_);
        // The number in the tag comes from the caller's index, so the two records differ in number
        // as well as in name.
        wc_.index = k + 1;
        std::string out;
        EXPECT_EQ(check(path.c_str(), &out), 0) << out;
        EXPECT_EQ(std::string(wc_.tag), expected[k]);
    }
}
