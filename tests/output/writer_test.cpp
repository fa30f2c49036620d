// Unit tests of the aligned output writer: records are opened from generated files, and
// offsets, gains and the run values are set here, so every output byte can be predicted.
#include "output/writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/platform.h"
#include "output/writer_reference.h"
#include "wav_fixture.h"
#include "wavin/wav_header.h"

namespace {

enum class coding { int16, int32, float32 };

const char* coding_name(coding c) {
    switch (c) {
        case coding::int16:
            return "16-bit";
        case coding::int32:
            return "32-bit";
        default:
            return "float";
    }
}

// The sample values of one generated input, interleaved, in its own coding.
struct input_file {
    coding kind;
    std::vector<int16_t> i16;
    std::vector<int32_t> i32;
    std::vector<float> f;

    size_t count() const {
        return kind == coding::int16 ? i16.size() : (kind == coding::int32 ? i32.size() : f.size());
    }
};

input_file make_input(coding kind, const std::vector<double>& signal) {
    input_file in{kind, {}, {}, {}};
    if (kind == coding::int16) in.i16 = to_int16(signal);
    if (kind == coding::int32) in.i32 = to_int32(signal);
    if (kind == coding::float32) in.f = to_float(signal);
    return in;
}

wav_layout layout_of(const input_file& in, int32_t rate = 44100) {
    if (in.kind == coding::int16) return stereo16(in.i16, rate);
    if (in.kind == coding::int32) return stereo32(in.i32, rate);
    return stereo_float(in.f, rate);
}

// Value k of the input scaled to output units with factor F = (gain * 32768) * G; a value
// the file does not hold counts as silence.
double scaled_value(const input_file& in, size_t k, double gain, double g, bool clip) {
    const double f = (gain * 32768) * g;
    const bool held = k < in.count();
    if (in.kind == coding::int16) return held ? in.i16[k] * (f / 32768) : 0.0;
    if (in.kind == coding::int32) return held ? in.i32[k] * (f / 2147483648.0) : 0.0;
    float x = held ? in.f[k] : 0.0f;
    if (clip) x = std::fmax(std::fmin(x, 1.0f), -1.0f);
    return static_cast<double>(x) * f;
}

// Value k of the original as the difference reference holds it: S = 32768 * gain * G,
// integers scaled after the multiplication, stored in single precision.
float reference_value(const input_file& in, size_t k, double gain, double g, bool clip) {
    const double s = 32768 * gain * g;
    const bool held = k < in.count();
    double v;
    if (in.kind == coding::int16) {
        v = ((held ? in.i16[k] : 0) * s) * 0x1p-15;
    } else if (in.kind == coding::int32) {
        v = ((held ? in.i32[k] : 0) * s) * 0x1p-31;
    } else {
        float x = held ? in.f[k] : 0.0f;
        if (clip) x = std::fmax(std::fmin(x, 1.0f), -1.0f);
        v = static_cast<double>(x) * s;
    }
    return static_cast<float>(v);
}

// Rounding half up through v + 40000.5, a clip counted beyond 32440, limited to +/-32767;
// a NaN is full scale and a clip.
int16_t expected_round(double v, int32_t* clips) {
    if (std::isnan(v)) {
        ++*clips;
        return 32767;
    }
    double r = std::trunc(v + 40000.5) - 40000;
    if (std::fabs(r) > 32440) {
        ++*clips;
        r = std::fmin(std::fmax(r, -32767.0), 32767.0);
    }
    return static_cast<int16_t>(r);
}

// The 2 * frames output values of one file whose window starts at `start_frame`.
std::vector<int16_t> expected_output(const input_file& in, size_t start_frame, int32_t frames, double gain, double g,
                                     bool clip, const std::vector<float>* reference, int32_t* clips) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < 2 * static_cast<size_t>(frames); ++i) {
        double v = scaled_value(in, 2 * start_frame + i, gain, g, clip);
        if (reference) v = v - static_cast<double>((*reference)[i]);
        out.push_back(expected_round(v, clips));
    }
    return out;
}

std::vector<float> expected_reference(const input_file& orig, size_t start_frame, int32_t frames, double g, bool clip) {
    std::vector<float> ref;
    for (size_t i = 0; i < 2 * static_cast<size_t>(frames); ++i)
        ref.push_back(reference_value(orig, 2 * start_frame + i, 1.0, g, clip));
    return ref;
}

std::vector<int16_t> values_of(const std::vector<uint8_t>& bytes, size_t skip) {
    std::vector<int16_t> v;
    for (size_t k = skip; k + 1 < bytes.size(); k += 2)
        v.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[k] | (bytes[k + 1] << 8))));
    return v;
}

uint32_t le32_at(const std::vector<uint8_t>& b, size_t p) {
    return static_cast<uint32_t>(b[p]) | (static_cast<uint32_t>(b[p + 1]) << 8) |
           (static_cast<uint32_t>(b[p + 2]) << 16) | (static_cast<uint32_t>(b[p + 3]) << 24);
}

uint16_t le16_at(const std::vector<uint8_t>& b, size_t p) { return static_cast<uint16_t>(b[p] | (b[p + 1] << 8)); }

// An input stream that fails as a disk or a file system can, once the writer reads it: its
// first read may lower this process's file-size limit to `limit` bytes (every output that
// grows beyond it after that fails with EFBIG, the outputs written before are whole), reads
// may fail with EIO once `good_bytes` have been read, and positioning may fail with EIO.
// The writer reads an input only when that input's output is next.
struct faulty_input {
    FILE* real;
    rlim_t limit;        // RLIM_INFINITY: none set
    int64_t good_bytes;  // -1: reads never fail
    bool seek_fails;
    bool armed;
};

ssize_t faulty_read(void* cookie, char* buf, size_t size) {
    faulty_input* in = static_cast<faulty_input*>(cookie);
    if (in->armed && in->limit != RLIM_INFINITY) {
        in->armed = false;
        struct rlimit r;
        if (getrlimit(RLIMIT_FSIZE, &r) == 0) {
            r.rlim_cur = in->limit;
            setrlimit(RLIMIT_FSIZE, &r);
        }
    }
    if (in->good_bytes == 0) {
        errno = EIO;
        return -1;
    }
    if (in->good_bytes > 0 && static_cast<int64_t>(size) > in->good_bytes) size = static_cast<size_t>(in->good_bytes);
    size_t got = std::fread(buf, 1, size, in->real);
    if (in->good_bytes > 0) in->good_bytes -= static_cast<int64_t>(got);
    return got == 0 && std::ferror(in->real) ? -1 : static_cast<ssize_t>(got);
}

int faulty_seek(void* cookie, off64_t* offset, int whence) {
    faulty_input* in = static_cast<faulty_input*>(cookie);
    if (in->seek_fails) {
        errno = EIO;
        return -1;
    }
    if (fseeko(in->real, static_cast<off_t>(*offset), whence) != 0) return -1;
    *offset = ftello(in->real);
    return 0;
}

int faulty_close(void* cookie) {
    faulty_input* in = static_cast<faulty_input*>(cookie);
    int rc = std::fclose(in->real);
    delete in;
    return rc;
}

// The process's own file-size limit back at the end of one writer call. SIGXFSZ stays at
// its default: the writer itself must keep it from ending the process.
struct file_limit_scope {
    struct rlimit saved;
    file_limit_scope() { getrlimit(RLIMIT_FSIZE, &saved); }
    ~file_limit_scope() { setrlimit(RLIMIT_FSIZE, &saved); }
};

