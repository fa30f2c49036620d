#include "core/name_text.h"

#include <cstdio>
#include <cstring>

namespace {

// Bytes of the control character that starts at s (0 for none); s holds `left` bytes.
size_t control_length(const unsigned char* s, size_t left) {
    if (s[0] < 0x20 || s[0] == 0x7F) return 1;
    if (s[0] == 0xC2 && left > 1 && s[1] >= 0x80 && s[1] <= 0x9F) return 2;
    return 0;
}

}  // namespace

void mask_control_bytes(char* s, size_t len) {
    unsigned char* b = reinterpret_cast<unsigned char*>(s);
    for (size_t k = 0; k < len;) {
        const size_t n = control_length(b + k, len - k);
        if (n == 0) {
            ++k;
            continue;
        }
        std::memset(b + k, '?', n);
        k += n;
    }
}

void print_named(const char* before, const char* name, const char* after) {
    std::fputs(before, stdout);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
    const size_t len = std::strlen(name);
    size_t plain = 0;  // start of the bytes not yet printed
    for (size_t k = 0; k < len;) {
        const size_t n = control_length(b + k, len - k);
        if (n == 0) {
            ++k;
            continue;
        }
        std::fwrite(name + plain, 1, k - plain, stdout);
        for (size_t m = 0; m < n; ++m) std::fputc('?', stdout);
        k += n;
        plain = k;
    }
    std::fwrite(name + plain, 1, len - plain, stdout);
    std::fputs(after, stdout);
}
