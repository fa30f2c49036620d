// The MUSHRA anchors: the filter's own sine and Bessel function against the C library's, its
// taps against the windowed sinc they stand for, its response against the mask at the rates
// alignex5 takes, and what it makes of files: aligned, at their level, zeros beyond their
// ends, rounded and limited as alignex5's writer rounds and limits.
#include "output/anchor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "output/writer.h"
#include "wav_fixture.h"

namespace {

TEST(AnchorArithmetic, TurnSineIsTheSineOfTheTurn) {
    // Angles at and beside each quarter and eighth of a turn, where the reduction changes
    // its quadrant or its end, and the arguments the designs give (cutoff * m, rate).
    struct angle {
        int64_t num;
        int64_t den;
    };
    std::vector<angle> angles = {{0, 1},
                                 {1, 8},
                                 {1, 4},
                                 {3, 8},
                                 {1, 2},
                                 {5, 8},
                                 {3, 4},
                                 {7, 8},
                                 {1, 1},
                                 {7, 5},
                                 {999, 8000},
                                 {1001, 8000},
                                 {1999, 8000},
                                 {2001, 8000},
                                 {3775 * 523, 192000},
                                 {7550 * 60, 44100}};
    for (int64_t m = 1; m <= 600; m += 7) angles.push_back({3775 * m, 44100});
    for (int64_t m = 1; m <= 300; m += 5) angles.push_back({7550 * m, 48000});
    for (const angle& a : angles) {
        SCOPED_TRACE(std::to_string(a.num) + "/" + std::to_string(a.den));
        // The C library's sine of the reduced angle: its argument is then small and exact
        // enough that the two differ by their roundings alone.
        const double turn = static_cast<double>(a.num % a.den) / static_cast<double>(a.den);
        EXPECT_NEAR(turn_sine(a.num, a.den), std::sin(2 * M_PI * turn), 1e-15);
    }
}

// I0 by its series in long double (64 bits of mantissa here), to 60 terms: a reference some
// bits finer than the double under test. libstdc++'s std::cyl_bessel_i is not: at 4.0625 it
// is 11 units of the last place off the value of the series to 40 digits
// (11.929533916762278893...), which bessel_i0 comes within 4 of.
long double fine_i0(long double x) {
    long double term = 1.0L;
    long double sum = 1.0L;
    for (int k = 1; k <= 60; ++k) {
        term = term * (x / 2) / k;
        sum += term * term;
    }
    return sum;
}

TEST(AnchorArithmetic, BesselI0IsItsSeriesOnTheWindowsArguments) {
    static_assert(sizeof(long double) > sizeof(double), "the reference needs a finer type than double");
    for (double x = 0.0; x <= 4.5; x += 0.0625) {
        SCOPED_TRACE(x);
        const long double expected = fine_i0(x);
        EXPECT_NEAR(bessel_i0(x), static_cast<double>(expected), static_cast<double>(expected) * 1e-15);
    }
    EXPECT_NEAR(bessel_i0(4.0625), 11.929533916762278893, 4 * 1.8e-15);
}

// The taps computed in long double with the C library's sinl: what the design means, a few
// bits finer than the double taps under test.
std::vector<double> fine_taps(const anchor_design* a, int32_t rate) {
    const int64_t d = (static_cast<int64_t>(rate) * a->half_at_44100 + 44099) / 44100;
    std::vector<double> taps(static_cast<size_t>(2 * d + 1));
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int64_t m = -d; m <= d; ++m) {
        // The angle's turn reduced first, so that sinl's argument is exact.
        const int64_t distance = m < 0 ? -m : m;
        const long double turn = static_cast<long double>((a->cutoff_hz * distance) % rate) / rate;
        const long double ideal = m == 0 ? 2.0L * a->cutoff_hz / rate : sinl(2 * pi * turn) / (pi * distance);
        const long double r = static_cast<long double>(m) / d;
        taps[static_cast<size_t>(m + d)] =
            static_cast<double>(ideal * fine_i0(4.5L * sqrtl(1 - r * r)) / fine_i0(4.5L));
    }
    return taps;
}

