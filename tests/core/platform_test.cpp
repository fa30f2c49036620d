// The POSIX side of the platform layer: seeks past 4 GiB, file kinds and identities,
// folder parts of names, links, temporary files, their guard against signals, and replacement;
// the guard and the record of temporary files used by runs in several threads at once, also
// when a signal ends them; and the lock of a folder that one process at a time may write into.
#include "core/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wav_fixture.h"

namespace {

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("platform_test_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(PlatformTest, SeeksAndTellsPastFourGibibytes) {
    const std::string name = path("big");
    ASSERT_TRUE(write_bytes(name, {1, 2, 3}));
    FILE* fp = std::fopen(name.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    const int64_t far = (int64_t{5} << 30) + 7;
    EXPECT_EQ(platform_fseek64(fp, far, SEEK_SET), 0);
    EXPECT_EQ(platform_ftell64(fp), far);
    EXPECT_EQ(platform_fseek64(fp, -far + 1, SEEK_CUR), 0);
    EXPECT_EQ(platform_ftell64(fp), 1);
    EXPECT_EQ(platform_stream_size(fp), 3);
    std::fclose(fp);
}

TEST_F(PlatformTest, NameKindsAndIdentities) {
    const std::string a = path("a.wav");
    const std::string b = path("b.wav");
    ASSERT_TRUE(write_bytes(a, {1}));
    ASSERT_TRUE(write_bytes(b, {2}));
    platform_identity id_a, id_b, id_dir, id_missing;
    EXPECT_EQ(platform_name_status(a.c_str(), &id_a), PLATFORM_NAME_REGULAR);
    EXPECT_EQ(platform_name_status(b.c_str(), &id_b), PLATFORM_NAME_REGULAR);
    EXPECT_EQ(platform_name_status(dir_.c_str(), &id_dir), PLATFORM_NAME_OTHER);
    EXPECT_EQ(platform_name_status(path("none").c_str(), &id_missing), PLATFORM_NAME_MISSING);
    EXPECT_FALSE(id_missing.known);
    ASSERT_TRUE(id_a.known && id_b.known && id_dir.known);
    EXPECT_FALSE(id_a.volume == id_b.volume && id_a.index == id_b.index);

    bool irregular = true;
    FILE* fp = platform_open_input(a.c_str(), &irregular);
    ASSERT_NE(fp, nullptr);
    EXPECT_FALSE(irregular);
    const platform_identity id_stream = platform_stream_identity(fp);
    EXPECT_TRUE(id_stream.known);
    EXPECT_EQ(id_stream.volume, id_a.volume);
    EXPECT_EQ(id_stream.index, id_a.index);
    std::fclose(fp);
    EXPECT_FALSE(platform_stream_identity(nullptr).known);

    EXPECT_EQ(platform_open_input(dir_.c_str(), &irregular), nullptr);
    EXPECT_TRUE(irregular);
    EXPECT_EQ(platform_open_input(path("none").c_str(), &irregular), nullptr);
    EXPECT_FALSE(irregular);
}

TEST_F(PlatformTest, FolderPartsUseSlashesOnly) {
    EXPECT_EQ(platform_folder_end("a/b/c.wav"), 4u);
    EXPECT_EQ(platform_folder_end("c.wav"), 0u);
    EXPECT_EQ(platform_folder_end("/c.wav"), 1u);
    // A backslash or colon is part of a POSIX name.
    EXPECT_EQ(platform_folder_end("a\\b:c.wav"), 0u);
    char out[8];
    ASSERT_TRUE(platform_folder_name("c.wav", 0, out, sizeof out));
    EXPECT_STREQ(out, ".");
    ASSERT_TRUE(platform_folder_name("ab/c.wav", 3, out, sizeof out));
    EXPECT_STREQ(out, "ab/");
    EXPECT_FALSE(platform_folder_name("abcdefgh/c", 9, out, sizeof out));
    EXPECT_TRUE(platform_same_name("x.wav", "x.wav"));
    EXPECT_FALSE(platform_same_name("x.wav", "X.wav"));
}

TEST_F(PlatformTest, FollowsRelativeLinksFromTheirFolder) {
    ASSERT_EQ(std::filesystem::create_directory(path("sub")), true);
    ASSERT_EQ(symlink("sub/hop", path("first").c_str()), 0);
    ASSERT_EQ(symlink("end.wav", path("sub/hop").c_str()), 0);
    char target[4096];
    ASSERT_EQ(platform_follow_links(path("first").c_str(), target, sizeof target), PLATFORM_LINKS_FOLLOWED);
    EXPECT_EQ(std::string(target), path("sub/end.wav"));
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    EXPECT_EQ(platform_follow_links(path("loop").c_str(), target, sizeof target), PLATFORM_LINKS_BROKEN);
}

// The kernel's rule for links in shared folders, applied by the program to the links it
// follows itself, root's run included: in a sticky folder that anyone may write to, a link
// is followed only when it is the user's or the folder owner's. Needs root, to give links
// and folders to another user.
TEST_F(PlatformTest, LinksInSharedFoldersAreFollowedOnlyWhenTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links to another user";
    const uid_t other = 65534;
    struct row {
        const char* name;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t link_owner;
        int32_t want;
    };
    const row rows[] = {
        {"shared folder, another user's link", 01777, 0, other, PLATFORM_LINKS_UNTRUSTED},
        {"shared folder, the user's own link", 01777, 0, 0, PLATFORM_LINKS_FOLLOWED},
        {"shared folder, the folder owner's link", 01777, other, other, PLATFORM_LINKS_FOLLOWED},
        {"sticky folder only its owner writes to", 01755, 0, other, PLATFORM_LINKS_FOLLOWED},
        {"folder anyone writes to, not sticky", 0777, 0, other, PLATFORM_LINKS_FOLLOWED},
    };
    int n = 0;
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        const std::string folder = path(("shared" + std::to_string(n++)).c_str());
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), t.folder_owner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), t.folder_mode), 0);
        const std::string link = folder + "/b.raw";
        ASSERT_EQ(symlink(path("secret").c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), t.link_owner, 0), 0);
        char target[4096];
        EXPECT_EQ(platform_follow_links(link.c_str(), target, sizeof target), t.want);
        // A trusted link of the user's own that leads to the planted one is no way round.
        const std::string hop = path(("hop" + std::to_string(n)).c_str());
        ASSERT_EQ(symlink(link.c_str(), hop.c_str()), 0);
        EXPECT_EQ(platform_follow_links(hop.c_str(), target, sizeof target), t.want);
    }
}

