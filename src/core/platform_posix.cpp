// The POSIX half of the platform layer (Linux, and emscripten's POSIX layer for the page).
#include "core/platform.h"
#include "core/platform_shared.h"

#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <dirent.h>

void platform_utf8_args(int*, char***) {}

void platform_set_binary_stdout() {}

void platform_set_binary_stderr() {}

int32_t platform_fseek64(FILE* fp, int64_t offset, int whence) {
    return fseeko(fp, static_cast<off_t>(offset), whence);
}

int64_t platform_ftell64(FILE* fp) { return static_cast<int64_t>(ftello(fp)); }

int64_t platform_stream_size(FILE* fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The name is checked before anything is opened; the opened file is checked again, in
// case the name was replaced in between, and is opened without blocking so that even
// then the open cannot wait on a FIFO without a writer.
namespace {

// The stream of the input just opened as `fd` (without blocking), when it is a regular file;
// `fd` is closed otherwise.
FILE* input_stream(int fd, bool* irregular) {
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        const int e = known ? EINVAL : errno;
        *irregular = known;
        close(fd);
        errno = e;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) close(fd);
    return fp;
}

}  // namespace

FILE* platform_open_input(const char* path, bool* irregular) {
    *irregular = false;
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *irregular = true;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    return input_stream(fd, irregular);
}

