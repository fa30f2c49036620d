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
#include <winternl.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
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

platform_identity identity_of_info(const BY_HANDLE_FILE_INFORMATION& info) {
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {info.dwVolumeSerialNumber, index, true};
}

// The stream for reading of the open handle `h`, which it then owns; null (h closed) when
// none can be made.
FILE* read_stream(HANDLE h) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* fp = _fdopen(fd, "rb");
    if (fp == nullptr) _close(fd);
    return fp;
}

platform_identity identity_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return {0, 0, false};
    return identity_of_info(info);
}

bool same_identity(const platform_identity& a, const platform_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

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
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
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

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// --- Names opened relative to a folder's handle ---
//
// NtCreateFile with a folder's handle as the root looks up one entry in the folder the handle
// holds, whatever has become of the path that led there, and with FILE_OPEN_REPARSE_POINT
// opens a symbolic link, junction or mount point itself rather than what it leads to. ntdll
// is in every process, but the programs import only kernel32 and the C runtime: its calls
// are looked up by name, once.

using create_file_call = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
// The class as a ULONG: the header's enumeration stops short of the classes newer systems have.
using set_information_call = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using status_to_error_call = ULONG(NTAPI*)(NTSTATUS);

struct nt_calls {
    create_file_call create_file;
    set_information_call set_information;
    status_to_error_call status_to_error;
};

template <typename F>
F nt_call(HMODULE ntdll, const char* name) {
    const FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(found));
}

const nt_calls& nt() {
    static const nt_calls calls = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return nt_calls{nt_call<create_file_call>(ntdll, "NtCreateFile"),
                        nt_call<set_information_call>(ntdll, "NtSetInformationFile"),
                        nt_call<status_to_error_call>(ntdll, "RtlNtStatusToDosError")};
    }();
    return calls;
}

constexpr NTSTATUS NT_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS NT_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS NT_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS NT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS NT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS NT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS NT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS NT_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS NT_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS NT_NOT_SAME_DEVICE = static_cast<NTSTATUS>(0xC00000D4);
constexpr NTSTATUS NT_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101);
constexpr NTSTATUS NT_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);

constexpr ULONG RENAME_INFORMATION = 10;            // FileRenameInformation
constexpr ULONG DISPOSITION_INFORMATION = 13;       // FileDispositionInformation
constexpr ULONG DISPOSITION_INFORMATION_EX = 64;    // FileDispositionInformationEx, Windows 10 on
constexpr ULONG DISPOSITION_DELETE = 0x1;           // FILE_DISPOSITION_DELETE
constexpr ULONG DISPOSITION_POSIX_SEMANTICS = 0x2;  // FILE_DISPOSITION_POSIX_SEMANTICS

int errno_of_status(NTSTATUS status) {
    switch (status) {
        case NT_NAME_NOT_FOUND:
        case NT_PATH_NOT_FOUND:
            return ENOENT;
        case NT_NAME_COLLISION:
            return EEXIST;
        case NT_NAME_INVALID:
            return EINVAL;
        case NT_NOT_A_DIRECTORY:
            return ENOTDIR;
        case NT_FILE_IS_A_DIRECTORY:
            return EISDIR;
        case NT_DIRECTORY_NOT_EMPTY:
            return ENOTEMPTY;
        case NT_NOT_SAME_DEVICE:
            return EXDEV;
        case NT_DELETE_PENDING:
            return EACCES;
        case NT_NOT_IMPLEMENTED:
            return ENOSYS;
        default:
            return errno_of(nt().status_to_error != nullptr ? nt().status_to_error(status) : ERROR_GEN_FAILURE);
    }
}

