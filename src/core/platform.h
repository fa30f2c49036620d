#ifndef ALIGNEX_CORE_PLATFORM_H
#define ALIGNEX_CORE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The few file and process calls that differ between POSIX systems and Windows. Names
// are UTF-8 bytes everywhere; on Windows they are converted to UTF-16 for the system.

// Arguments as UTF-8: unchanged on POSIX; on Windows taken from the wide command line,
// since the narrow one is in the ANSI code page and loses what it cannot represent.
void platform_utf8_args(int* argc, char*** argv);

// "\r\n" is written by the program itself, so Windows must not add a CR of its own.
void platform_set_binary_stdout();
// The same for stderr: alignex5-batch's lines end in "\n" on every system.
void platform_set_binary_stderr();

int32_t platform_fseek64(FILE* fp, int64_t offset, int whence);
int64_t platform_ftell64(FILE* fp);
// Size of the open file in bytes, or -1 when the system does not tell.
int64_t platform_stream_size(FILE* fp);

// Opens `path` for binary reading when it is a regular file, without ever waiting on a
// FIFO or device. Sets `irregular` when the refusal is for the kind of file.
FILE* platform_open_input(const char* path, bool* irregular);

// What makes two names the same file: device and inode, or volume serial and file index.
struct platform_identity {
    uint64_t volume;
    uint64_t index;
    bool known;
};

platform_identity platform_stream_identity(FILE* fp);

enum platform_name_kind : int32_t {
    PLATFORM_NAME_REGULAR = 0,  // a regular file
    PLATFORM_NAME_OTHER = 1,    // there, but a folder, device, FIFO, ...
    PLATFORM_NAME_MISSING = 2,  // nothing of that name
    PLATFORM_NAME_ERROR = 3     // the system cannot tell
};

// The kind of what `name` leads to and, when it is there, its identity.
int32_t platform_name_status(const char* name, platform_identity* id);

// Whether two names in one folder name the same entry: byte for byte on POSIX; on
// Windows, whose file systems ignore case, without regard to case.
bool platform_same_name(const char* a, const char* b);

// Offset just past the last folder separator of `path` ('/' on POSIX, also '\\' and a
// drive's ':' on Windows), or 0 when it has none.
size_t platform_folder_end(const char* path);

// A name for `folder` (the first `len` bytes of a path, separator included, len > 0) that
// the system opens as that folder. False when it does not fit `out_size`.
bool platform_folder_name(const char* path, size_t len, char* out, size_t out_size);

enum platform_links_status : int32_t {
    PLATFORM_LINKS_FOLLOWED = 0,  // `target` holds the name the links lead to
    PLATFORM_LINKS_BROKEN = 1,    // a loop, an unreadable link or a name too long
    PLATFORM_LINKS_UNTRUSTED = 2  // a link another user may have planted (see below)
};

// Follows symbolic links from `name` to the name of the file they lead to, which need not
// exist. A link in a sticky folder that anyone may write to (such as /tmp) is followed
// only when it belongs to the user or to the folder's owner: the rule the kernel applies
// (protected_symlinks), which would not apply to links resolved here otherwise, root's
// included.
int32_t platform_follow_links(const char* name, char* target, size_t size);

// Creates a new empty file from `templ`, whose last six bytes "XXXXXX" are replaced to
// make the name unique, with the permissions a new file of fopen(..., "wb") gets. Returns
// its descriptor, open for writing, or -1.
int platform_make_temp(char* templ);

FILE* platform_fdopen_write(int fd);
void platform_close_fd(int fd);
int32_t platform_remove_file(const char* name);

// Gives `from` the name `to`, replacing what is there; 0 on success.
int32_t platform_replace_file(const char* from, const char* to);

// Whether the existing regular file `name`, in the folder `folder` (as platform_folder_name
// gives it), may be replaced by this process, as far as the system tells before the
// replacing rename is tried. POSIX: the user could open the file for writing, and in a
// folder with the sticky bit the file or the folder is the process's own or the process is
// root's. Windows: the file is not read-only, and no other program has it open.
bool platform_may_replace(const char* name, const char* folder);

// Gives the new file open as `fd` the permission bits of the existing file `like`, which it
// is to replace, as writing into `like` would have kept them, and its owner and group as
// far as the system lets this process give them (root: both; others: the group, where the
// user belongs to it); those are not asked for. True when the bits are set and when `like`
// is gone; on Windows, where the one such bit, read-only, is refused beforehand, always.
bool platform_keep_permissions(int fd, const char* like);

// Brings the data written to `fd` to the disk (fsync; on Windows FlushFileBuffers). Returns
// 0, or the errno value of the failure.
int platform_sync_fd(int fd);

// Asks the system to start writing what `fd` holds so far to the disk, without waiting for
// it (Linux's sync_file_range; elsewhere nothing): the sync at the output's end then finds
// most of it there, and the disk works while the run goes on. A hint: failures are ignored.
void platform_start_writeback(int fd);

