// 20 log10(gain) for the results, from the four IEEE operations: close to the C library's,
// and the same bits on every system.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "batch/results.h"

namespace {

int64_t bits_of(double v) {
    int64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(GainDecibels, WithinAFewUnitsOfTheLastPlace) {
    int64_t worst = 0;
    for (double g = 1e-4; g < 1e4; g *= 1.000731) {
        const double want = 20 * std::log10(g);
        const double got = gain_decibels(g);
        ASSERT_EQ(got > 0, want > 0) << g;
        // Near 0 dB the value is small and its last place tiny: there the error is counted
        // against the size of the terms it is made of.
        if (std::fabs(want) < 1e-3) {
            EXPECT_NEAR(got, want, 1e-17) << g;
            continue;
        }
        const int64_t d = std::llabs(bits_of(got) - bits_of(want));
        if (d > worst) worst = d;
    }
    EXPECT_LE(worst, 8);
    EXPECT_EQ(gain_decibels(1.0), 0.0);
    EXPECT_NEAR(gain_decibels(10.0), 20.0, 1e-14);
    EXPECT_NEAR(gain_decibels(0.5), -6.020599913279624, 1e-14);
}

// Bits a build on any system must give: the first was 1 ulp apart between glibc's log10 and
// Windows' in the results of the same run.
TEST(GainDecibels, TheSameBitsEverywhere) {
    EXPECT_EQ(bits_of(gain_decibels(1.111111364598597)), bits_of(0.91515179280117132));
    EXPECT_EQ(bits_of(gain_decibels(0.80241256026021157)), bits_of(-1.9120456374145758));
}

}  // namespace