TEST_F(PlatformTest, TempFileIsNewAndReplacesTheTarget) {
    const std::string target = path("out.wav");
    ASSERT_TRUE(write_bytes(target, {9, 9, 9}));
    std::string templ = target + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = platform_make_temp(buf.data());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::strncmp(buf.data(), templ.c_str(), templ.size() - 6), 0);
    EXPECT_NE(std::string(buf.data()), templ);
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(buf.data(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    FILE* out = platform_fdopen_write(fd);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite("ok", 1, 2, out), 2u);
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_EQ(platform_replace_file(buf.data(), target.c_str()), 0);
    EXPECT_EQ(read_bytes(target), (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_NE(platform_replace_file(buf.data(), target.c_str()), 0);

    std::vector<char> second(templ.begin(), templ.end());
    second.push_back('\0');
    const int fd2 = platform_make_temp(second.data());
    ASSERT_GE(fd2, 0);
    platform_close_fd(fd2);
    EXPECT_EQ(platform_remove_file(second.data()), 0);
    platform_identity id;
    EXPECT_EQ(platform_name_status(second.data(), &id), PLATFORM_NAME_MISSING);
}

// A committed run temp is synced folder and all; the file's own data is synced by the
// caller before the commit, and counted then.
TEST_F(PlatformTest, SyncsAreCountedForTheFileAndForTheFolderOfACommit) {
    const std::string templ = path("out.XXXXXX");
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = platform_make_run_temp(name.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "ok", 2), 2);
    const platform_sync_counts before = platform_sync_counted();
    EXPECT_EQ(platform_sync_fd(fd), 0);
    platform_close_fd(fd);
    ASSERT_EQ(platform_commit_run_temp(name.data(), path("out").c_str()), 0);
    const platform_sync_counts after = platform_sync_counted();
    EXPECT_EQ(after.files - before.files, 1);
    EXPECT_EQ(after.folders - before.folders, 1);
    EXPECT_EQ(read_bytes(path("out")), (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(platform_sync_fd(-1), EBADF);
}

void own_pipe_handler(int) {}

void (*handler_of(int sig))(int) {
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// SIGPIPE and SIGXFSZ are ignored while a hold is on, where they were at their default, and
// put back by the last release; a caller's own handler is left alone.
TEST_F(PlatformTest, WriteSignalsAreIgnoredWhileHeldWhereTheyWereAtTheirDefault) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction own = {};
    own.sa_handler = own_pipe_handler;
    struct sigaction pipe_before, size_before;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &pipe_before), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &dfl, &size_before), 0);
    platform_hold_write_signals(true);
    platform_hold_write_signals(true);
    EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN);
    EXPECT_EQ(handler_of(SIGXFSZ), SIG_IGN);
    platform_hold_write_signals(false);
    EXPECT_EQ(handler_of(SIGPIPE), SIG_IGN) << "an inner release keeps the outer hold";
    platform_hold_write_signals(false);
    EXPECT_EQ(handler_of(SIGPIPE), SIG_DFL);
    EXPECT_EQ(handler_of(SIGXFSZ), SIG_DFL);

    ASSERT_EQ(sigaction(SIGPIPE, &own, nullptr), 0);
    platform_hold_write_signals(true);
    EXPECT_EQ(handler_of(SIGPIPE), own_pipe_handler);
    EXPECT_EQ(handler_of(SIGXFSZ), SIG_IGN);
    platform_hold_write_signals(false);
    EXPECT_EQ(handler_of(SIGPIPE), own_pipe_handler);

    ASSERT_EQ(sigaction(SIGPIPE, &pipe_before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &size_before, nullptr), 0);
}

