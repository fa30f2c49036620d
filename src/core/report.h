#ifndef ALIGNEX_CORE_REPORT_H
#define ALIGNEX_CORE_REPORT_H

#include <cstddef>
#include <cstdio>

// Where a run's report goes. The program's is its standard output, byte for byte as the
// stages write it; another caller's may be a file of its own or memory. Every message of
// every stage goes through one of these calls, nothing writes to stdout itself.
struct report_sink {
    FILE* file;  // null: memory
    char* text;  // memory: what has been reported, NUL-terminated (null while empty)
    size_t length;
    size_t capacity;
    bool lost;  // memory: some text could not be kept (no memory)
};

// The process's standard output. Its state is the C library's, so it may be shared.
report_sink* report_stdout();

// A sink that writes to `file`, or one that keeps the text in memory (file null).
void report_init(report_sink* sink, FILE* file);
// Frees a memory sink's text.
void report_release(report_sink* sink);

// Formatted text, as printf: the line end is part of the text.
void report_printf(report_sink* sink, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// A line, as puts: `text` and one line feed.
void report_line(report_sink* sink, const char* text);

// `before`, then the file name `name` with its control characters shown as '?', then
// `after`: names are printed only so.
void report_named(report_sink* sink, const char* before, const char* name, const char* after);

// Brings what has been reported to its file; a memory sink has nothing to do.
void report_flush(report_sink* sink);

#endif