// Opens `name` (UTF-16; "" opens the folder itself anew) relative to the folder `dir`, by
// the system's rules for names, which ignore case as CreateFileW's do. The handle is
// synchronous, as CreateFileW's are.
NTSTATUS open_at(HANDLE dir, const wchar_t* name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                 HANDLE* out) {
    *out = INVALID_HANDLE_VALUE;
    const size_t len = std::wcslen(name);
    if (len > 32767) return NT_NAME_INVALID;
    if (nt().create_file == nullptr) return NT_NOT_IMPLEMENTED;
    UNICODE_STRING text;
    text.Length = static_cast<USHORT>(len * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    text.Buffer = const_cast<wchar_t*>(name);
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = dir;
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io = {};
    HANDLE h = nullptr;
    const NTSTATUS status = nt().create_file(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                             share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) return status;
    if (h == nullptr) return NT_INVALID_PARAMETER;
    *out = h;
    return 0;
}

// What a folder's handle may do: list the folder and reach what is in it.
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// The NT side of FILE_FLAG_BACKUP_SEMANTICS, which folders are opened with.
constexpr ULONG FOLDER_OPTIONS = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;

// One entry of a folder, as UTF-16: no separator of any kind (after a ':' comes a stream of
// the file before it), and not the folder itself or its parent.
bool entry_wide(const char* name, wchar_t* out) {
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strpbrk(name, "/\\:") != nullptr) {
        return false;
    }
    return to_wide(name, out);
}

