// Runs ended by a signal while they write their outputs: the temporary file being written
// is removed, outputs finished before stay whole, a file that had the interrupted output's
// name keeps its bytes, the report printed so far is in the file stdout goes to, and the
// run ends with the signal's own status.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

// Ninety seconds per input: each output takes long enough to write that the run is
// stopped while its temporary file is open, however slow or fast the machine.
constexpr int32_t FRAMES = 90 * 44100;
const char* const INPUTS[] = {"orig.wav", "c1.wav", "c2.wav"};
const char* const OUTPUTS[] = {"orig.raw", "c1.raw", "c2.raw"};

// Whether `name` is a temporary file of output `output`: its name, a dot, six characters.
bool is_temp_of(const std::string& name, const std::string& output) {
    return name.size() == output.size() + 7 && name.compare(0, output.size() + 1, output + ".") == 0;
}

// Starts the tool on the inputs in `dir`, stdout to `out_fd`, with `ignored` ignored as a
// shell's nohup leaves SIGHUP, the other signals at their defaults.
pid_t start_tool(const std::string& dir, int ignored, int out_fd) {
    std::vector<std::string> args = {tool_path()};
    for (const char* f : INPUTS) args.push_back(f);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || chdir(dir.c_str()) != 0) _exit(RUN_SETUP_FAILED);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
}

// Runs the tool in `dir`; once the temporary file of output `at` is being written (it is
// written to, not only made), stops the tool, checks that the file is there, sends `sig`
// and lets the tool go on. Returns the wait status, or -1 when the moment never came.
int run_and_signal(const std::string& dir, int at, int sig, int ignored, int out_fd) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    if (watch < 0) return -1;
    EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_MODIFY), 0);
    const pid_t pid = start_tool(dir, ignored, out_fd);
    EXPECT_GT(pid, 0);
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = -1;
    while (!sent && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {watch, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            alignas(struct inotify_event) char buf[8192];
            const ssize_t got = read(watch, buf, sizeof buf);
            for (ssize_t off = 0; got > 0 && off < got && !sent;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof *e + e->len);
                if (e->len == 0 || !is_temp_of(e->name, OUTPUTS[at])) continue;
                kill(pid, SIGSTOP);
                if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
                    ADD_FAILURE() << "the tool ended before it could be stopped";
                    close(watch);
                    return -1;
                }
                struct stat st;
                EXPECT_EQ(stat((dir + "/" + e->name).c_str(), &st), 0) << e->name << " was gone when the tool stopped";
                kill(pid, sig);
                kill(pid, SIGCONT);
                sent = true;
            }
        }
        if (!sent && waitpid(pid, &status, WNOHANG) == pid) break;
    }
    close(watch);
    EXPECT_TRUE(sent) << "the temporary file of " << OUTPUTS[at] << " was never written to";
    if (!sent) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    }
    return status;
}

class InterruptedRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        inputs_ = new std::map<std::string, std::vector<uint8_t>>;
        complete_ = new std::map<std::string, std::vector<uint8_t>>;
        const std::vector<double> music = music_signal(FRAMES, 1);
        (*inputs_)["orig.wav"] = build_wav(stereo16(to_int16(music)));
        (*inputs_)["c1.wav"] = build_wav(stereo16(to_int16(delayed(music, 37, 0.8, FRAMES, 2))));
        (*inputs_)["c2.wav"] = build_wav(stereo16(to_int16(delayed(music, -23, 1.25, FRAMES, 3))));
        // The outputs of a run that nothing interrupts.
        temp_dir dir("interrupted_ref_");
        for (const auto& f : *inputs_) ASSERT_TRUE(write_bytes(dir.path + "/" + f.first, f.second));
        std::vector<std::string> args(std::begin(INPUTS), std::end(INPUTS));
        const tool_result r = run_tool(args, dir.path);
        ASSERT_EQ(r.exit_code, 0) << r.out;
        for (const char* out : OUTPUTS) (*complete_)[out] = read_bytes(dir.path + "/" + out);
        report_ = new std::string(r.out);
    }
    static void TearDownTestSuite() {
        delete inputs_;
        delete complete_;
        delete report_;
    }

    static std::map<std::string, std::vector<uint8_t>>* inputs_;
    static std::map<std::string, std::vector<uint8_t>>* complete_;
    static std::string* report_;  // what a run that nothing interrupts prints
};

std::map<std::string, std::vector<uint8_t>>* InterruptedRun::inputs_ = nullptr;
std::map<std::string, std::vector<uint8_t>>* InterruptedRun::complete_ = nullptr;
std::string* InterruptedRun::report_ = nullptr;

TEST_F(InterruptedRun, SignalRemovesTheTemporaryFileAndKeepsFinishedOutputs) {
    ASSERT_FALSE(complete_->empty());
    ASSERT_GT(complete_->at("orig.raw").size(), 4u * (FRAMES - 100));
    struct row {
        const char* what;
        int sig;
        int at;  // the output being written when the signal comes
        int ignored;
    };
    const row rows[] = {
        {"SIGTERM in the first output", SIGTERM, 0, 0},
        {"SIGINT in the second output", SIGINT, 1, 0},
        {"SIGHUP in the third output", SIGHUP, 2, 0},
        // A run started with nohup outlives its terminal.
        {"SIGHUP ignored from the start", SIGHUP, 1, SIGHUP},
    };
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    for (const row& t : rows) {
        SCOPED_TRACE(t.what);
        temp_dir dir("interrupted_");
        for (const auto& f : *inputs_) ASSERT_TRUE(write_bytes(dir.path + "/" + f.first, f.second));
        // A file of the interrupted output's name, from an earlier run.
        ASSERT_TRUE(write_bytes(dir.path + "/" + OUTPUTS[t.at], earlier));
        // The report goes to a file, as with `alignex5 ... > report.txt`, beside the folder.
        const std::string report = dir.path + ".report";
        const int out_fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd, 0);
        const int status = run_and_signal(dir.path, t.at, t.sig, t.ignored, out_fd);
        close(out_fd);
        const std::vector<uint8_t> printed = read_bytes(report);
        unlink(report.c_str());
        ASSERT_NE(status, -1);
        // Nothing is printed while the outputs are written, so the whole report is there.
        EXPECT_EQ(std::string(printed.begin(), printed.end()), *report_);
        const bool survives = t.sig == t.ignored;
        if (survives) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == t.sig) << "status " << status;
        }
        const int finished = survives ? 3 : t.at;
        std::vector<std::string> expected(std::begin(INPUTS), std::end(INPUTS));
        for (int k = 0; k < 3; ++k) {
            if (k < finished) {
                EXPECT_EQ(read_bytes(dir.path + "/" + OUTPUTS[k]), complete_->at(OUTPUTS[k])) << OUTPUTS[k];
            } else if (k == t.at) {
                EXPECT_EQ(read_bytes(dir.path + "/" + OUTPUTS[k]), earlier) << OUTPUTS[k];
            }
            if (k < finished || k == t.at) expected.push_back(OUTPUTS[k]);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir.path), expected) << "a temporary file was left, or an output lost";
        for (const auto& f : *inputs_) EXPECT_EQ(read_bytes(dir.path + "/" + f.first), f.second) << f.first;
    }
}

}  // namespace
