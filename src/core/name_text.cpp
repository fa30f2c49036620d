/*
 * Masking walks the bytes once, asking control_length at each position and stepping past whatever
 * it overwrites.
 */
#include "core/name_text.h"

#include <cstring>

size_t control_length(const char* s, size_t left) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(s);
    if (b[0] < 0x20 || b[0] == 0x7F) return 1;
    // A final 0xC2 yields 0 with nothing read beyond it; C2 85 yields 2, C2 A9 yields 0.
    if (b[0] == 0xC2 && left > 1 && b[1] >= 0x80 && b[1] <= 0x9F) return 2;
    return 0;
}

void mask_control_bytes(char* s, size_t len) {
    for (size_t k = 0; k < len;) {
        const size_t n = control_length(s + k, len - k);
        if (n == 0) {
            ++k;
            continue;
        }
        std::memset(s + k, '?', n);
        k += n;
    }
}