// What a file at an output's name holds before a run that does not replace it.
const std::vector<uint8_t> EARLIER_BYTES = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};

class WriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("writer_test_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        for (wav_common& wc : records_) release(&wc);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // What a run that fails leaves open (the writer closes each input only once its output
    // is written) and the -diff reference it leaves in the original's record.
    static void release(wav_common* wc) {
        if (wc->fp != nullptr) std::fclose(wc->fp);
        wc->fp = nullptr;
        std::free(wc->samples);
        wc->samples = nullptr;
    }

    std::string input_path(int k) const { return dir_ + "/in" + std::to_string(k) + ".wav"; }
    std::string output_path(int k, bool wav) const {
        return dir_ + "/in" + std::to_string(k) + (wav ? ".final.wav" : ".raw");
    }

    // Writes the files and opens them as the records of a run, the first as the original.
    void open_run(const std::vector<wav_layout>& layouts) {
        count_ = static_cast<int32_t>(layouts.size());
        std::memset(paths_, 0, sizeof paths_);
        for (int32_t k = 0; k < count_; ++k) {
            ASSERT_TRUE(write_wav(input_path(k), layouts[k]));
            ASSERT_NO_FATAL_FAILURE(open_record(k));
        }
    }

    void open_record(int32_t k) {
        release(&records_[k]);
        init_wav_common(&records_[k]);
        records_[k].index = k;
        std::snprintf(paths_[k], PATH_SLOT_SIZE, "%s", input_path(k).c_str());
        ASSERT_EQ(wav_validity_check(&records_[k], paths_[k]), 0) << paths_[k];
    }

    void set(int32_t k, int32_t offset, double gain) {
        records_[k].offset = offset;
        records_[k].gain = gain;
    }

    // Input k read through a faulty_input.
    void wrap_input(int32_t k, rlim_t limit, int64_t good_bytes, bool seek_fails) {
        static const cookie_io_functions_t io = {faulty_read, nullptr, faulty_seek, faulty_close};
        FILE* wrapped = fopencookie(new faulty_input{records_[k].fp, limit, good_bytes, seek_fails, true}, "rb", io);
        ASSERT_NE(wrapped, nullptr);
        records_[k].fp = wrapped;
    }

    // From the first read of input k on, files may grow to `limit` bytes only.
    void limit_from_input(int32_t k, rlim_t limit) { wrap_input(k, limit, -1, false); }

    int32_t write(double g, int32_t frames, int32_t d, bool wav, bool clip, bool diff) {
        testing::internal::CaptureStdout();
        int32_t rc;
        {
            file_limit_scope scope;
            rc = write_aligned_outputs(records_, paths_, count_, g, frames, d, wav, clip, diff);
        }
        printed_ = testing::internal::GetCapturedStdout();
        return rc;
    }

    std::vector<int16_t> output_values(int k, bool wav) const {
        return values_of(read_bytes(output_path(k, wav)), wav ? 44 : 0);
    }

    // A "Clipped" line for every file whose count is not 0, and none for the others.
    void expect_clip_lines(const std::vector<int32_t>& counts) const {
        for (size_t k = 0; k < counts.size(); ++k) {
            const std::string tag = records_[k].tag;
            if (counts[k] != 0) {
                EXPECT_NE(printed_.find(tag + " Clipped " + std::to_string(counts[k]) + " times. \r\n"),
                          std::string::npos)
                    << "file " << k << ":\n"
                    << printed_;
            } else {
                EXPECT_EQ(printed_.find(tag + " Clipped"), std::string::npos) << "file " << k << ":\n" << printed_;
            }
        }
    }

    std::string dir_;
    wav_common records_[MAX_WAV_NUM] = {};
    char paths_[MAX_WAV_NUM][PATH_SLOT_SIZE];
    int32_t count_ = 0;
    std::string printed_;
};

TEST(RoundOutputValue, RoundsHalfUpCountsBeyond32440AndLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        double v;
        int16_t r;
        bool counted;
    };
    const row rows[] = {
        {0.5, 1, false},           {-0.5, 0, false},          {2.5, 3, false},          {-2.5, -2, false},
        {0.49, 0, false},          {-0.51, -1, false},        {32440.49, 32440, false}, {32440.5, 32441, true},
        {-32440.5, -32440, false}, {-32440.51, -32441, true}, {32766.9, 32767, true},   {32767.5, 32767, true},
        {-32767.5, -32767, true},  {-32768, -32767, true},    {40000, 32767, true},     {-40000, -32767, true},
        {-40000.5, -32767, true},  {-40001, -32767, true},    {3e9, 32767, true},       {-3e9, -32767, true},
        {1e300, 32767, true},      {-1e300, -32767, true},    {inf, 32767, true},       {-inf, -32767, true},
        {nan, 32767, true},
    };
    for (const row& t : rows) {
        int32_t clips = 7;
        EXPECT_EQ(round_output_value(t.v, &clips), t.r) << "v = " << t.v;
        EXPECT_EQ(clips, t.counted ? 8 : 7) << "v = " << t.v;
    }
}

TEST(MakeOutputName, CutsOnlyAnExactLowerOrUpperCaseWavSuffix) {
    struct row {
        const char* in;
        const char* raw;
        const char* wav;
    };
    const row rows[] = {
        {"a.wav", "a.raw", "a.final.wav"},
        {"a.WAV", "a.raw", "a.final.wav"},
        {"a.Wav", "a.Wav.raw", "a.Wav.final.wav"},
        {"abc", "abc.raw", "abc.final.wav"},
        {"a.flac", "a.flac.raw", "a.flac.final.wav"},
        {"d.wav/x", "d.wav/x.raw", "d.wav/x.final.wav"},
        {".wav", ".raw", ".final.wav"},
        {"wav", "wav.raw", "wav.final.wav"},
    };
    for (const row& t : rows) {
        char buf[PATH_SLOT_SIZE];
        std::snprintf(buf, sizeof buf, "%s", t.in);
        make_output_name(buf, 0);
        EXPECT_STREQ(buf, t.raw);
        std::snprintf(buf, sizeof buf, "%s", t.in);
        make_output_name(buf, 1);
        EXPECT_STREQ(buf, t.wav);
    }
}

TEST(MakeOutputName, LongestPathFitsItsBuffer) {
    char buf[PATH_SLOT_SIZE];
    std::memset(buf, 'n', sizeof buf);
    buf[987] = '\0';
    make_output_name(buf, 1);
    EXPECT_EQ(std::strlen(buf), 997u);
    EXPECT_STREQ(buf + 987, ".final.wav");
}

