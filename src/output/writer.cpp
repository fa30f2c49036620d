#include "output/writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "core/big_alloc.h"
#include "core/block_call.h"
#include "core/name_text.h"
#include "core/platform.h"
#include "output/writer_reference.h"
#include "wavin/stream_reader.h"

namespace {

constexpr double CLIP_LEVEL = 32440;

int64_t window_start(const wav_common* wc, int32_t smallest_delay) {
    const int64_t frame = input_frame_bytes(wc);
    return static_cast<int64_t>(wc->data_start) +
           frame * (static_cast<int64_t>(wc->offset) - static_cast<int64_t>(smallest_delay));
}

// Positions the input at its window; 0, or the errno value of the failure.
int seek_window(const wav_common* wc, int32_t smallest_delay) {
    errno = 0;
    if (platform_fseek64(wc->fp, window_start(wc, smallest_delay), SEEK_SET) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

// Reads the next input value of the window in full-scale units of its coding; a value
// the input does not hold (a data chunk cut short) is silence.
struct window_source {
    stream_reader reader;
    int32_t is_float;
    int32_t is_16bit;
    int32_t clip;
};

// The window lies inside what the input held when the run began; one that cannot be had
// now (a failed positioning, a read that fails or ends early) marks the reader dry.
void window_source_open(window_source* src, const wav_common* wc, int32_t smallest_delay, int64_t values,
                        int32_t clip_input) {
    const int err = seek_window(wc, smallest_delay);
    if (err != 0) {
        stream_reader_init(&src->reader, nullptr, 0);
        src->reader.ran_dry = true;
        src->reader.error = err;
    } else {
        const int64_t width = value_bytes(input_coding(wc, clip_input));
        stream_reader_init(&src->reader, wc->fp, values * width);
    }
    src->is_float = wc->is_float;
    src->is_16bit = wc->is_16bit;
    src->clip = clip_input;
}

float next_float(window_source* src) {
    unsigned char b[4];
    if (stream_reader_take(&src->reader, b, 4) != 4) return 0.0f;
    float x = le_f32(b);
    if (src->clip) x = std::fmax(std::fmin(x, 1.0f), -1.0f);
    return x;
}

int32_t next_int(window_source* src) {
    unsigned char b[4];
    if (src->is_16bit) {
        if (stream_reader_take(&src->reader, b, 2) != 2) return 0;
        return le_i16(b);
    }
    if (stream_reader_take(&src->reader, b, 4) != 4) return 0;
    return le_i32(b);
}

// One output block of values: the writer's fwrite sizes are those of the plain writer.
constexpr size_t BLOCK_VALUES = 1 << 15;

// The window's raw bytes a block at a time, with the values of the window_source; it runs
// dry as the window_source's reader does (`error`: errno of a failed read or positioning).
struct block_source {
    FILE* fp;
    int64_t limit;
    size_t width;
    sample_coding coding;
    bool ran_dry;
    int error;
    unsigned char raw[BLOCK_VALUES * 4];
};

void block_source_open(block_source* src, const wav_common* wc, int32_t smallest_delay, int64_t values,
                       int32_t clip_input) {
    src->coding = input_coding(wc, clip_input);
    src->width = static_cast<size_t>(value_bytes(src->coding));
    src->error = seek_window(wc, smallest_delay);
    src->ran_dry = src->error != 0;
    if (src->ran_dry) {
        src->fp = nullptr;
        src->limit = 0;
    } else {
        src->fp = wc->fp;
        src->limit = values * static_cast<int64_t>(src->width);
    }
}

// Fills raw with the bytes of the next n values (n <= BLOCK_VALUES), zero where the input
// holds no whole value.
void block_source_fill(block_source* src, size_t n) {
    const size_t bytes = n * src->width;
    size_t want = src->limit < static_cast<int64_t>(bytes) ? static_cast<size_t>(src->limit) : bytes;
    size_t got = 0;
    // Reads as the stream reader does: on until the window is read or the stream gives nothing.
    while (got < want && src->fp != nullptr) {
        errno = 0;
        size_t r = std::fread(src->raw + got, 1, want - got, src->fp);
        if (r == 0) {
            src->ran_dry = true;
            if (std::ferror(src->fp)) src->error = errno != 0 ? errno : EIO;
            src->fp = nullptr;
        }
        got += r;
    }
    src->limit -= static_cast<int64_t>(got);
    size_t whole = got - got % src->width;
    std::memset(src->raw + whole, 0, bytes - whole);
}

// Loops with a fixed inner trip count are the ones GCC turns into vector code at -O2: `step`
// is called with whole groups of GROUP values, then with single values for the rest.
constexpr size_t GROUP = 64;

template <typename Step>
void in_groups(size_t n, const Step& step) {
    size_t k = 0;
    for (; k + GROUP <= n; k += GROUP) step(k, std::integral_constant<size_t, GROUP>());
    for (; k < n; ++k) step(k, std::integral_constant<size_t, 1>());
}

// round_output_value of N values; returns how many of them clip.
template <size_t N>
int32_t round_group(const double* v, int16_t* out) {
    int32_t counted = 0;
    for (size_t j = 0; j < N; ++j) {
        double shifted = v[j] + 40000.5;
        // Truncation keeps order, so bounding shifted to 40000 -/+ 32767 first gives the
        // limited result, and beyond +/-32440 it is still beyond. NaN fails the first
        // comparison and takes the upper bound: +32767 and a clip, as do values beyond the
        // integer range.
        double bounded = shifted < 72767.0 ? shifted : 72767.0;
        bounded = bounded > 7233.0 ? bounded : 7233.0;
        int32_t r = static_cast<int32_t>(bounded) - 40000;
        counted += static_cast<int32_t>(r > 32440) | static_cast<int32_t>(r < -32440);
        out[j] = static_cast<int16_t>(r);
    }
    return counted;
}

#if defined(__SSE2__)
// The same steps on two values per instruction: minpd and maxpd take their second operand
// when the first is NaN, as the comparisons above do, and packssdw changes no value that
// is already within +/-32767.
inline __m128i round_four(const double* v) {
    const __m128d shift = _mm_set1_pd(40000.5);
    const __m128d upper = _mm_set1_pd(72767.0);
    const __m128d lower = _mm_set1_pd(7233.0);
    __m128d a = _mm_max_pd(_mm_min_pd(_mm_add_pd(_mm_loadu_pd(v), shift), upper), lower);
    __m128d b = _mm_max_pd(_mm_min_pd(_mm_add_pd(_mm_loadu_pd(v + 2), shift), upper), lower);
    return _mm_sub_epi32(_mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b)), _mm_set1_epi32(40000));
}

template <>
int32_t round_group<GROUP>(const double* v, int16_t* out) {
    static_assert(GROUP % 8 == 0, "whole steps of eight values");
    const __m128i up = _mm_set1_epi32(32440);
    const __m128i down = _mm_set1_epi32(-32440);
    __m128i counted = _mm_setzero_si128();
    for (size_t j = 0; j < GROUP; j += 8) {
        __m128i r0 = round_four(v + j);
        __m128i r1 = round_four(v + j + 4);
        // A clip compares as -1.
        counted = _mm_sub_epi32(counted, _mm_or_si128(_mm_cmpgt_epi32(r0, up), _mm_cmplt_epi32(r0, down)));
        counted = _mm_sub_epi32(counted, _mm_or_si128(_mm_cmpgt_epi32(r1, up), _mm_cmplt_epi32(r1, down)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(r0, r1));
    }
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), counted);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#elif defined(__wasm_simd128__)
// The same steps in WebAssembly's 128-bit operations: pmin(a, b) is b < a ? b : a and
// pmax(a, b) is a < b ? b : a, the comparisons above with NaN taking the bound; the
// truncation sees only bounded values, and the narrowing saturates as packssdw does.
inline v128_t round_four(const double* v) {
    const v128_t shift = wasm_f64x2_splat(40000.5);
    const v128_t upper = wasm_f64x2_splat(72767.0);
    const v128_t lower = wasm_f64x2_splat(7233.0);
    v128_t a = wasm_f64x2_pmax(lower, wasm_f64x2_pmin(upper, wasm_f64x2_add(wasm_v128_load(v), shift)));
    v128_t b = wasm_f64x2_pmax(lower, wasm_f64x2_pmin(upper, wasm_f64x2_add(wasm_v128_load(v + 2), shift)));
    const v128_t r =
        wasm_i32x4_shuffle(wasm_i32x4_trunc_sat_f64x2_zero(a), wasm_i32x4_trunc_sat_f64x2_zero(b), 0, 1, 4, 5);
    return wasm_i32x4_sub(r, wasm_i32x4_splat(40000));
}

template <>
int32_t round_group<GROUP>(const double* v, int16_t* out) {
    static_assert(GROUP % 8 == 0, "whole steps of eight values");
    const v128_t up = wasm_i32x4_splat(32440);
    const v128_t down = wasm_i32x4_splat(-32440);
    v128_t counted = wasm_i32x4_splat(0);
    for (size_t j = 0; j < GROUP; j += 8) {
        v128_t r0 = round_four(v + j);
        v128_t r1 = round_four(v + j + 4);
        // A clip compares as -1.
        counted = wasm_i32x4_sub(counted, wasm_v128_or(wasm_i32x4_gt(r0, up), wasm_i32x4_lt(r0, down)));
        counted = wasm_i32x4_sub(counted, wasm_v128_or(wasm_i32x4_gt(r1, up), wasm_i32x4_lt(r1, down)));
        wasm_v128_store(out + j, wasm_i16x8_narrow_i32x4(r0, r1));
    }
    return wasm_i32x4_extract_lane(counted, 0) + wasm_i32x4_extract_lane(counted, 1) +
           wasm_i32x4_extract_lane(counted, 2) + wasm_i32x4_extract_lane(counted, 3);
}
#endif

// N input values at p widened to double, which changes no value. A limited float is what
// fmax(fmin(x, 1), -1) makes of it, NaN +1: a NaN fails the first comparison.
template <sample_coding C, size_t N>
void load_group(const unsigned char* p, double* x) {
    if constexpr (C == sample_coding::int16 || C == sample_coding::int32) {
        int32_t y[N];
        for (size_t j = 0; j < N; ++j) y[j] = C == sample_coding::int16 ? le_i16(p + 2 * j) : le_i32(p + 4 * j);
        for (size_t j = 0; j < N; ++j) x[j] = y[j];
    } else {
        float y[N];
        for (size_t j = 0; j < N; ++j) y[j] = le_f32(p + 4 * j);
        for (size_t j = 0; j < N; ++j) {
            float c = y[j];
            if constexpr (C == sample_coding::float32_limited) {
                c = c < 1.0f ? c : 1.0f;
                c = c > -1.0f ? c : -1.0f;
            }
            x[j] = c;
        }
    }
}

constexpr size_t width_of(sample_coding c) { return static_cast<size_t>(value_bytes(c)); }

// n output values from the raw input values: x * factor, less the reference value when
// there is one, rounded. Returns the clip count.
template <sample_coding C>
ALIGNEX_BLOCK_CALL int32_t convert_raw(const unsigned char* raw, size_t n, double factor, const float* ref,
                                       int16_t* out) {
    int32_t counted = 0;
    in_groups(n, [&](size_t k, auto count) {
        constexpr size_t N = decltype(count)::value;
        double v[N];
        load_group<C, N>(raw + width_of(C) * k, v);
        if (ref != nullptr) {
            for (size_t j = 0; j < N; ++j) v[j] = v[j] * factor - static_cast<double>(ref[k + j]);
        } else {
            for (size_t j = 0; j < N; ++j) v[j] = v[j] * factor;
        }
        counted += round_group<N>(v, out + k);
    });
    return counted;
}

// n difference reference values from the raw values of the original.
template <sample_coding C>
ALIGNEX_BLOCK_CALL void reference_raw(const unsigned char* raw, size_t n, double s, double int_unit, float* ref) {
    in_groups(n, [&](size_t k, auto count) {
        constexpr size_t N = decltype(count)::value;
        double x[N];
        load_group<C, N>(raw + width_of(C) * k, x);
        for (size_t j = 0; j < N; ++j) {
            if constexpr (C == sample_coding::int16 || C == sample_coding::int32) {
                ref[k + j] = static_cast<float>((x[j] * s) * int_unit);
            } else {
                ref[k + j] = static_cast<float>(x[j] * s);
            }
        }
    });
}

void put_le(unsigned char* p, uint32_t v, int width) {
    for (int k = 0; k < width; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

// The first line is what callers have always matched; the second says what happened.
int32_t write_error(const wav_common* wc, int err) {
    report_printf(wc->report, "%s Write error: Disk is full.\r\n", wc->tag);
    report_printf(wc->report, "%s Reason: %s.\r\n", wc->tag, platform_error_text(err != 0 ? err : EIO));
    return wc->is_float ? 62 : 63;
}

// An input that cannot be read to the end of its window while its output is written: its
// bytes would be written as silence.
int32_t read_error(const wav_common* wc, const char* input_name, bool ended, int err) {
    report_printf(wc->report, "%s Read error: ", wc->tag);
    if (ended) {
        report_named(wc->report, "", input_name,
                     " ended before its window did: it holds fewer frames than when it was read first.\r\n");
    } else {
        report_named(wc->report, "", input_name, " cannot be read: ");
        report_printf(wc->report, "%s.\r\n", platform_error_text(err));
    }
    return WRITER_READ_ERROR;
}

}  // namespace

bool wav_header_sizes(int64_t frames, uint32_t* riff_size, uint32_t* data_size) {
    const int64_t data = 4 * (frames > 0 ? frames : 0);
    const int64_t riff = data + 36;
    const int64_t largest = UINT32_MAX;
    *data_size = static_cast<uint32_t>(data < largest ? data : largest);
    *riff_size = static_cast<uint32_t>(riff < largest ? riff : largest);
    return riff <= largest;
}

void write_wav_header(FILE* out, int32_t usable_length, int32_t sample_rate) {
    unsigned char h[44];
    uint32_t riff_bytes = 0;
    uint32_t data_bytes = 0;
    wav_header_sizes(usable_length, &riff_bytes, &data_bytes);
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, riff_bytes, 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, 2, 2);
    put_le(h + 24, static_cast<uint32_t>(sample_rate), 4);
    put_le(h + 28, static_cast<uint32_t>(sample_rate) * 4u, 4);
    put_le(h + 32, 4, 2);
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
    // Header write failures are not looked for here; the sample writes that follow report them.
    size_t written = std::fwrite(h, 1, sizeof h, out);
    (void)written;
}

int16_t round_output_value(double v, int32_t* clips) {
    if (std::isnan(v)) {
        ++*clips;
        return 32767;
    }
    double shifted = v + 40000.5;
    // Only values whose integer part fits an int are converted.
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0)) {
        ++*clips;
        return v > 0 ? 32767 : -32767;
    }
    int64_t r = static_cast<int64_t>(static_cast<int32_t>(shifted)) - 40000;
    if (r > CLIP_LEVEL || r < -CLIP_LEVEL) {
        ++*clips;
        if (r > 32767) r = 32767;
        if (r < -32767) r = -32767;
    }
    return static_cast<int16_t>(r);
}

