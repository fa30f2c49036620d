// The progress line: on stderr when it is a terminal, or with --progress; never with -q,
// and never when stderr is a file or a pipe unless asked for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "batch_sets.h"
#include "run_tool.h"

namespace {

// Runs the batch in `cwd` with stderr on a new terminal; returns what it wrote there.
std::string stderr_on_a_terminal(const std::vector<std::string>& args, const std::string& cwd, int* exit_code) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    std::vector<std::string> all = {batch_path()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(slave, 2) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(RUN_SETUP_FAILED);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    std::string seen;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed its side
        seen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

TEST(Progress, ShownOnATerminalOrWhenAskedAndNeverWithQuiet) {
    temp_dir root("batch_progress_");
    for (uint32_t k = 0; k < 2; ++k) {
        ASSERT_TRUE(write_sample(root.path + "/T", "song" + std::to_string(k), 40 + k, {{"opus.wav", 37, 0.8, 'f'}}));
    }
    const std::string done = "2/2 samples done";
    struct row {
        std::vector<std::string> options;
        bool shown;
    };
    const row rows[] = {
        {{}, false},
        {{"--progress"}, true},
        {{"--progress", "-q"}, false},
        {{"-q", "--progress"}, true},
    };
    int n = 0;
    for (const row& t : rows) {
        std::vector<std::string> args = t.options;
        args.push_back("T");
        args.push_back("O" + std::to_string(n++));
        SCOPED_TRACE(args.size() > 2 ? args[0] + " " + args[1] : "no option");
        const batch_result r = run_batch(args, root.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find(done) != std::string::npos, t.shown) << r.err;
    }
    int code = -1;
    const std::string on_terminal = stderr_on_a_terminal({"T", "Oterm"}, root.path, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(on_terminal.find(done), std::string::npos) << on_terminal;
    EXPECT_EQ(stderr_on_a_terminal({"-q", "T", "Oquiet"}, root.path, &code).find(done), std::string::npos);
}

}  // namespace
