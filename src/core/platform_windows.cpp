// The Windows half of the platform layer.
#include "core/platform.h"
#include "core/platform_shared.h"

#include <cstring>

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

int platform_sync_fd(int fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) return EIO;
    count_synced_file();
    return 0;
}

// Windows writes a file's cached data out on its own; there is no call to hurry it.
void platform_start_writeback(int) {}

// The C runtime keeps strerror's text per thread.
const char* platform_error_text(int err) { return std::strerror(err); }

void platform_hold_write_signals(bool) {}

namespace {

// The console handler runs on a thread of its own, which never changes the record: it ends
// the record (run_temps_end waits for a change under way on another thread), and for good,
// so that no temporary file is made or renamed until the process ends. It works from the
// names the system was given for the files.
SRWLOCK run_temps_lock = SRWLOCK_INIT;
wchar_t run_temp_system_names[PLATFORM_RUN_TEMP_SLOTS][WIDE_MAX];

void delete_run_temp(int32_t slot) { DeleteFileW(run_temp_system_names[slot]); }

BOOL WINAPI remove_run_temps(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    run_temps_end(delete_run_temp);
    // The next handler, the system's, ends the process as the event always did.
    return FALSE;
}

// Every run's guard: the first adds the handler, the last release takes it away.
SRWLOCK guards_lock = SRWLOCK_INIT;
int guards = 0;

}  // namespace

void platform_guard_run_temps(bool on) {
    AcquireSRWLockExclusive(&guards_lock);
    if (on && guards++ == 0) {
        SetConsoleCtrlHandler(remove_run_temps, TRUE);
    } else if (!on && guards > 0 && --guards == 0) {
        SetConsoleCtrlHandler(remove_run_temps, FALSE);
    }
    ReleaseSRWLockExclusive(&guards_lock);
}

void run_temps_change(void (*change)(void* arg), void* arg) {
    AcquireSRWLockExclusive(&run_temps_lock);
    change(arg);
    ReleaseSRWLockExclusive(&run_temps_lock);
}

int run_temp_create(char* templ, int32_t slot) { return make_temp(templ, run_temp_system_names[slot]); }

// The move was written through (platform_replace_file).
bool commit_made_durable(const char*) { return true; }

namespace {

// The errno value nearest to a failure of the system's.
int errno_of(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// The lock covers one byte far past any id, which others can then read.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

bool lock_range(HANDLE h) {
    OVERLAPPED at = {};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

int64_t written_holder(HANDLE h) {
    char text[32];
    DWORD n = 0;
    OVERLAPPED at = {};
    if (!ReadFile(h, text, sizeof text - 1, &n, &at) || n == 0) return -1;
    int64_t id = 0;
    DWORD k = 0;
    for (; k < n && text[k] >= '0' && text[k] <= '9' && k < 18; ++k) id = id * 10 + (text[k] - '0');
    return k > 0 && k < n && text[k] == '\n' ? id : -1;
}

// A holder that lets go marks its file deleted first: the name stays until the last handle
// to it is closed, and cannot be opened meanwhile.
bool delete_pending(HANDLE h) {
    FILE_STANDARD_INFO info;
    return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

// Marks the file of `name` deleted when it is still the locked one, `locked`.
void remove_locked(const wchar_t* name, HANDLE locked) {
    HANDLE h = CreateFileW(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const platform_identity named = identity_of_handle(h);
    const platform_identity held = identity_of_handle(locked);
    if (named.known && held.known && named.volume == held.volume && named.index == held.index) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
}

}  // namespace

// The lock belongs to the handle, which the system closes when the process ends. Every
// share mode, so that others can open the file to read the id and try the lock; no right to
// delete, which would keep out a reader that shares no deleting. The reparse point itself is
// opened, never what it leads to.
int32_t platform_take_lock(const char* path, platform_file_lock* lock, int64_t* holder, int* err) {
    *lock = {reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE), false};
    *holder = -1;
    *err = 0;
    wchar_t wide[WIDE_MAX];
    if (!system_name(path, wide)) {
        *err = ENOENT;
        return PLATFORM_LOCK_FAILED;
    }
    // By name: the system refuses to open a folder as a file with the error a deleted file
    // gives too, which is waited out below.
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *err = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : EISDIR;
        return PLATFORM_LOCK_FAILED;
    }
    for (int32_t attempt = 0; attempt < 100; ++attempt) {
        HANDLE h =
            CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            // Refused while a holder's deleted file still has its name: a moment, then again.
            if (e == ERROR_ACCESS_DENIED && attempt + 1 < 100) {
                Sleep(10);
                continue;
            }
            *err = errno_of(e);
            return PLATFORM_LOCK_FAILED;
        }
        BY_HANDLE_FILE_INFORMATION info = {};
        if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            *err = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : EINVAL;
            CloseHandle(h);
            return PLATFORM_LOCK_FAILED;
        }
        if (!lock_range(h)) {
            const DWORD e = GetLastError();
            if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
                *holder = written_holder(h);
                CloseHandle(h);
                return PLATFORM_LOCK_BUSY;
            }
            CloseHandle(h);
            *err = errno_of(e);
            return PLATFORM_LOCK_FAILED;
        }
        if (delete_pending(h)) {
            CloseHandle(h);
            continue;
        }
        char text[32];
        const int len = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
        DWORD written = 0;
        OVERLAPPED at = {};
        LARGE_INTEGER zero = {};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h) ||
            !WriteFile(h, text, static_cast<DWORD>(len), &written, &at) || written != static_cast<DWORD>(len)) {
            *err = errno_of(GetLastError());
            remove_locked(wide, h);
            CloseHandle(h);
            return PLATFORM_LOCK_FAILED;
        }
        *lock = {reinterpret_cast<intptr_t>(h), true};
        return PLATFORM_LOCK_TAKEN;
    }
    *err = EAGAIN;
    return PLATFORM_LOCK_FAILED;
}

void platform_drop_lock(const char* path, platform_file_lock* lock) {
    if (!lock->held) return;
    HANDLE h = reinterpret_cast<HANDLE>(lock->handle);
    wchar_t wide[WIDE_MAX];
    if (system_name(path, wide)) remove_locked(wide, h);
    CloseHandle(h);
    *lock = {reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE), false};
}