void convert_block(const double* v, size_t n, int16_t* out, int32_t* clips) {
    int32_t counted = 0;
    in_groups(n, [&](size_t k, auto count) { counted += round_group<decltype(count)::value>(v + k, out + k); });
    *clips += counted;
}

void make_output_name(char* path, int32_t wav_output) {
    size_t len = std::strlen(path);
    if (len >= 4 && (std::strcmp(path + len - 4, ".wav") == 0 || std::strcmp(path + len - 4, ".WAV") == 0)) {
        path[len - 4] = '\0';
    }
    std::strcat(path, wav_output ? ".final.wav" : ".raw");
}

namespace {

// The difference reference, the original's window at G and its own gain, value by value.
void fill_reference_plain(window_source* src, const wav_common* orig, double s, double int_unit, int64_t values,
                          float* reference) {
    for (int64_t i = 0; i < values; ++i) {
        double v = orig->is_float ? static_cast<double>(next_float(src)) * s : (next_int(src) * s) * int_unit;
        reference[i] = static_cast<float>(v);
    }
}

size_t block_length(int64_t left) {
    return left < static_cast<int64_t>(BLOCK_VALUES) ? static_cast<size_t>(left) : BLOCK_VALUES;
}

// Calls `f` with the coding of a file's values as a compile-time constant, so that each
// coding has a loop of its own; the self-test's records have no file and call nothing.
template <typename F>
void with_file_coding(sample_coding c, const F& f) {
    switch (c) {
        case sample_coding::int16:
            f(std::integral_constant<sample_coding, sample_coding::int16>());
            break;
        case sample_coding::int32:
            f(std::integral_constant<sample_coding, sample_coding::int32>());
            break;
        case sample_coding::float32:
            f(std::integral_constant<sample_coding, sample_coding::float32>());
            break;
        case sample_coding::float32_limited:
            f(std::integral_constant<sample_coding, sample_coding::float32_limited>());
            break;
        case sample_coding::self_test:
            break;
    }
}

void fill_reference_blocks(block_source* src, double s, double int_unit, int64_t values, float* reference) {
    for (int64_t done = 0; done < values;) {
        size_t n = block_length(values - done);
        block_source_fill(src, n);
        float* ref = reference + done;
        with_file_coding(src->coding,
                         [&](auto c) { reference_raw<decltype(c)::value>(src->raw, n, s, int_unit, ref); });
        done += static_cast<int64_t>(n);
    }
}

// How writing the values of one window ended; `err` holds errno of a failed write.
enum class values_outcome { written, output_failed, input_failed };

values_outcome output_failed(int* err) {
    *err = errno != 0 ? errno : EIO;
    return values_outcome::output_failed;
}

// Output bytes after which the system is asked to start writing them to the disk: an
// output's sync then waits for its last few MiB rather than for all of it.
constexpr size_t WRITEBACK_BYTES = size_t{8} << 20;

void count_for_writeback(FILE* out, size_t bytes, size_t* pending) {
    *pending += bytes;
    if (*pending < WRITEBACK_BYTES) return;
    *pending = 0;
    platform_start_writeback(fileno(out));
}

// The output values of one window, written in blocks of 64 KiB. Stops at the first block
// that the input could not fill.
values_outcome write_values_plain(window_source* src, const wav_common* wc, FILE* out, double f, double f_int,
                                  int64_t values, const float* reference, unsigned char* out_block, size_t block_bytes,
                                  int32_t* clips, int* err) {
    size_t fill = 0;
    size_t pending = 0;
    for (int64_t i = 0; i < values; ++i) {
        double v = wc->is_float ? static_cast<double>(next_float(src)) * f : next_int(src) * f_int;
        if (reference != nullptr) v = v - static_cast<double>(reference[i]);
        int16_t r = round_output_value(v, clips);
        put_le(out_block + fill, static_cast<uint16_t>(r), 2);
        fill += 2;
        if (fill == block_bytes) {
            if (src->reader.ran_dry) return values_outcome::input_failed;
            errno = 0;
            if (std::fwrite(out_block, 1, fill, out) != fill) return output_failed(err);
            count_for_writeback(out, fill, &pending);
            fill = 0;
        }
    }
    if (src->reader.ran_dry) return values_outcome::input_failed;
    errno = 0;
    if (fill != 0 && std::fwrite(out_block, 1, fill, out) != fill) return output_failed(err);
    return values_outcome::written;
}

// The output values of one window, each 64 KiB block with one fwrite.
values_outcome write_values_blocks(block_source* src, FILE* out, double f, double f_int, int64_t values,
                                   const float* reference, unsigned char* out_block, int16_t* rounded, int32_t* clips,
                                   int* err) {
    const sample_coding c = src->coding;
    const double factor = c == sample_coding::float32 || c == sample_coding::float32_limited ? f : f_int;
    size_t pending = 0;
    for (int64_t done = 0; done < values;) {
        size_t n = block_length(values - done);
        block_source_fill(src, n);
        if (src->ran_dry) return values_outcome::input_failed;
        const float* ref = reference != nullptr ? reference + done : nullptr;
        with_file_coding(
            c, [&](auto coding) { *clips += convert_raw<decltype(coding)::value>(src->raw, n, factor, ref, rounded); });
        const unsigned char* bytes = out_block;
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            bytes = reinterpret_cast<const unsigned char*>(rounded);
        } else {
            for (size_t k = 0; k < n; ++k) put_le(out_block + 2 * k, static_cast<uint16_t>(rounded[k]), 2);
        }
        errno = 0;
        if (std::fwrite(bytes, 1, 2 * n, out) != 2 * n) return output_failed(err);
        count_for_writeback(out, 2 * n, &pending);
        done += static_cast<int64_t>(n);
    }
    return values_outcome::written;
}

