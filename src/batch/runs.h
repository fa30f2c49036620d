#ifndef ALIGNEX_BATCH_RUNS_H
#define ALIGNEX_BATCH_RUNS_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/layout.h"
#include "core/platform.h"
#include "driver/driver.h"

// The runs of the samples: each sample one alignex_run into its own folder of OUTDIR,
// several at once on a pool of workers.

struct batch_file {
    std::string name;    // in the sample folder
    std::string label;   // empty for the original
    std::string input;   // as the run is given it: the path from the sample's folder in OUTDIR
    std::string source;  // as the batch reads it: TESTDIR/sample/name
    int64_t size = -1;
    std::string sha256;
    std::string output;         // the output's name in the sample's folder of OUTDIR
    std::string output_sha256;  // empty when the output was not written
};

// A low-pass anchor of a MUSHRA set, made from the sample's aligned original into its
// folder of OUTDIR once its run has succeeded.
struct sample_anchor {
    int32_t id = 0;         // anchor_id (output/anchor.h)
    std::string label;      // as the key names it
    std::string output;     // its name in the sample's folder: the label and .final.wav
    bool made = false;      // written, with its SHA-256
    bool left_out = false;  // the sample's rate holds nothing where its mask lies
    int32_t rate = 0;       // the sample's
    int32_t err = 0;        // errno value when it could not be made
    int32_t taps = 0;
    int32_t clips = 0;  // as alignex5's writer counts them: a warning of the sample
    std::string output_sha256;
};

struct sample_run {
    std::string name;
    std::string folder;             // OUTDIR/sample, absolute, for messages
    platform_identity folder_id{};  // the folder its run wrote into, once it has run
    std::vector<batch_file> files;  // the original first, then the compare files in order
    std::vector<std::string> args;  // alignex5's options for the run
    int32_t exit_code = -1;
    run_result result{};
    std::string log;
    std::string message;                 // a failure's: the lines its log holds of the step that failed, '\n' between
    int32_t log_error = 0;               // errno value when its log could not be written
    std::vector<sample_anchor> anchors;  // with --method mushra, each asked for
};

// One record per sample, its inputs named as its run is given them: `inputs_root` is
// TESTDIR seen from a sample's folder in OUTDIR, or where a name from there would be too
// long for the run and the absolute one is shorter, `testdir` (absolute).
std::vector<sample_run> plan_runs(const std::vector<sample_layout>& samples, const std::string& testdir,
                                  const std::string& inputs_root, const std::string& outdir,
                                  const std::vector<std::string>& option_args, bool raw);

// Gives every sample the anchors `ids` (anchor_id, in order), to be made once it has run.
void plan_anchors(std::vector<sample_run>* runs, const std::vector<int32_t>& ids);

// Makes the sample's anchors from its aligned original, in the folder its run wrote into:
// each left out, made or failed as its record says.
void make_sample_anchors(sample_run* s, const platform_dir* outdir);

// Why an anchor is not in the set, as a note of its sample; empty when it is.
std::string anchor_note(const sample_anchor& a);

// The lines of a failed run's log from `from` on (the step that failed), each without its
// line end and trailing blanks, control characters shown as '?', '\n' between them.
std::string failure_message(const std::string& log, size_t from);

// Called when the batch reaches a point of `phase` ("sample", "run", "listener", "publish"):
// for the tests of a stopped batch, ALIGNEX5_BATCH_STOP=PHASE:N makes the N-th such point
// raise SIGINT; for the tests of a batch whose OUTDIR is changed under it,
// ALIGNEX5_BATCH_PAUSE=PHASE:N makes the N-th one stop the process (SIGSTOP), so that a test
// changes OUTDIR at that very point and lets it go on (SIGCONT). Nothing otherwise.
void stop_point(const char* phase);

// For the tests of a disk that fills: ALIGNEX5_BATCH_FULL=PHASE:N makes the N-th write of
// `phase` ("listener", "anchor") fail as a full disk does, with ENOSPC. False otherwise.
bool full_point(const char* phase);

// The sample's folder beneath OUTDIR, never through a link, and once its run has written
// into it, that same folder: FOLDER_REPLACED when another has taken its name since. 0 or an errno value.
int open_sample_folder(const platform_dir* outdir, const sample_run& s, platform_dir* folder);
// An errno value that no opening of a folder gives, for a folder found in another's place.
constexpr int FOLDER_REPLACED = EXDEV;

// Why a sample's folder could not be opened, as a failure's message.
std::string folder_failure(const sample_run& s, int err);

// Runs one sample: its log and, when it succeeds, its outputs into its folder beneath
// OUTDIR; a failing sample leaves its log alone.
void run_sample(sample_run* s, const platform_dir* outdir);

// What a sample's run is estimated to hold at once, in bytes: 8 a frame of its two largest
// inputs (the analysis holds the original and one compare file as doubles).
int64_t sample_memory(const sample_run& s);

// The most samples that run at once: half the process's record of temporary files.
constexpr int32_t MAX_JOBS = PLATFORM_RUN_TEMP_SLOTS / 2;

// How many samples run at once: `requested`, or the cores lowered so that the estimated
// memory of the running samples fits in `available` (ignored when -1), at most MAX_JOBS.
// `why` says how.
int32_t choose_jobs(int32_t requested, int32_t cores, int64_t available, int64_t largest_sample, int32_t samples,
                    std::string* why);

// Threads that hash files beside `jobs` runs: the cores the runs leave, at least one and
// at most one a run.
int32_t digest_threads(int32_t jobs, int32_t cores);

// Runs every sample on `jobs` workers, and hashes its files on `hashers` more threads
// (and on the workers once no sample is left). With `progress`, a line on stderr shows the
// samples done, the sample last begun and the time left.
void run_all(std::vector<sample_run>* runs, const platform_dir* outdir, int32_t jobs, bool progress, int32_t hashers);

#endif
