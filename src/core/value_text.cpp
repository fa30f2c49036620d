/*
 * Formats a double into a buffer returned by value, so callers have nothing to free.
 */
#include "core/value_text.h"

#include <cmath>
#include <cstdio>

value_text fixed_text(double v, int32_t width) {
    value_text t;
    if (std::isnan(v)) {
        std::snprintf(t.text, sizeof t.text, "%*s", static_cast<int>(width), "nan");
    } else {
        std::snprintf(t.text, sizeof t.text, "%*f", static_cast<int>(width), v);
    }
    return t;
}