volatile sig_atomic_t terms_seen = 0;
void count_term(int) { ++terms_seen; }

// A guarded run's temporary file is removed when a signal comes, and the signal then takes
// the course it had before, here a handler of the test's own; lifting the guard puts that
// handler back too. An ignored signal is left ignored.
TEST_F(PlatformTest, GuardRemovesRunTempsOnASignalAndPutsTheFormerHandlingBack) {
    struct sigaction own = {};
    own.sa_handler = count_term;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction term_before, hup_before;
    ASSERT_EQ(sigaction(SIGTERM, &own, &term_before), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &hup_before), 0);
    terms_seen = 0;

    platform_guard_run_temps(true);
    platform_guard_run_temps(false);
    raise(SIGTERM);
    EXPECT_EQ(terms_seen, 1);

    platform_guard_run_temps(true);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    const std::string kept_templ = path("kept.XXXXXX"), removed_templ = path("removed.XXXXXX");
    std::vector<char> kept(kept_templ.begin(), kept_templ.end()), removed(removed_templ.begin(), removed_templ.end());
    kept.push_back('\0');
    removed.push_back('\0');
    const int kept_fd = platform_make_run_temp(kept.data());
    const int removed_fd = platform_make_run_temp(removed.data());
    ASSERT_GE(kept_fd, 0);
    ASSERT_GE(removed_fd, 0);
    platform_close_fd(kept_fd);
    platform_close_fd(removed_fd);
    ASSERT_EQ(platform_commit_run_temp(kept.data(), path("kept").c_str()), 0);
    raise(SIGTERM);
    platform_guard_run_temps(false);
    EXPECT_EQ(terms_seen, 2);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"kept"});

    ASSERT_EQ(sigaction(SIGTERM, &term_before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGHUP, &hup_before, nullptr), 0);
}

std::string file_text(const std::string& name) {
    const std::vector<uint8_t> bytes = read_bytes(name);
    return std::string(bytes.begin(), bytes.end());
}