TEST(AnchorDesign, TapsAreAKaiserWindowedSincOfTheDesignsLength) {
    struct length {
        int32_t id;
        int32_t rate;
        size_t taps;
    };
    // 2 ceil(rate * half / 44100) + 1.
    const length lengths[] = {{ANCHOR_3K5, 44100, 241},   {ANCHOR_3K5, 48000, 263}, {ANCHOR_3K5, 8000, 45},
                              {ANCHOR_3K5, 192000, 1047}, {ANCHOR_7K, 44100, 121},  {ANCHOR_7K, 48000, 133},
                              {ANCHOR_7K, 16000, 45},     {ANCHOR_7K, 192000, 525}};
    for (const length& l : lengths) {
        SCOPED_TRACE(std::string(anchor_design_of(l.id)->label) + " at " + std::to_string(l.rate));
        const std::vector<double> taps = anchor_taps(l.id, l.rate);
        ASSERT_EQ(taps.size(), l.taps);
        const std::vector<double> expected = fine_taps(anchor_design_of(l.id), l.rate);
        for (size_t k = 0; k < taps.size(); ++k) {
            EXPECT_EQ(taps[k], taps[taps.size() - 1 - k]) << k << ": not symmetric";
            EXPECT_NEAR(taps[k], expected[k], 2e-16) << k;
        }
    }
    // The 7 kHz design at a rate is the 3.5 kHz one at half that rate, tap for tap.
    EXPECT_EQ(anchor_taps(ANCHOR_7K, 88200), anchor_taps(ANCHOR_3K5, 44100));
    EXPECT_EQ(anchor_taps(ANCHOR_7K, 32000), anchor_taps(ANCHOR_3K5, 16000));
}

// |H(f)| in dB of symmetric taps: h[D] + 2 sum h[D + k] cos(k w), by Clenshaw's recurrence.
double response_db(const std::vector<double>& taps, double f, int32_t rate) {
    const size_t d = taps.size() / 2;
    const double c = std::cos(2 * M_PI * f / rate);
    double b1 = 0.0;
    double b2 = 0.0;
    for (size_t k = d; k >= 1; --k) {
        const double b0 = 2 * taps[d + k] + 2 * c * b1 - b2;
        b2 = b1;
        b1 = b0;
    }
    return 20 * std::log10(std::fabs(taps[d] + c * b1 - b2));
}

struct measured {
    double ripple = 0;      // largest |dB| up to the passband's edge
    double first = -1000;   // highest dB from the stop edge to 9/8 of it
    double second = -1000;  // highest dB from 9/8 of the stop edge on
};

// The response every 1 Hz from 0 to the rate's half, and at the half itself.
measured measure(const std::vector<double>& taps, const anchor_design* a, int32_t rate) {
    measured m;
    const double nyquist = rate / 2.0;
    const double second_edge = a->stop_hz * 9.0 / 8.0;
    for (double f = 0;; f = std::fmin(f + 1, nyquist)) {
        if (f <= a->pass_hz || f >= a->stop_hz) {
            const double db = response_db(taps, f, rate);
            if (f <= a->pass_hz) {
                m.ripple = std::fmax(m.ripple, std::fabs(db));
            } else if (f < second_edge) {
                m.first = std::fmax(m.first, db);
            } else {
                m.second = std::fmax(m.second, db);
            }
        }
        if (f == nyquist) break;
    }
    return m;
}

