#ifndef ALIGNEX_BATCH_OUTDIR_H
#define ALIGNEX_BATCH_OUTDIR_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/platform.h"

// OUTDIR: where it may be, what of it earlier batches wrote or meant to write, its lock,
// and files written whole.

// The files in OUTDIR that the batch keeps for itself, besides what it writes for the user.
extern const char* const RESULTS_JSON;
// What a batch is about to write, written before it writes anything and removed once it
// has finished: a batch that was stopped leaves it, and the next one knows its files.
extern const char* const JOURNAL;
// Held for the whole batch, so that no two batches write into one OUTDIR at once.
extern const char* const LOCK_FILE;
// Where the listener's set and the results are built before they take their places, and
// where the earlier set waits while they do.
extern const char* const NEXT_FOLDER;
extern const char* const OLD_FOLDER;
// alignex5-results' analysis of the listeners' results: a batch leaves it as it is, and the
// folders alignex5-results builds it in and keeps the earlier one in while it takes its place.
extern const char* const ANALYSIS_FOLDER;
extern const char* const ANALYSIS_NEXT_FOLDER;
extern const char* const ANALYSIS_OLD_FOLDER;

// A folder handle closed however its holder's scope ends.
struct held_dir {
    platform_dir d{PLATFORM_NO_DIR};
    held_dir() = default;
    held_dir(const held_dir&) = delete;
    held_dir& operator=(const held_dir&) = delete;
    ~held_dir() { platform_dir_close(&d); }
};

// The kind of the entry `name` of `dir` (platform_entry_at's).
int32_t entry_kind(const platform_dir* dir, const char* name);

// Why what is at OUTDIR's lock's name is not taken for a lock file, from the errno value of
// platform_take_lock_at's PLATFORM_LOCK_REFUSED: "a link", "a folder", ...
std::string lock_refusal(int err);

// Takes OUTDIR's lock, LOCK_FILE in `outdir` (named `lock_path` in messages), which
// alignex5-batch and alignex5-results both hold for their whole run. False, with `error`
// saying why, when another process holds it or what is there is no lock file of the user's.
bool take_outdir_lock(const platform_dir* outdir, const std::string& lock_path, platform_file_lock* lock,
                      std::string* error);

// The absolute, normalised form of `path` (which need not exist); empty when the system
// cannot tell.
std::string absolute_path(const std::string& path);

// Appends to `errors` why OUTDIR may not be used with this TESTDIR: the same folder, one
// inside it, or something that is not a folder.
void check_outdir_place(const std::string& testdir, const std::string& outdir, std::vector<std::string>* errors);

// Every file beneath OUTDIR is reached from OUTDIR's handle, each folder on the way opened
// without following a link, so that nothing planted or swapped in it leads elsewhere.

// The folder `rel` ('/' between its parts) beneath `dir`: made where it is missing, never
// through a link. 0 or an errno value (ELOOP where a part is a link, ENOTDIR another kind).
int make_folder_beneath(const platform_dir* dir, const std::string& rel, platform_dir* out);

// Calls `at` with the handle of the folder `rel` ('/' between its parts) lies in beneath
// `dir`, and `rel`'s last name in it. 0, or the errno value of opening that folder (`at` is
// then not called).
int at_folder_of(const platform_dir* dir, const std::string& rel,
                 const std::function<void(const platform_dir* folder, const char* name)>& at);

// The regular file `rel` beneath `dir`, opened for reading: null when it is not there as one.
FILE* open_beneath(const platform_dir* dir, const std::string& rel, bool* irregular);

// Removes the file `rel` beneath `dir`, only as a regular file, from its own folder's handle.
void remove_file_beneath(const platform_dir* dir, const std::string& rel);

// Removes the entry `name` of `dir` and, when it is a folder, all it holds: a link is
// removed itself, never what it leads to. 0 or the errno value of the first failure.
int remove_tree(const platform_dir* dir, const std::string& name);

// What earlier batches wrote in OUTDIR (from the results file's `written`) and meant to
// write (from a journal left behind), paths relative to OUTDIR with '/' between folders.
// Both files are data, not trust: an entry that is not a plain path inside OUTDIR, one in
// alignex5-results' folder, or a results file that is not a batch's, is an error, and
// nothing of OUTDIR may then be used.
struct outdir_record {
    std::vector<std::string> files;
    bool stopped = false;      // a journal is there: the batch that wrote it did not finish
    bool publishing = false;   // ... and it stopped while its results took their places
    std::string results_text;  // the earlier batch's results.json, when it is one
    std::string test_id;       // the id of the earlier batch's listener's set, when it wrote one
    std::vector<std::string> errors;
};
outdir_record read_outdir_record(const platform_dir* outdir);

// What a look through OUTDIR finds against the record.
struct outdir_scan {
    std::vector<std::string> foreign;  // what no batch wrote there, each named with its kind where that is why
    std::vector<std::string> temps;    // temporary files of a stopped batch, to remove
};
// Everything in OUTDIR that no earlier batch wrote or meant to write: files and folders not
// in the record, links and other kinds of file wherever they are. Relative paths, sorted.
// alignex5-results' folder is neither listed nor looked into.
outdir_scan scan_outdir(const platform_dir* outdir, const outdir_record& record);

// Writes the journal: `files` (relative to OUTDIR) are what this batch may write, with what
// earlier batches left that it has not yet removed. 0 or an errno value.
int write_journal(const platform_dir* outdir, const std::vector<std::string>& files, bool publishing);

// The folders of OUTDIR made on the way to `folder`, outermost first, as they are made;
// 0 or an errno value. remove_made takes away those still empty, innermost first. For the
// user's path to OUTDIR itself, which the user chose.
int make_folders(const std::string& folder, std::vector<std::string>* made);
void remove_made(const std::vector<std::string>& made);

// Writes the file `name` of `dir` whole or not at all: a temporary file beside it, which
// `fill` writes through `out` (its descriptor `fd`) and which is on the disk before it takes
// the name. The temporary is one of the process's run temps, so that INT, TERM and HUP remove
// it. `fill` returns 0 or an errno value; the result is 0 or the errno value of the failure.
int write_through_temp(const platform_dir* dir, const std::string& name,
                       const std::function<int(FILE* out, int fd)>& fill);

// Writes `bytes` as the file `name` of `dir`, whole or not at all (write_through_temp).
int write_whole(const platform_dir* dir, const std::string& name, const std::string& bytes);
// The same with the bytes of the file `from` of `from_dir`.
int copy_whole(const platform_dir* from_dir, const std::string& from, const platform_dir* dir, const std::string& to);

// Brings what NEXT_FOLDER holds to its places: the earlier key and results go first, then
// the listener's set and the results take their names, the earlier set goes, and last the
// files of `stale` (relative to OUTDIR) and the folders they leave empty. Each step is done
// only if it is still to do, so that a batch stopped in the middle is finished by the next
// one. 0, or the errno value of the first step that failed, with `failed` naming it.
int publish(const platform_dir* outdir, const std::vector<std::string>& stale, std::string* failed);

// The path to `to` (a folder) from `from` (a folder), both absolute; the absolute `to`
// when there is no such path (another drive).
std::string path_between(const std::string& from, const std::string& to);

#endif