// A folder reached by its handle: a link at any part of a path beneath it is refused, never
// followed, and so is one at a file's name; a link or a folder held is removed as what it
// is; the handle keeps leading to its folder after the name is taken by a link.
TEST_F(PlatformTest, FolderHandlesNeverPassALink) {
    namespace fs = std::filesystem;
    fs::create_directories(path("out/a/b"));
    fs::create_directories(path("victim/sub"));
    ASSERT_TRUE(write_bytes(path("victim/keep"), {'k'}));
    fs::create_directory_symlink(path("victim"), path("out/a/up"));
    fs::create_symlink(path("victim/keep"), path("out/a/file_link"));
    ASSERT_EQ(mkfifo(path("out/a/fifo").c_str(), 0644), 0);
    platform_dir out{PLATFORM_NO_DIR};
    ASSERT_EQ(platform_dir_open(path("out").c_str(), &out), 0);
    struct row {
        const char* rel;
        int32_t err;
    };
    for (const row& r : {row{"a/b", 0}, row{"", 0}, row{"a/up", ELOOP}, row{"a/up/sub", ELOOP},
                         row{"a/file_link", ELOOP}, row{"a/fifo", ENOTDIR}, row{"a/../a", EINVAL}, row{"/a", EINVAL},
                         row{"a//b", EINVAL}, row{"a/missing", ENOENT}}) {
        SCOPED_TRACE(r.rel);
        platform_dir d{PLATFORM_NO_DIR};
        EXPECT_EQ(platform_dir_open_beneath(&out, r.rel, &d), r.err);
        EXPECT_EQ(d.handle != PLATFORM_NO_DIR, r.err == 0);
        platform_dir_close(&d);
    }
    platform_dir a{PLATFORM_NO_DIR};
    ASSERT_EQ(platform_dir_open_beneath(&out, "a", &a), 0);
    struct kind_row {
        const char* name;
        int32_t kind;
    };
    for (const kind_row& k : {kind_row{"b", PLATFORM_ENTRY_FOLDER}, kind_row{"up", PLATFORM_ENTRY_LINK},
                              kind_row{"file_link", PLATFORM_ENTRY_LINK}, kind_row{"fifo", PLATFORM_ENTRY_OTHER},
                              kind_row{"none", PLATFORM_ENTRY_MISSING}, kind_row{"..", PLATFORM_ENTRY_ERROR}}) {
        platform_entry e;
        EXPECT_EQ(platform_entry_at(&a, k.name, &e), k.kind) << k.name;
    }
    bool irregular = false;
    EXPECT_EQ(platform_open_input_at(&a, "file_link", &irregular), nullptr);
    EXPECT_TRUE(irregular);
    EXPECT_EQ(platform_open_input_at(&a, "fifo", &irregular), nullptr);
    EXPECT_TRUE(irregular);
    EXPECT_EQ(platform_remove_folder_at(&a, "up"), ENOTDIR);
    EXPECT_EQ(platform_remove_at(&a, "up"), 0);
    EXPECT_EQ(platform_remove_at(&a, "file_link"), 0);
    EXPECT_EQ(platform_remove_at(&a, "b"), EISDIR);
    EXPECT_EQ(file_text(path("victim/keep")), "k");
    EXPECT_TRUE(fs::is_directory(path("victim/sub")));

    // The name of the folder held taken by a link: what is made through the handle is made
    // in the folder held, wherever it is now, and nothing appears in the link's target.
    fs::rename(path("out/a"), path("out/moved"));
    fs::create_directory_symlink(path("victim"), path("out/a"));
    std::string templ = "new.XXXXXX";
    const int fd = platform_make_run_temp_at(&a, &templ[0]);
    ASSERT_GE(fd, 0);
    platform_close_fd(fd);
    EXPECT_EQ(platform_commit_run_temp_at(&a, templ.c_str(), "new"), 0);
    EXPECT_TRUE(fs::exists(path("out/moved/new")));
    EXPECT_EQ(names_in(path("victim")), (std::vector<std::string>{"keep", "sub"}));
    platform_dir again{PLATFORM_NO_DIR};
    EXPECT_EQ(platform_dir_open_beneath(&out, "a", &again), ELOOP);
    platform_dir_close(&a);
    platform_dir_close(&out);
}