// The handle the calls below are given: the folder's, or for no folder the current one, as
// POSIX's AT_FDCWD.
class folder_handle {
  public:
    explicit folder_handle(const platform_dir* dir) {
        if (dir != nullptr && dir->handle != PLATFORM_NO_DIR) {
            handle_ = reinterpret_cast<HANDLE>(dir->handle);
            return;
        }
        owned_ =
            CreateFileW(L".", FOLDER_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        handle_ = owned_;
        if (owned_ == INVALID_HANDLE_VALUE) error_ = errno_of(GetLastError());
    }
    ~folder_handle() {
        if (owned_ != INVALID_HANDLE_VALUE) CloseHandle(owned_);
    }
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;

    HANDLE get() const { return handle_; }
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    int error() const { return error_; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE owned_ = INVALID_HANDLE_VALUE;
    int error_ = EBADF;
};

// What the open handle `h` is: a link for any reparse point, whatever it leads to.
int32_t kind_of_handle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    std::memset(info, 0, sizeof *info);
    if (GetFileType(h) != FILE_TYPE_DISK) return PLATFORM_ENTRY_OTHER;
    if (!GetFileInformationByHandle(h, info)) return PLATFORM_ENTRY_ERROR;
    if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PLATFORM_ENTRY_LINK;
    if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PLATFORM_ENTRY_FOLDER;
    return PLATFORM_ENTRY_FILE;
}

// The entry `name` of `dir` itself, as kind_of_handle tells it; MISSING when there is none.
// Only attributes are asked for, which no other program's sharing keeps out.
int32_t kind_at(HANDLE dir, const wchar_t* name, BY_HANDLE_FILE_INFORMATION* info) {
    std::memset(info, 0, sizeof *info);
    HANDLE h;
    const NTSTATUS status = open_at(dir, name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &h);
    if (status < 0) {
        return status == NT_NAME_NOT_FOUND || status == NT_PATH_NOT_FOUND ? PLATFORM_ENTRY_MISSING
                                                                          : PLATFORM_ENTRY_ERROR;
    }
    const int32_t kind = kind_of_handle(h, info);
    CloseHandle(h);
    return kind;
}

// Why the entry `name` of `dir` could not be opened as the `wanted` kind: ELOOP for a link,
// ENOTDIR (a folder wanted) or EINVAL (a file wanted) for another kind, else the failure's.
int32_t why_not_opened(HANDLE dir, const wchar_t* name, NTSTATUS status, int32_t wanted) {
    BY_HANDLE_FILE_INFORMATION info;
    const int32_t kind = kind_at(dir, name, &info);
    if (kind == PLATFORM_ENTRY_LINK) return ELOOP;
    if (kind != PLATFORM_ENTRY_MISSING && kind != PLATFORM_ENTRY_ERROR && kind != wanted) {
        return wanted == PLATFORM_ENTRY_FOLDER ? ENOTDIR : EINVAL;
    }
    return errno_of_status(status);
}

// Marks the file, link or empty folder of `h` (opened with DELETE) deleted: where the file
// system has POSIX semantics the name goes at once, though others still have the file open;
// elsewhere when the last handle to it is closed.
NTSTATUS mark_deleted(HANDLE h) {
    if (nt().set_information == nullptr) return NT_NOT_IMPLEMENTED;
    IO_STATUS_BLOCK io = {};
    ULONG flags = DISPOSITION_DELETE | DISPOSITION_POSIX_SEMANTICS;
    if (nt().set_information(h, &io, &flags, sizeof flags, DISPOSITION_INFORMATION_EX) >= 0) return 0;
    BOOLEAN gone = TRUE;
    io = {};
    return nt().set_information(h, &io, &gone, sizeof gone, DISPOSITION_INFORMATION);
}

// Six letters of a name no one can guess ahead.
void draw_suffix(char* suffix) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    draw_temp_suffix(suffix,
                     static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32));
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
    return read_stream(h);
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
    for (int32_t attempt = 0; attempt < 1000; ++attempt) {
        draw_suffix(suffix);
        if (!system_name(templ, made)) return -1;
        HANDLE h = CreateFileW(made, GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
// so that no temporary file is made or renamed until the process ends. A file made by path
// is removed by the name the system was given for it; one made in a folder, through a handle
// of the file itself that may delete it, kept while the file is a run temp: so the handler
// needs neither the caller's folder handle nor a name looked up again.
SRWLOCK run_temps_lock = SRWLOCK_INIT;
wchar_t run_temp_system_names[PLATFORM_RUN_TEMP_SLOTS][WIDE_MAX];
HANDLE run_temp_files[PLATFORM_RUN_TEMP_SLOTS];

void delete_run_temp(int32_t slot) {
    const HANDLE kept = run_temp_files[slot];
    if (kept == nullptr) {
        DeleteFileW(run_temp_system_names[slot]);
        return;
    }
    mark_deleted(kept);
    CloseHandle(kept);
    run_temp_files[slot] = nullptr;
}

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

namespace {

// A new file in the folder `dir` from `templ`, its last six bytes replaced, with the
// permissions a new file of fopen(..., "wb") gets, shared so that the handler may delete it
// while it is open. `kept` gets a second handle of it, which may do nothing but delete it.
int make_temp_at(HANDLE dir, char* templ, HANDLE* kept) {
    const size_t len = std::strlen(templ);
    wchar_t wide[WIDE_MAX];
    if (len < 6 || !entry_wide(templ, wide)) {
        errno = EINVAL;
        return -1;
    }
    char* suffix = templ + len - 6;
    for (int32_t attempt = 0; attempt < 1000; ++attempt) {
        draw_suffix(suffix);
        if (!entry_wide(templ, wide)) {
            errno = EINVAL;
            return -1;
        }
        HANDLE h;
        const NTSTATUS status =
            open_at(dir, wide, GENERIC_WRITE | DELETE, SHARE_ALL, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &h);
        if (status == NT_NAME_COLLISION) continue;
        if (status < 0) {
            errno = errno_of_status(status);
            return -1;
        }
        HANDLE deleter = nullptr;
        const bool held = DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &deleter, DELETE, FALSE, 0) != 0;
        const int fd = held ? _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY) : -1;
        if (fd < 0) {
            errno = held ? EMFILE : errno_of(GetLastError());
            mark_deleted(h);
            CloseHandle(h);
            if (held) CloseHandle(deleter);
            return -1;
        }
        *kept = deleter;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int run_temp_create(const platform_dir* dir, char* templ, int32_t slot) {
    run_temp_files[slot] = nullptr;
    if (dir == nullptr) return make_temp(templ, run_temp_system_names[slot]);
    folder_handle folder(dir);
    if (!folder.ok()) {
        errno = folder.error();
        return -1;
    }
    return make_temp_at(folder.get(), templ, &run_temp_files[slot]);
}

void run_temp_release(int32_t slot) {
    if (run_temp_files[slot] != nullptr) CloseHandle(run_temp_files[slot]);
    run_temp_files[slot] = nullptr;
}

// The move was written through (platform_replace_file).
bool commit_made_durable(const char*) { return true; }

namespace {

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

// A holder that lets go marks its file deleted first: where the file system has no POSIX
// semantics, the name stays until the last handle to it is closed, and cannot be opened
// meanwhile.
bool delete_pending(HANDLE h) {
    FILE_STANDARD_INFO info;
    return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

// Marks the entry `name` of `dir` deleted when it is still the locked file, `locked`.
void remove_locked(HANDLE dir, const wchar_t* name, HANDLE locked) {
    HANDLE h;
    if (open_at(dir, name, DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &h) < 0) {
        return;
    }
    if (same_identity(identity_of_handle(h), identity_of_handle(locked))) mark_deleted(h);
    CloseHandle(h);
}

// The refusals of what is no lock file: a link (any reparse point), a folder, another kind,
// a second name of another file, which writing the id would cut short. No owner is checked:
// on Windows the file's access list decides whether the user may open it at all.
int32_t refused_lock(int32_t kind, const BY_HANDLE_FILE_INFORMATION& info, int* err) {
    if (kind == PLATFORM_ENTRY_LINK) {
        *err = ELOOP;
    } else if (kind == PLATFORM_ENTRY_FOLDER) {
        *err = EISDIR;
    } else if (kind != PLATFORM_ENTRY_FILE) {
        *err = EINVAL;
    } else if (info.nNumberOfLinks > 1) {
        *err = EMLINK;
    } else {
        return PLATFORM_LOCK_TAKEN;
    }
    return PLATFORM_LOCK_REFUSED;
}

// The lock belongs to the handle, which the system closes when the process ends. Every share
// mode, so that others can open the file to read the id and try the lock; no right to
// delete, which would keep out a reader that shares no deleting. A file that is there is
// opened for reading only until it is known to be a lock file; the handle it is locked and
// written through is opened after that, checked to be that same file, and checked again
// once locked: still of one name, that name's, and not let go by a holder that removed it.
int32_t take_lock_in(HANDLE dir, const wchar_t* name, platform_file_lock* lock, int64_t* holder, int* err) {
    constexpr int32_t ATTEMPTS = 100;
    for (int32_t attempt = 0; attempt < ATTEMPTS; ++attempt) {
        bool made = false;
        HANDLE probe;
        NTSTATUS status = open_at(dir, name, FILE_GENERIC_READ, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &probe);
        if (status == NT_NAME_NOT_FOUND) {
            status = open_at(dir, name, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                             &probe);
            if (status == NT_NAME_COLLISION) continue;
            made = status >= 0;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (status < 0) {
            const int32_t kind = kind_at(dir, name, &info);
            if (kind != PLATFORM_ENTRY_MISSING && kind != PLATFORM_ENTRY_ERROR && kind != PLATFORM_ENTRY_FILE) {
                return refused_lock(kind, info, err);
            }
            // Refused while a holder's deleted file still has its name: a moment, then again.
            const bool pending =
                status == NT_DELETE_PENDING || (status == NT_ACCESS_DENIED && kind != PLATFORM_ENTRY_MISSING);
            if (pending && attempt + 1 < ATTEMPTS) {
                Sleep(10);
                continue;
            }
            *err = errno_of_status(status);
            return PLATFORM_LOCK_FAILED;
        }
        const int32_t kind = kind_of_handle(probe, &info);
        if (kind == PLATFORM_ENTRY_ERROR) {
            *err = errno_of(GetLastError());
            CloseHandle(probe);
            return PLATFORM_LOCK_FAILED;
        }
        if (kind == PLATFORM_ENTRY_FILE && (info.nNumberOfLinks == 0 || delete_pending(probe))) {
            CloseHandle(probe);
            continue;
        }
        if (refused_lock(kind, info, err) != PLATFORM_LOCK_TAKEN) {
            CloseHandle(probe);
            return PLATFORM_LOCK_REFUSED;
        }
        HANDLE h = probe;
        if (!made) {
            status = open_at(dir, name, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &h);
            const bool same = status >= 0 && same_identity(identity_of_handle(h), identity_of_info(info));
            CloseHandle(probe);
            if (!same) {
                if (status >= 0) CloseHandle(h);
                if (status >= 0 || status == NT_NAME_NOT_FOUND || status == NT_DELETE_PENDING) continue;
                *err = errno_of_status(status);
                return PLATFORM_LOCK_FAILED;
            }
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
        BY_HANDLE_FILE_INFORMATION locked;
        const int32_t locked_kind = kind_of_handle(h, &locked);
        if (locked_kind == PLATFORM_ENTRY_FILE && (locked.nNumberOfLinks == 0 || delete_pending(h))) {
            CloseHandle(h);
            continue;
        }
        if (locked_kind == PLATFORM_ENTRY_ERROR || refused_lock(locked_kind, locked, err) != PLATFORM_LOCK_TAKEN) {
            if (locked_kind == PLATFORM_ENTRY_ERROR) *err = EIO;
            CloseHandle(h);
            return locked_kind == PLATFORM_ENTRY_ERROR ? PLATFORM_LOCK_FAILED : PLATFORM_LOCK_REFUSED;
        }
        BY_HANDLE_FILE_INFORMATION named;
        if (kind_at(dir, name, &named) != PLATFORM_ENTRY_FILE ||
            !same_identity(identity_of_info(named), identity_of_info(locked))) {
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
            remove_locked(dir, name, h);
            CloseHandle(h);
            return PLATFORM_LOCK_FAILED;
        }
        *lock = {reinterpret_cast<intptr_t>(h), true};
        return PLATFORM_LOCK_TAKEN;
    }
    // Taken and let go again each time, by others faster than this process.
    *err = EAGAIN;
    return PLATFORM_LOCK_FAILED;
}

void drop_lock_in(HANDLE dir, const wchar_t* name, platform_file_lock* lock) {
    HANDLE h = reinterpret_cast<HANDLE>(lock->handle);
    if (dir != INVALID_HANDLE_VALUE) remove_locked(dir, name, h);
    CloseHandle(h);
    *lock = {reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE), false};
}

// The folder part of `path`, opened as platform_dir_open opens it, and its last part as an
// entry's name: 0, EISDIR for a path that ends in a folder ("", "." or ".."), or why the
// folder did not open.
int32_t split_path(const char* path, platform_dir* folder, wchar_t* name) {
    folder->handle = PLATFORM_NO_DIR;
    const size_t end = platform_folder_end(path);
    const char* last = path + end;
    if (last[0] == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return EISDIR;
    if (!to_wide(last, name)) return ENOENT;
    char part[WIDE_MAX];
    if (!platform_folder_name(path, end, part, sizeof part)) return ENAMETOOLONG;
    return platform_dir_open(part, folder);
}

}  // namespace

// Links in the folder part are followed, as the user named them; the lock file's own name
// never is.
int32_t platform_take_lock(const char* path, platform_file_lock* lock, int64_t* holder, int* err) {
    *lock = {reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE), false};
    *holder = -1;
    *err = 0;
    platform_dir folder;
    wchar_t name[WIDE_MAX];
    const int32_t opened = split_path(path, &folder, name);
    if (opened != 0) {
        *err = opened;
        return opened == EISDIR ? PLATFORM_LOCK_REFUSED : PLATFORM_LOCK_FAILED;
    }
    const int32_t status = take_lock_in(reinterpret_cast<HANDLE>(folder.handle), name, lock, holder, err);
    platform_dir_close(&folder);
    return status;
}

void platform_drop_lock(const char* path, platform_file_lock* lock) {
    if (!lock->held) return;
    platform_dir folder;
    wchar_t name[WIDE_MAX];
    split_path(path, &folder, name);
    drop_lock_in(reinterpret_cast<HANDLE>(folder.handle), name, lock);
    platform_dir_close(&folder);
}

int32_t platform_take_lock_at(const platform_dir* dir, const char* name, platform_file_lock* lock, int64_t* holder,
                              int* err) {
    *lock = {reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE), false};
    *holder = -1;
    *err = 0;
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) {
        *err = EINVAL;
        return PLATFORM_LOCK_FAILED;
    }
    folder_handle folder(dir);
    if (!folder.ok()) {
        *err = folder.error();
        return PLATFORM_LOCK_FAILED;
    }
    return take_lock_in(folder.get(), wide, lock, holder, err);
}

void platform_drop_lock_at(const platform_dir* dir, const char* name, platform_file_lock* lock) {
    if (!lock->held) return;
    wchar_t wide[WIDE_MAX];
    folder_handle folder(dir);
    drop_lock_in(entry_wide(name, wide) ? folder.get() : INVALID_HANDLE_VALUE, wide, lock);
}

// --- Files reached from a folder handle ---

int32_t platform_dir_open(const char* path, platform_dir* dir) {
    dir->handle = PLATFORM_NO_DIR;
    wchar_t wide[WIDE_MAX];
    if (!system_name(path, wide)) return ENOENT;
    HANDLE h = CreateFileW(wide, FOLDER_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return errno_of(GetLastError());
    // What it leads to, links followed: only a folder will do.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(h);
        return ENOTDIR;
    }
    dir->handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

int32_t platform_dir_open_beneath(const platform_dir* dir, const char* rel, platform_dir* out) {
    out->handle = PLATFORM_NO_DIR;
    folder_handle base(dir);
    if (!base.ok()) return base.error();
    HANDLE at;
    NTSTATUS status = open_at(base.get(), L"", FOLDER_ACCESS, SHARE_ALL, FILE_OPEN, FOLDER_OPTIONS, &at);
    if (status < 0) return errno_of_status(status);
    const size_t len = std::strlen(rel);
    for (size_t begin = 0; begin < len;) {
        const char* slash = std::strchr(rel + begin, '/');
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - rel) : len;
        char part[WIDE_MAX];
        wchar_t wide[WIDE_MAX];
        const bool named = end - begin < sizeof part;
        if (named) {
            std::memcpy(part, rel + begin, end - begin);
            part[end - begin] = '\0';
        }
        begin = end + 1;
        if (!named || !entry_wide(part, wide)) {
            CloseHandle(at);
            return named ? EINVAL : ENAMETOOLONG;
        }
        HANDLE next;
        status =
            open_at(at, wide, FOLDER_ACCESS, SHARE_ALL, FILE_OPEN, FOLDER_OPTIONS | FILE_OPEN_REPARSE_POINT, &next);
        int32_t e = 0;
        if (status < 0) {
            e = why_not_opened(at, wide, status, PLATFORM_ENTRY_FOLDER);
        } else {
            BY_HANDLE_FILE_INFORMATION info;
            const int32_t kind = kind_of_handle(next, &info);
            e = kind == PLATFORM_ENTRY_FOLDER ? 0 : kind == PLATFORM_ENTRY_LINK ? ELOOP : ENOTDIR;
            if (e != 0) CloseHandle(next);
        }
        CloseHandle(at);
        if (e != 0) return e;
        at = next;
    }
    out->handle = reinterpret_cast<intptr_t>(at);
    return 0;
}

int32_t platform_dir_make(const platform_dir* dir, const char* name) {
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) return EINVAL;
    folder_handle folder(dir);
    if (!folder.ok()) return folder.error();
    HANDLE h;
    const NTSTATUS status =
        open_at(folder.get(), wide, FILE_LIST_DIRECTORY, SHARE_ALL, FILE_CREATE, FOLDER_OPTIONS, &h);
    if (status < 0) return errno_of_status(status);
    CloseHandle(h);
    return 0;
}

void platform_dir_close(platform_dir* dir) {
    if (dir->handle != PLATFORM_NO_DIR) CloseHandle(reinterpret_cast<HANDLE>(dir->handle));
    dir->handle = PLATFORM_NO_DIR;
}

platform_identity platform_dir_identity(const platform_dir* dir) {
    if (dir == nullptr || dir->handle == PLATFORM_NO_DIR) return {0, 0, false};
    return identity_of_handle(reinterpret_cast<HANDLE>(dir->handle));
}

// Renames in a folder are written through (platform_rename_at), as MoveFileExW's are with
// MOVEFILE_WRITE_THROUGH: there is nothing left for a sync of the folder to do.
int32_t platform_dir_sync(const platform_dir* dir) {
    return dir != nullptr && dir->handle != PLATFORM_NO_DIR ? 0 : EBADF;
}

int32_t platform_dir_list(const platform_dir* dir, void (*each)(void* user, const char* name), void* user) {
    folder_handle folder(dir);
    if (!folder.ok()) return folder.error();
    // A handle of its own: the listing's position is not the caller's handle's.
    HANDLE h;
    const NTSTATUS status = open_at(folder.get(), L"", FILE_LIST_DIRECTORY, SHARE_ALL, FILE_OPEN, FOLDER_OPTIONS, &h);
    if (status < 0) return errno_of_status(status);
    constexpr DWORD BUFFER_SIZE = 64 * 1024;
    void* buffer = std::malloc(BUFFER_SIZE);
    if (buffer == nullptr) {
        CloseHandle(h);
        return ENOMEM;
    }
    int32_t result = 0;
    // A name that is not well-formed UTF-16 has no UTF-8 form to give: the others are listed,
    // and the listing fails.
    bool unnamed = false;
    char name[1024];
    for (bool first = true;; first = false) {
        if (!GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buffer,
                                          BUFFER_SIZE)) {
            const DWORD e = GetLastError();
            // The root of a volume has no "." and "..": empty, it has no entry at all.
            if (e != ERROR_NO_MORE_FILES && !(first && e == ERROR_FILE_NOT_FOUND)) result = errno_of(e);
            break;
        }
        const unsigned char* at = static_cast<const unsigned char*>(buffer);
        for (;;) {
            const FILE_ID_BOTH_DIR_INFO* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const int units = static_cast<int>(entry->FileNameLength / sizeof(wchar_t));
            const wchar_t* w = entry->FileName;
            const bool dots = (units == 1 && w[0] == L'.') || (units == 2 && w[0] == L'.' && w[1] == L'.');
            if (!dots) {
                const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, units, name,
                                                  static_cast<int>(sizeof name) - 1, nullptr, nullptr);
                if (n > 0) {
                    name[n] = '\0';
                    each(user, name);
                } else {
                    unnamed = true;
                }
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    std::free(buffer);
    CloseHandle(h);
    return result != 0 ? result : unnamed ? EILSEQ : 0;
}

int32_t platform_entry_at(const platform_dir* dir, const char* name, platform_entry* entry) {
    *entry = {PLATFORM_ENTRY_ERROR, {0, 0, false}, 0, false, -1};
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) return entry->kind;
    folder_handle folder(dir);
    if (!folder.ok()) return entry->kind;
    BY_HANDLE_FILE_INFORMATION info;
    entry->kind = kind_at(folder.get(), wide, &info);
    if (entry->kind == PLATFORM_ENTRY_MISSING || entry->kind == PLATFORM_ENTRY_ERROR) return entry->kind;
    if (entry->kind != PLATFORM_ENTRY_OTHER) {
        entry->id = identity_of_info(info);
        entry->names = info.nNumberOfLinks;
        entry->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    }
    entry->mine = true;
    return entry->kind;
}

FILE* platform_open_input_at(const platform_dir* dir, const char* name, bool* irregular) {
    *irregular = false;
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) {
        errno = EINVAL;
        return nullptr;
    }
    folder_handle folder(dir);
    if (!folder.ok()) {
        errno = folder.error();
        return nullptr;
    }
    // Shared as platform_open_input shares it. A folder, a link or a device is refused by the
    // open itself, or by what the handle turns out to be.
    HANDLE h;
    const NTSTATUS status = open_at(folder.get(), wide, FILE_GENERIC_READ, SHARE_ALL, FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &h);
    if (status < 0) {
        const int e = why_not_opened(folder.get(), wide, status, PLATFORM_ENTRY_FILE);
        *irregular = e == ELOOP || e == EINVAL;
        errno = e;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const int32_t kind = kind_of_handle(h, &info);
    if (kind != PLATFORM_ENTRY_FILE) {
        *irregular = kind != PLATFORM_ENTRY_ERROR;
        CloseHandle(h);
        errno = kind == PLATFORM_ENTRY_LINK ? ELOOP : kind == PLATFORM_ENTRY_ERROR ? EIO : EINVAL;
        return nullptr;
    }
    return read_stream(h);
}

namespace {

// Removes the entry `name` of `dir`: a file or a link when `folder` is false (EISDIR for a
// folder), an empty folder that is no link when it is true (ENOTDIR for anything else).
int32_t remove_entry(HANDLE dir, const wchar_t* name, bool folder) {
    HANDLE h;
    const ULONG options = FILE_OPEN_REPARSE_POINT | (folder ? FILE_DIRECTORY_FILE : 0);
    const NTSTATUS status = open_at(dir, name, DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, options, &h);
    if (status < 0) return errno_of_status(status);
    BY_HANDLE_FILE_INFORMATION info;
    const int32_t kind = kind_of_handle(h, &info);
    int32_t e = 0;
    if (kind == PLATFORM_ENTRY_ERROR) {
        e = EIO;
    } else if (folder && kind != PLATFORM_ENTRY_FOLDER) {
        e = ENOTDIR;
    } else if (!folder && kind == PLATFORM_ENTRY_FOLDER) {
        e = EISDIR;
    } else {
        const NTSTATUS deleted = mark_deleted(h);
        if (deleted < 0) e = errno_of_status(deleted);
    }
    CloseHandle(h);
    return e;
}

// Gives the file or folder of `h` (opened with DELETE) the name `to` in the folder `to_dir`,
// replacing a file there.
int32_t rename_handle(HANDLE h, HANDLE to_dir, const wchar_t* to) {
    if (nt().set_information == nullptr) return ENOSYS;
    const size_t bytes = std::wcslen(to) * sizeof(wchar_t);
    constexpr size_t NAME_AT = offsetof(FILE_RENAME_INFORMATION, FileName);
    alignas(FILE_RENAME_INFORMATION) unsigned char buffer[NAME_AT + WIDE_MAX * sizeof(wchar_t)];
    if (NAME_AT + bytes > sizeof buffer) return ENAMETOOLONG;
    FILE_RENAME_INFORMATION* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer);
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = to_dir;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(buffer + NAME_AT, to, bytes);
    // The system asks for at least the whole structure, however short the name.
    const size_t size =
        NAME_AT + bytes > sizeof(FILE_RENAME_INFORMATION) ? NAME_AT + bytes : sizeof(FILE_RENAME_INFORMATION);
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = nt().set_information(h, &io, info, static_cast<ULONG>(size), RENAME_INFORMATION);
    return status < 0 ? errno_of_status(status) : 0;
}

}  // namespace

int32_t platform_remove_at(const platform_dir* dir, const char* name) {
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) return errno = EINVAL;
    folder_handle folder(dir);
    if (!folder.ok()) return folder.error();
    return remove_entry(folder.get(), wide, false);
}