// One original and one compare file of each coding, at their own offsets and gains: each
// window starts at offset - D and every value follows the scale of its coding.
TEST_F(WriterTest, WindowsStartAtOffsetMinusSmallestDelayForEveryCoding) {
    const int32_t frames = 20000;
    const input_file orig = make_input(coding::int16, music_signal(frames, 11));
    const input_file flo = make_input(coding::float32, music_signal(frames, 12));
    const input_file i32 = make_input(coding::int32, music_signal(frames, 13));
    const input_file i16 = make_input(coding::int16, music_signal(frames, 14));
    ASSERT_NO_FATAL_FAILURE(open_run({layout_of(orig), layout_of(flo), layout_of(i32), layout_of(i16)}));
    const int32_t d = -120;
    set(1, 35, 0.8);
    set(2, d, 1.3);
    set(3, 4000, 1.1);
    const double g = 0.73;
    const int32_t length = frames - 4000 + d;
    ASSERT_EQ(write(g, length, d, false, false, false), 0) << printed_;

    struct file_case {
        const input_file* in;
        size_t start_frame;
    };
    // The original's window starts at -D, the compare file at offset 35 at its frame 155.
    const file_case files[] = {{&orig, 120}, {&flo, 155}, {&i32, 0}, {&i16, 4120}};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(std::string("file ") + std::to_string(k) + " " + coding_name(files[k].in->kind));
        int32_t clips = 0;
        std::vector<int16_t> want =
            expected_output(*files[k].in, files[k].start_frame, length, records_[k].gain, g, false, nullptr, &clips);
        EXPECT_EQ(clips, 0);
        EXPECT_EQ(read_bytes(output_path(k, false)).size(), 4u * length);
        EXPECT_EQ(output_values(k, false), want);
    }
    expect_clip_lines({0, 0, 0, 0});
}

// At G = 1 a 16-bit input is copied value for value, except -32768, and every value of
// magnitude 32441 or more is counted; each file gets its own line only when it clipped.
TEST_F(WriterTest, SixteenBitAtUnitGainIsCopiedAndClipsAreReportedPerFile) {
    const int32_t frames = 3000;
    std::vector<input_file> ins;
    for (int k = 0; k < 3; ++k) ins.push_back(make_input(coding::int16, music_signal(frames, 21 + k, 0.3)));
    const std::vector<int16_t> loud = {-32768, 32767, 32441, 32440, -32441, -32440, -32767};
    std::copy(loud.begin(), loud.end(), ins[0].i16.begin() + 1000);
    ins[2].i16[2000] = -32768;
    ins[2].i16[2001] = 32500;
    ASSERT_NO_FATAL_FAILURE(open_run({layout_of(ins[0]), layout_of(ins[1]), layout_of(ins[2])}));
    ASSERT_EQ(write(1.0, frames, 0, false, false, false), 0) << printed_;

    std::vector<int32_t> counts;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("file " + std::to_string(k));
        std::vector<int16_t> want = ins[k].i16;
        int32_t loud_values = 0;
        for (int16_t& s : want) {
            if (std::abs(s) >= 32441) ++loud_values;
            if (s == -32768) s = -32767;
        }
        EXPECT_EQ(output_values(k, false), want);
        counts.push_back(loud_values);
    }
    ASSERT_EQ(counts, (std::vector<int32_t>{5, 0, 2}));
    expect_clip_lines(counts);
}

TEST_F(WriterTest, WavHeaderFieldsAndFileSize) {
    struct row {
        int32_t rate;
        int32_t length;
        bool wav;
        size_t file_size;
    };
    const row rows[] = {
        {44100, 44100, true, 176444},
        {44100, 44100, false, 176400},
        {48000, 1000, true, 4044},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(std::to_string(t.rate) + " Hz, " + std::to_string(t.length) +
                     (t.wav ? " frames, wav" : " frames"));
        const input_file in = make_input(coding::int16, music_signal(t.length, 31));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(in, t.rate)}));
        ASSERT_EQ(write(1.0, t.length, 0, t.wav, false, false), 0) << printed_;
        std::vector<uint8_t> b = read_bytes(output_path(0, t.wav));
        ASSERT_EQ(b.size(), t.file_size);
        ASSERT_EQ(b.size(), (t.wav ? 44u : 0u) + 4u * t.length);
        if (t.wav) {
            EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
            EXPECT_EQ(le32_at(b, 4), 4u * t.length + 36);
            EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
            EXPECT_EQ(le32_at(b, 16), 16u);
            EXPECT_EQ(le16_at(b, 20), 1u);
            EXPECT_EQ(le16_at(b, 22), 2u);
            EXPECT_EQ(le32_at(b, 24), static_cast<uint32_t>(t.rate));
            EXPECT_EQ(le32_at(b, 28), 4u * t.rate);
            EXPECT_EQ(le16_at(b, 32), 4u);
            EXPECT_EQ(le16_at(b, 34), 16u);
            EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
            EXPECT_EQ(le32_at(b, 40), 4u * t.length);
        }
        int32_t clips = 0;
        EXPECT_EQ(values_of(b, t.wav ? 44 : 0), expected_output(in, 0, t.length, 1.0, 1.0, false, nullptr, &clips));
        std::remove(output_path(0, t.wav).c_str());
    }
}

// The RIFF and data sizes at the edges of what 32 bits hold: sizes that do not fit are the
// largest the field holds, never a wrapped small one.
TEST(WavHeaderSizes, FieldsThatDoNotFitHoldTheLargestValue) {
    struct row {
        int64_t frames;
        uint32_t riff;
        uint32_t data;
        bool fits;
    };
    const row rows[] = {
        {0, 36, 0, true},
        {44100, 176436, 176400, true},
        {1073741814, 4294967292u, 4294967256u, true},  // the longest whose RIFF size fits
        {1073741815, 4294967295u, 4294967260u, false},
        {(1 << 30) - 1, 4294967295u, 4294967292u, false},
        {1 << 30, 4294967295u, 4294967295u, false},  // 4 GiB of samples
        {INT32_MAX, 4294967295u, 4294967295u, false},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.frames);
        uint32_t riff = 0, data = 0;
        EXPECT_EQ(wav_header_sizes(t.frames, &riff, &data), t.fits);
        EXPECT_EQ(riff, t.riff);
        EXPECT_EQ(data, t.data);
    }
}

// A run whose outputs are too long for a WAV header says so on one line before the first
// output; a shorter one, or one without -wav, says nothing of it. The input's positioning
// fails here, so that no 4 GiB are written.
TEST_F(WriterTest, OutputsTooLongForTheirHeaderAreReportedOnce) {
    const input_file in = make_input(coding::int16, music_signal(1000, 33));
    const std::string line =
        "Outputs of 4294967260 bytes of samples are too long for a WAV header: its sizes are written as "
        "4294967295.\r\n";
    for (bool wav : {true, false}) {
        SCOPED_TRACE(wav ? "wav" : "raw");
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(in), layout_of(in)}));
        ASSERT_NO_FATAL_FAILURE(wrap_input(0, RLIM_INFINITY, -1, true));
        EXPECT_EQ(write(1.0, 1073741815, 0, wav, false, false), WRITER_READ_ERROR);
        EXPECT_EQ(printed_.find(line) != std::string::npos, wav) << printed_;
        EXPECT_EQ(printed_.find("WAV header"), printed_.rfind("WAV header"));
    }
    ASSERT_NO_FATAL_FAILURE(open_run({layout_of(in)}));
    ASSERT_EQ(write(1.0, 1000, 0, true, false, false), 0);
    EXPECT_EQ(printed_.find("WAV header"), std::string::npos) << printed_;
}

// An output stream over the temporary file's descriptor that fails as a disk can: writes
// fail with `write_errno` once `good_bytes` are written, closing fails with `close_errno`.
// Only the output opened `faulty_open` outputs into the run is faulty (-1: none). Each close
// notes whether the file's data had been synced by then.
struct output_fault {
    int32_t faulty_open = -1;
    int64_t good_bytes = -1;
    int write_errno = 0;
    int close_errno = 0;
};
output_fault planned_fault;
int32_t outputs_opened = 0;
std::vector<bool> synced_at_close;

struct faulty_output {
    int fd;
    bool faulty;
    int64_t good_bytes;
    int64_t synced_at_open;
};