// The readers' and the writer's blocks and the outputs' targets are large: they are kept
// off the stack, made for the run's writing and freed after it.
struct writer_buffers {
    window_source src;
    block_source block_src;
    unsigned char out_block[2 * BLOCK_VALUES];
    int16_t rounded[BLOCK_VALUES];
    output_target outs[MAX_WAV_NUM];
};

// One run's writing, as every step of it sees it. Everything but the reading and
// converting of values (`blocks` chooses the writer) is shared, so messages, their order,
// exit codes and file handling cannot differ between the two writers.
struct write_job {
    bool blocks;
    wav_common* records;
    const write_request* req;
    int64_t values;
    writer_buffers* buf;
    report_sink* report;
};

void open_window(const write_job& job, const wav_common* wc) {
    if (job.blocks) {
        block_source_open(&job.buf->block_src, wc, job.req->smallest_delay, job.values, job.req->clip_input);
    } else {
        window_source_open(&job.buf->src, wc, job.req->smallest_delay, job.values, job.req->clip_input);
    }
}

// Whether the window of the input just read ran dry, and why.
bool window_ran_dry(const write_job& job, int* err) {
    *err = job.blocks ? job.buf->block_src.error : job.buf->src.reader.error;
    return job.blocks ? job.buf->block_src.ran_dry : job.buf->src.reader.ran_dry;
}

