#ifndef ALIGNEX_BATCH_OUTDIR_H
#define ALIGNEX_BATCH_OUTDIR_H

#include <cstdint>
#include <string>
#include <vector>

// OUTDIR: where it may be, what of it an earlier batch wrote, and files written whole.

// The file in OUTDIR that lists what the batch wrote there.
extern const char* const RESULTS_JSON;

// The absolute, normalised form of `path` (which need not exist); empty when the system
// cannot tell.
std::string absolute_path(const std::string& path);

// Appends to `errors` why OUTDIR may not be used with this TESTDIR: the same folder, one
// inside it, or something that is not a folder.
void check_outdir_place(const std::string& testdir, const std::string& outdir, std::vector<std::string>* errors);

// What an earlier batch wrote in OUTDIR (paths relative to it, '/' between folders), from
// its results file; empty when there is none or it is not a batch's.
std::vector<std::string> earlier_files(const std::string& outdir);

// Everything in OUTDIR that no earlier batch wrote: files not in `earlier`, and folders
// that hold none of them. Relative paths, sorted.
std::vector<std::string> foreign_entries(const std::string& outdir, const std::vector<std::string>& earlier);

// Writes `bytes` as the file `path`, whole or not at all: a temporary file beside it, on
// the disk before it takes the name. 0, or the errno value of the failure.
int write_whole(const std::string& path, const std::string& bytes);
// The same with the bytes of the file `from`.
int copy_whole(const std::string& from, const std::string& to);

// The path to `to` (a folder) from `from` (a folder), both absolute; the absolute `to`
// when there is no such path (another drive).
std::string path_between(const std::string& from, const std::string& to);

#endif