ssize_t faulty_write(void* cookie, const char* buf, size_t size) {
    faulty_output* o = static_cast<faulty_output*>(cookie);
    // A write that fills the disk puts what fits, and fails as the next write(2) would.
    if (o->faulty && o->good_bytes >= 0 && static_cast<int64_t>(size) > o->good_bytes) {
        if (o->good_bytes > 0 && ::write(o->fd, buf, static_cast<size_t>(o->good_bytes)) != o->good_bytes) return -1;
        o->good_bytes = 0;
        errno = planned_fault.write_errno;
        return -1;
    }
    const ssize_t put = ::write(o->fd, buf, size);
    if (put > 0 && o->faulty && o->good_bytes >= 0) o->good_bytes -= put;
    return put;
}

int faulty_output_close(void* cookie) {
    faulty_output* o = static_cast<faulty_output*>(cookie);
    synced_at_close.push_back(platform_sync_counted().files > o->synced_at_open);
    int rc = close(o->fd);
    if (o->faulty && planned_fault.close_errno != 0) {
        errno = planned_fault.close_errno;
        rc = -1;
    }
    delete o;
    return rc;
}

FILE* open_faulty_output(int fd) {
    static const cookie_io_functions_t io = {nullptr, faulty_write, nullptr, faulty_output_close};
    const bool faulty = outputs_opened++ == planned_fault.faulty_open;
    return fopencookie(new faulty_output{fd, faulty, planned_fault.good_bytes, platform_sync_counted().files}, "wb",
                       io);
}

// The writer's outputs through faulty streams for the scope of a test.
struct faulty_outputs_scope {
    explicit faulty_outputs_scope(const output_fault& fault) {
        planned_fault = fault;
        outputs_opened = 0;
        synced_at_close.clear();
        set_output_stream_opener(open_faulty_output);
    }
    ~faulty_outputs_scope() { set_output_stream_opener(nullptr); }
};

// Every output's data reaches the disk before its stream is closed and renamed, and its
// folder after the rename: one sync of each per output.
TEST_F(WriterTest, EveryOutputIsSyncedBeforeItTakesItsName) {
    const input_file a = make_input(coding::int16, music_signal(3000, 34));
    const input_file b = make_input(coding::float32, music_signal(3000, 35));
    ASSERT_NO_FATAL_FAILURE(open_run({layout_of(a), layout_of(b), layout_of(a)}));
    faulty_outputs_scope scope{output_fault()};
    const platform_sync_counts before = platform_sync_counted();
    ASSERT_EQ(write(1.0, 3000, 0, true, false, false), 0) << printed_;
    const platform_sync_counts after = platform_sync_counted();
    EXPECT_EQ(after.files - before.files, 3);
    EXPECT_EQ(after.folders - before.folders, 3);
    EXPECT_EQ(synced_at_close, (std::vector<bool>{true, true, true}));
    int32_t clips = 0;
    EXPECT_EQ(output_values(1, true), expected_output(b, 0, 3000, 1.0, 1.0, false, nullptr, &clips));
}

// Write errors of every kind keep the line callers match and name the system's reason on
// the next: the failing output is not written (a file of its name keeps its bytes), no
// temporary file is left, the outputs before are whole, the run ends with the input's code.
TEST_F(WriterTest, WriteErrorsSayWhyAndLeaveNoPartOfAnOutput) {
    struct row {
        const char* name;
        output_fault fault;
        coding second;
        const char* reason;
    };
    const row rows[] = {
        {"write fails in the middle", {1, 30000, EIO, 0}, coding::float32, "Input/output error"},
        {"disk full in the middle", {1, 30000, ENOSPC, 0}, coding::int16, "No space left on device"},
        {"disk full at the very end", {1, 44 + 4 * 20000 - 1, ENOSPC, 0}, coding::int32, "No space left on device"},
        {"close fails", {1, -1, 0, EIO}, coding::float32, "Input/output error"},
    };
    const int32_t frames = 20000;
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove_all(dir_);
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
        const input_file first = make_input(coding::int16, music_signal(frames, 36));
        const input_file second = make_input(t.second, music_signal(frames, 37));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(first), layout_of(second), layout_of(first)}));
        ASSERT_TRUE(write_bytes(output_path(1, true), EARLIER_BYTES));
        faulty_outputs_scope scope(t.fault);
        EXPECT_EQ(write(1.0, frames, 0, true, false, false), t.second == coding::float32 ? 62 : 63) << printed_;
        const std::string tag = records_[1].tag;
        const std::string message = tag + " Write error: Disk is full.\r\n" + tag + " Reason: " + t.reason + ".\r\n";
        ASSERT_GE(printed_.size(), message.size()) << printed_;
        EXPECT_EQ(printed_.substr(printed_.size() - message.size()), message) << printed_;
        EXPECT_EQ(read_bytes(output_path(1, true)), EARLIER_BYTES);
        int32_t clips = 0;
        EXPECT_EQ(output_values(0, true), expected_output(first, 0, frames, 1.0, 1.0, false, nullptr, &clips));
        EXPECT_EQ(names_in(dir_),
                  (std::vector<std::string>{"in0.final.wav", "in0.wav", "in1.final.wav", "in1.wav", "in2.wav"}));
    }
}

// With -diff the reference is the original's window at G and its own gain: the original's
// output is silent and a compare file that is the original delayed and scaled, brought back
// by its gain, is nearly silent too.
TEST_F(WriterTest, DiffSubtractsTheOriginalAtGlobalGainButNotTheCompareGain) {
    const int32_t frames = 20000;
    const std::vector<double> music = music_signal(frames, 41);
    const input_file orig = make_input(coding::int16, music);
    const input_file flo = make_input(coding::float32, delayed(music, 35, 0.5, frames, 42));
    const input_file i32 = make_input(coding::int32, delayed(music, -20, 1.6, frames, 43));
    ASSERT_NO_FATAL_FAILURE(open_run({layout_of(orig), layout_of(flo), layout_of(i32)}));
    const int32_t d = -20;
    set(1, 35, 2.0);
    set(2, d, 0.625);
    const double g = 0.9;
    const int32_t length = frames - 35 + d;
    ASSERT_EQ(write(g, length, d, false, false, true), 0) << printed_;

    const std::vector<float> ref = expected_reference(orig, 20, length, g, false);
    const input_file* ins[] = {&orig, &flo, &i32};
    const size_t starts[] = {20, 55, 0};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("file " + std::to_string(k));
        int32_t clips = 0;
        std::vector<int16_t> want =
            expected_output(*ins[k], starts[k], length, records_[k].gain, g, false, &ref, &clips);
        std::vector<int16_t> got = output_values(k, false);
        EXPECT_EQ(got, want);
        int worst = 0;
        for (int16_t v : got) worst = std::max(worst, std::abs(static_cast<int>(v)));
        EXPECT_LE(worst, k == 0 ? 0 : 2);
    }
    // Without the subtraction the same windows are loud, so silence above is the difference.
    for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(open_record(k));
    set(1, 35, 2.0);
    set(2, d, 0.625);
    ASSERT_EQ(write(g, length, d, false, false, false), 0) << printed_;
    for (int k = 0; k < 3; ++k) {
        int worst = 0;
        for (int16_t v : output_values(k, false)) worst = std::max(worst, std::abs(static_cast<int>(v)));
        EXPECT_GT(worst, 5000) << "file " << k;
    }
}

