#include "run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "wav_fixture.h"

const char* tool_path() { return ALIGNEX5_BIN; }

tool_result run_tool(const std::vector<std::string>& args, const std::string& cwd) {
    tool_result result{-1, ""};
    char out_name[] = "/tmp/alignex5_stdout_XXXXXX";
    int out_fd = mkstemp(out_name);
    if (out_fd < 0) return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool_path()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(out_fd, 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    close(out_fd);
    std::vector<uint8_t> bytes = read_bytes(out_name);
    result.out.assign(bytes.begin(), bytes.end());
    unlink(out_name);
    return result;
}
