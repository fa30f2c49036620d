#ifndef ALIGNEX_CORE_VALUE_TEXT_H
#define ALIGNEX_CORE_VALUE_TEXT_H

#include <cstdint>

// Room for "%f" of any double: 309 digits before the point, sign, point and six decimals.
constexpr int32_t VALUE_TEXT_SIZE = 328;

struct value_text {
    char text[VALUE_TEXT_SIZE];
};

// The text of "%*f" with `width` for v, except that a value that is not a number is
// "nan", right-aligned in the same width. The C libraries print a NaN's sign, and some
// its payload, and neither is defined by the arithmetic that made it: the same input
// would print differently by path, by target and by what was decoded before. Every
// message that shows a value formats it here, as in printf("%s", fixed_text(v).text).
value_text fixed_text(double v, int32_t width = 0);

#endif
