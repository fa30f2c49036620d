// The 16-sample block sum of the four-lane path: vector and plain versions against each
// other and against the lane formula, to the bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "align/search.h"

namespace {

uint32_t float_bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Lane k holds ((sq[k] + sq[k+4]) + sq[k+8]) + sq[k+12], sq[t] = (y[t] * g32 - x[t])^2,
// and the block sum is (lane0 + lane2) + (lane1 + lane3), every step in float.
float lane_formula(const float* x, const float* y, float g32) {
    float sq[16];
    for (int t = 0; t < 16; ++t) {
        float scaled = y[t] * g32;
        float d = scaled - x[t];
        sq[t] = d * d;
    }
    float lane[4];
    for (int k = 0; k < 4; ++k) {
        float a = sq[k] + sq[k + 4];
        float b = a + sq[k + 8];
        lane[k] = b + sq[k + 12];
    }
    float even = lane[0] + lane[2];
    float odd = lane[1] + lane[3];
    return even + odd;
}

struct rng {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    double unit() { return next() / 2147483648.0; }  // [0, 1)
};

// A sample of one of several magnitude classes, either sign.
float random_sample(rng* r) {
    float sign = (r->next() & 1) ? -1.0f : 1.0f;
    double m = r->unit();
    switch (r->next() % 6) {
        case 0:
            return sign * static_cast<float>(m);  // ordinary
        case 1:
            return sign * static_cast<float>(m * 1e-3);  // small
        case 2:
            return sign * static_cast<float>(std::ldexp(m + 0.01, -140));  // subnormal
        case 3:
            return sign * static_cast<float>(std::ldexp(m + 0.5, -64));  // square underflows
        case 4:
            return sign * static_cast<float>(std::ldexp(m + 0.5, 64 + r->next() % 60));  // square overflows
        default:
            return 0.0f;
    }
}

float random_gain(rng* r) {
    switch (r->next() % 4) {
        case 0:
            return 1.0f;
        case 1:
            return static_cast<float>(0.1 + 10.0 * r->unit());
        case 2:
            return static_cast<float>(std::ldexp(1.0 + r->unit(), -100));
        default:
            return static_cast<float>(std::ldexp(1.0 + r->unit(), 60));
    }
}

TEST(FourLaneBlockSum, BothVersionsEqualTheLaneFormulaOnRandomBlocks) {
    rng r{12345};
    int inf_blocks = 0, subnormal_blocks = 0, finite_blocks = 0;
    for (int b = 0; b < 20000; ++b) {
        float x[16], y[16];
        for (int t = 0; t < 16; ++t) {
            x[t] = random_sample(&r);
            y[t] = random_sample(&r);
        }
        const float g32 = random_gain(&r);
        const float expected = lane_formula(x, y, g32);
        const float vec = block_sum_four_lane(x, y, g32);
        const float plain = block_sum_four_lane_portable(x, y, g32);
        ASSERT_FALSE(std::isnan(expected)) << b;  // squares cannot cancel: no NaN from finite data
        ASSERT_EQ(float_bits(vec), float_bits(expected)) << "block " << b << ": " << vec << " vs " << expected;
        ASSERT_EQ(float_bits(plain), float_bits(expected)) << "block " << b << ": " << plain << " vs " << expected;
        if (std::isinf(expected))
            ++inf_blocks;
        else
            ++finite_blocks;
        for (int t = 0; t < 16; ++t) {
            float d = y[t] * g32 - x[t];
            if (std::fpclassify(d * d) == FP_SUBNORMAL) {
                ++subnormal_blocks;
                break;
            }
        }
    }
    // The data must really reach the extremes the comparison is meant to cover.
    EXPECT_GT(inf_blocks, 100);
    EXPECT_GT(finite_blocks, 100);
    EXPECT_GT(subnormal_blocks, 100);  // blocks with a subnormal square
}

// Blocks whose values are all tiny, so the sums themselves stay subnormal.
TEST(FourLaneBlockSum, BothVersionsEqualTheLaneFormulaOnSubnormalSums) {
    rng r{99};
    int subnormal_blocks = 0;
    for (int b = 0; b < 5000; ++b) {
        float x[16], y[16];
        for (int t = 0; t < 16; ++t) {
            x[t] = static_cast<float>(std::ldexp(r.unit() - 0.5, -66));
            y[t] = static_cast<float>(std::ldexp(r.unit() - 0.5, -66));
        }
        const float g32 = static_cast<float>(0.5 + r.unit());
        const float expected = lane_formula(x, y, g32);
        ASSERT_EQ(float_bits(block_sum_four_lane(x, y, g32)), float_bits(expected)) << b;
        ASSERT_EQ(float_bits(block_sum_four_lane_portable(x, y, g32)), float_bits(expected)) << b;
        if (std::fpclassify(expected) == FP_SUBNORMAL) ++subnormal_blocks;
    }
    EXPECT_GT(subnormal_blocks, 1000);
}

// Values where the order of the additions shows: with sq[0] = 2^24, sq[4] = sq[8] = 1
// lane 0 stays 2^24 (each +1 rounds to even), lane 1 = lane 3 = 1, lane 2 = 0, and
// (lane0 + lane2) + (lane1 + lane3) = 2^24 + 2. Summing the 16 squares in index order,
// or the lanes as (lane0 + lane1) + (lane2 + lane3), gives 2^24 instead.
TEST(FourLaneBlockSum, AdditionOrderIsLanesThenPairs) {
    float x[16] = {0};
    float y[16] = {0};
    y[0] = 4096.0f;  // square 2^24
    y[4] = 1.0f;
    y[8] = 1.0f;
    y[1] = 1.0f;
    y[3] = 1.0f;
    EXPECT_EQ(block_sum_four_lane(x, y, 1.0f), 16777218.0f);
    EXPECT_EQ(block_sum_four_lane_portable(x, y, 1.0f), 16777218.0f);
}

// Loads do not assume alignment: every start position within a buffer gives the sum of
// the same values copied to a fresh array.
TEST(FourLaneBlockSum, UnalignedStarts) {
    rng r{7};
    std::vector<float> xs(64), ys(64);
    for (size_t k = 0; k < xs.size(); ++k) {
        xs[k] = static_cast<float>(r.unit() - 0.5);
        ys[k] = static_cast<float>(r.unit() - 0.5);
    }
    for (int start = 0; start < 16; ++start) {
        for (int shift = 0; shift < 16; ++shift) {
            const float g32 = 1.25f;
            float x[16], y[16];
            std::memcpy(x, xs.data() + start, sizeof x);
            std::memcpy(y, ys.data() + shift, sizeof y);
            const float expected = lane_formula(x, y, g32);
            EXPECT_EQ(float_bits(block_sum_four_lane(xs.data() + start, ys.data() + shift, g32)), float_bits(expected));
        }
    }
}

}  // namespace
