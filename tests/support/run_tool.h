#ifndef ALIGNEX_TESTS_RUN_TOOL_H
#define ALIGNEX_TESTS_RUN_TOOL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct tool_result {
    int exit_code;  // -1 when the program did not exit normally (a crash, a signal)
    std::string out;
    int signal = 0;  // the signal that ended it, if one did
};

// How the child that runs the tool is set up before exec.
struct run_options {
    std::string cwd;                  // empty: the current directory
    int64_t file_size_limit = -1;     // RLIMIT_FSIZE in bytes, SIGXFSZ at its default
    bool unprivileged = false;        // when run as root, run the tool as user and group nobody (65534)
    gid_t extra_group = 0;            // with `unprivileged`: a group nobody then belongs to too (0: none)
    bool stdout_closed = false;       // stdout a pipe whose reader has gone, as after `| head -1`
    int32_t interrupt_after_ms = -1;  // SIGINT sent to the tool this long after its start, if it still runs
    // Called each time the tool stops itself (SIGSTOP, at a point a test asked for), before
    // it is let go on (SIGCONT): the test changes the world at exactly that point.
    std::function<void()> when_stopped;
};

// The exit code run_tool gives when the child could not be set up as asked (the tool never
// exits with it).
constexpr int RUN_SETUP_FAILED = 126;

// Runs the built alignex5 with exactly these arguments in directory `cwd` (empty: the
// current one), stdin closed, and returns its exit code and everything it wrote to stdout.
tool_result run_tool(const std::vector<std::string>& args, const std::string& cwd = "");
tool_result run_tool(const std::vector<std::string>& args, const run_options& options);

// Path of the built alignex5.
const char* tool_path();

// The built alignex5-batch, run as run_tool runs alignex5; its stderr is kept too.
struct batch_result {
    int exit_code;
    std::string out;
    std::string err;
    int signal = 0;
};
batch_result run_batch(const std::vector<std::string>& args, const std::string& cwd = "");
batch_result run_batch(const std::vector<std::string>& args, const run_options& options);

// Path of the built alignex5-batch.
const char* batch_path();

#endif