// A run temp in a folder held by its handle is removed by the guarded signal from its own
// handle of the folder, also once the caller has closed its own and the folder's name leads
// elsewhere.
TEST_F(PlatformTest, GuardRemovesRunTempsOfAFolderHandle) {
    namespace fs = std::filesystem;
    struct sigaction own = {};
    own.sa_handler = count_term;
    struct sigaction term_before;
    ASSERT_EQ(sigaction(SIGTERM, &own, &term_before), 0);
    terms_seen = 0;
    fs::create_directories(path("held"));
    platform_dir held{PLATFORM_NO_DIR};
    ASSERT_EQ(platform_dir_open(path("held").c_str(), &held), 0);
    platform_guard_run_temps(true);
    std::string templ = "left.XXXXXX";
    const int fd = platform_make_run_temp_at(&held, &templ[0]);
    ASSERT_GE(fd, 0);
    platform_close_fd(fd);
    platform_dir_close(&held);
    fs::rename(path("held"), path("moved"));
    ASSERT_TRUE(write_bytes(path("held"), {'x'}));
    EXPECT_EQ(names_in(path("moved")), std::vector<std::string>{templ});
    raise(SIGTERM);
    platform_guard_run_temps(false);
    EXPECT_EQ(terms_seen, 1);
    EXPECT_EQ(names_in(path("moved")), std::vector<std::string>{});
    EXPECT_EQ(file_text(path("held")), "x");
    ASSERT_EQ(sigaction(SIGTERM, &term_before, nullptr), 0);
}

// Runs in threads of their own each hold the write signals and guard their temporary files,
// as the writer does, many times over: while any of them writes, the guard and the hold stay
// (another run's release must not lift them); at the end every temporary file is committed
// or removed, every slot is free again, each sync is counted, and the former handling is back.
TEST_F(PlatformTest, RunsInThreadsShareTheGuardAndTheRecordOfTemps) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    struct sigaction own = {};
    own.sa_handler = count_term;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction term_before, int_before, pipe_before, size_before;
    ASSERT_EQ(sigaction(SIGTERM, &own, &term_before), 0);
    ASSERT_EQ(sigaction(SIGINT, &dfl, &int_before), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &pipe_before), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &dfl, &size_before), 0);

    // Each thread writes only its own tally; the main thread reads them after the joins.
    struct tally {
        int unguarded = 0;
        int failed = 0;
        std::vector<std::string> committed;
    };
    std::vector<tally> tallies(THREADS);
    auto guarded = [] {
        return handler_of(SIGTERM) != count_term && handler_of(SIGINT) != SIG_DFL && handler_of(SIGPIPE) == SIG_IGN &&
               handler_of(SIGXFSZ) == SIG_IGN;
    };
    auto run = [&](int t) {
        tally& mine = tallies[t];
        for (int n = 0; n < ROUNDS; ++n) {
            platform_hold_write_signals(true);
            platform_guard_run_temps(true);
            if (!guarded()) ++mine.unguarded;
            const std::string out = "out" + std::to_string(t) + "_" + std::to_string(n);
            const std::string templ = path((out + ".XXXXXX").c_str());
            std::vector<char> name(templ.begin(), templ.end());
            name.push_back('\0');
            const int fd = platform_make_run_temp(name.data());
            if (fd < 0) {
                ++mine.failed;
            } else if (n % 2 == 0) {
                const bool written = write(fd, "ok", 2) == 2 && platform_sync_fd(fd) == 0;
                platform_close_fd(fd);
                if (written && platform_commit_run_temp(name.data(), path(out.c_str()).c_str()) == 0) {
                    mine.committed.push_back(out);
                } else {
                    ++mine.failed;
                }
            } else {
                platform_close_fd(fd);
                if (platform_remove_run_temp(name.data()) != 0) ++mine.failed;
            }
            if (!guarded()) ++mine.unguarded;
            platform_guard_run_temps(false);
            platform_hold_write_signals(false);
        }
    };
    const platform_sync_counts before = platform_sync_counted();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(run, t);
    for (std::thread& thread : threads) thread.join();
    const platform_sync_counts after = platform_sync_counted();

    std::vector<std::string> committed;
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(tallies[t].unguarded, 0);
        EXPECT_EQ(tallies[t].failed, 0);
        committed.insert(committed.end(), tallies[t].committed.begin(), tallies[t].committed.end());
    }
    EXPECT_EQ(after.files - before.files, THREADS * ROUNDS / 2);
    EXPECT_EQ(after.folders - before.folders, THREADS * ROUNDS / 2);
    std::sort(committed.begin(), committed.end());
    EXPECT_EQ(names_in(dir_), committed) << "only the committed outputs, no temporary file";
    EXPECT_EQ(handler_of(SIGTERM), count_term);
    EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
    EXPECT_EQ(handler_of(SIGPIPE), SIG_DFL);
    EXPECT_EQ(handler_of(SIGXFSZ), SIG_DFL);

    // No slot was left taken: all of them can be had at once, and no more.
    const std::string templ = path("slot.XXXXXX");
    std::vector<std::vector<char>> names;
    for (int32_t k = 0; k <= PLATFORM_RUN_TEMP_SLOTS; ++k) {
        names.emplace_back(templ.begin(), templ.end());
        names.back().push_back('\0');
        const int fd = platform_make_run_temp(names.back().data());
        if (k < PLATFORM_RUN_TEMP_SLOTS) {
            ASSERT_GE(fd, 0) << "slot " << k;
            platform_close_fd(fd);
        } else {
            EXPECT_EQ(fd, -1);
            names.pop_back();
        }
    }
    for (std::vector<char>& name : names) EXPECT_EQ(platform_remove_run_temp(name.data()), 0);
    EXPECT_EQ(names_in(dir_), committed);

    ASSERT_EQ(sigaction(SIGTERM, &term_before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGINT, &int_before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &pipe_before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &size_before, nullptr), 0);
}

