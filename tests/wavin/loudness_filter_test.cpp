/*
 * Checks the equal-loudness filter from several independent sides. The coefficients are compared
 * with literals, the first impulse outputs with sums written out by hand, sine levels with the
 * transfer function, and a constant input must fade away. Apart from the direct coefficient
 * checks, the tests run a real WAV fixture through the header reader and the sample decoder, and
 * read back the stored mono values. Those begin MARGIN frames into the file, so output k belongs
 * to input frame MARGIN + k.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wav_fixture.h"
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

// The published equal-loudness coefficients, typed in from the coefficient table.
struct literal_set {
    // The rate the set is made for, and the one the closed form uses to turn Hz into an angle.
    int32_t rate;
    double bb[3];
    // Feedback terms of the second-order section, scaled so that the first is 1. The closed form
    // needs that 1 in its denominator; expect_set leaves it out of the comparison.
    double ba[3];
    double yb[11];
    double ya[11];
};

const literal_set SET_44100 = {
    44100,
    {0.98500175787242, -1.97000351574484, 0.98500175787242},
    {1, -1.96977855582618, 0.97022847566350},
    {0.05418656406430, -0.02911007808948, -0.00848709379851, -0.00851165645469, -0.00834990904936, 0.02245293253339,
     -0.02596338512915, 0.01624864962975, -0.00240879051584, 0.00674613682247, -0.00187763777362},
    {1, -3.47845948550071, 6.36317777566148, -8.54751527471874, 9.47693607801280, -8.81498681370155, 6.85401540936998,
     -4.39470996079559, 2.19611684890774, -0.75104302451432, 0.13149317958808},
};

const literal_set SET_48000 = {
    48000,
    {0.98621192462708, -1.97242384925416, 0.98621192462708},
    {1, -1.97223372919527, 0.97261396931306},
    {0.03857599435200, -0.02160367184185, -0.00123395316851, -0.00009291677959, -0.01655260341619, 0.02161526843274,
     -0.02074045215285, 0.00594298065125, 0.00306428023191, 0.00012025322027, 0.00288463683916},
    {1, -3.84664617118067, 7.81501653005538, -11.34170355132042, 13.05504219327545, -12.28759895145294,
     9.48293806319790, -5.87257861775999, 2.75465861874613, -0.86984376593551, 0.13919314567432},
};

std::string temp_dir() {
    // Created on the first call and shared by all fixtures of this process, so tests must use
    // different names or accept that a file is overwritten.
    static const std::string dir = make_temp_dir("loudness_filter_test_");
    return dir;
}

// Decodes a fixture with the equal-loudness filter and returns its stored values.
std::vector<float> filtered(const std::string& name, const wav_layout& fixture) {
    const std::string path = temp_dir() + "/" + name;
    EXPECT_TRUE(write_wav(path, fixture));
    wav_common wc;
    init_wav_common(&wc);
    // Has to follow the reset, which would undo it.
    wc.filter = 0;
    testing::internal::CaptureStdout();
    int32_t status = wav_validity_check(&wc, path.c_str());
    if (status == 0) {
        // Uses the whole file, so the number of outputs depends on the fixture length alone.
        wc.frames_used = wc.data_frames;
        decode_run run;
        status = fetch_filtered_samples(&run.ctx, &wc);
    }
    // Ends the capture on both paths, before the EXPECT below, so that a failure message is not
    // swallowed.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << name;
    std::vector<float> out;
    // The values are copied out first because the buffer is freed on the next line. Its length is
    // MARGIN less than the frames used.
    if (wc.samples) out.assign(wc.samples, wc.samples + (wc.frames_used - MARGIN));
    std::free(wc.samples);
    if (wc.fp) std::fclose(wc.fp);
    return out;
}

// A unit impulse in the mono sum at the first stored frame.
std::vector<float> impulse_response(int32_t rate) {
    // Interleaved stereo, hence the factor 2. The silence before the impulse leaves the filter at
    // rest, and the 8 frames from MARGIN on give 8 outputs, of which the first four are compared.
    std::vector<float> v(static_cast<size_t>(MARGIN + 8) * 2, 0.0f);
    v[2 * MARGIN] = 0.5f;
    v[2 * MARGIN + 1] = 0.5f;
    return filtered("impulse_" + std::to_string(rate) + ".wav", stereo_float(v, rate));
}

// The first four outputs of a unit impulse, Butterworth section first, each sum written out
// term by term: input terms newest first, then feedback terms newest first.
std::vector<float> hand_impulse(const literal_set& c) {
    // u is the Butterworth output and feeds the second section. At 44100 Hz u0 is about 0.98500
    // and u1 = -1.97000 + 1.96978 * 0.98500, about -0.02977. u3 has no input term, since the
    // impulse has left that section's three taps.
    const double u0 = c.bb[0];
    const double u1 = c.bb[1] - c.ba[1] * u0;
    const double u2 = c.bb[2] - c.ba[1] * u1 - c.ba[2] * u0;
    const double u3 = -c.ba[1] * u2 - c.ba[2] * u1;
    const double y0 = c.yb[0] * u0;
    const double y1 = c.yb[0] * u1 + c.yb[1] * u0 - c.ya[1] * y0;
    const double y2 = c.yb[0] * u2 + c.yb[1] * u1 + c.yb[2] * u0 - c.ya[1] * y1 - c.ya[2] * y0;
    const double y3 =
        c.yb[0] * u3 + c.yb[1] * u2 + c.yb[2] * u1 + c.yb[3] * u0 - c.ya[1] * y2 - c.ya[2] * y1 - c.ya[3] * y0;
    // All sums are done in double and rounded to float once at the end. The callers compare for
    // exact equality, so changing the order of the terms could alter the last bit and fail the
    // tests.
    return {static_cast<float>(y0), static_cast<float>(y1), static_cast<float>(y2), static_cast<float>(y3)};
}

void expect_set(const loudness_coefficients& got, const literal_set& want) {
    // Exact comparison is right here, because equal decimal literals give equal doubles.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got.butter_b[k], want.bb[k]) << "butterworth b" << k;
        if (k > 0) {
            EXPECT_EQ(got.butter_a[k], want.ba[k]) << "butterworth a" << k;
        }
    }
    for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(got.yule_b[k], want.yb[k]) << "yule-walker b" << k;
        if (k > 0) {
            EXPECT_EQ(got.yule_a[k], want.ya[k]) << "yule-walker a" << k;
        }
    }
}

TEST(LoudnessFilter, CoefficientsAreThePublishedDigits) {
    {
        SCOPED_TRACE("44100");
        expect_set(loudness_coefficients_for(44100), SET_44100);
    }
    {
        SCOPED_TRACE("48000");
        expect_set(loudness_coefficients_for(48000), SET_48000);
    }
}

TEST(LoudnessFilter, ImpulseResponseStartsAsComputedByHand) {
    for (const literal_set* c : {&SET_44100, &SET_48000}) {
        SCOPED_TRACE(c->rate);
        std::vector<float> got = impulse_response(c->rate);
        std::vector<float> want = hand_impulse(*c);
        ASSERT_GE(got.size(), want.size());
        for (size_t n = 0; n < want.size(); ++n) EXPECT_EQ(got[n], want[n]) << "output " << n;
    }
}

// The 48000 Hz set is for rates above 46000 only.
TEST(LoudnessFilter, RateChoosesTheSet) {
    struct rate_case {
        int32_t rate;
        const literal_set* set;
    };
    // 46000 and 46001 pin the boundary from both sides. The other rates show that a rate without a
    // set of its own, such as 32000 or 96000, borrows the nearer side's coefficients unchanged.
    const std::vector<rate_case> cases = {{44100, &SET_44100}, {46000, &SET_44100}, {32000, &SET_44100},
                                          {46001, &SET_48000}, {48000, &SET_48000}, {96000, &SET_48000}};
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.rate);
        expect_set(loudness_coefficients_for(c.rate), *c.set);
        // The second check goes through the decoder, so it also proves that the file's own rate
        // reaches the selection.
        std::vector<float> got = impulse_response(c.rate);
        std::vector<float> want = hand_impulse(*c.set);
        ASSERT_GE(got.size(), want.size());
        for (size_t n = 0; n < want.size(); ++n) EXPECT_EQ(got[n], want[n]) << "output " << n;
    }
}

// |H| in dB of both sections at f Hz, from the transfer functions of the literals.
double closed_form_gain_db(const literal_set& c, double f) {
    // One frame of delay as a rotation: 1000 Hz at a rate of 48000 turns by -7.5 degrees.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / c.rate);  // z^-1
    auto poly = [&](const double* coef, int order) {
        std::complex<double> sum = 0.0, zk = 1.0;
        for (int k = 0; k <= order; ++k, zk *= z1) sum += coef[k] * zk;
        return sum;
    };
    // The sections run one after the other, so their responses multiply.
    const std::complex<double> h = poly(c.bb, 2) / poly(c.ba, 2) * (poly(c.yb, 10) / poly(c.ya, 10));
    return 20.0 * std::log10(std::abs(h));
}

// Length of a window of whole periods (as near as frames allow) of at least one second.
int32_t whole_periods(int32_t rate, double f) {
    // Tries m periods at a time and keeps the length with the smallest relative rounding error.
    // For 12.3 Hz at 44100 Hz that is 30 periods, 107560.976 frames, rounded to 107561. A partial
    // period in the window would distort the energy ratio.
    int32_t best = rate;
    double best_err = 1.0;
    for (int m = 1;; ++m) {
        double len = m * static_cast<double>(rate) / f;
        // The only way out of the loop, and it limits the window to three seconds.
        if (len > 3.0 * rate) break;
        if (len < rate) continue;
        double err = std::fabs(len - std::round(len)) / len;
        if (err < best_err) {
            best_err = err;
            best = static_cast<int32_t>(std::round(len));
        }
    }
    return best;
}

// Steady-state gain of a sine, measured as an RMS ratio after one second of settling, against
// the closed-form response. At 44100 Hz 12.3 Hz and 20 kHz are about 51 dB down.
TEST(LoudnessFilter, SineResponseMatchesTheTransferFunction) {
    struct response_case {
        const literal_set* set;
        double f;
        double lo_db;  // plain bounds on the level, independent of the closed form
        double hi_db;
    };
    const std::vector<response_case> cases = {
        {&SET_44100, 12.3, -52.5, -49.5}, {&SET_44100, 1000.0, -9.0, -7.5}, {&SET_44100, 20000.0, -52.5, -49.5},
        {&SET_48000, 12.3, -52.5, -49.5}, {&SET_48000, 1000.0, -9.0, -7.5}, {&SET_48000, 20000.0, -52.5, -49.5},
    };
    for (const response_case& c : cases) {
        const int32_t rate = c.set->rate;
        SCOPED_TRACE(std::to_string(rate) + " Hz rate, " + std::to_string(c.f) + " Hz tone");
        const int32_t start = rate;  // settled by then
        const int32_t len = whole_periods(rate, c.f);
        const int32_t frames = start + len;
        std::vector<float> v(static_cast<size_t>(frames) * 2);
        const double w = 2.0 * M_PI * c.f / rate;
        for (int32_t n = 0; n < frames; ++n) {
            // Both channels carry the same 0.25 sine, so the mono sum peaks at 0.5.
            v[2 * n] = static_cast<float>(0.25 * std::sin(w * n));
            v[2 * n + 1] = v[2 * n];
        }
        std::vector<float> y = filtered("sine.wav", stereo_float(v, rate));
        ASSERT_EQ(y.size(), static_cast<size_t>(frames - MARGIN));
        double in_energy = 0.0, out_energy = 0.0;
        for (int32_t n = start; n < frames; ++n) {
            const double x = static_cast<double>(v[2 * n]) + v[2 * n + 1];
            in_energy += x * x;
            // Input frame n is output n - MARGIN; without the shift the two sums would cover
            // different stretches.
            out_energy += static_cast<double>(y[n - MARGIN]) * y[n - MARGIN];
        }
        // Factor 10 because these are energies; it equals 20 times the logarithm of the RMS ratio.
        // Both windows have the same length, so no division by it is needed.
        const double measured_db = 10.0 * std::log10(out_energy / in_energy);
        EXPECT_NEAR(measured_db, closed_form_gain_db(*c.set, c.f), 0.05);
        EXPECT_GT(measured_db, c.lo_db);
        EXPECT_LT(measured_db, c.hi_db);
    }
}

// The Butterworth section blocks a constant, so a step fades out completely.
TEST(LoudnessFilter, ConstantInputDecaysToZero) {
    const int32_t frames = MINIMAL_WAV_LENGTH;
    std::vector<int16_t> v(static_cast<size_t>(frames) * 2, 0);
    for (int32_t n = MARGIN; n < frames; ++n) v[2 * n] = v[2 * n + 1] = 16384;  // mono 1.0
    std::vector<float> y = filtered("step.wav", stereo16(v));
    ASSERT_EQ(y.size(), static_cast<size_t>(frames - MARGIN));
    // The first output of a step equals that of an impulse, about 0.05337, and shows that the
    // signal did arrive before its decay is tested.
    EXPECT_EQ(y[0], static_cast<float>(SET_44100.yb[0] * SET_44100.bb[0]));
    double late = 0.0;
    // The feed-forward terms 0.98500175787242 * 2 - 1.97000351574484 add up to zero, so a constant
    // has no steady output. The largest magnitude in the last MARGIN values must be practically
    // nothing.
    for (size_t k = y.size() - MARGIN; k < y.size(); ++k) late = std::fmax(late, std::fabs(y[k]));
    EXPECT_LT(late, 1e-20);
}

}  // namespace
