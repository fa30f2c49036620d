// Values in messages: any NaN is the word "nan" in the format's width; every other value
// is exactly what "%*f" prints.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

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

TEST(FixedText, NumbersAreWhatPrintfGives) {
    const double values[] = {0.0,
                             -0.0,
                             1.5,
                             -2.25,
                             0.0000004,
                             -0.0000006,
                             9.99e36,
                             1e-300,
                             -DBL_MAX,
                             DBL_MAX,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) {
        for (int width : {0, 9, 12}) {
            char want[400];
            std::snprintf(want, sizeof want, "%*f", width, v);
            EXPECT_STREQ(fixed_text(v, width).text, want) << v << " width " << width;
        }
    }
    // The longest text there is fits whole.
    EXPECT_EQ(std::strlen(fixed_text(-DBL_MAX).text), 1u + 309u + 1u + 6u);
}

}  // namespace