// -clip limits float input to +/-1.0 (NaN becomes +1.0) in the outputs and in the
// difference reference; integers are never limited. A NaN that reaches the rounding is
// written as +32767 and counted.
TEST_F(WriterTest, ClipLimitsFloatInputOnlyAndNanIsFullScale) {
    const int32_t frames = 2000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    input_file flo = make_input(coding::float32, music_signal(frames, 51));
    const std::vector<float> specials = {1.5f, -3.0f, nan, 0.25f, 1.0f, -1.0f, 2.0f, -1.25f};
    std::copy(specials.begin(), specials.end(), flo.f.begin() + 600);
    input_file i32 = make_input(coding::int32, music_signal(frames, 52));
    i32.i32[600] = std::numeric_limits<int32_t>::max();
    i32.i32[601] = std::numeric_limits<int32_t>::min();
    i32.i32[602] = 1 << 30;
    // At a factor of 17 * 2^-20 this value lands 2^-20 below a half, so it rounds down
    // only when the 32-bit scale is exactly 2^-31.
    int32_t near_half = 1233600000;
    while ((static_cast<int64_t>(near_half) * 17) % (1 << 20) != (1 << 19) - 1) ++near_half;
    i32.i32[603] = near_half;
    input_file i16 = make_input(coding::int16, music_signal(frames, 53));
    i16.i16[600] = 32767;
    i16.i16[601] = -32768;

    const double g = 0.5;
    for (int clip = 0; clip <= 1; ++clip) {
        for (int diff = 0; diff <= 1; ++diff) {
            SCOPED_TRACE(std::string(clip ? "clip" : "no clip") + (diff ? ", diff" : ""));
            ASSERT_NO_FATAL_FAILURE(open_run({layout_of(flo), layout_of(i32), layout_of(i16)}));
            set(1, 0, 17.0 / 8);
            set(2, 0, 2.0);
            ASSERT_EQ(write(g, frames, 0, false, clip, diff), 0) << printed_;
            const std::vector<float> ref = expected_reference(flo, 0, frames, g, clip);
            const input_file* ins[] = {&flo, &i32, &i16};
            std::vector<int32_t> counts;
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE("file " + std::to_string(k));
                int32_t clips = 0;
                std::vector<int16_t> want =
                    expected_output(*ins[k], 0, frames, records_[k].gain, g, clip, diff ? &ref : nullptr, &clips);
                EXPECT_EQ(output_values(k, false), want);
                counts.push_back(clips);
            }
            if (!clip && !diff) {
                // The float values as they stand: 1.5 scaled, -3.0 beyond full scale, NaN full scale.
                std::vector<int16_t> got = output_values(0, false);
                EXPECT_EQ(got[600], 24576);
                EXPECT_EQ(got[601], -32767);
                EXPECT_EQ(got[602], 32767);
            }
            if (clip && !diff) {
                std::vector<int16_t> got = output_values(0, false);
                EXPECT_EQ(got[600], 16384);
                EXPECT_EQ(got[601], -16384);
                EXPECT_EQ(got[602], 16384);
            }
            if (!clip && diff) {
                // A NaN in the original spoils that value of every output.
                for (int k = 0; k < 3; ++k) EXPECT_EQ(output_values(k, false)[602], 32767) << "file " << k;
            }
            expect_clip_lines(counts);
        }
    }
}

// A float header whose byte rate says 16 bits: the values are read as floats, so the
// window start counts 8 bytes per frame as for any float input.
TEST_F(WriterTest, FntRecordReadsFloatsWithEightBytesPerFrameStart) {
    const int32_t frames = 4000;
    const input_file flo = make_input(coding::float32, music_signal(frames, 61));
    wav_layout layout = layout_of(flo);
    layout.byte_rate = 44100 * 4;
    ASSERT_NO_FATAL_FAILURE(open_run({layout}));
    ASSERT_TRUE(records_[0].is_float && records_[0].is_16bit);
    ASSERT_EQ(std::string(records_[0].tag, 3), "Fnt");
    const int32_t d = -3;
    set(0, 7, 1.0);
    const int32_t length = 1500;
    ASSERT_EQ(write(0.8, length, d, false, false, false), 0) << printed_;
    // Frame 10 at 8 bytes per frame is byte 80: float frame 10, not frame 5 as at 4 bytes.
    int32_t clips = 0;
    EXPECT_EQ(output_values(0, false), expected_output(flo, 10, length, 1.0, 0.8, false, nullptr, &clips));
}

// An input that cannot be read to the end of its window while the outputs are written: a
// file cut short since the run read it first, a read that fails, a positioning that fails.
// Each ends the run with the read error's code and a message naming the file; nothing is
// written under that output's name (a file there keeps its bytes), no temporary file is
// left, the outputs before are whole. Both writers do the same.
TEST_F(WriterTest, InputThatCannotBeReadToTheEndOfItsWindowEndsTheRun) {
    enum fault { cut_short, read_fails, seek_fails };
    struct row {
        const char* name;
        fault kind;
        int32_t bad;  // the input that fails
        bool diff;    // the original's window is read first, for the reference
        const char* says;
    };
    const row rows[] = {
        {"compare file cut short", cut_short, 1, false, " ended before its window did: it holds fewer frames"},
        {"compare file read fails", read_fails, 1, false, " cannot be read: Input/output error.\r\n"},
        {"compare file positioning fails", seek_fails, 1, false, " cannot be read: Input/output error.\r\n"},
        {"original cut short, with -diff", cut_short, 0, true, " ended before its window did: it holds fewer frames"},
        {"original read fails, with -diff", read_fails, 0, true, " cannot be read: Input/output error.\r\n"},
    };
    const int32_t frames = 6000;
    const int32_t length = frames - 10;
    for (const row& t : rows) {
        for (bool plain : {false, true}) {
            SCOPED_TRACE(std::string(t.name) + (plain ? ", plain writer" : ", block writer"));
            std::filesystem::remove_all(dir_);
            ASSERT_TRUE(std::filesystem::create_directory(dir_));
            const input_file orig = make_input(coding::int16, music_signal(frames, 71));
            const input_file other = make_input(coding::float32, music_signal(frames, 72));
            ASSERT_NO_FATAL_FAILURE(open_run({layout_of(orig), layout_of(other), layout_of(orig)}));
            set(1, 10, 1.0);
            ASSERT_TRUE(write_bytes(output_path(t.bad, false), EARLIER_BYTES));
            switch (t.kind) {
                case cut_short:
                    // 3000 frames and half a value of the next, of a window that runs to the end.
                    ASSERT_EQ(truncate(input_path(t.bad).c_str(), 44 + 3000 * (t.bad == 1 ? 8 : 4) + 2), 0);
                    break;
                case read_fails:
                    ASSERT_NO_FATAL_FAILURE(wrap_input(t.bad, RLIM_INFINITY, 20000, false));
                    break;
                case seek_fails:
                    ASSERT_NO_FATAL_FAILURE(wrap_input(t.bad, RLIM_INFINITY, -1, true));
                    break;
            }
            const std::vector<std::string> names_before = names_in(dir_);
            testing::internal::CaptureStdout();
            auto* writer = plain ? write_aligned_outputs_plain : write_aligned_outputs;
            const int32_t rc = writer(records_, paths_, count_, 1.0, length, 0, false, false, t.diff);
            printed_ = testing::internal::GetCapturedStdout();

            EXPECT_EQ(rc, WRITER_READ_ERROR) << printed_;
            const std::string message = std::string(records_[t.bad].tag) + " Read error: " + input_path(t.bad) + t.says;
            EXPECT_NE(printed_.find(message), std::string::npos) << printed_;
            EXPECT_EQ(read_bytes(output_path(t.bad, false)), EARLIER_BYTES);
            std::vector<std::string> names = names_before;
            if (t.bad == 1) {
                names.push_back("in0.raw");
                int32_t clips = 0;
                EXPECT_EQ(output_values(0, false), expected_output(orig, 0, length, 1.0, 1.0, false, nullptr, &clips));
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names_in(dir_), names) << "only the outputs before the failing one are new";
            EXPECT_FALSE(std::filesystem::exists(output_path(2, false)));
        }
    }
}