int32_t window_read_error(const write_job& job, int32_t j) {
    int err = 0;
    window_ran_dry(job, &err);
    return read_error(&job.records[j], job.req->inputs[j], err == 0, err);
}

// The difference reference of -diff: the original's window at G and its own gain. The
// array is also left in the original's record, so that a run that stops before the end
// frees it with the record. Returns 0, or 60 or the read error's code after printing why.
int32_t make_reference(const write_job& job, float** reference) {
    wav_common* orig = &job.records[0];
    open_window(job, orig);
    const int64_t values = job.values;
    float* ref = static_cast<float*>(calloc_large(static_cast<size_t>(values > 0 ? values : 1), sizeof(float)));
    if (ref == nullptr) {
        report_printf(job.report, "Wav file too long (%d*4Byte), memory too few.\r\n", static_cast<int32_t>(values));
        return 60;
    }
    orig->samples = ref;
    const double s = 32768.0 * orig->gain * job.req->global_gain;
    const double int_unit = orig->is_16bit ? 1.0 / 32768.0 : 1.0 / 2147483648.0;
    if (job.blocks) {
        fill_reference_blocks(&job.buf->block_src, s, int_unit, values, ref);
    } else {
        fill_reference_plain(&job.buf->src, orig, s, int_unit, values, ref);
    }
    int err = 0;
    if (window_ran_dry(job, &err)) return window_read_error(job, 0);
    *reference = ref;
    return 0;
}

