/*
 * Collects report text either in a C stream or in a growing memory buffer; a null file in the sink
 * selects the buffer. Plain strings pass through put and formatted ones through report_printf, and
 * both call reserve before they touch the buffer. Once an allocation fails, the sink keeps the
 * text it has and drops what follows.
 */
#include "core/report.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/name_text.h"

namespace {

// Room for `more` bytes and a terminator in a memory sink.
bool reserve(report_sink* sink, size_t more) {
    if (sink->lost) return false;
    const size_t need = sink->length + more + 1;
    if (need <= sink->capacity) return true;
    // Doubling keeps reallocations few: with 4090 bytes held and 10 more, need is 4101 and 4096
    // becomes 8192.
    size_t capacity = sink->capacity < 4096 ? 4096 : sink->capacity;
    while (capacity < need) capacity *= 2;
    // The result is held apart because a failed realloc leaves the old block valid and still owned
    // by the sink.
    char* text = static_cast<char*>(std::realloc(sink->text, capacity));
    if (text == nullptr) {
        sink->lost = true;
        return false;
    }
    sink->text = text;
    sink->capacity = capacity;
    return true;
}

void put(report_sink* sink, const char* bytes, size_t n) {
    if (sink->file != nullptr) {
        std::fwrite(bytes, 1, n, sink->file);
        return;
    }
    if (!reserve(sink, n)) return;
    std::memcpy(sink->text + sink->length, bytes, n);
    sink->length += n;
    sink->text[sink->length] = '\0';
}

}  // namespace

report_sink* report_stdout() {
    // Made once, however many runs ask for it at once.
    static report_sink stdout_sink = {stdout, nullptr, 0, 0, false};
    return &stdout_sink;
}

void report_init(report_sink* sink, FILE* file) { *sink = {file, nullptr, 0, 0, false}; }

void report_release(report_sink* sink) {
    std::free(sink->text);
    sink->text = nullptr;
    sink->length = 0;
    sink->capacity = 0;
}

void report_printf(report_sink* sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (sink->file != nullptr) {
        std::vfprintf(sink->file, format, args);
    } else {
        va_list again;
        // The measuring call uses up args, so the call that writes needs its own copy.
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, args);
        if (n > 0 && reserve(sink, static_cast<size_t>(n))) {
            // The size counts the terminator, for which reserve left room; length does not.
            std::vsnprintf(sink->text + sink->length, static_cast<size_t>(n) + 1, format, again);
            sink->length += static_cast<size_t>(n);
        }
        va_end(again);
    }
    va_end(args);
}

void report_line(report_sink* sink, const char* text) {
    put(sink, text, std::strlen(text));
    put(sink, "\n", 1);
}

void report_named(report_sink* sink, const char* before, const char* name, const char* after) {
    put(sink, before, std::strlen(before));
    const size_t len = std::strlen(name);
    size_t plain = 0;  // start of the bytes not yet reported
    for (size_t k = 0; k < len;) {
        const size_t n = control_length(name + k, len - k);
        if (n == 0) {
            ++k;
            continue;
        }
        put(sink, name + plain, k - plain);
        for (size_t m = 0; m < n; ++m) put(sink, "?", 1);
        k += n;
        plain = k;
    }
    put(sink, name + plain, len - plain);
    put(sink, after, std::strlen(after));
}

void report_flush(report_sink* sink) {
    if (sink->file != nullptr) std::fflush(sink->file);
}