// A window that starts beyond 2 GiB in a sparse file: the start position must not wrap.
TEST_F(WriterTest, WindowStartBeyondTwoGigabytesIsFound) {
    for (coding c : {coding::int16, coding::int32, coding::float32}) {
        SCOPED_TRACE(coding_name(c));
        const size_t frame_bytes = c == coding::int16 ? 4 : 8;
        const int32_t d = -100;
        const int32_t offset = static_cast<int32_t>(2400000000 / frame_bytes);
        const int32_t length = 1000;
        const input_file small = make_input(c, music_signal(4, 81));
        const input_file window = make_input(c, music_signal(length, 82));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(small)}));
        const int64_t start = records_[0].data_start + static_cast<int64_t>(frame_bytes) * (offset - d);
        ASSERT_GT(start, int64_t{std::numeric_limits<int32_t>::max()});
        std::vector<uint8_t> bytes =
            c == coding::int16 ? pcm16(window.i16) : (c == coding::int32 ? pcm32(window.i32) : f32(window.f));
        FILE* f = std::fopen(input_path(0).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, static_cast<off_t>(start), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
        set(0, offset, 1.0);
        ASSERT_EQ(write(1.0, length, d, false, false, false), 0) << printed_;
        int32_t clips = 0;
        EXPECT_EQ(output_values(0, false), expected_output(window, 0, length, 1.0, 1.0, false, nullptr, &clips));
        std::remove(input_path(0).c_str());
    }
}

// An output whose few values all fit the stream's buffer: the failure shows only when the
// buffer goes out, and is still a write error with the input's code. The file that had the
// output's name keeps its bytes and no temporary file is left.
TEST_F(WriterTest, WriteErrorFoundOnlyAtFlushIsReported) {
    struct row {
        coding kind;
        bool wav;
        int32_t code;
    };
    const row rows[] = {
        {coding::float32, false, 62},
        {coding::int16, false, 63},
        {coding::int32, true, 63},
    };
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    for (const row& t : rows) {
        SCOPED_TRACE(coding_name(t.kind));
        const input_file in = make_input(t.kind, music_signal(200, 91));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(in)}));
        ASSERT_TRUE(write_bytes(output_path(0, t.wav), earlier));
        const std::vector<std::string> names = names_in(dir_);
        // 100 frames are 400 bytes, 444 with the header, written at once when the stream is flushed.
        ASSERT_NO_FATAL_FAILURE(limit_from_input(0, 300));
        EXPECT_EQ(write(1.0, 100, 0, t.wav, false, false), t.code);
        EXPECT_NE(printed_.find(std::string(records_[0].tag) + " Write error: Disk is full.\r\n"), std::string::npos)
            << printed_;
        EXPECT_EQ(read_bytes(output_path(0, t.wav)), earlier);
        EXPECT_EQ(names_in(dir_), names);
        std::remove(output_path(0, t.wav).c_str());
    }
}

// A write error in the middle of the second output ends the run with that input's code:
// the first output stays whole, the second is neither cut short nor lost where a file had
// its name, and the third is not made; no temporary file is left.
TEST_F(WriterTest, WriteErrorInTheSecondOutputKeepsTheFirstAndLeavesNoPart) {
    struct row {
        coding second;
        bool wav;
        int32_t code;
    };
    const row rows[] = {
        {coding::float32, false, 62},
        {coding::int16, false, 63},
        {coding::int32, true, 63},
        {coding::float32, true, 62},
    };
    const int32_t frames = 20000;
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    for (const row& t : rows) {
        SCOPED_TRACE(std::string(coding_name(t.second)) + (t.wav ? ", wav" : ""));
        std::filesystem::remove_all(dir_);
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
        const input_file first = make_input(coding::int16, music_signal(frames, 95));
        const input_file second = make_input(t.second, music_signal(frames, 96));
        const input_file third = make_input(coding::int16, music_signal(frames, 97));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(first), layout_of(second), layout_of(third)}));
        ASSERT_TRUE(write_bytes(output_path(1, t.wav), earlier));
        // 80000 bytes per output: the second fails part way.
        ASSERT_NO_FATAL_FAILURE(limit_from_input(1, 30000));
        ASSERT_EQ(write(1.0, frames, 0, t.wav, false, false), t.code) << printed_;
        const std::string tag = records_[1].tag;
        const std::string message = tag + " Write error: Disk is full.\r\n" + tag + " Reason: File too large.\r\n";
        ASSERT_GE(printed_.size(), message.size());
        EXPECT_EQ(printed_.substr(printed_.size() - message.size()), message) << printed_;

        int32_t clips = 0;
        EXPECT_EQ(read_bytes(output_path(0, t.wav)).size(), (t.wav ? 44u : 0u) + 4u * frames);
        EXPECT_EQ(output_values(0, t.wav), expected_output(first, 0, frames, 1.0, 1.0, false, nullptr, &clips));
        EXPECT_EQ(read_bytes(output_path(1, t.wav)), earlier);
        const std::string out = t.wav ? ".final.wav" : ".raw";
        EXPECT_EQ(names_in(dir_),
                  (std::vector<std::string>{"in0" + out, "in0.wav", "in1" + out, "in1.wav", "in2.wav"}));
    }
}