// A run whose outputs are too long for the sizes of a WAV header says so once: their size
// fields hold the largest value they can, as streaming writers do.
void report_header_sizes(const write_job& job) {
    uint32_t riff = 0;
    uint32_t data = 0;
    if (!job.req->wav_output || wav_header_sizes(job.req->usable_length, &riff, &data)) return;
    report_printf(job.report,
                  "Outputs of %lld bytes of samples are too long for a WAV header: its sizes are written as %u.\r\n",
                  4 * static_cast<long long>(job.req->usable_length), riff);
}

// Writes output j into a temporary file, which takes the output's name once it is whole
// and on the disk, and closes the input. Returns 0, 61 to 64 after printing why.
int32_t write_output(const write_job& job, int32_t j, const float* reference) {
    wav_common* wc = &job.records[j];
    output_target* target = &job.buf->outs[j];
    open_window(job, wc);

    // Made only now: at no moment has the run more than this one temporary file.
    FILE* out = open_output_target(target);
    if (out == nullptr) {
        report_named(job.report, "Output path ", job.req->outputs[j], " is not available.\r\n");
        return 61;
    }

    const double f = (wc->gain * 32768) * job.req->global_gain;
    const double f_int = wc->is_16bit ? f / 32768 : f / 2147483648.0;
    if (job.req->wav_output) write_wav_header(out, job.req->usable_length, wc->sample_rate);

    int32_t clips = 0;
    int err = 0;
    writer_buffers* buf = job.buf;
    const values_outcome outcome = job.blocks
                                       ? write_values_blocks(&buf->block_src, out, f, f_int, job.values, reference,
                                                             buf->out_block, buf->rounded, &clips, &err)
                                       : write_values_plain(&buf->src, wc, out, f, f_int, job.values, reference,
                                                            buf->out_block, sizeof buf->out_block, &clips, &err);
    int32_t code = 0;
    if (outcome == values_outcome::input_failed) {
        code = window_read_error(job, j);
    } else if (outcome == values_outcome::output_failed) {
        code = write_error(wc, err);
    } else {
        // A full disk may show only when the stream's buffer goes out, and a failing one
        // only when the data is brought to it.
        err = sync_output_target(target, out);
        if (err != 0) code = write_error(wc, err);
    }
    if (code != 0) {
        abandon_output_target(target, out);
        return code;
    }

    if (clips != 0) report_printf(wc->report, "%s Clipped %d times. \r\n", wc->tag, clips);
    std::fclose(wc->fp);
    wc->fp = nullptr;
    err = close_output_target(target, out);
    if (err != 0) return write_error(wc, err);
    // Only a whole output takes the name: a failed run never leaves one cut short.
    if (!commit_output_target(target)) {
        report_named(job.report, "Output path ", job.req->outputs[j], " is not available.\r\n");
        return 61;
    }
    // What the run said of this output is kept, however the run ends from here on.
    report_flush(job.report);
    return 0;
}

