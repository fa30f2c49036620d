// Values in messages: any NaN is the word "nan" in the format's width; every other value
// is exactly what "%*f" prints.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/value_text.h"

namespace {

double from_bits(uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

TEST(FixedText, EveryNanIsTheBareWordInTheFieldWidth) {
    const double nans[] = {
        from_bits(0x7FF8000000000000ull),  // the quiet NaN
        from_bits(0xFFF8000000000000ull),  // its negative, which x86 arithmetic makes
        from_bits(0x7FF0000000000001ull),  // signalling, least payload
        from_bits(0xFFFFFFFFFFFFFFFFull),  // every payload bit and the sign
        static_cast<double>(-std::numeric_limits<float>::quiet_NaN()),
    };
    for (double v : nans) {
        ASSERT_TRUE(std::isnan(v));
        EXPECT_STREQ(fixed_text(v).text, "nan");
        EXPECT_STREQ(fixed_text(v, 9).text, "      nan");
        EXPECT_STREQ(fixed_text(v, 2).text, "nan");
    }
}

// The bytes C's printf gives for "%*f": the exact binary value rounded to six decimals
// (so a typed ...5 in the seventh place may round down), a sign kept on a value that
// rounds to zero, every integer digit of a large value, and a width that pads but never cuts.
TEST(FixedText, NumbersAreTheBytesOfPrintf) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double v;
        int32_t width;
        const char* text;
    } cases[] = {
        {0.66, 0, "0.660000"},  // the default width: no padding
        {1.5, 0, "1.500000"},
        {2.0, 9, " 2.000000"},
        {6.020599913279624, 9, " 6.020600"},  // 20 log10(2), a gain row's dB
        {-2.25, 12, "   -2.250000"},
        {-123.456, 9, "-123.456000"},  // wider than the field
        {0.0, 9, " 0.000000"},
        {-0.0, 9, "-0.000000"},
        {0.0000004, 0, "0.000000"},
        {0.0000005, 0, "0.000000"},  // 4.99999999999999977e-7
        {0.0000006, 0, "0.000001"},
        {1.0000005, 0, "1.000001"},   // 1.00000050000000007
        {9.9999995, 9, " 9.999999"},  // 9.99999949999999949
        {9.9999996, 9, "10.000000"},  // the carry reaches a new digit
        {-0.0000004, 0, "-0.000000"},
        {-0.0000006, 9, "-0.000001"},
        {1e22, 0, "10000000000000000000000.000000"},
        {1e23, 0, "99999999999999991611392.000000"},  // the double nearest 1e23
        {inf, 0, "inf"},
        {inf, 9, "      inf"},
        {-inf, 9, "     -inf"},
    };
    for (const auto& c : cases) EXPECT_STREQ(fixed_text(c.v, c.width).text, c.text) << c.v << " width " << c.width;
    // The longest text there is fits whole.
    EXPECT_EQ(std::strlen(fixed_text(-DBL_MAX).text), 1u + 309u + 1u + 6u);
}

}  // namespace