// A new output gets the permissions fopen(..., "wb") gives a new file: 0666 less the umask.
TEST_F(WriterTest, OutputPermissionsAreThoseOfANewFileUnderTheUmask) {
    const mode_t masks[] = {022, 027, 0, 077};
    for (mode_t mask : masks) {
        SCOPED_TRACE(mask);
        const input_file in = make_input(coding::int16, music_signal(1000, 98));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(in)}));
        std::remove(output_path(0, false).c_str());
        const mode_t saved = umask(mask);
        const int32_t rc = write(1.0, 1000, 0, false, false, false);
        umask(saved);
        ASSERT_EQ(rc, 0) << printed_;
        struct stat st;
        ASSERT_EQ(stat(output_path(0, false).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
}

// An output that replaces a file keeps that file's permission bits, as writing into the file
// kept them, whatever the umask says for a new file.
TEST_F(WriterTest, ReplacedOutputKeepsThePermissionsOfTheFileItReplaces) {
    const mode_t modes[] = {0600, 0604, 0666, 0755};
    const mode_t saved = umask(027);
    for (mode_t mode : modes) {
        SCOPED_TRACE(mode);
        const input_file in = make_input(coding::int16, music_signal(1000, 98));
        ASSERT_NO_FATAL_FAILURE(open_run({layout_of(in)}));
        ASSERT_TRUE(write_bytes(output_path(0, false), {'o', 'l', 'd'}));
        ASSERT_EQ(chmod(output_path(0, false).c_str(), mode), 0);
        ASSERT_EQ(write(1.0, 1000, 0, false, false, false), 0) << printed_;
        struct stat st;
        ASSERT_EQ(stat(output_path(0, false).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_bytes(output_path(0, false)).size(), 4000u);
    }
    umask(saved);
}

}  // namespace

namespace {

// Values at and next to every boundary of the rounding: halves, the clip level, full scale,
// the integer range of the shifted value, and what is no number at all.
std::vector<double> rounding_edges() {
    const double inf = std::numeric_limits<double>::infinity();
    const double bases[] = {0.0,
                            -0.0,
                            0.5,
                            -0.5,
                            2.5,
                            -2.5,
                            1.0,
                            -1.0,
                            32440.49,
                            32440.5,
                            -32440.5,
                            -32440.51,
                            32441.0,
                            -32441.0,
                            32766.0,
                            -32766.0,
                            32766.5,
                            32767.0,
                            32767.5,
                            32768.0,
                            -32767.5,
                            -32768.0,
                            -32769.0,
                            40000.0,
                            -40000.0,
                            -40000.5,
                            -40001.0,
                            72767.0 - 40000.5,
                            7233.0 - 40000.5,
                            72441.0 - 40000.5,
                            7560.0 - 40000.5,
                            2147483648.0 - 40000.5,
                            -2147483649.0 - 40000.5,
                            2147483648.0,
                            -2147483648.0,
                            3e9,
                            -3e9,
                            1e300,
                            -1e300,
                            std::numeric_limits<double>::max(),
                            -std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            inf,
                            -inf};
    std::vector<double> v;
    for (double b : bases) {
        v.push_back(b);
        v.push_back(std::nextafter(b, inf));
        v.push_back(std::nextafter(b, -inf));
    }
    v.push_back(std::numeric_limits<double>::quiet_NaN());
    v.push_back(-std::numeric_limits<double>::quiet_NaN());
    v.push_back(std::numeric_limits<double>::signaling_NaN());
    return v;
}

// convert_block over `v` against round_output_value value by value: in one call, and in
// pieces of 1 to 70 values, so that every value also meets the rest of a block.
void expect_block_matches(const std::vector<double>& v) {
    std::vector<int16_t> want(v.size());
    int32_t want_clips = 3;
    for (size_t k = 0; k < v.size(); ++k) want[k] = round_output_value(v[k], &want_clips);
    for (bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "in pieces" : "in one call");
        std::vector<int16_t> got(v.size(), 12345);
        int32_t clips = 3;
        for (size_t k = 0, n = 1; k < v.size(); k += n, n = n % 70 + 1) {
            if (!pieces) n = v.size();
            convert_block(v.data() + k, std::min(n, v.size() - k), got.data() + k, &clips);
        }
        size_t wrong = 0;
        for (size_t k = 0; k < v.size(); ++k) {
            if (got[k] != want[k] && ++wrong <= 10) {
                ADD_FAILURE() << "v = " << v[k] << ": " << got[k] << ", not " << want[k];
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(clips, want_clips);
    }
}

// Each edge value alone, and the table repeated at every shift so that each value is met
// both in whole groups and in the rest of a block.
TEST(ConvertBlock, MatchesRoundOutputValueOnEdgeValues) {
    const std::vector<double> edges = rounding_edges();
    for (double e : edges) {
        SCOPED_TRACE(e);
        expect_block_matches({e});
    }
    std::vector<double> all;
    for (size_t shift = 0; shift < 17; ++shift) {
        all.clear();
        for (int r = 0; r < 3; ++r) all.insert(all.end(), edges.begin(), edges.end());
        std::rotate(all.begin(), all.begin() + shift, all.end());
        all.resize(all.size() - shift);
        SCOPED_TRACE("shift " + std::to_string(shift));
        expect_block_matches(all);
    }
}

// Any bit pattern, values across the whole output range, and values a few steps from a half.
TEST(ConvertBlock, MatchesRoundOutputValueOnSeededRandomValues) {
    std::mt19937_64 rng(20240617);
    std::uniform_real_distribution<double> wide(-80000.0, 80000.0);
    std::uniform_int_distribution<int32_t> whole(-80000, 80000);
    std::uniform_int_distribution<int> steps(-3, 3);
    std::vector<double> v;
    for (size_t k = 0; k < (1u << 18) + 37; ++k) {
        switch (k % 3) {
            case 0: {
                uint64_t bits = rng();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                v.push_back(d);
                break;
            }
            case 1:
                v.push_back(wide(rng));
                break;
            default: {
                double x = whole(rng) + 0.5;
                for (int s = steps(rng); s != 0; s += s > 0 ? -1 : 1) x = std::nextafter(x, s > 0 ? 1e9 : -1e9);
                v.push_back(x);
            }
        }
    }
    expect_block_matches(v);
}

// One input of a fixture run: its coding, alignment and gain, whether its header is a
// float header with a 16-bit byte rate ("Fnt"), and how many whole values a cut-short file
// keeps before a value cut in the middle (-1: the whole file).
struct file_spec {
    coding kind;
    int32_t offset;
    double gain;
    bool fnt;
    int64_t kept_values;
};

struct match_case {
    const char* name;
    std::vector<file_spec> files;
    int32_t length;
    int32_t d;
    double g;
    bool wav;
    bool clip;
    bool diff;
    int64_t last_output_limit;  // not 0: files may grow to this size from the last input's output on
    bool clipping;              // some output clips before the run ends
};

constexpr int32_t MATCH_FRAMES = 45000;

// Music with values no music holds: NaN, infinities, huge and tiny floats, integer extremes.
input_file match_input(coding kind, uint32_t seed) {
    input_file in = make_input(kind, music_signal(MATCH_FRAMES, seed));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> floats = {nan, inf, -inf, 1e30f, -1e30f, 1.5f, -3.0f, 1e-40f, -0.0f, 1.0f, -1.0f};
    const std::vector<int32_t> ints = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                                       1 << 30, -(1 << 30), 0};
    const std::vector<int16_t> shorts = {-32768, 32767, -32767, 32441, -32441};
    for (size_t at : {2000u, 40001u, 88003u}) {
        if (kind == coding::float32) std::copy(floats.begin(), floats.end(), in.f.begin() + at);
        if (kind == coding::int32) std::copy(ints.begin(), ints.end(), in.i32.begin() + at);
        if (kind == coding::int16) std::copy(shorts.begin(), shorts.end(), in.i16.begin() + at);
    }
    return in;
}

// What a file at the last output's name holds before a run whose last output fails.
const std::vector<uint8_t>& EARLIER = EARLIER_BYTES;

// Everything a run shows: its return code, what it printed, the bytes at every output's
// name and the names left in the folder.
struct run_result {
    int32_t rc;
    std::string printed;
    std::vector<std::vector<uint8_t>> outputs;
    bool reference_left;
    std::vector<std::string> names;
};

class WriterMatchTest : public WriterTest {
  protected:
    run_result run(const match_case& t, bool plain) {
        run_result res{};
        const int32_t n = static_cast<int32_t>(t.files.size());
        for (int32_t k = 0; k < n; ++k) {
            std::remove(output_path(k, t.wav).c_str());
            open_record(k);
            set(k, t.files[k].offset, t.files[k].gain);
        }
        if (t.last_output_limit != 0) {
            EXPECT_TRUE(write_bytes(output_path(n - 1, t.wav), EARLIER));
            EXPECT_NO_FATAL_FAILURE(limit_from_input(n - 1, static_cast<rlim_t>(t.last_output_limit)));
        }
        testing::internal::CaptureStdout();
        auto* writer = plain ? write_aligned_outputs_plain : write_aligned_outputs;
        {
            file_limit_scope scope;
            res.rc = writer(records_, paths_, count_, t.g, t.length, t.d, t.wav, t.clip, t.diff);
        }
        res.printed = testing::internal::GetCapturedStdout();
        res.reference_left = records_[0].samples != nullptr;
        for (int32_t k = 0; k < n; ++k) res.outputs.push_back(read_bytes(output_path(k, t.wav)));
        res.names = names_in(dir_);
        return res;
    }
};

TEST_F(WriterMatchTest, BlockWriterWritesWhatThePlainWriterWrites) {
    const coding i16 = coding::int16, i32 = coding::int32, flo = coding::float32;
    // 40003 frames are 80006 values: two whole blocks and a rest that is no whole group.
    const match_case cases[] = {
        {"every coding",
         {{i16, 0, 1.0, false, -1},
          {flo, 120, 0.8, false, -1},
          {i32, -40, 1.3, false, -1},
          {i16, 3000, 1.1, false, -1}},
         40003,
         -40,
         0.73,
         false,
         false,
         false,
         0,
         true},
        {"wav and clip",
         {{flo, 0, 1.0, false, -1}, {i32, 35, 0.9, false, -1}, {flo, 60, 1.2, false, -1}},
         40003,
         0,
         0.8,
         true,
         true,
         false,
         0,
         false},
        {"diff from a float original",
         {{flo, 0, 1.0, false, -1}, {i16, 35, 2.0, false, -1}, {i32, -20, 0.625, false, -1}},
         40003,
         -20,
         0.9,
         false,
         false,
         true,
         0,
         true},
        {"diff and clip from a 32-bit original",
         {{i32, 0, 1.0, false, -1}, {flo, 10, 1.5, false, -1}, {i16, 5, 1.0, false, -1}},
         40003,
         0,
         1.1,
         true,
         true,
         true,
         0,
         true},
        {"loud enough to clip",
         {{i16, 0, 1.0, false, -1}, {i16, 10, 3.0, false, -1}, {flo, 10, 2.5, false, -1}},
         40003,
         0,
         1.2,
         false,
         false,
         false,
         0,
         true},
        {"Fnt record",
         {{flo, 7, 1.0, true, -1}, {i16, 0, 1.0, false, -1}},
         30001,
         -3,
         0.8,
         false,
         false,
         true,
         0,
         true},
        {"cut short before the window",
         {{i16, 0, 1.0, false, 50001}, {flo, 100, 1.0, false, 2 * 43100 + 1}, {i32, 4000, 1.0, false, -1}},
         24000,
         0,
         0.9,
         false,
         false,
         true,
         0,
         true},
        {"cut short inside the second window",
         {{i16, 0, 1.0, false, -1}, {flo, 100, 1.0, false, 70001}, {i32, 4000, 1.0, false, -1}},
         41000,
         0,
         0.9,
         true,
         false,
         false,
         0,
         false},
        {"original cut short inside its window, with diff",
         {{i16, 0, 1.0, false, 50001}, {flo, 100, 1.0, false, -1}},
         43000,
         0,
         0.9,
         false,
         false,
         true,
         0,
         false},
        {"fewer values than a group",
         {{i32, 0, 1.0, false, -1}, {flo, 3, 1.0, false, -1}},
         5,
         0,
         1.0,
         true,
         false,
         false,
         0,
         false},
        {"write error in a block",
         {{i16, 0, 1.0, false, -1}, {flo, 10, 3.0, false, -1}},
         40003,
         0,
         1.0,
         false,
         false,
         false,
         100000,
         true},
        {"write error at flush",
         {{i32, 0, 2.0, false, -1}, {i16, 10, 1.0, false, -1}},
         100,
         0,
         1.0,
         true,
         false,
         false,
         300,
         false},
    };
    uint32_t seed = 100;
    for (const match_case& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<wav_layout> layouts;
        for (const file_spec& f : t.files) {
            wav_layout layout = layout_of(match_input(f.kind, ++seed));
            if (f.fnt) layout.byte_rate = 44100 * 4;
            const int64_t width = f.kind == coding::int16 ? 2 : 4;
            if (f.kept_values >= 0) layout.cut_at = 44 + width * f.kept_values + width - 1;
            layouts.push_back(layout);
        }
        // A folder of this case's files only, so that what a run leaves there can be told.
        std::filesystem::remove_all(dir_);
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
        ASSERT_NO_FATAL_FAILURE(open_run(layouts));
        if (t.files[0].fnt) {
            ASSERT_EQ(std::string(records_[0].tag, 3), "Fnt");
        }

        const run_result plain = run(t, true);
        const run_result fast = run(t, false);
        EXPECT_EQ(fast.rc, plain.rc);
        EXPECT_EQ(fast.printed, plain.printed);
        EXPECT_EQ(fast.reference_left, plain.reference_left);
        EXPECT_EQ(fast.names, plain.names);
        ASSERT_EQ(fast.outputs.size(), plain.outputs.size());
        for (size_t k = 0; k < plain.outputs.size(); ++k) {
            EXPECT_EQ(fast.outputs[k].size(), plain.outputs[k].size()) << "file " << k;
            EXPECT_TRUE(fast.outputs[k] == plain.outputs[k]) << "file " << k;
        }
        // The rows are what they claim: they clip, fail or succeed as named. A file cut
        // short inside its window (the original's first, with -diff) ends the run there.
        const bool fails = t.last_output_limit != 0;
        size_t short_file = t.files.size();
        for (size_t k = 0; k < t.files.size() && short_file == t.files.size(); ++k) {
            const int64_t window_end = 2 * (static_cast<int64_t>(t.files[k].offset) - t.d + t.length);
            if (t.files[k].kept_values >= 0 && t.files[k].kept_values < window_end) short_file = k;
        }
        const size_t first_unwritten = short_file;
        const int32_t want_rc = fails ? (t.files.back().kind == coding::float32 ? 62 : 63)
                                      : (short_file < t.files.size() ? WRITER_READ_ERROR : 0);
        EXPECT_EQ(plain.rc, want_rc) << plain.printed;
        EXPECT_EQ(plain.printed.find("Clipped") != std::string::npos, t.clipping) << plain.printed;
        if (want_rc == WRITER_READ_ERROR) {
            EXPECT_NE(plain.printed.find(std::string(records_[short_file].tag) + " Read error: " +
                                         input_path(static_cast<int>(short_file)) + " ended before its window did"),
                      std::string::npos)
                << plain.printed;
        }
        std::vector<std::string> names;
        for (size_t k = 0; k < t.files.size(); ++k) {
            if (k < first_unwritten || fails)
                names.push_back("in" + std::to_string(k) + (t.wav ? ".final.wav" : ".raw"));
            names.push_back("in" + std::to_string(k) + ".wav");
            if (fails && k + 1 == t.files.size()) {
                EXPECT_EQ(plain.outputs[k], EARLIER) << "file " << k;
                continue;
            }
            if (k >= first_unwritten) {
                EXPECT_TRUE(plain.outputs[k].empty()) << "file " << k;
                continue;
            }
            ASSERT_EQ(plain.outputs[k].size(), (t.wav ? 44u : 0u) + 4u * t.length) << "file " << k;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(plain.names, names);
    }
}

}  // namespace