// --- The lock of a folder ---

// Forks a process that runs `body` and exits with what it returns; the body runs on the
// fork's only thread and does nothing a fork of a test may not.
template <typename Body>
pid_t fork_running(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// Waits for `pid` and gives its exit code, or -1 when it did not exit.
int exit_code_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What another process finds of the lock: its status and the holder's id, through a pipe.
struct probe_result {
    int32_t status;
    int64_t holder;
};

probe_result probe_from_another_process(const std::string& lock_path) {
    int ends[2];
    if (pipe(ends) != 0) return {-1, -1};
    const pid_t pid = fork_running([&] {
        platform_file_lock lock;
        int64_t holder = -2;
        int err = 0;
        probe_result found = {platform_take_lock(lock_path.c_str(), &lock, &holder, &err), holder};
        platform_drop_lock(lock_path.c_str(), &lock);
        return write(ends[1], &found, sizeof found) == sizeof found ? 0 : 1;
    });
    close(ends[1]);
    probe_result found = {-1, -1};
    if (read(ends[0], &found, sizeof found) != sizeof found) found = {-1, -1};
    close(ends[0]);
    EXPECT_EQ(exit_code_of(pid), 0);
    return found;
}

TEST_F(PlatformTest, LockIsHeldByOneProcessAndGoesWithItsFile) {
    const std::string name = path("lock");
    platform_file_lock lock;
    int64_t holder = 0;
    int err = 0;
    ASSERT_EQ(platform_take_lock(name.c_str(), &lock, &holder, &err), PLATFORM_LOCK_TAKEN) << std::strerror(err);
    EXPECT_TRUE(lock.held);
    EXPECT_EQ(file_text(name), std::to_string(getpid()) + "\n");
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    const probe_result busy = probe_from_another_process(name);
    EXPECT_EQ(busy.status, PLATFORM_LOCK_BUSY);
    EXPECT_EQ(busy.holder, static_cast<int64_t>(getpid()));
    EXPECT_EQ(file_text(name), std::to_string(getpid()) + "\n") << "a process that finds it busy changes nothing";

    platform_drop_lock(name.c_str(), &lock);
    EXPECT_FALSE(lock.held);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
    platform_drop_lock(name.c_str(), &lock);
    const probe_result free_again = probe_from_another_process(name);
    EXPECT_EQ(free_again.status, PLATFORM_LOCK_TAKEN);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{}) << "the probe dropped its lock, file and all";
}

