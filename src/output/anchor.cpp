#include "output/anchor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/block_call.h"
#include "output/writer.h"

namespace {

// Half-lengths and cutoffs found by computing each design's response every 1 Hz at the rates
// alignex5 takes (tests/output/anchor_test.cpp holds them to the mask): the shortest Kaiser
// designs that keep a margin of 2 dB or more to it. The 7 kHz filter at a rate is the
// 3.5 kHz one at half that rate.
const anchor_design DESIGNS[ANCHOR_COUNT] = {
    {"anchor3.5", 3500, 3775, 4000, 120},
    {"anchor7", 7000, 7550, 8000, 60},
};

// The Kaiser window's shape: about 50 dB down in its stopband's first lobes.
constexpr double KAISER_BETA = 4.5;

constexpr double PI = 3.14159265358979323846;
constexpr double HALF_PI = 1.57079632679489661923;

// sin and cos of x in [0, pi/4] by their series, Horner's scheme from the 13th term down
// (below 1e-20 there).
double small_sine(double x) {
    const double x2 = x * x;
    double t = 1.0;
    for (int n = 12; n >= 1; --n) t = 1.0 - x2 / static_cast<double>((2 * n) * (2 * n + 1)) * t;
    return x * t;
}

double small_cosine(double x) {
    const double x2 = x * x;
    double t = 1.0;
    for (int n = 12; n >= 1; --n) t = 1.0 - x2 / static_cast<double>((2 * n - 1) * (2 * n)) * t;
    return t;
}

// Reads `n` 16-bit stereo frames into `left` and `right`; frames past the end of `in` are
// zeros. 0, EIO when `in` ends early, or the errno value of a failed read.
int read_frames(FILE* in, int64_t n, int64_t* left_in_file, double* left, double* right) {
    unsigned char bytes[4096];
    int64_t done = 0;
    while (done < n) {
        const int64_t want = std::min<int64_t>(n - done, static_cast<int64_t>(sizeof bytes / 4));
        const int64_t from_file = std::min(want, *left_in_file);
        if (from_file > 0) {
            errno = 0;
            const size_t got = std::fread(bytes, 4, static_cast<size_t>(from_file), in);
            if (got != static_cast<size_t>(from_file)) return std::ferror(in) && errno != 0 ? errno : EIO;
            *left_in_file -= from_file;
        }
        for (int64_t k = 0; k < want; ++k) {
            if (k < from_file) {
                const unsigned char* b = bytes + 4 * k;
                left[done + k] = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
                right[done + k] = static_cast<int16_t>(static_cast<uint16_t>(b[2] | (b[3] << 8)));
            } else {
                left[done + k] = 0.0;
                right[done + k] = 0.0;
            }
        }
        done += want;
    }
    return 0;
}

// The filtered values of N frames from x[D] on: each the centre tap's product, then the
// pairs of taps about it from the nearest out, added one by one. The lanes of a group are
// independent, so a compiler may compute them side by side without changing a bit.
template <int N>
void filter_group(const double* x, const double* half, int32_t d, double* y) {
    double acc[N];
    for (int i = 0; i < N; ++i) acc[i] = half[0] * x[d + i];
    for (int32_t k = 1; k <= d; ++k) {
        const double h = half[k];
        const double* before = x + d - k;
        const double* after = x + d + k;
        for (int i = 0; i < N; ++i) acc[i] += h * (before[i] + after[i]);
    }
    for (int i = 0; i < N; ++i) y[i] = acc[i];
}

constexpr int GROUP = 8;

// One block of one channel: y[j] for the frame at x[d + j], j < n.
ALIGNEX_BLOCK_CALL void filter_block(const double* x, const double* half, int32_t d, int64_t n, double* y) {
    int64_t j = 0;
    for (; j + GROUP <= n; j += GROUP) filter_group<GROUP>(x + j, half, d, y + j);
    for (; j < n; ++j) filter_group<1>(x + j, half, d, y + j);
}

// Frames a block of the filter computes.
constexpr int64_t BLOCK_FRAMES = 1 << 14;

}  // namespace

const anchor_design* anchor_design_of(int32_t id) { return id >= 0 && id < ANCHOR_COUNT ? &DESIGNS[id] : nullptr; }

bool anchor_fits(int32_t id, int32_t rate) {
    const anchor_design* d = anchor_design_of(id);
    return d != nullptr && rate > 0 && static_cast<int64_t>(d->stop_hz) * 2 <= rate;
}

double turn_sine(int64_t num, int64_t den) {
    // 2 pi num / den = k pi/2 + (pi/2) rem/den, then the nearer end of the quarter turn.
    const int64_t quarters = 4 * (num % den);
    const int64_t k = quarters / den;
    const int64_t rem = quarters - k * den;
    const bool near_start = 2 * rem <= den;
    const double x = HALF_PI * (static_cast<double>(near_start ? rem : den - rem) / static_cast<double>(den));
    const double s = near_start ? small_sine(x) : small_cosine(x);  // sin of the angle within its quarter
    const double c = near_start ? small_cosine(x) : small_sine(x);  // its cos
    switch (k) {
        case 0:
            return s;
        case 1:
            return c;
        case 2:
            return -s;
        default:
            return -c;
    }
}

double bessel_i0(double x) {
    // The sum of ((x/2)^k / k!)^2; for the window's arguments (at most 4.5) its 40th term is
    // far below the last place.
    const double h = x / 2.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 40; ++k) {
        term = term * h / static_cast<double>(k);
        sum += term * term;
    }
    return sum;
}