platform_identity platform_stream_identity(FILE* fp) {
    struct stat st;
    if (fp == nullptr || fstat(fileno(fp), &st) != 0) return {0, 0, false};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

int32_t platform_name_status(const char* name, platform_identity* id) {
    *id = {0, 0, false};
    struct stat st;
    if (stat(name, &st) != 0) return errno == ENOENT ? PLATFORM_NAME_MISSING : PLATFORM_NAME_ERROR;
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
    return S_ISREG(st.st_mode) ? PLATFORM_NAME_REGULAR : PLATFORM_NAME_OTHER;
}

bool platform_same_name(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

size_t platform_folder_end(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

bool platform_folder_name(const char* path, size_t len, char* out, size_t out_size) {
    if ((len == 0 ? 1 : len) + 1 > out_size) return false;
    if (len == 0) {
        std::strcpy(out, ".");
    } else {
        std::memcpy(out, path, len);
        out[len] = '\0';
    }
    return true;
}

// Symbolic links followed before a name counts as a loop, as the system counts them.
constexpr int32_t MAX_LINK_HOPS = 40;

namespace {

// The kernel's protected_symlinks rule for the link `link` (lstat'ed as `st`), whose
// folder part ends at `folder_end`.
bool may_follow(const char* link, size_t folder_end, const struct stat& st) {
    char folder[4097];
    if (!platform_folder_name(link, folder_end, folder, sizeof folder)) return false;
    struct stat dir;
    if (stat(folder, &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || st.st_uid == geteuid() || st.st_uid == dir.st_uid;
}

}  // namespace

// A link's relative target is taken from the link's folder.
int32_t platform_follow_links(const char* name, char* target, size_t size) {
    if (std::strlen(name) >= size) return PLATFORM_LINKS_BROKEN;
    std::strcpy(target, name);
    for (int32_t hops = 0;; ++hops) {
        struct stat st;
        if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return PLATFORM_LINKS_FOLLOWED;
        if (hops == MAX_LINK_HOPS) return PLATFORM_LINKS_BROKEN;
        const size_t folder = platform_folder_end(target);
        if (!may_follow(target, folder, st)) return PLATFORM_LINKS_UNTRUSTED;
        char link[4096];
        const size_t room = size < sizeof link ? size : sizeof link;
        ssize_t n = readlink(target, link, room);
        if (n <= 0 || static_cast<size_t>(n) >= room) return PLATFORM_LINKS_BROKEN;
        link[n] = '\0';
        const size_t kept = link[0] == '/' ? 0 : folder;
        if (kept + static_cast<size_t>(n) >= size) return PLATFORM_LINKS_BROKEN;
        std::memcpy(target + kept, link, static_cast<size_t>(n) + 1);
    }
}

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int GUARDED_COUNT = sizeof GUARDED_SIGNALS / sizeof GUARDED_SIGNALS[0];

// Blocks the guarded signals on the calling thread while it lives: the run temps' handler,
// which waits for a change of the record to end, must not run on a thread that holds a lock
// such a change takes.
class guarded_signals_blocked {
  public:
    guarded_signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : GUARDED_SIGNALS) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~guarded_signals_blocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    guarded_signals_blocked(const guarded_signals_blocked&) = delete;
    guarded_signals_blocked& operator=(const guarded_signals_blocked&) = delete;

  private:
    sigset_t before_;
};

#ifndef __EMSCRIPTEN__
// The umask can be read only by setting it: two threads doing so at once could each read
// the other's 0 and leave the process with it. Making a run temp takes the lock.
std::mutex umask_lock;

mode_t current_umask() {
    guarded_signals_blocked blocked;
    std::lock_guard<std::mutex> hold(umask_lock);
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}
#endif

int open_new_temp(int dir, char* templ);

}  // namespace

#ifdef __EMSCRIPTEN__
// emscripten's umask is a number of its own, 0777 from the start, that none of its file
// systems applies: the file is made with 0666 for the host to take its own umask from (node's
// open under NODERAWFS), and MEMFS, which has none, keeps 0666.
int platform_make_temp(char* templ) {
    const size_t len = std::strlen(templ);
    if (len < 6 || std::strcmp(templ + len - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    return open_new_temp(AT_FDCWD, templ);
}
#else
int platform_make_temp(char* templ) {
    const mode_t mask = current_umask();
    int fd = mkstemp(templ);
    if (fd < 0) return -1;
    if (fchmod(fd, static_cast<mode_t>(0666 & ~mask)) != 0) {
        close(fd);
        unlink(templ);
        return -1;
    }
    return fd;
}
#endif

FILE* platform_fdopen_write(int fd) { return fdopen(fd, "wb"); }

void platform_close_fd(int fd) { close(fd); }

int32_t platform_remove_file(const char* name) { return unlink(name); }

int32_t platform_replace_file(const char* from, const char* to) { return rename(from, to); }

bool platform_may_replace(const char* name, const char* folder) {
    // Writing into the file took its write permission for the user; the rename that
    // replaces it takes only the folder's, so the file's is asked for here.
    if (access(name, W_OK) != 0) return false;
    struct stat file;
    struct stat dir;
    if (lstat(name, &file) != 0 || stat(folder, &dir) != 0) return false;
    if ((dir.st_mode & S_ISVTX) == 0) return true;
    // The rule the system applies to renames in a sticky folder.
    const uid_t user = geteuid();
    return user == 0 || file.st_uid == user || dir.st_uid == user;
}

namespace {

// Gives `fd` the owner, group and bits of `st` as far as platform_keep_permissions says.
bool keep_permissions_of(int fd, const struct stat& st) {
    // Before the bits: a change of owner may clear some of them. Refusals are no error,
    // the file is then the user's, as a new one would be.
    int refused = 0;
    if (geteuid() == 0) {
        refused = fchown(fd, st.st_uid, st.st_gid);
    } else {
        refused = fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    (void)refused;
    return fchmod(fd, st.st_mode & 0777) == 0;
}

}  // namespace

bool platform_keep_permissions(int fd, const char* like) {
    struct stat st;
    if (stat(like, &st) != 0) return errno == ENOENT;
    return keep_permissions_of(fd, st);
}

int platform_sync_fd(int fd) {
    if (fsync(fd) != 0) return errno;
    count_synced_file();
    return 0;
}

void platform_start_writeback(int fd) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    if (fd >= 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

// Safe in threads: glibc (2.32 on) returns constant texts, and writes the text of an
// unknown value into a buffer of the calling thread's own; emscripten's libc has constant
// texts only. (strerror_r would need a buffer per thread, which WebAssembly without
// threads does not link.)
const char* platform_error_text(int err) { return std::strerror(err); }

namespace {

// Every run's holds and guards are counted under this lock: the first of them replaces the
// process's handling of the signals, the last release puts it back.
std::mutex dispositions_lock;

int held_write_signals = 0;
constexpr int WRITE_SIGNALS[] = {SIGPIPE, SIGXFSZ};
constexpr int WRITE_SIGNAL_COUNT = sizeof WRITE_SIGNALS / sizeof WRITE_SIGNALS[0];
struct sigaction write_signal_saved[WRITE_SIGNAL_COUNT];
bool write_signal_replaced[WRITE_SIGNAL_COUNT];

}  // namespace

void platform_hold_write_signals(bool on) {
    std::lock_guard<std::mutex> hold(dispositions_lock);
    if (on && held_write_signals++ == 0) {
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (int k = 0; k < WRITE_SIGNAL_COUNT; ++k) {
            struct sigaction before;
            write_signal_replaced[k] = false;
            if (sigaction(WRITE_SIGNALS[k], nullptr, &before) != 0) continue;
            // A caller's own handling, or an ignored signal, is left as it is.
            if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) continue;
            write_signal_saved[k] = before;
            write_signal_replaced[k] = sigaction(WRITE_SIGNALS[k], &ignore, nullptr) == 0;
        }
    } else if (!on && held_write_signals > 0 && --held_write_signals == 0) {
        for (int k = 0; k < WRITE_SIGNAL_COUNT; ++k) {
            if (write_signal_replaced[k]) sigaction(WRITE_SIGNALS[k], &write_signal_saved[k], nullptr);
            write_signal_replaced[k] = false;
        }
    }
}

namespace {

int guards = 0;
// Written before the handler is installed, read by it.
struct sigaction saved_actions[GUARDED_COUNT];
bool replaced_actions[GUARDED_COUNT];

// Run temps are recorded only under this lock; the handler takes none.
std::mutex run_temps_lock;

// The folder of each slot's run temp: AT_FDCWD for a path, or a handle of the run temp's own,
// so that the handler reaches the folder whatever its caller has closed since.
int run_temp_dirs[PLATFORM_RUN_TEMP_SLOTS];

void unlink_run_temp(int32_t slot) {
    unlinkat(run_temp_dirs[slot] != 0 ? run_temp_dirs[slot] : AT_FDCWD, run_temp_name(slot), 0);
    if (run_temp_dirs[slot] > 0) close(run_temp_dirs[slot]);
    run_temp_dirs[slot] = AT_FDCWD;
}

// Runs on any thread but one changing the record (run_temps_end waits for the change on
// another); only async-signal-safe calls.
void remove_run_temps(int sig) {
    const int saved_errno = errno;
    run_temps_end(unlink_run_temp);
    // The signal is blocked until this handler returns; it then takes its former course,
    // by default the end of the process with the signal's status: until then, no other
    // thread makes a file that would outlive it. A handler of the program's own keeps the
    // process running, and the record working.
    bool ends = true;
    for (int k = 0; k < GUARDED_COUNT; ++k) {
        if (GUARDED_SIGNALS[k] != sig) continue;
        sigaction(sig, &saved_actions[k], nullptr);
        ends = (saved_actions[k].sa_flags & SA_SIGINFO) == 0 && saved_actions[k].sa_handler == SIG_DFL;
    }
    raise(sig);
    if (!ends) run_temps_resume();
    errno = saved_errno;
}

}  // namespace

void platform_guard_run_temps(bool on) {
    std::lock_guard<std::mutex> hold(dispositions_lock);
    if (!on) {
        if (guards == 0 || --guards > 0) return;
        for (int k = 0; k < GUARDED_COUNT; ++k) {
            if (replaced_actions[k]) sigaction(GUARDED_SIGNALS[k], &saved_actions[k], nullptr);
            replaced_actions[k] = false;
        }
        return;
    }
    if (guards++ > 0) return;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = remove_run_temps;
    sigemptyset(&act.sa_mask);
    for (int sig : GUARDED_SIGNALS) sigaddset(&act.sa_mask, sig);
    for (int k = 0; k < GUARDED_COUNT; ++k) {
        struct sigaction before;
        if (sigaction(GUARDED_SIGNALS[k], nullptr, &before) != 0) continue;
        // An ignored signal stays ignored: a run started with nohup must outlive its terminal.
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) continue;
        saved_actions[k] = before;
        replaced_actions[k] = sigaction(GUARDED_SIGNALS[k], &act, nullptr) == 0;
    }
}

// The signals stay blocked on this thread for the whole change, so that no handler runs here
// between a file and its record; a handler on another thread waits for the change to end.
void run_temps_change(void (*change)(void* arg), void* arg) {
    guarded_signals_blocked blocked;
    std::lock_guard<std::mutex> hold(run_temps_lock);
    change(arg);
}

namespace {

int dir_fd(const platform_dir* dir) {
    return dir != nullptr && dir->handle != PLATFORM_NO_DIR ? static_cast<int>(dir->handle) : AT_FDCWD;
}

// One entry of a folder: no separator, and not the folder itself or its parent.
bool entry_name(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strchr(name, '/') == nullptr;
}

int32_t error_now() { return errno != 0 ? errno : EIO; }

// Six letters of a name no one can guess ahead.
void draw_suffix(char* suffix) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    draw_temp_suffix(suffix, static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                                 (static_cast<uint64_t>(getpid()) << 40));
}

// A new file of the name `templ` in the folder `dir`, its last six bytes drawn, with the
// permissions fopen(..., "wb") gives.
int open_new_temp(int dir, char* templ) {
    const size_t len = std::strlen(templ);
    for (int32_t attempt = 0; attempt < 1000; ++attempt) {
        draw_suffix(templ + len - 6);
        const int made = openat(dir, templ, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (made >= 0 || errno != EEXIST) return made;
    }
    return -1;
}

// open_new_temp for a name of the folder `fd` itself.
int make_temp_at(int fd, char* templ) {
    if (std::strlen(templ) < 6 || !entry_name(templ)) {
        errno = EINVAL;
        return -1;
    }
    return open_new_temp(fd, templ);
}

}  // namespace

int run_temp_create(const platform_dir* dir, char* templ, int32_t slot) {
    run_temp_dirs[slot] = AT_FDCWD;
    if (dir == nullptr) return platform_make_temp(templ);
    const int held = fcntl(dir_fd(dir), F_DUPFD_CLOEXEC, 3);
    if (held < 0) return -1;
    const int fd = make_temp_at(held, templ);
    if (fd < 0) {
        const int e = errno;
        close(held);
        errno = e;
        return -1;
    }
    run_temp_dirs[slot] = held;
    return fd;
}

void run_temp_release(int32_t slot) {
    if (run_temp_dirs[slot] > 0) close(run_temp_dirs[slot]);
    run_temp_dirs[slot] = AT_FDCWD;
}

// The folder part of `to` opened and synced, so that the rename in it is on the disk.
bool commit_made_durable(const char* to) {
    char folder[4097];
    if (!platform_folder_name(to, platform_folder_end(to), folder, sizeof folder)) return false;
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

namespace {

// The id a holder wrote at the start of the lock file: digits and "\n", or -1.
int64_t written_holder(int fd) {
    char text[32];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    int64_t id = 0;
    ssize_t k = 0;
    for (; k < n && text[k] >= '0' && text[k] <= '9' && k < 18; ++k) id = id * 10 + (text[k] - '0');
    return k > 0 && k < n && text[k] == '\n' ? id : -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

namespace {

// The refusals of a lock file that is not the user's own: a link, another kind, a second
// name of another file, another user's file.
int32_t refused_lock(const struct stat& st, int* err) {
    if (!S_ISREG(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (st.st_nlink != 1) {
        *err = EMLINK;
    } else if (st.st_uid != geteuid()) {
        *err = EPERM;
    } else {
        return PLATFORM_LOCK_TAKEN;
    }
    return PLATFORM_LOCK_REFUSED;
}

// flock's lock belongs to the open file, so the kernel lets it go with the process. A holder
// that lets go removes the file first: one that was opened before that and locked after it
// is no longer the file of the name, and is opened again. A file that is there is opened
// for reading only until it is known to be a lock file of the user's; the descriptor it is
// written through is checked to be that same file before anything is written.
int32_t take_lock(int dir, const char* name, platform_file_lock* lock, int64_t* holder, int* err) {
    *lock = {-1, false};
    *holder = -1;
    *err = 0;
    for (int32_t attempt = 0; attempt < 100; ++attempt) {
        bool made = false;
        int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0 && errno == EEXIST) continue;
            made = fd >= 0;
        }
        if (fd < 0) {
            *err = errno;
            struct stat there;
            if (fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode)) {
                *err = S_ISLNK(there.st_mode) ? ELOOP : S_ISDIR(there.st_mode) ? EISDIR : EINVAL;
                return PLATFORM_LOCK_REFUSED;
            }
            return *err == ELOOP ? PLATFORM_LOCK_REFUSED : PLATFORM_LOCK_FAILED;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0) {
            *err = errno;
            close(fd);
            return PLATFORM_LOCK_FAILED;
        }
        // No name left: its holder let go and removed it meanwhile.
        if (opened.st_nlink == 0 && S_ISREG(opened.st_mode)) {
            close(fd);
            continue;
        }
        if (refused_lock(opened, err) != PLATFORM_LOCK_TAKEN) {
            close(fd);
            return PLATFORM_LOCK_REFUSED;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            if (e == EWOULDBLOCK) *holder = written_holder(fd);
            close(fd);
            if (e == EWOULDBLOCK) return PLATFORM_LOCK_BUSY;
            *err = e;
            return PLATFORM_LOCK_FAILED;
        }
        int out = made ? fd : openat(dir, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat writing;
        struct stat named;
        const bool same = out >= 0 && fstat(out, &writing) == 0 && same_file(writing, opened) &&
                          fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, opened);
        if (!same) {
            const int e = errno;
            if (out >= 0 && out != fd) close(out);
            close(fd);
            if (out >= 0 || e == ENOENT || e == ELOOP) continue;
            *err = e;
            return PLATFORM_LOCK_FAILED;
        }
        char text[32];
        const int len = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(getpid()));
        errno = 0;
        const bool written = ftruncate(out, 0) == 0 && pwrite(out, text, static_cast<size_t>(len), 0) == len;
        const int e = errno;
        if (out != fd) close(out);
        if (!written) {
            *err = e != 0 ? e : EIO;
            unlinkat(dir, name, 0);
            close(fd);
            return PLATFORM_LOCK_FAILED;
        }
        *lock = {fd, true};
        return PLATFORM_LOCK_TAKEN;
    }
    // Taken and let go again each time, by others faster than this process.
    *err = EAGAIN;
    return PLATFORM_LOCK_FAILED;
}

void drop_lock(int dir, const char* name, platform_file_lock* lock) {
    if (!lock->held) return;
    const int fd = static_cast<int>(lock->handle);
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
        unlinkat(dir, name, 0);
    }
    close(fd);
    *lock = {-1, false};
}

}  // namespace

int32_t platform_take_lock(const char* path, platform_file_lock* lock, int64_t* holder, int* err) {
    return take_lock(AT_FDCWD, path, lock, holder, err);
}

void platform_drop_lock(const char* path, platform_file_lock* lock) { drop_lock(AT_FDCWD, path, lock); }

int32_t platform_take_lock_at(const platform_dir* dir, const char* name, platform_file_lock* lock, int64_t* holder,
                              int* err) {
    if (!entry_name(name)) {
        *lock = {-1, false};
        *holder = -1;
        *err = EINVAL;
        return PLATFORM_LOCK_FAILED;
    }
    return take_lock(dir_fd(dir), name, lock, holder, err);
}

void platform_drop_lock_at(const platform_dir* dir, const char* name, platform_file_lock* lock) {
    drop_lock(dir_fd(dir), name, lock);
}

int32_t platform_dir_open(const char* path, platform_dir* dir) {
    dir->handle = PLATFORM_NO_DIR;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_now();
    dir->handle = fd;
    return 0;
}

namespace {

// Why the entry `name` of `fd` could not be opened as what was asked: a link or another kind.
int32_t why_not_opened(int fd, const char* name, int err, mode_t wanted) {
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return err;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if ((st.st_mode & S_IFMT) != wanted) return wanted == S_IFDIR ? ENOTDIR : EINVAL;
    return err;
}

}  // namespace

int32_t platform_dir_open_beneath(const platform_dir* dir, const char* rel, platform_dir* out) {
    out->handle = PLATFORM_NO_DIR;
    int fd = openat(dir_fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_now();
    const std::string path = rel;
    for (size_t begin = 0; begin < path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(begin, end - begin);
        begin = end + 1;
        if (!entry_name(part.c_str())) {
            close(fd);
            return EINVAL;
        }
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int32_t e = why_not_opened(fd, part.c_str(), error_now(), S_IFDIR);
            close(fd);
            return e;
        }
        close(fd);
        fd = next;
    }
    out->handle = fd;
    return 0;
}

int32_t platform_dir_make(const platform_dir* dir, const char* name) {
    if (!entry_name(name)) return EINVAL;
    return mkdirat(dir_fd(dir), name, 0777) == 0 ? 0 : error_now();
}

void platform_dir_close(platform_dir* dir) {
    if (dir->handle != PLATFORM_NO_DIR) close(static_cast<int>(dir->handle));
    dir->handle = PLATFORM_NO_DIR;
}

platform_identity platform_dir_identity(const platform_dir* dir) {
    struct stat st;
    if (fstat(dir_fd(dir), &st) != 0) return {0, 0, false};
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

int32_t platform_dir_sync(const platform_dir* dir) { return fsync(dir_fd(dir)) == 0 ? 0 : error_now(); }

int32_t platform_dir_list(const platform_dir* dir, void (*each)(void* user, const char* name), void* user) {
    // A description of its own: the listing's position is not the caller's handle's.
    const int fd = openat(dir_fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return error_now();
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        const int32_t e = error_now();
        close(fd);
        return e;
    }
    int32_t result = 0;
    for (;;) {
        errno = 0;
        const struct dirent* e = readdir(d);
        if (e == nullptr) {
            result = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) each(user, e->d_name);
    }
    closedir(d);
    return result;
}

int32_t platform_entry_at(const platform_dir* dir, const char* name, platform_entry* entry) {
    *entry = {PLATFORM_ENTRY_ERROR, {0, 0, false}, 0, false, -1};
    if (!entry_name(name)) return entry->kind;
    struct stat st;
    if (fstatat(dir_fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) entry->kind = PLATFORM_ENTRY_MISSING;
        return entry->kind;
    }
    entry->id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
    entry->names = static_cast<uint64_t>(st.st_nlink);
    entry->mine = st.st_uid == geteuid();
    entry->size = static_cast<int64_t>(st.st_size);
    entry->kind = S_ISREG(st.st_mode)   ? PLATFORM_ENTRY_FILE
                  : S_ISDIR(st.st_mode) ? PLATFORM_ENTRY_FOLDER
                  : S_ISLNK(st.st_mode) ? PLATFORM_ENTRY_LINK
                                        : PLATFORM_ENTRY_OTHER;
    return entry->kind;
}

FILE* platform_open_input_at(const platform_dir* dir, const char* name, bool* irregular) {
    *irregular = false;
    if (!entry_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = openat(dir_fd(dir), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *irregular = errno == ELOOP;
        return nullptr;
    }
    return input_stream(fd, irregular);
}

int32_t platform_remove_at(const platform_dir* dir, const char* name) {
    if (!entry_name(name)) return errno = EINVAL;
    return unlinkat(dir_fd(dir), name, 0) == 0 ? 0 : error_now();
}

int32_t platform_remove_folder_at(const platform_dir* dir, const char* name) {
    if (!entry_name(name)) return errno = EINVAL;
    return unlinkat(dir_fd(dir), name, AT_REMOVEDIR) == 0 ? 0 : error_now();
}

int32_t platform_rename_at(const platform_dir* from_dir, const char* from, const platform_dir* to_dir, const char* to) {
    if (!entry_name(from) || !entry_name(to)) return errno = EINVAL;
    return renameat(dir_fd(from_dir), from, dir_fd(to_dir), to) == 0 ? 0 : error_now();
}

bool platform_may_replace_at(const platform_dir* dir, const char* name) {
    struct stat file;
    struct stat folder;
    if (!entry_name(name) || fstatat(dir_fd(dir), name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
        fstat(dir_fd(dir), &folder) != 0) {
        return false;
    }
    // As platform_may_replace: the file's own write permission, and the sticky folder's rule.
    if (faccessat(dir_fd(dir), name, W_OK, 0) != 0) return false;
    if ((folder.st_mode & S_ISVTX) == 0) return true;
    const uid_t user = geteuid();
    return user == 0 || file.st_uid == user || folder.st_uid == user;
}

bool platform_keep_permissions_at(int fd, const platform_dir* dir, const char* like) {
    struct stat st;
    if (!entry_name(like) || fstatat(dir_fd(dir), like, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && keep_permissions_of(fd, st);
}