int32_t write_all(const write_job& job, int32_t* failed) {
    const int32_t count = job.req->file_count;
    platform_identity inputs[MAX_WAV_NUM];
    for (int32_t k = 0; k < count; ++k) inputs[k] = platform_stream_identity(job.records[k].fp);

    float* reference = nullptr;
    *failed = 0;
    int32_t code = job.req->diff_output ? make_reference(job, &reference) : 0;
    if (code == 0)
        code = check_output_targets(job.report, job.req->output_dir, job.req->outputs, count, inputs, job.buf->outs,
                                    failed);
    if (code == 0) report_header_sizes(job);
    // The report so far reaches its file before any output is written: a run ended by a
    // signal from here on still leaves the table.
    report_flush(job.report);
    for (int32_t j = 0; j < count && code == 0; ++j) {
        *failed = j;
        code = write_output(job, j, reference);
    }
    if (code != 0) return code;

    std::free(reference);
    job.records[0].samples = nullptr;
    return 0;
}

// A signal that ends the run removes the temporary file being written; outputs already
// renamed stay, as after any failure. A closed standard output or the file-size limit
// makes a write fail rather than end the process.
int32_t run_writer(bool blocks, wav_common* records, const write_request* req, int32_t* failed) {
    const int64_t values = 2 * static_cast<int64_t>(req->usable_length);
    report_sink* report = req->file_count > 0 ? records[0].report : report_stdout();
    platform_hold_write_signals(true);
    platform_guard_run_temps(true);
    write_job job = {blocks, records, req, values, nullptr, report};
    job.buf = static_cast<writer_buffers*>(std::calloc(1, sizeof(writer_buffers)));
    int32_t code = 60;
    int32_t where = 0;
    if (job.buf == nullptr) {
        report_printf(report, "Wav file too long (%d*4Byte), memory too few.\r\n", static_cast<int32_t>(values));
    } else {
        code = write_all(job, &where);
    }
    std::free(job.buf);
    platform_guard_run_temps(false);
    report_flush(report);
    platform_hold_write_signals(false);
    if (failed != nullptr) *failed = where;
    return code;
}

