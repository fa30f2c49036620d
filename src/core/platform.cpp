#include "core/platform.h"

#include <cstring>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>

namespace {

// UTF-16 units for any name the program handles: the writer's 4096 bytes and a suffix,
// made absolute in a deep folder.
constexpr int WIDE_MAX = 8192;

// False for a name that is not well-formed UTF-8 or too long: no file has such a name.
bool to_wide(const char* name, wchar_t* out) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, out, WIDE_MAX) > 0;
}

// Paths from this length on take the long form: below MAX_PATH, with the margin that the
// system keeps for folders.
constexpr DWORD LONG_FROM = MAX_PATH - 12;

// The name the system is given for `name`. One whose absolute path is short is passed as
// it is. A longer one, which the usual form does not reach, is made absolute by the
// system's own rules ('/' as a separator, "." and "..", trailing dots and blanks) and
// given in the long form, "\\?\C:\..." or "\\?\UNC\server\share\...", which the
// system takes without those rules and up to 32767 units: so it names the same file.
bool system_name(const char* name, wchar_t* out) {
    wchar_t wide[WIDE_MAX];
    if (!to_wide(name, wide)) return false;
    wchar_t full[WIDE_MAX];
    const DWORD n = GetFullPathNameW(wide, WIDE_MAX, full, nullptr);
    if (n >= WIDE_MAX) return false;
    // Short, or a name the system's rules refuse to make absolute: passed on unchanged.
    if (n == 0 || n < LONG_FROM) {
        wcscpy(out, wide);
        return true;
    }
    const wchar_t* prefix = L"\\\\?\\";
    const wchar_t* rest = full;
    if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
        prefix = L"";  // a long or a device form already
    } else if (full[0] == L'\\' && full[1] == L'\\') {
        prefix = L"\\\\?\\UNC\\";
        rest = full + 2;
    }
    if (wcslen(prefix) + wcslen(rest) >= static_cast<size_t>(WIDE_MAX)) return false;
    wcscpy(out, prefix);
    wcscat(out, rest);
    return true;
}

platform_identity identity_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return {0, 0, false};
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {info.dwVolumeSerialNumber, index, true};
}

}  // namespace

void platform_utf8_args(int* argc, char*** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return;
    // Kept until the process ends, like the arguments the runtime hands to main.
    char** args = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    bool ok = args != nullptr;
    for (int i = 0; ok && i < count; ++i) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        args[i] = len > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(len))) : nullptr;
        ok = args[i] != nullptr && WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, args[i], len, nullptr, nullptr) == len;
    }
    LocalFree(wide);
    if (!ok) {
        // The narrow arguments still name every ASCII file.
        for (int i = 0; args != nullptr && i < count; ++i) std::free(args[i]);
        std::free(args);
        return;
    }
    *argc = count;
    *argv = args;
}

void platform_set_binary_stdout() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void platform_set_binary_stderr() {
    std::fflush(stderr);
    _setmode(_fileno(stderr), _O_BINARY);
}

int32_t platform_fseek64(FILE* fp, int64_t offset, int whence) { return _fseeki64(fp, offset, whence); }

int64_t platform_ftell64(FILE* fp) { return _ftelli64(fp); }

int64_t platform_stream_size(FILE* fp) {
    struct _stat64 st;
    if (_fstat64(_fileno(fp), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

FILE* platform_open_input(const char* path, bool* irregular) {
    *irregular = false;
    wchar_t wide[WIDE_MAX];
    if (!system_name(path, wide)) return nullptr;
    // A folder is refused by name; the opened handle is checked again, in case the name
    // was replaced in between. Opening a pipe or device never waits.
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *irregular = true;
        return nullptr;
    }
    HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *irregular = true;
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* fp = _fdopen(fd, "rb");
    if (fp == nullptr) _close(fd);
    return fp;
}

platform_identity platform_stream_identity(FILE* fp) {
    if (fp == nullptr) return {0, 0, false};
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))));
}

int32_t platform_name_status(const char* name, platform_identity* id) {
    *id = {0, 0, false};
    wchar_t wide[WIDE_MAX];
    if (!system_name(name, wide)) return PLATFORM_NAME_ERROR;
    // Attributes only, shared with everyone, and folders too: nothing is locked or read.
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? PLATFORM_NAME_MISSING
                                                                            : PLATFORM_NAME_ERROR;
    }
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    *id = identity_of_handle(h);
    CloseHandle(h);
    if (type != FILE_TYPE_DISK) return PLATFORM_NAME_OTHER;
    if (!known) return PLATFORM_NAME_ERROR;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PLATFORM_NAME_OTHER : PLATFORM_NAME_REGULAR;
}