// Flat to 0.1 dB to the passband's edge, 25 dB down from the stop edge and 50 dB from 9/8 of
// it, at the common rates, beside each rate where an anchor starts to fit, at the ends of
// what alignex5 takes, and at rates 997 Hz apart between them. Below its stop edge's twice
// an anchor does not fit, and is not made.
TEST(AnchorDesign, TheResponseKeepsTheMaskAtTheRatesAlignex5Takes) {
    std::vector<int32_t> rates = {2000,  7999,  8000,  8001,  8999,  9000,  11025, 12000, 15999, 16000,  16001, 17999,
                                  18000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000};
    // Every rate where each anchor's first stop edge is near the rate's half, where its
    // margins are smallest (the second edge's at 9073 and 18145 Hz).
    for (int32_t r = 8002; r <= 10000; ++r) rates.push_back(r);
    for (int32_t r = 16002; r <= 20000; ++r) rates.push_back(r);
    for (int32_t r = 8000 + 997; r < 192000; r += 997) rates.push_back(r);
    const int32_t shown[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
        const anchor_design* a = anchor_design_of(id);
        measured worst;
        size_t made = 0;
        for (int32_t rate : rates) {
            SCOPED_TRACE(std::string(a->label) + " at " + std::to_string(rate) + " Hz");
            const bool fits = 2 * a->stop_hz <= rate;
            ASSERT_EQ(anchor_fits(id, rate), fits);
            if (!fits) continue;
            ++made;
            const std::vector<double> taps = anchor_taps(id, rate);
            const measured m = measure(taps, a, rate);
            EXPECT_LE(m.ripple, 0.1);
            EXPECT_LE(m.first, -25.0);
            EXPECT_LE(m.second, -50.0);
            worst.ripple = std::fmax(worst.ripple, m.ripple);
            worst.first = std::fmax(worst.first, m.first);
            worst.second = std::fmax(worst.second, m.second);
            // The figures of the common rates, for the manual; the second edge may lie beyond
            // the rate's half.
            if (std::find(std::begin(shown), std::end(shown), rate) != std::end(shown)) {
                char second[32] = "beyond the rate's half";
                if (m.second > -1000) std::snprintf(second, sizeof second, "%.1f dB", m.second);
                std::printf("%s at %6d Hz: %4zu taps, ripple %.4f dB, from %d Hz %.1f dB, from %.0f Hz %s\n", a->label,
                            rate, taps.size(), m.ripple, a->stop_hz, m.first, a->stop_hz * 9.0 / 8, second);
            }
        }
        std::printf("%s, worst of %zu rates: ripple %.4f dB, %.2f dB, %.2f dB\n", a->label, made, worst.ripple,
                    worst.first, worst.second);
    }
    EXPECT_FALSE(anchor_fits(ANCHOR_COUNT, 44100));
    EXPECT_FALSE(anchor_fits(-1, 44100));
}

// An output as alignex5 writes it, of these interleaved values.
std::vector<uint8_t> output_file(const std::vector<int16_t>& values, int32_t rate) {
    return build_wav(stereo16(values, rate));
}

struct anchored {
    int32_t status;
    anchor_result result;
    std::vector<uint8_t> bytes;
};

anchored anchor_of(const std::vector<uint8_t>& file, int32_t id, int64_t frames = -1) {
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    anchored a{};
    std::fwrite(file.data(), 1, file.size(), in);
    std::rewind(in);
    output_wav w{};
    a.status = read_output_header(in, &w);
    if (a.status == 0) a.status = write_anchor(in, out, id, w.rate, frames < 0 ? w.frames : frames, &a.result);
    std::rewind(out);
    unsigned char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) a.bytes.insert(a.bytes.end(), buffer, buffer + n);
    std::fclose(in);
    std::fclose(out);
    return a;
}

std::vector<int16_t> samples_of(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> v;
    for (size_t at = 44; at + 1 < bytes.size(); at += 2) {
        v.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8))));
    }
    return v;
}

// a sin(w n) + b cos(w n) fitted to one channel over frames [from, to): amplitude and phase.
struct tone_fit {
    double amplitude;
    double phase;
};
tone_fit fit_tone(const std::vector<int16_t>& v, int channel, double f, int32_t rate, size_t from, size_t to) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t n = from; n < to; ++n) {
        const double w = 2 * M_PI * f * static_cast<double>(n) / rate;
        const double s = std::sin(w);
        const double c = std::cos(w);
        const double y = v[2 * n + static_cast<size_t>(channel)];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    return {std::hypot(a, b), std::atan2(b, a)};
}