// How often data and folders were brought to the disk by this process, by all its threads,
// for the tests that check that no output takes its name before its data is safe.
struct platform_sync_counts {
    int64_t files;
    int64_t folders;
};
platform_sync_counts platform_sync_counted();

// The system's text for an errno value, valid until the calling thread asks again.
const char* platform_error_text(int err);

// While a hold is on, SIGPIPE and SIGXFSZ, where they are at their default, are ignored, so
// that a closed standard output or the file-size limit makes a write fail (EPIPE, EFBIG),
// which the program reports and cleans up after, rather than end the process. Holds nest,
// also those of runs in other threads; the last release puts the former handling back.
// Nothing on Windows, which has neither.
void platform_hold_write_signals(bool on);

// The temporary files of a run. While platform_guard_run_temps(true) holds, SIGINT, SIGTERM
// and SIGHUP (those not ignored when it began; on Windows Ctrl-C, Ctrl-Break and a closed
// console) remove them, and the process then ends as the signal would have ended it.
// Guards nest as holds do, across threads: the last platform_guard_run_temps(false) puts
// the former handling back. Only temporary files made with platform_make_run_temp are
// removed, and only until they are removed or renamed with the two calls below; the record
// of each changes in one step with the file, which no signal on the calling thread can come
// between. The record is the process's: the temporary files of runs in several threads
// are all removed.
void platform_guard_run_temps(bool on);

// Temporary files recorded at once, for all the runs of the process: the writer needs one
// at a time, and alignex5-batch one for each file of its own it is writing, so some 250 runs
// may write in threads of their own. A slot's 4 KiB of name (20 KiB on Windows) is memory
// the system gives only once the slot is used.
constexpr int32_t PLATFORM_RUN_TEMP_SLOTS = 256;

// platform_make_temp for a temporary file of the run; also -1 when the process already has
// PLATFORM_RUN_TEMP_SLOTS of them, and once a guarded signal has begun to end the process
// (no file is made then: it could outlive the removal).
int platform_make_run_temp(char* templ);

// Whether a guarded signal has begun to end the process: a run that fails now fails for
// that, and what its caller would do about the failure (remove a sample's outputs, say)
// must wait, since the process ends before it could be finished.
bool platform_run_temps_ending();

// platform_remove_file and platform_replace_file for a temporary file of the run, which
// then is one no longer. Once a guarded signal has begun to end the process they do nothing
// and return -1: the file stays recorded, and is removed with the others. The commit is for
// a file whose data is on the disk already (platform_sync_fd): the rename is then brought to
// the disk too (the folder synced; on Windows the move written through), so that after a
// crash the name holds either its old bytes or the whole new ones. A folder that cannot be
// synced leaves the new name's durability to the system; the file's is not in doubt.
int32_t platform_remove_run_temp(const char* name);
int32_t platform_commit_run_temp(const char* from, const char* to);

// The lock that keeps a second process from writing where one is writing already: an
// exclusive lock on a file, which the system lets go when the process ends, however it ends.
// `handle` is the descriptor, or on Windows the HANDLE, while `held`.
struct platform_file_lock {
    intptr_t handle;
    bool held;
};

enum platform_lock_status : int32_t {
    PLATFORM_LOCK_TAKEN = 0,   // the lock is the caller's, the file holds its process id
    PLATFORM_LOCK_BUSY = 1,    // another process holds it
    PLATFORM_LOCK_FAILED = 2,  // the file cannot be made, opened, locked or written
    // What is there is no lock file of this user's: a link, not a regular file, a file with
    // more than one name (a hard link to another file, which writing the id would destroy)
    // or one another user owns. Nothing was written to it.
    PLATFORM_LOCK_REFUSED = 3
};

// Takes the lock of the file `path`, made when missing (with fopen's permissions), without
// waiting, and writes the process id into it as decimal digits and "\n". A link at `path`
// is never followed: REFUSED (ELOOP; on Windows any reparse point), as is a name that is not
// a regular file, a file of more than one name (EMLINK) or another user's (EPERM). A file
// left by a process that ended is taken over. BUSY: `holder` gets the id the holder wrote,
// or -1 when none can be read. FAILED and REFUSED: `err` gets the errno value.
// The file can be read while the lock is held: the lock covers no byte of the id.
int32_t platform_take_lock(const char* path, platform_file_lock* lock, int64_t* holder, int* err);

// Removes the lock file, when `path` still names the one locked, then lets the lock go: the
// next process takes a new file. Nothing when the lock is not held.
void platform_drop_lock(const char* path, platform_file_lock* lock);