bool platform_same_name(const char* a, const char* b) {
    wchar_t wide_a[WIDE_MAX];
    wchar_t wide_b[WIDE_MAX];
    if (!to_wide(a, wide_a) || !to_wide(b, wide_b)) return std::strcmp(a, b) == 0;
    return CompareStringOrdinal(wide_a, -1, wide_b, -1, TRUE) == CSTR_EQUAL;
}

size_t platform_folder_end(const char* path) {
    size_t end = 0;
    for (size_t k = 0; path[k] != '\0'; ++k) {
        if (path[k] == '/' || path[k] == '\\' || path[k] == ':') end = k + 1;
    }
    return end;
}

bool platform_folder_name(const char* path, size_t len, char* out, size_t out_size) {
    // "C:" alone is the drive's current folder, which the system names "C:.".
    const bool drive_only = len > 0 && path[len - 1] == ':';
    const size_t need = (len == 0 ? 1 : len) + (drive_only ? 1 : 0) + 1;
    if (need > out_size) return false;
    if (len == 0) {
        std::strcpy(out, ".");
        return true;
    }
    std::memcpy(out, path, len);
    if (drive_only) out[len++] = '.';
    out[len] = '\0';
    return true;
}

// Names are taken as they are: links on Windows need rights few accounts have, and an
// output name that is one is replaced by the output rather than followed.
int32_t platform_follow_links(const char* name, char* target, size_t size) {
    if (std::strlen(name) >= size) return PLATFORM_LINKS_BROKEN;
    std::strcpy(target, name);
    return PLATFORM_LINKS_FOLLOWED;
}

namespace {

// platform_make_temp, also giving the name the system was given for the file. Others may
// delete the file while it is open: so the console handler below can remove it.
int make_temp(char* templ, wchar_t* made) {
    const size_t len = std::strlen(templ);
    if (len < 6) return -1;
    char* suffix = templ + len - 6;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t state = static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
    for (int32_t attempt = 0; attempt < 1000; ++attempt) {
        // splitmix64: any spread of values will do, the exclusive create makes it safe.
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int k = 0; k < 6; ++k) {
            suffix[k] = letters[z % 62];
            z /= 62;
        }
        if (!system_name(templ, made)) return -1;
        HANDLE h = CreateFileW(made, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
            return -1;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);
            DeleteFileW(made);
        }
        return fd;
    }
    return -1;
}

}  // namespace

int platform_make_temp(char* templ) {
    wchar_t made[WIDE_MAX];
    return make_temp(templ, made);
}

FILE* platform_fdopen_write(int fd) { return _fdopen(fd, "wb"); }

void platform_close_fd(int fd) { _close(fd); }

int32_t platform_remove_file(const char* name) {
    wchar_t wide[WIDE_MAX];
    if (!system_name(name, wide)) return -1;
    return DeleteFileW(wide) ? 0 : -1;
}

