/*
 * Measures a program by forking it and reaping it with wait4, which yields the exit status and
 * that one child's peak memory together. The program is looked up before the clock starts, so the
 * time covers fork, exec, the run and the wait. The other helpers read settings, check and load
 * what a child wrote, and reduce the collected times to a median.
 */
#include "child_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "wav_fixture.h"

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    // With <= a trailing colon still counts: for "/bin:" the second pass has pos 5, equal to the
    // size, and tries the empty entry as ".".
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return std::string();
}

int env_int(const char* name, int fallback, int lowest) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // "12s" leaves end on the s and falls back; a number too large for long is clamped by strtol
    // and fails the upper limit.
    if (*end != '\0' || n < lowest || n > 100000) return fallback;
    return static_cast<int>(n);
}

// fork, not posix_spawn: a vfork-style child carries the parent's own high-water mark into
// its ru_maxrss through exec, while a forked child starts from the few pages it copies.
child_result run_child(const std::vector<std::string>& args, const std::string& out_path, const std::string& cwd) {
    child_result res;
    const std::string program = find_program(args[0]);
    if (program.empty()) return res;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // Opened before chdir, so a relative out_path is resolved in the caller's folder, not in
        // cwd.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        // _exit skips the atexit handlers and stdio buffers inherited from the parent; a failed
        // setup or exec shows as exit code 127.
        _exit(127);
    }
    if (pid < 0) return res;
    int status = 0;
    rusage usage{};
    pid_t got;
    do {
        got = wait4(pid, &status, 0, &usage);
    } while (got < 0 && errno == EINTR);
    const auto stop = std::chrono::steady_clock::now();
    if (got != pid) return res;
    res.started = true;
    res.seconds = std::chrono::duration<double>(stop - start).count();
    res.max_rss_kib = usage.ru_maxrss;  // KiB on Linux
    if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    return res;
}

long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    // For 1, 2, 3, 10 mid is 2, giving 0.5 * (2 + 3) = 2.5.
    return v.size() % 2 ? v[mid] : 0.5 * (v[mid - 1] + v[mid]);
}
