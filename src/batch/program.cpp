#include "batch/program.h"

#include <cstdio>
#include <exception>
#include <new>

#include "core/platform.h"

int run_program(int argc, char** argv, const char* program, int (*body)(int argc, char** argv), int failed) {
    platform_utf8_args(&argc, &argv);
    // What the programs print is the same bytes on every system, as alignex5's report is.
    platform_set_binary_stdout();
    platform_set_binary_stderr();
    try {
        return body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", program);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: internal error: %s\n", program, e.what());
    }
    return failed;
}
