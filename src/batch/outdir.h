#ifndef ALIGNEX_BATCH_OUTDIR_H
#define ALIGNEX_BATCH_OUTDIR_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
// alignex5-results' analysis of the listeners' results: a batch leaves it as it is.
extern const char* const ANALYSIS_FOLDER;

// The absolute, normalised form of `path` (which need not exist); empty when the system
// cannot tell.
std::string absolute_path(const std::string& path);

// Appends to `errors` why OUTDIR may not be used with this TESTDIR: the same folder, one
// inside it, or something that is not a folder.
void check_outdir_place(const std::string& testdir, const std::string& outdir, std::vector<std::string>* errors);

// What earlier batches wrote in OUTDIR (from the results file's `written`) and meant to
// write (from a journal left behind), paths relative to OUTDIR with '/' between folders.
// Both files are data, not trust: an entry that is not a plain path inside OUTDIR, or a
// results file that is not a batch's, is an error, and nothing of OUTDIR may then be used.
struct outdir_record {
    std::vector<std::string> files;
    bool stopped = false;     // a journal is there: the batch that wrote it did not finish
    bool publishing = false;  // ... and it stopped while its results took their places
    std::vector<std::string> errors;
};
outdir_record read_outdir_record(const std::string& outdir);

// What a look through OUTDIR finds against the record.
struct outdir_scan {
    std::vector<std::string> foreign;  // what no batch wrote there, each named with its kind where that is why
    std::vector<std::string> temps;    // temporary files of a stopped batch, to remove
};
// Everything in OUTDIR that no earlier batch wrote or meant to write: files and folders not
// in the record, links and other kinds of file wherever they are. Relative paths, sorted.
outdir_scan scan_outdir(const std::string& outdir, const outdir_record& record);

// Writes the journal: `files` (relative to OUTDIR) are what this batch may write, with what
// earlier batches left that it has not yet removed. 0 or an errno value.
int write_journal(const std::string& outdir, const std::vector<std::string>& files, bool publishing);

// The folders of OUTDIR made on the way to `folder`, outermost first, as they are made;
// 0 or an errno value. remove_made takes away those still empty, innermost first.
int make_folders(const std::string& folder, std::vector<std::string>* made);
void remove_made(const std::vector<std::string>& made);

// Writes the file `path` whole or not at all: a temporary file beside it, which `fill`
// writes through `out` (its descriptor `fd`) and which is on the disk before it takes the
// name. The temporary is one of the process's run temps, so that INT, TERM and HUP remove
// it. `fill` returns 0 or an errno value; the result is 0 or the errno value of the failure.
int write_through_temp(const std::string& path, const std::function<int(FILE* out, int fd)>& fill);

// Writes `bytes` as the file `path`, whole or not at all (write_through_temp).
int write_whole(const std::string& path, const std::string& bytes);
// The same with the bytes of the file `from`.
int copy_whole(const std::string& from, const std::string& to);

// Brings what NEXT_FOLDER holds to its places: the earlier key and results go first, then
// the listener's set and the results take their names, the earlier set goes, and last the
// files of `stale` (relative to OUTDIR) and the folders they leave empty. Each step is done
// only if it is still to do, so that a batch stopped in the middle is finished by the next
// one. 0, or the errno value of the first step that failed, with `failed` naming it.
int publish(const std::string& outdir, const std::vector<std::string>& stale, std::string* failed);

// The path to `to` (a folder) from `from` (a folder), both absolute; the absolute `to`
// when there is no such path (another drive).
std::string path_between(const std::string& from, const std::string& to);

#endif