// The program's rule for the outputs' names: the input's name in its own path slot,
// turned into the output's. The input names are kept for the messages.
int32_t write_beside_inputs(bool blocks, wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                            double global_gain, int32_t usable_length, int32_t smallest_delay, int32_t wav_output,
                            int32_t clip_input, int32_t diff_output) {
    char(*inputs)[PATH_SLOT_SIZE] =
        static_cast<char(*)[PATH_SLOT_SIZE]>(std::malloc(sizeof(char[MAX_WAV_NUM][PATH_SLOT_SIZE])));
    if (inputs == nullptr) {
        report_printf(file_count > 0 ? records[0].report : report_stdout(),
                      "Wav file too long (%d*4Byte), memory too few.\r\n", 2 * usable_length);
        return 60;
    }
    write_request req = {file_count, global_gain, usable_length, smallest_delay, wav_output, clip_input, diff_output,
                         {},         {},          nullptr};
    for (int32_t k = 0; k < file_count && k < MAX_WAV_NUM; ++k) {
        std::memcpy(inputs[k], paths[k], PATH_SLOT_SIZE);
        make_output_name(paths[k], wav_output);
        req.inputs[k] = inputs[k];
        req.outputs[k] = paths[k];
    }
    const int32_t code = run_writer(blocks, records, &req, nullptr);
    std::free(inputs);
    return code;
}

}  // namespace

int32_t write_outputs(wav_common* records, const write_request* request, int32_t* failed) {
    return run_writer(true, records, request, failed);
}

int32_t write_outputs_plain(wav_common* records, const write_request* request, int32_t* failed) {
    return run_writer(false, records, request, failed);
}

int32_t write_aligned_outputs(wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                              double global_gain, int32_t usable_length, int32_t smallest_delay, int32_t wav_output,
                              int32_t clip_input, int32_t diff_output) {
    return write_beside_inputs(true, records, paths, file_count, global_gain, usable_length, smallest_delay, wav_output,
                               clip_input, diff_output);
}

int32_t write_aligned_outputs_plain(wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                                    double global_gain, int32_t usable_length, int32_t smallest_delay,
                                    int32_t wav_output, int32_t clip_input, int32_t diff_output) {
    return write_beside_inputs(false, records, paths, file_count, global_gain, usable_length, smallest_delay,
                               wav_output, clip_input, diff_output);
}