// A tone in the passband comes out at the same moment of the music, at its level to 0.1 dB;
// one beyond the mask's second edge 50 dB down. The left channel carries the tone, the right
// its negative.
TEST(AnchorSignal, ATonePassesAlignedAtItsLevelOrIsTakenAway) {
    struct tone {
        int32_t id;
        double hz;
        bool passes;
    };
    const tone tones[] = {{ANCHOR_3K5, 1000, true}, {ANCHOR_3K5, 3000, true}, {ANCHOR_3K5, 5000, false},
                          {ANCHOR_7K, 1000, true},  {ANCHOR_7K, 5000, true},  {ANCHOR_7K, 10000, false}};
    for (int32_t rate : {8000, 16000, 22050, 44100, 48000, 96000, 192000}) {
        for (const tone& t : tones) {
            if (!anchor_fits(t.id, rate) || t.hz >= rate / 2.0) continue;
            SCOPED_TRACE(std::string(anchor_design_of(t.id)->label) + ", " + std::to_string(t.hz) + " Hz at " +
                         std::to_string(rate));
            const size_t frames = static_cast<size_t>(rate);  // one second
            std::vector<int16_t> values(2 * frames);
            for (size_t n = 0; n < frames; ++n) {
                const double v = std::lround(16000 * std::sin(2 * M_PI * t.hz * static_cast<double>(n) / rate + 0.3));
                values[2 * n] = static_cast<int16_t>(v);
                values[2 * n + 1] = static_cast<int16_t>(-v);
            }
            const anchored a = anchor_of(output_file(values, rate), t.id);
            ASSERT_EQ(a.status, 0);
            EXPECT_EQ(a.result.clips, 0);
            const std::vector<int16_t> y = samples_of(a.bytes);
            ASSERT_EQ(y.size(), values.size()) << "the same length";
            // Away from the ends, where the filter reaches beyond the file.
            const size_t from = anchor_taps(t.id, rate).size();
            const size_t to = frames - from;
            for (int channel : {0, 1}) {
                const tone_fit in = fit_tone(values, channel, t.hz, rate, from, to);
                const tone_fit out = fit_tone(y, channel, t.hz, rate, from, to);
                const double db = 20 * std::log10(out.amplitude / in.amplitude);
                if (t.passes) {
                    EXPECT_NEAR(db, 0.0, 0.1) << "channel " << channel;
                    // One frame's shift would be 2 pi f / rate: at most 0.033 rad here.
                    EXPECT_NEAR(out.phase, in.phase, 0.002) << "channel " << channel;
                    int32_t largest = 0;
                    for (size_t n = from; n < to; ++n) {
                        largest = std::max(largest, std::abs(y[2 * n + channel] - values[2 * n + channel]));
                    }
                    EXPECT_LE(largest, 16000 * (std::pow(10, 0.1 / 20) - 1) + 1) << "channel " << channel;
                } else {
                    EXPECT_LE(db, -50.0) << "channel " << channel;
                }
            }
        }
    }
}

// The convolution as documented, value by value: the centre tap's product, then each pair
// of taps about it from the nearest out; the file's frames beyond its ends are zeros.
std::vector<int16_t> plain_anchor(const std::vector<int16_t>& x, int32_t id, int32_t rate, int32_t* clips) {
    const std::vector<double> taps = anchor_taps(id, rate);
    const int64_t d = static_cast<int64_t>(taps.size() / 2);
    const int64_t frames = static_cast<int64_t>(x.size() / 2);
    auto at = [&](int64_t n, int c) { return n < 0 || n >= frames ? 0.0 : static_cast<double>(x[2 * n + c]); };
    std::vector<int16_t> y(x.size());
    for (int64_t n = 0; n < frames; ++n) {
        for (int c = 0; c < 2; ++c) {
            double acc = taps[d] * at(n, c);
            for (int64_t k = 1; k <= d; ++k) acc += taps[d + k] * (at(n - k, c) + at(n + k, c));
            y[2 * n + c] = round_output_value(acc, clips);
        }
    }
    return y;
}

// Music across several of the filter's blocks, an impulse in the first and last frames and
// a full-scale square wave whose low-pass overshoots: the anchor's bytes are the plain
// convolution's, its clips counted and limited as alignex5's writer does, and its header
// the writer's for that length and rate.
TEST(AnchorSignal, TheBytesAreThePlainConvolutionRoundedAsTheWriterRounds) {
    for (int32_t rate : {44100, 16000}) {
        for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
            if (!anchor_fits(id, rate)) continue;
            SCOPED_TRACE(std::string(anchor_design_of(id)->label) + " at " + std::to_string(rate));
            const int32_t frames = 40000;
            std::vector<int16_t> x = to_int16(music_signal(frames, 7));
            x[0] = 32767;
            x[1] = -32767;
            x[2 * frames - 2] = -30000;
            x[2 * frames - 1] = 30000;
            for (int32_t n = 20000; n < 22000; ++n) {
                const int16_t v = (n / 40) % 2 == 0 ? 32767 : -32767;
                x[2 * n] = v;
                x[2 * n + 1] = v;
            }
            int32_t clips = 0;
            const std::vector<int16_t> expected = plain_anchor(x, id, rate, &clips);
            const anchored a = anchor_of(output_file(x, rate), id);
            ASSERT_EQ(a.status, 0);
            EXPECT_EQ(a.result.taps, static_cast<int32_t>(anchor_taps(id, rate).size()));
            EXPECT_GT(clips, 0) << "the square wave's overshoot clips";
            EXPECT_EQ(a.result.clips, clips);
            const std::vector<int16_t> y = samples_of(a.bytes);
            ASSERT_EQ(y.size(), expected.size());
            size_t differ = 0;
            for (size_t k = 0; k < y.size(); ++k) differ += y[k] != expected[k] ? 1 : 0;
            EXPECT_EQ(differ, 0u);
            int32_t limited = 0;
            for (int16_t v : y) {
                EXPECT_NE(v, -32768);
                limited += std::abs(v) == 32767 ? 1 : 0;
            }
            EXPECT_GT(limited, 0);
            // The header: the writer's for this length and rate, as the file's own.
            FILE* h = std::tmpfile();
            write_wav_header(h, frames, rate);
            std::rewind(h);
            unsigned char header[44];
            ASSERT_EQ(std::fread(header, 1, 44, h), 44u);
            std::fclose(h);
            EXPECT_EQ(std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 44),
                      std::vector<uint8_t>(header, header + 44));
            const std::vector<uint8_t> own = output_file(x, rate);
            EXPECT_EQ(std::vector<uint8_t>(header, header + 44), std::vector<uint8_t>(own.begin(), own.begin() + 44));
        }
    }
}

