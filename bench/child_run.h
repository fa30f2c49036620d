#ifndef ALIGNEX_BENCH_CHILD_RUN_H
#define ALIGNEX_BENCH_CHILD_RUN_H

// What the whole-run benchmarks share: their settings from the environment, and programs
// run as children, timed, with their peak memory.

#include <string>
#include <vector>

// The integer in the environment variable `name`, or `fallback` when it is unset, not a
// number, below `lowest` or above 100000.
int env_int(const char* name, int fallback, int lowest);

// `name` itself when it has a slash, else its first executable match along PATH; empty
// when there is none.
std::string find_program(const std::string& name);

struct child_result {
    bool started = false;
    int exit_code = -1;  // -1: did not exit normally
    double seconds = 0;
    long max_rss_kib = 0;
};

// Runs `args` (its first found along PATH when it has no slash) in `cwd` (empty: this
// process's folder) with stdin from /dev/null and stdout and stderr into `out_path`,
// waits for it and returns its exit code, wall time and peak resident size.
child_result run_child(const std::vector<std::string>& args, const std::string& out_path,
                       const std::string& cwd = std::string());

long file_size(const std::string& path);
std::string read_text(const std::string& path);
double median(std::vector<double> v);

#endif
