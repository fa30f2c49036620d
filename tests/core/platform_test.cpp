// The POSIX side of the platform layer: seeks past 4 GiB, file kinds and identities,
// folder parts of names, links, temporary files, their guard against signals, and replacement;
// the guard and the record of temporary files used by runs in several threads at once.
#include "core/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

}  // namespace
