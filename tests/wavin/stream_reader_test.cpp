#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wav_fixture.h"
#include "wavin/stream_reader.h"

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 1);
    return b;
}

std::string temp_dir() {
    static const std::string dir = make_temp_dir("stream_reader_test_");
    return dir;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = temp_dir() + "/" + name;
    EXPECT_TRUE(write_bytes(path, bytes));
    return path;
}

// Reads `block_path` through the block reader and `plain_path` with one fread per value,
// both from byte `start`, with the same widths, each width into its own buffer as the
// decoder does; every value and every short read must agree, also past the end.
void expect_same_as_value_reads(const std::string& block_path, const std::string& plain_path, long start, int64_t limit,
                                const std::vector<size_t>& widths, size_t takes, bool runs_dry) {
    FILE* fb = std::fopen(block_path.c_str(), "rb");
    FILE* fv = std::fopen(plain_path.c_str(), "rb");
    ASSERT_NE(fb, nullptr);
    ASSERT_NE(fv, nullptr);
    ASSERT_EQ(std::fseek(fb, start, SEEK_SET), 0);
    ASSERT_EQ(std::fseek(fv, start, SEEK_SET), 0);
    static stream_reader reader;
    stream_reader_init(&reader, fb, limit);

    unsigned char got[5][4], want[5][4];
    std::memset(got, 0xEE, sizeof got);
    std::memset(want, 0xEE, sizeof want);
    int mismatches = 0;
    for (size_t t = 0; t < takes; ++t) {
        const size_t w = widths[t % widths.size()];
        const bool got_full = stream_reader_take(&reader, got[w], w) == w;
        const bool want_full = std::fread(want[w], w, 1, fv) == 1;
        if ((got_full != want_full || std::memcmp(got[w], want[w], w) != 0) && ++mismatches <= 5) {
            ADD_FAILURE() << "take " << t << " of width " << w;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Never asked the stream for more than the limit.
    EXPECT_LE(std::ftell(fb), start + limit);
    EXPECT_FALSE(std::ferror(fb));
    // Only a stream that ends before the limit runs dry; reads past the limit do not.
    EXPECT_EQ(reader.ran_dry, runs_dry);
    EXPECT_EQ(reader.error, 0);
    std::fclose(fb);
    std::fclose(fv);
}

// Odd start and mixed widths put values across both 64 KiB block boundaries; the file ends
// inside a value, and the reads after the end keep the last values.
TEST(StreamReader, MatchesValueReadsAcrossBlocksAndPastTheEnd) {
    const std::vector<uint8_t> bytes = pattern(2 * 65536 + 1000 + 3);
    const std::string path = write_file("pattern.bin", bytes);
    const long start = 7;
    const std::vector<size_t> widths = {1, 4, 2, 4, 4, 2};
    const size_t takes = (bytes.size() / 17) * 6 + 40;  // 17 bytes per cycle of widths
    expect_same_as_value_reads(path, path, start, static_cast<int64_t>(bytes.size()) - start, widths, takes, false);
    // A limit beyond the file's end changes no value, but the reader tells it ran dry.
    expect_same_as_value_reads(path, path, start, static_cast<int64_t>(bytes.size()) * 2, widths, takes, true);
}

// With a limit inside the file the reader behaves as if the file ended there.
TEST(StreamReader, LimitActsAsTheEndOfTheFile) {
    const std::vector<uint8_t> bytes = pattern(3 * 65536);
    const std::string path = write_file("long.bin", bytes);
    const long start = 44;
    const int64_t limit = 65536 + 4 * 100 + 2;  // ends inside a 4-byte value
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + start + limit);
    const std::string cut_path = write_file("cut.bin", cut);
    const size_t takes = static_cast<size_t>(limit / 4) + 20;
    expect_same_as_value_reads(path, cut_path, start, limit, {4}, takes, false);
}

// A 4-byte value whose bytes lie on both sides of a block boundary.
TEST(StreamReader, ValueSplitAcrossBlockBoundary) {
    const std::vector<uint8_t> bytes = pattern(65536 + 8);
    const std::string path = write_file("split.bin", bytes);
    FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    static stream_reader reader;
    stream_reader_init(&reader, fp, static_cast<int64_t>(bytes.size()));
    unsigned char b[4];
    ASSERT_EQ(stream_reader_take(&reader, b, 2), 2u);
    for (int i = 0; i < 16383; ++i) ASSERT_EQ(stream_reader_take(&reader, b, 4), 4u);
    // Bytes 65534..65537: two from the first block, two from the second.
    ASSERT_EQ(stream_reader_take(&reader, b, 4), 4u);
    EXPECT_EQ(le_u32(b), static_cast<uint32_t>(bytes[65534]) | (static_cast<uint32_t>(bytes[65535]) << 8) |
                             (static_cast<uint32_t>(bytes[65536]) << 16) | (static_cast<uint32_t>(bytes[65537]) << 24));
    std::fclose(fp);
}

ssize_t failing_read(void* cookie, char* buf, size_t size) {
    size_t* left = static_cast<size_t*>(cookie);
    if (*left == 0) {
        errno = EIO;
        return -1;
    }
    const size_t n = size < *left ? size : *left;
    std::memset(buf, 7, n);
    *left -= n;
    return static_cast<ssize_t>(n);
}

// A read that fails runs the reader dry with the failure's errno; the values before it are
// handed out, the one it cuts is short.
TEST(StreamReader, FailedReadRunsDryWithItsErrno) {
    size_t left = 65536 + 6;
    static const cookie_io_functions_t io = {failing_read, nullptr, nullptr, nullptr};
    FILE* fp = fopencookie(&left, "rb", io);
    ASSERT_NE(fp, nullptr);
    static stream_reader reader;
    stream_reader_init(&reader, fp, 1 << 20);
    unsigned char b[4];
    for (int i = 0; i < 16385; ++i) ASSERT_EQ(stream_reader_take(&reader, b, 4), 4u) << i;
    EXPECT_FALSE(reader.ran_dry);
    EXPECT_EQ(stream_reader_take(&reader, b, 4), 2u);
    EXPECT_TRUE(reader.ran_dry);
    EXPECT_EQ(reader.error, EIO);
    std::fclose(fp);
}

TEST(StreamReader, WithoutAStreamNothingIsRead) {
    static stream_reader reader;
    stream_reader_init(&reader, nullptr, 1000);
    unsigned char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(stream_reader_take(&reader, b, 4), 0u);
    EXPECT_EQ(le_u32(b), 0x04030201u);
}

TEST(StreamReader, LittleEndianValues) {
    const unsigned char b[4] = {0x00, 0x80, 0x00, 0x80};
    EXPECT_EQ(le_i16(b), -32768);
    EXPECT_EQ(le_i32(b), static_cast<int32_t>(0x80008000u));
    const unsigned char one[4] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(le_f32(one), 1.0f);
    const unsigned char m[4] = {0xFF, 0x7F, 0x00, 0x00};
    EXPECT_EQ(le_i16(m), 32767);
}

}  // namespace