// An impulse in the first frame comes out centred on that frame: frame n holds the tap n
// places from the centre, the frames before the file being zeros, and the last frame's
// impulse likewise backwards. Nothing else is in the anchor.
TEST(AnchorSignal, AnImpulseAtEitherEndGivesTheTapsFromTheCentre) {
    const int32_t rate = 48000;
    const int32_t frames = 3000;
    std::vector<int16_t> x(2 * frames, 0);
    x[0] = 20000;                     // left, first frame
    x[2 * (frames - 1) + 1] = 20000;  // right, last frame
    for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
        SCOPED_TRACE(anchor_design_of(id)->label);
        const std::vector<double> taps = anchor_taps(id, rate);
        const int32_t d = static_cast<int32_t>(taps.size() / 2);
        const anchored a = anchor_of(output_file(x, rate), id);
        ASSERT_EQ(a.status, 0);
        const std::vector<int16_t> y = samples_of(a.bytes);
        ASSERT_EQ(y.size(), x.size());
        for (int32_t n = 0; n < frames; ++n) {
            int32_t clips = 0;
            const int16_t left = n <= d ? round_output_value(20000 * taps[d + n], &clips) : 0;
            const int32_t back = frames - 1 - n;
            const int16_t right = back <= d ? round_output_value(20000 * taps[d - back], &clips) : 0;
            ASSERT_EQ(y[2 * n], left) << n;
            ASSERT_EQ(y[2 * n + 1], right) << n;
        }
        // The centre tap is the ideal low-pass's: 2 cutoff / rate, at the impulse's own frame.
        int32_t clips = 0;
        EXPECT_EQ(y[0], round_output_value(20000.0 * (2 * anchor_design_of(id)->cutoff_hz) / rate, &clips));
    }
}

TEST(AnchorSignal, RefusalsAndFailures) {
    const std::vector<int16_t> x(2 * 1000, 100);
    struct refused {
        const char* what;
        std::vector<uint8_t> file;
        int32_t id;
        int64_t frames;
        int32_t status;
    };
    wav_layout mono = stereo16(x, 44100);
    mono.channels = 1;
    wav_layout longer_header = stereo16(x, 44100);
    longer_header.before_fmt.push_back(make_chunk("LIST", 4));
    const refused cases[] = {
        {"7 kHz at 11025 Hz", output_file(x, 11025), ANCHOR_7K, -1, EINVAL},
        {"3.5 kHz at 7999 Hz", output_file(x, 7999), ANCHOR_3K5, -1, EINVAL},
        {"no such anchor", output_file(x, 44100), ANCHOR_COUNT, -1, EINVAL},
        {"a float file", build_wav(stereo_float(std::vector<float>(2000, 0.1f))), ANCHOR_3K5, -1, EINVAL},
        {"mono", build_wav(mono), ANCHOR_3K5, -1, EINVAL},
        {"a chunk before fmt", build_wav(longer_header), ANCHOR_3K5, -1, EINVAL},
        {"fewer frames than asked", output_file(x, 44100), ANCHOR_3K5, 1001, EIO},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        const anchored a = anchor_of(c.file, c.id, c.frames);
        EXPECT_EQ(a.status, c.status);
        if (c.status == EINVAL) {
            EXPECT_TRUE(a.bytes.empty()) << "nothing written";
        }
    }
    const anchored fine = anchor_of(output_file(x, 44100), ANCHOR_3K5, 1000);
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.bytes.size(), 44u + 4000u);
}

}  // namespace