// A batch ended by SIGKILL leaves its file, with its id: the kernel let the lock go, so the
// next batch takes it and writes its own id.
TEST_F(PlatformTest, LockLeftByAKilledProcessIsTaken) {
    const std::string name = path("lock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork_running([&] {
        platform_file_lock lock;
        int64_t holder = 0;
        int err = 0;
        if (platform_take_lock(name.c_str(), &lock, &holder, &err) != PLATFORM_LOCK_TAKEN) return 1;
        if (write(ready[1], "r", 1) != 1) return 1;
        for (;;) pause();
    });
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child took no lock";
    close(ready[0]);
    EXPECT_EQ(probe_from_another_process(name).holder, static_cast<int64_t>(pid));
    kill(pid, SIGKILL);
    EXPECT_EQ(exit_code_of(pid), -1);
    EXPECT_EQ(file_text(name), std::to_string(pid) + "\n");

    platform_file_lock lock;
    int64_t holder = 0;
    int err = 0;
    ASSERT_EQ(platform_take_lock(name.c_str(), &lock, &holder, &err), PLATFORM_LOCK_TAKEN) << std::strerror(err);
    EXPECT_EQ(file_text(name), std::to_string(getpid()) + "\n") << "the dead id is replaced, not appended to";
    platform_drop_lock(name.c_str(), &lock);
}

// The holder's id as others read it: only whole decimal digits and a line end count. The lock
// is held here through a second open file, which flock treats as another holder.
TEST_F(PlatformTest, LockHolderIsReadOnlyFromAWholeId) {
    struct row {
        const char* text;
        int64_t holder;
    };
    const row rows[] = {{"4242\n", 4242}, {"7\nrest", 7}, {"", -1},     {"4242", -1},
                        {"42x\n", -1},    {"\n", -1},     {"-5\n", -1}, {"1234567890123456789012\n", -1}};
    const std::string name = path("lock");
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("lock file \"") + r.text + "\"");
        ASSERT_TRUE(write_bytes(name, std::vector<uint8_t>(r.text, r.text + std::strlen(r.text))));
        const int held = open(name.c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        platform_file_lock lock;
        int64_t holder = 0;
        int err = 0;
        EXPECT_EQ(platform_take_lock(name.c_str(), &lock, &holder, &err), PLATFORM_LOCK_BUSY);
        EXPECT_FALSE(lock.held);
        EXPECT_EQ(holder, r.holder);
        close(held);
    }
}

// A link is never followed, also where it leads nowhere (opening it to make the file would
// make the file it names); nor is a folder, a FIFO or a second name of another file taken
// for the lock file: writing the id into a hard link would cut short the file it shares.
TEST_F(PlatformTest, LockRefusesWhatIsNotALockFileAtItsName) {
    ASSERT_TRUE(write_bytes(path("elsewhere"), {'x', 'y', 'z'}));
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("to_file").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(link(path("elsewhere").c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    struct row {
        const char* name;
        int err;
    };
    for (const row& r : {row{"to_file", ELOOP}, row{"dangling", ELOOP}, row{"folder", EISDIR}, row{"hard", EMLINK},
                         row{"fifo", EINVAL}}) {
        SCOPED_TRACE(r.name);
        platform_file_lock lock;
        int64_t holder = 0;
        int err = 0;
        EXPECT_EQ(platform_take_lock(path(r.name).c_str(), &lock, &holder, &err), PLATFORM_LOCK_REFUSED);
        EXPECT_EQ(err, r.err) << std::strerror(err);
        EXPECT_FALSE(lock.held);
        platform_drop_lock(path(r.name).c_str(), &lock);
    }
    EXPECT_EQ(file_text(path("elsewhere")), "xyz");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"dangling", "elsewhere", "fifo", "folder", "hard", "to_file"}));
}

// Processes that take the lock and let it go over and over, as fast as they can: a holder
// that removes the file while another has it open but not yet locked must not leave that
// other one holding a lock on a file no longer named, beside a third holding the new one.
// Each holder makes a marker that only one may have, and removes it before it lets go.
TEST_F(PlatformTest, LockHasOneHolderAtATimeWhileHoldersComeAndGo) {
    constexpr int PROCESSES = 4;
    constexpr int TAKES = 300;
    const std::string name = path("lock");
    const std::string marker = path("inside");
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCESSES; ++p) {
        pids.push_back(fork_running([&] {
            int overlaps = 0;
            for (int taken = 0; taken < TAKES;) {
                platform_file_lock lock;
                int64_t holder = 0;
                int err = 0;
                const int32_t status = platform_take_lock(name.c_str(), &lock, &holder, &err);
                if (status == PLATFORM_LOCK_FAILED) return 2;
                if (status == PLATFORM_LOCK_BUSY) continue;
                ++taken;
                const int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd < 0) {
                    ++overlaps;
                } else {
                    close(fd);
                    unlink(marker.c_str());
                }
                platform_drop_lock(name.c_str(), &lock);
            }
            return overlaps == 0 ? 0 : 1;
        }));
    }
    for (pid_t pid : pids) EXPECT_EQ(exit_code_of(pid), 0) << "1: two held the lock at once; 2: a take failed";
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
}