int32_t platform_remove_folder_at(const platform_dir* dir, const char* name) {
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) return errno = EINVAL;
    folder_handle folder(dir);
    if (!folder.ok()) return folder.error();
    return remove_entry(folder.get(), wide, true);
}

// The source is opened as itself (a link, never what it leads to) and with write-through,
// which the rename then is: on the disk when the call returns.
int32_t platform_rename_at(const platform_dir* from_dir, const char* from, const platform_dir* to_dir, const char* to) {
    wchar_t wide_from[WIDE_MAX];
    wchar_t wide_to[WIDE_MAX];
    if (!entry_wide(from, wide_from) || !entry_wide(to, wide_to)) return errno = EINVAL;
    folder_handle source(from_dir);
    if (!source.ok()) return source.error();
    folder_handle target(to_dir);
    if (!target.ok()) return target.error();
    HANDLE h;
    const NTSTATUS status = open_at(source.get(), wide_from, DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                    FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_WRITE_THROUGH, &h);
    if (status < 0) return errno_of_status(status);
    BY_HANDLE_FILE_INFORMATION info;
    const int32_t kind = kind_of_handle(h, &info);
    BY_HANDLE_FILE_INFORMATION there_info;
    const int32_t there = kind_at(target.get(), wide_to, &there_info);
    // Windows replaces no folder: an empty one is removed first, as POSIX's rename replaces it
    // (not in one step, which Windows has no call for). A name of the entry itself, in another
    // case, is only renamed.
    int32_t e = 0;
    if (there != PLATFORM_ENTRY_MISSING && !same_identity(identity_of_info(there_info), identity_of_info(info))) {
        if (there == PLATFORM_ENTRY_FOLDER) {
            e = kind == PLATFORM_ENTRY_FOLDER ? remove_entry(target.get(), wide_to, true) : EISDIR;
        } else if (kind == PLATFORM_ENTRY_FOLDER) {
            e = ENOTDIR;
        }
    }
    if (e == 0) e = rename_handle(h, target.get(), wide_to);
    CloseHandle(h);
    return e;
}

// As platform_may_replace: a regular file, not read-only (which the open for writing
// refuses), and open in no other program (which an open that shares nothing finds).
bool platform_may_replace_at(const platform_dir* dir, const char* name) {
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(name, wide)) return false;
    folder_handle folder(dir);
    if (!folder.ok()) return false;
    HANDLE h;
    if (open_at(folder.get(), wide, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &h) < 0) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool replaceable =
        kind_of_handle(h, &info) == PLATFORM_ENTRY_FILE && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    CloseHandle(h);
    return replaceable;
}

// As platform_keep_permissions, whose one bit is refused beforehand: only what is there is
// checked, a regular file or nothing.
bool platform_keep_permissions_at(int, const platform_dir* dir, const char* like) {
    wchar_t wide[WIDE_MAX];
    if (!entry_wide(like, wide)) return false;
    folder_handle folder(dir);
    if (!folder.ok()) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const int32_t kind = kind_at(folder.get(), wide, &info);
    return kind == PLATFORM_ENTRY_MISSING || kind == PLATFORM_ENTRY_FILE;
}
