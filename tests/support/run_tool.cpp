/*
 * Starts the built command-line programs as child processes and reports how they ended and what
 * they printed. The run_tool and run_batch overloads all end in run_program, which forks, points
 * the child's output at temporary files, applies the run options through set_up_child and then
 * execs. The parent waits, interrupting or resuming the child if asked, and reads the files back
 * once the wait is over. Only batch runs keep stderr; for the tool it stays the test's own.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "wav_fixture.h"

const char* tool_path() { return ALIGNEX5_BIN; }

namespace {

constexpr uid_t NOBODY = 65534;

// Runs in the child between fork and exec: only calls that are safe there.
bool set_up_child(const run_options& options) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) return false;
    if (options.unprivileged && geteuid() == 0) {
        // Groups go first and the user last: after setuid the process is no longer root and could
        // not change its groups. An extra_group of 0 leaves the supplementary list empty.
        const gid_t extra = options.extra_group;
        if (setgroups(extra != 0 ? 1 : 0, &extra) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) return false;
    }
    if (options.stdout_closed) {
        // With both original ends closed, descriptor 1 is a pipe without a reader. It replaces the
        // temporary file, so the captured output stays empty.
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) return false;
        close(ends[0]);
        close(ends[1]);
        // As a shell leaves it: a write to the pipe would end the tool.
        if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) return false;
    }
    if (options.file_size_limit >= 0) {
        // SIGXFSZ stays at its default, as in a shell after `ulimit -f`.
        struct rlimit limit;
        // Only the soft limit changes; the hard one is kept as read.
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    }
    return true;
}

}  // namespace

tool_result run_tool(const std::vector<std::string>& args, const std::string& cwd) {
    run_options options;
    options.cwd = cwd;
    return run_tool(args, options);
}

namespace {

// Runs `program` with `args` as the options say; stdout and, when `err` is given, stderr kept.
tool_result run_program(const char* program, const std::vector<std::string>& args, const run_options& options,
                        std::string* err) {
    tool_result result{-1, ""};
    char out_name[] = "/tmp/alignex5_stdout_XXXXXX";
    char err_name[] = "/tmp/alignex5_stderr_XXXXXX";
    int out_fd = mkstemp(out_name);
    if (out_fd < 0) return result;
    int err_fd = err != nullptr ? mkstemp(err_name) : -1;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(out_fd, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        // Comes after the redirections, because stdout_closed has to replace descriptor 1. _exit
        // skips flushing stdio buffers inherited from the test process.
        if (!set_up_child(options)) _exit(RUN_SETUP_FAILED);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && options.interrupt_after_ms >= 0) {
        // Polls about once a millisecond and sends SIGINT once: with 50, after some 50 sleeps;
        // with 0, after the first poll that finds the child running. A child that ends sooner gets
        // no signal.
        for (int32_t waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == options.interrupt_after_ms) kill(pid, SIGINT);
            usleep(1000);
        }
    } else if (pid > 0) {
        // WUNTRACED makes waitpid return on a stop too, so each stop runs the callback, then
        // SIGCONT, then another wait.
        while (waitpid(pid, &status, options.when_stopped ? WUNTRACED : 0) == pid && WIFSTOPPED(status)) {
            options.when_stopped();
            kill(pid, SIGCONT);
        }
    }
    if (pid > 0 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (pid > 0 && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    close(out_fd);
    std::vector<uint8_t> bytes = read_bytes(out_name);
    result.out.assign(bytes.begin(), bytes.end());
    unlink(out_name);
    if (err_fd >= 0) {
        close(err_fd);
        bytes = read_bytes(err_name);
        err->assign(bytes.begin(), bytes.end());
        unlink(err_name);
    }
    return result;
}

}  // namespace

tool_result run_tool(const std::vector<std::string>& args, const run_options& options) {
    return run_program(tool_path(), args, options, nullptr);
}

#ifdef ALIGNEX5_BATCH_BIN
const char* batch_path() { return ALIGNEX5_BATCH_BIN; }

batch_result run_batch(const std::vector<std::string>& args, const std::string& cwd) {
    run_options options;
    options.cwd = cwd;
    return run_batch(args, options);
}

batch_result run_batch(const std::vector<std::string>& args, const run_options& options) {
    batch_result r{-1, "", ""};
    const tool_result t = run_program(ALIGNEX5_BATCH_BIN, args, options, &r.err);
    r.exit_code = t.exit_code;
    r.out = t.out;
    r.signal = t.signal;
    return r;
}
#endif