std::vector<double> anchor_taps(int32_t id, int32_t rate) {
    const anchor_design* a = anchor_design_of(id);
    if (a == nullptr || rate <= 0) return {};
    const int64_t d = (static_cast<int64_t>(rate) * a->half_at_44100 + 44099) / 44100;
    std::vector<double> taps(static_cast<size_t>(2 * d + 1));
    const double window_norm = bessel_i0(KAISER_BETA);
    for (int64_t m = 0; m <= d; ++m) {
        // The ideal low-pass at the cutoff: sin(2 pi fc m) / (pi m), 2 fc at the centre.
        const double ideal = m == 0 ? static_cast<double>(2 * a->cutoff_hz) / static_cast<double>(rate)
                                    : turn_sine(a->cutoff_hz * m, rate) / (PI * static_cast<double>(m));
        // Kaiser's window, sqrt(1 - (m/D)^2) as sqrt((D - m)(D + m)) / D: exact to its rounding.
        const double r = std::sqrt(static_cast<double>((d - m) * (d + m))) / static_cast<double>(d);
        const double tap = ideal * (bessel_i0(KAISER_BETA * r) / window_norm);
        taps[static_cast<size_t>(d + m)] = tap;
        taps[static_cast<size_t>(d - m)] = tap;
    }
    return taps;
}

int32_t read_output_header(FILE* in, output_wav* w) {
    unsigned char h[OUTPUT_HEADER_BYTES];
    errno = 0;
    if (std::fread(h, 1, sizeof h, in) != sizeof h) return std::ferror(in) && errno != 0 ? errno : EINVAL;
    auto le = [&h](int at, int bytes) {
        uint32_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | h[at + k];
        return v;
    };
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || le(16, 4) != 16 || le(20, 2) != 1 ||
        le(22, 2) != 2 || le(32, 2) != 4 || le(34, 2) != 16 || std::memcmp(h + 36, "data", 4) != 0) {
        return EINVAL;
    }
    w->rate = static_cast<int32_t>(le(24, 4));
    w->frames = static_cast<int64_t>(le(40, 4)) / 4;
    return w->rate > 0 ? 0 : EINVAL;
}

int32_t write_anchor(FILE* in, FILE* out, int32_t id, int32_t rate, int64_t frames, anchor_result* r) {
    r->taps = 0;
    r->clips = 0;
    if (!anchor_fits(id, rate) || frames < 0 || frames > INT32_MAX) return EINVAL;
    const std::vector<double> taps = anchor_taps(id, rate);
    const int32_t d = static_cast<int32_t>(taps.size() / 2);
    r->taps = static_cast<int32_t>(taps.size());
    const double* half = taps.data() + d;  // half[k] is the tap k places from the centre

    // Each channel's window: the frames from d before the block to d after it.
    const int64_t span = BLOCK_FRAMES + 2 * d;
    std::vector<double> left(static_cast<size_t>(span), 0.0);
    std::vector<double> right(static_cast<size_t>(span), 0.0);
    std::vector<double> y_left(BLOCK_FRAMES);
    std::vector<double> y_right(BLOCK_FRAMES);
    std::vector<double> values(2 * BLOCK_FRAMES);
    std::vector<int16_t> rounded(2 * BLOCK_FRAMES);
    std::vector<unsigned char> bytes(4 * BLOCK_FRAMES);

    write_wav_header(out, static_cast<int32_t>(frames), rate);
    int64_t in_file = frames;
    // The window starts d frames before the file (zeros), then the first frames.
    int err = read_frames(in, BLOCK_FRAMES + d, &in_file, left.data() + d, right.data() + d);
    for (int64_t start = 0; err == 0 && start < frames; start += BLOCK_FRAMES) {
        const int64_t n = std::min(BLOCK_FRAMES, frames - start);
        filter_block(left.data(), half, d, n, y_left.data());
        filter_block(right.data(), half, d, n, y_right.data());
        for (int64_t j = 0; j < n; ++j) {
            values[static_cast<size_t>(2 * j)] = y_left[static_cast<size_t>(j)];
            values[static_cast<size_t>(2 * j + 1)] = y_right[static_cast<size_t>(j)];
        }
        convert_block(values.data(), static_cast<size_t>(2 * n), rounded.data(), &r->clips);
        for (int64_t k = 0; k < 2 * n; ++k) {
            const uint16_t v = static_cast<uint16_t>(rounded[static_cast<size_t>(k)]);
            bytes[static_cast<size_t>(2 * k)] = static_cast<unsigned char>(v & 0xff);
            bytes[static_cast<size_t>(2 * k + 1)] = static_cast<unsigned char>(v >> 8);
        }
        errno = 0;
        if (std::fwrite(bytes.data(), 1, static_cast<size_t>(4 * n), out) != static_cast<size_t>(4 * n)) {
            return errno != 0 ? errno : EIO;
        }
        // The next window: the last 2 d frames of this one, then the next block's.
        std::memmove(left.data(), left.data() + BLOCK_FRAMES, static_cast<size_t>(2 * d) * sizeof(double));
        std::memmove(right.data(), right.data() + BLOCK_FRAMES, static_cast<size_t>(2 * d) * sizeof(double));
        err = read_frames(in, BLOCK_FRAMES, &in_file, left.data() + 2 * d, right.data() + 2 * d);
    }
    if (err != 0) return err;
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) return errno != 0 ? errno : EIO;
    return 0;
}