// --- Files reached from a folder handle ---
//
// A folder held open, so that every file beneath it is reached from the folder itself rather
// than by a path looked up again: a folder on the way that is swapped for a link, or moved,
// while the program runs leads nowhere else. No call below follows a link at the name it is
// given, nor in any part of a relative path; a name there is one entry of the folder, never
// "", "." or "..", and holds no separator (POSIX: '/'; Windows: '/', '\\' and ':' too).
// Results are 0 or an errno value (EINVAL for a name that is not an entry's, ELOOP for a link
// where a folder or file is asked for, ENOTDIR for another kind, EEXIST, ENOENT, ...).
struct platform_dir {
    intptr_t handle;  // a descriptor (POSIX) or a HANDLE (Windows); PLATFORM_NO_DIR when closed
};
constexpr intptr_t PLATFORM_NO_DIR = -1;

// The folder `path`, as the user names it: links in it are followed, the user chose them.
int32_t platform_dir_open(const char* path, platform_dir* dir);
// The folder `rel` beneath `dir`, '/' between its parts, each an entry that is a folder and
// not a link; "" is `dir` itself, held once more.
int32_t platform_dir_open_beneath(const platform_dir* dir, const char* rel, platform_dir* out);
// Makes the folder `name` in `dir`, with the permissions a new folder gets; EEXIST when there
// is something of that name.
int32_t platform_dir_make(const platform_dir* dir, const char* name);
void platform_dir_close(platform_dir* dir);
// The folder's identity, as platform_stream_identity gives a file's.
platform_identity platform_dir_identity(const platform_dir* dir);
// Brings the folder's entries to the disk (renames and removals in it); on Windows nothing,
// whose moves are written through.
int32_t platform_dir_sync(const platform_dir* dir);
// Calls `each` with the name of every entry of `dir` but "." and "..", in the system's order.
int32_t platform_dir_list(const platform_dir* dir, void (*each)(void* user, const char* name), void* user);

enum platform_entry_kind : int32_t {
    PLATFORM_ENTRY_MISSING = 0,
    PLATFORM_ENTRY_FILE = 1,    // a regular file
    PLATFORM_ENTRY_FOLDER = 2,  // a folder, not a link to one
    PLATFORM_ENTRY_LINK = 3,    // a symbolic link (Windows: any reparse point), whatever it leads to
    PLATFORM_ENTRY_OTHER = 4,   // a FIFO, socket, device, ...
    PLATFORM_ENTRY_ERROR = 5    // the system cannot tell
};

// What the entry `name` of `dir` is, the entry itself and never what a link leads to.
struct platform_entry {
    int32_t kind;
    platform_identity id;
    uint64_t names;  // hard links to the file (1 for a file with one name)
    bool mine;       // owned by the process's user (Windows: always)
    int64_t size;
};
int32_t platform_entry_at(const platform_dir* dir, const char* name, platform_entry* entry);

// platform_open_input for the entry `name` of `dir`: a regular file, never through a link.
FILE* platform_open_input_at(const platform_dir* dir, const char* name, bool* irregular);

// Removes the entry `name` of `dir` when it is a file or a link (the link itself, never
// what it leads to); EISDIR for a folder.
int32_t platform_remove_at(const platform_dir* dir, const char* name);
// Removes the folder `name` of `dir` when it is empty (ENOTEMPTY otherwise), never through a link.
int32_t platform_remove_folder_at(const platform_dir* dir, const char* name);
// Gives the entry `from` of `from_dir` the name `to` in `to_dir` (on one volume), replacing a
// file there, or an empty folder when the entry is a folder.
int32_t platform_rename_at(const platform_dir* from_dir, const char* from, const platform_dir* to_dir, const char* to);

// platform_may_replace and platform_keep_permissions for the file `name` of `dir`.
bool platform_may_replace_at(const platform_dir* dir, const char* name);
bool platform_keep_permissions_at(int fd, const platform_dir* dir, const char* like);

// The run temps of a folder: platform_make_run_temp with `templ` an entry's name in `dir`
// (its last six bytes replaced), removed by a guarded signal from the folder's handle; the
// caller may close its own handle meanwhile. The commit gives the temporary file the name
// `to` in the same folder, replacing a file there, and brings the folder to the disk.
int platform_make_run_temp_at(const platform_dir* dir, char* templ);
int32_t platform_remove_run_temp_at(const platform_dir* dir, const char* name);
int32_t platform_commit_run_temp_at(const platform_dir* dir, const char* from, const char* to);

// platform_take_lock for the entry `name` of `dir`. What is there already is taken over only
// when it is a regular file of the user's with one name (else REFUSED, nothing written),
// and only the file of the name locked is ever truncated.
int32_t platform_take_lock_at(const platform_dir* dir, const char* name, platform_file_lock* lock, int64_t* holder,
                              int* err);
void platform_drop_lock_at(const platform_dir* dir, const char* name, platform_file_lock* lock);

#endif
