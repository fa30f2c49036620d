#ifndef ALIGNEX_FUZZ_DIFF_SUPPORT_H
#define ALIGNEX_FUZZ_DIFF_SUPPORT_H

// What the differential harnesses share: the fuzz input read as a compact description,
// stdout captured so that printed bytes can be compared, comparison of stored values in
// which any NaN equals any NaN, and the report that ends the run at the first difference.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace diff_support {

// The input's bytes in order; past its end every value reads as 0, so that any input,
// however short, describes a case.
struct byte_reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    byte_reader(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool more() const { return pos < size; }
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
};

// A small generator of the harness's own, so that a case depends on its input alone.
struct random_source {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    // Uniform in -1 .. 1.
    double uniform() { return next() / 8388608.0 - 1.0; }
};

// Everything the program prints goes to a file of its own, emptied before each capture.
// Call once, before anything is printed.
inline void capture_stdout_in(const std::string& path) {
    if (std::freopen(path.c_str(), "w+", stdout) == nullptr) std::abort();
}

inline void capture_begin() {
    std::fflush(stdout);
    if (ftruncate(fileno(stdout), 0) != 0) std::abort();
    std::rewind(stdout);
}

inline std::string capture_end() {
    std::fflush(stdout);
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(fileno(stdout), buf, sizeof buf, at);
        if (got < 0) std::abort();
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
        at += got;
    }
    return out;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Stored values: bit for bit, except that a NaN equals any NaN; the sign and payload of a
// NaN are not defined by the arithmetic that made it.
inline bool same_stored(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool same_stored(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return same_bits(a, b);
}

// The index of the first value that differs, or n.
inline size_t first_difference(const float* a, const float* b, size_t n) {
    size_t k = 0;
    while (k < n && same_stored(a[k], b[k])) ++k;
    return k;
}

// The first byte at which two texts differ, with a little of each around it.
inline std::string where_texts_differ(const std::string& a, const std::string& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    const size_t from = k > 80 ? k - 80 : 0;
    return "at byte " + std::to_string(k) + "\n  want: ..." + a.substr(from, 200) + "\n  got:  ..." +
           b.substr(from, 200);
}

// ALIGNEX_FUZZ_VERBOSE=1 has a harness describe every case on stderr, to see what a
// corpus reaches.
inline bool verbose() {
    static const bool on = [] {
        const char* v = std::getenv("ALIGNEX_FUZZ_VERBOSE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

[[noreturn]] inline void report_difference(const char* harness, const std::string& what,
                                           const std::string& description) {
    std::fprintf(stderr, "\n%s: DIFFERENCE: %s\ncase: %s\n", harness, what.c_str(), description.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace diff_support

#endif