int32_t platform_replace_file(const char* from, const char* to) {
    wchar_t wide_from[WIDE_MAX];
    wchar_t wide_to[WIDE_MAX];
    if (!system_name(from, wide_from) || !system_name(to, wide_to)) return -1;
    // Write-through: the move is on the disk when the call returns, as a synced folder is.
    return MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

bool platform_may_replace(const char* name, const char*) {
    wchar_t wide[WIDE_MAX];
    if (!system_name(name, wide)) return false;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    // The replacing rename fails while another program has the file open (a player with
    // the output of the last run, the usual case); an open that shares nothing fails then
    // too. It asks for what the rename needs, writing and deleting, and changes nothing.
    HANDLE h = CreateFileW(wide, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

bool platform_keep_permissions(int, const char*) { return true; }

namespace {
platform_sync_counts sync_counts;
}

int platform_sync_fd(int fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) return EIO;
    ++sync_counts.files;
    return 0;
}

platform_sync_counts platform_sync_counted() { return sync_counts; }

const char* platform_error_text(int err) { return std::strerror(err); }

void platform_hold_write_signals(bool) {}

namespace {

// What the console handler works from: the run's temporary files, by the names the system
// was given for them. The handler runs on a thread of its own, so the record is changed
// only under the lock, and the handler keeps the lock to the end of the process: after it,
// no temporary file is made or renamed.
constexpr int RUN_TEMP_SLOTS = 4;
constexpr size_t RUN_TEMP_NAME = 4200;
SRWLOCK run_temp_lock = SRWLOCK_INIT;
char run_temp_names[RUN_TEMP_SLOTS][RUN_TEMP_NAME];
wchar_t run_temp_system_names[RUN_TEMP_SLOTS][WIDE_MAX];
bool run_temp_live[RUN_TEMP_SLOTS];

BOOL WINAPI remove_run_temps(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    AcquireSRWLockExclusive(&run_temp_lock);
    for (int k = 0; k < RUN_TEMP_SLOTS; ++k) {
        if (run_temp_live[k]) DeleteFileW(run_temp_system_names[k]);
    }
    // The next handler, the system's, ends the process as the event always did.
    return FALSE;
}

void forget_run_temp(const char* name) {
    for (int k = 0; k < RUN_TEMP_SLOTS; ++k) {
        if (run_temp_live[k] && std::strcmp(run_temp_names[k], name) == 0) run_temp_live[k] = false;
    }
}

}  // namespace

void platform_guard_run_temps(bool on) { SetConsoleCtrlHandler(remove_run_temps, on ? TRUE : FALSE); }

int platform_make_run_temp(char* templ) {
    AcquireSRWLockExclusive(&run_temp_lock);
    int fd = -1;
    for (int k = 0; k < RUN_TEMP_SLOTS; ++k) {
        if (run_temp_live[k]) continue;
        if (std::strlen(templ) < RUN_TEMP_NAME) fd = make_temp(templ, run_temp_system_names[k]);
        if (fd >= 0) {
            std::strcpy(run_temp_names[k], templ);
            run_temp_live[k] = true;
        }
        break;
    }
    ReleaseSRWLockExclusive(&run_temp_lock);
    return fd;
}

int32_t platform_remove_run_temp(const char* name) {
    AcquireSRWLockExclusive(&run_temp_lock);
    const int32_t result = platform_remove_file(name);
    forget_run_temp(name);
    ReleaseSRWLockExclusive(&run_temp_lock);
    return result;
}

int32_t platform_commit_run_temp(const char* from, const char* to) {
    AcquireSRWLockExclusive(&run_temp_lock);
    const int32_t result = platform_replace_file(from, to);
    if (result == 0) {
        forget_run_temp(from);
        ++sync_counts.folders;
    }
    ReleaseSRWLockExclusive(&run_temp_lock);
    return result;
}

#else  // POSIX

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
FILE* platform_open_input(const char* path, bool* irregular) {
    *irregular = false;
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *irregular = true;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        *irregular = known;
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* fp = fdopen(fd, "rb");
    if (fp == nullptr) close(fd);
    return fp;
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

int platform_make_temp(char* templ) {
    const mode_t mask = umask(0);
    umask(mask);
    int fd = mkstemp(templ);
    if (fd < 0) return -1;
    if (fchmod(fd, static_cast<mode_t>(0666 & ~mask)) != 0) {
        close(fd);
        unlink(templ);
        return -1;
    }
    return fd;
}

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

bool platform_keep_permissions(int fd, const char* like) {
    struct stat st;
    if (stat(like, &st) != 0) return errno == ENOENT;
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

namespace {

platform_sync_counts sync_counts;

// The folder part of `name` opened and synced, so that a rename in it is on the disk.
bool sync_folder_of(const char* name) {
    char folder[4097];
    if (!platform_folder_name(name, platform_folder_end(name), folder, sizeof folder)) return false;
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

int held_write_signals = 0;
constexpr int WRITE_SIGNALS[] = {SIGPIPE, SIGXFSZ};
constexpr int WRITE_SIGNAL_COUNT = sizeof WRITE_SIGNALS / sizeof WRITE_SIGNALS[0];
struct sigaction write_signal_saved[WRITE_SIGNAL_COUNT];
bool write_signal_replaced[WRITE_SIGNAL_COUNT];

}  // namespace

int platform_sync_fd(int fd) {
    if (fsync(fd) != 0) return errno;
    ++sync_counts.files;
    return 0;
}

platform_sync_counts platform_sync_counted() { return sync_counts; }

const char* platform_error_text(int err) { return std::strerror(err); }

void platform_hold_write_signals(bool on) {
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

// What the signal handler works from. A handler can reach only state outside any function,
// so the run's temporary files are recorded here; it reads the record and removes files,
// nothing else. The record is changed only while the signals are blocked, so the handler
// never sees a name whose file is not (or no longer) the run's.
constexpr int RUN_TEMP_SLOTS = 4;
constexpr size_t RUN_TEMP_NAME = 4200;
char run_temp_names[RUN_TEMP_SLOTS][RUN_TEMP_NAME];
volatile sig_atomic_t run_temp_live[RUN_TEMP_SLOTS];

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int GUARDED_COUNT = sizeof GUARDED_SIGNALS / sizeof GUARDED_SIGNALS[0];
struct sigaction saved_actions[GUARDED_COUNT];
bool replaced_actions[GUARDED_COUNT];

void remove_run_temps(int sig) {
    const int saved_errno = errno;
    for (int k = 0; k < RUN_TEMP_SLOTS; ++k) {
        if (run_temp_live[k] == 0) continue;
        unlink(run_temp_names[k]);
        run_temp_live[k] = 0;
    }
    // The signal is blocked until this handler returns; it then takes its former course,
    // by default the end of the process with the signal's status.
    for (int k = 0; k < GUARDED_COUNT; ++k) {
        if (GUARDED_SIGNALS[k] == sig) sigaction(sig, &saved_actions[k], nullptr);
    }
    raise(sig);
    errno = saved_errno;
}

void block_guarded_signals(sigset_t* before) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : GUARDED_SIGNALS) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, before);
}

void restore_signal_mask(const sigset_t* before) { sigprocmask(SIG_SETMASK, before, nullptr); }

void forget_run_temp(const char* name) {
    for (int k = 0; k < RUN_TEMP_SLOTS; ++k) {
        if (run_temp_live[k] != 0 && std::strcmp(run_temp_names[k], name) == 0) run_temp_live[k] = 0;
    }
}

}  // namespace

void platform_guard_run_temps(bool on) {
    if (!on) {
        for (int k = 0; k < GUARDED_COUNT; ++k) {
            if (replaced_actions[k]) sigaction(GUARDED_SIGNALS[k], &saved_actions[k], nullptr);
            replaced_actions[k] = false;
        }
        return;
    }
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = remove_run_temps;
    sigemptyset(&act.sa_mask);
    for (int sig : GUARDED_SIGNALS) sigaddset(&act.sa_mask, sig);
    for (int k = 0; k < GUARDED_COUNT; ++k) {
        if (replaced_actions[k]) continue;
        struct sigaction before;
        if (sigaction(GUARDED_SIGNALS[k], nullptr, &before) != 0) continue;
        // An ignored signal stays ignored: a run started with nohup must outlive its terminal.
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) continue;
        saved_actions[k] = before;
        replaced_actions[k] = sigaction(GUARDED_SIGNALS[k], &act, nullptr) == 0;
    }
}

int platform_make_run_temp(char* templ) {
    sigset_t before;
    block_guarded_signals(&before);
    int fd = -1;
    for (int k = 0; k < RUN_TEMP_SLOTS; ++k) {
        if (run_temp_live[k] != 0) continue;
        if (std::strlen(templ) < RUN_TEMP_NAME) fd = platform_make_temp(templ);
        if (fd >= 0) {
            std::strcpy(run_temp_names[k], templ);
            run_temp_live[k] = 1;
        }
        break;
    }
    restore_signal_mask(&before);
    return fd;
}

int32_t platform_remove_run_temp(const char* name) {
    sigset_t before;
    block_guarded_signals(&before);
    const int32_t result = unlink(name);
    forget_run_temp(name);
    restore_signal_mask(&before);
    return result;
}

int32_t platform_commit_run_temp(const char* from, const char* to) {
    sigset_t before;
    block_guarded_signals(&before);
    const int32_t result = rename(from, to);
    if (result == 0) forget_run_temp(from);
    restore_signal_mask(&before);
    if (result == 0 && sync_folder_of(to)) ++sync_counts.folders;
    return result;
}

#endif