// --- Run temps when a signal ends the process ---

// The child's part of the test below, in a process of its own (the test binary run again):
// the batch's guard held throughout, threads that each nest a run's guard and make, then
// commit or remove, run temps in `dir` without a pause. It writes a byte to `ready_fd` once
// they are under way and waits to be ended by a signal; ten seconds on, it gives up.
[[noreturn]] void run_temps_until_a_signal(const std::string& dir, int ready_fd) {
    constexpr int THREADS = 8;
    platform_guard_run_temps(true);
    platform_hold_write_signals(true);
    std::atomic<int> under_way{0};
    auto work = [&](int t) {
        const std::string out = dir + "/o" + std::to_string(t);
        const std::string templ = out + ".XXXXXX";
        for (int n = 0;; ++n) {
            platform_guard_run_temps(true);
            std::vector<char> name(templ.begin(), templ.end());
            name.push_back('\0');
            const int fd = platform_make_run_temp(name.data());
            if (fd >= 0) {
                const bool written = write(fd, "ok", 2) == 2;
                platform_close_fd(fd);
                if (written && n % 2 == 0) {
                    platform_commit_run_temp(name.data(), out.c_str());
                } else {
                    platform_remove_run_temp(name.data());
                }
            }
            platform_guard_run_temps(false);
            if (n == 20 && under_way.fetch_add(1) == THREADS - 1 && write(ready_fd, "r", 1) != 1) _exit(4);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(work, t);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(3);
}

constexpr const char* SIGNAL_CHILD_ENV = "ALIGNEX_TEST_RUN_TEMPS_CHILD";

// Starts this test again in a new process, as the child above, with the guarded signals at
// their defaults and unblocked, as a shell starts a program.
pid_t start_signal_child(const std::string& dir, int ready_fd) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string role = std::string(SIGNAL_CHILD_ENV) + "=" + dir + ":" + std::to_string(ready_fd);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(role.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    execve(argv[0], const_cast<char* const*>(argv), env.data());
    _exit(127);
}

// A guarded process with runs in many threads, ended by SIGINT, SIGTERM or SIGHUP at a moment
// of chance: the handler, on whichever thread it runs, must remove every run temp, also one
// that another thread is making or committing that very moment, and no thread may make one
// after it; the process then ends by the signal. Many short rounds, each a new process.
TEST(PlatformSignalTest, NoRunTempOutlivesASignalAtAnyNumberOfThreads) {
    if (const char* child = std::getenv(SIGNAL_CHILD_ENV)) {
        const std::string role = child;
        const size_t colon = role.rfind(':');
        run_temps_until_a_signal(role.substr(0, colon), std::atoi(role.c_str() + colon + 1));
    }
    constexpr int ROUNDS = 40;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 chance(seed);
    int rounds_with_temps = 0;
    std::string first_left;
    for (int round = 0; round < ROUNDS; ++round) {
        temp_dir dir("platform_signal_");
        ASSERT_FALSE(dir.path.empty());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = start_signal_child(dir.path, ready[1]);
        close(ready[1]);
        ASSERT_GT(pid, 0);
        struct pollfd p = {ready[0], POLLIN, 0};
        char byte = 0;
        const bool under_way = poll(&p, 1, 60000) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        // A moment of chance among the threads' changes: from at once to some 2 ms on.
        std::this_thread::sleep_for(std::chrono::microseconds(chance() % 2000));
        const int sig = signals[round % 3];
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(under_way) << "the child's runs never got under way";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << "round " << round << ": status " << status << ", not the end by signal " << sig;
        std::vector<std::string> temps;
        for (const std::string& name : names_in(dir.path)) {
            if (name.find('.') != std::string::npos) temps.push_back(name);
        }
        if (!temps.empty() && rounds_with_temps++ == 0) first_left = temps[0];
    }
    EXPECT_EQ(rounds_with_temps, 0) << "rounds out of " << ROUNDS << " that left a run temp, first " << first_left;
}

}  // namespace
