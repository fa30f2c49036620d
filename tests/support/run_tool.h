#ifndef ALIGNEX_TESTS_RUN_TOOL_H
#define ALIGNEX_TESTS_RUN_TOOL_H

#include <string>
#include <vector>

struct tool_result {
    int exit_code;  // -1 when the program did not exit normally (a crash)
    std::string out;
};

// Runs the built alignex5 with exactly these arguments in directory `cwd` (empty: the
// current one), stdin closed, and returns its exit code and everything it wrote to stdout.
tool_result run_tool(const std::vector<std::string>& args, const std::string& cwd = "");

// Path of the built alignex5.
const char* tool_path();

#endif
