#ifndef ALIGNEX_RESULTS_INTAKE_H
#define ALIGNEX_RESULTS_INTAKE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/platform.h"

// What the analysis reads: the batch's key to the blind set, and the listeners' results
// files, each one taken whole or left out with the reason.

constexpr const char* HIDDEN_REFERENCE = "hidden reference";
// MUSHRA's anchors as the key labels them: low-passes of the original at 3.5 and 7 kHz.
constexpr const char* ANCHOR_LOW = "anchor3.5";
constexpr const char* ANCHOR_MID = "anchor7";

struct test_key {
    std::string test_id;               // 64 lower-case hex digits
    std::string method;                // "abchr", "abx", "mushra", or empty when the batch's results do not say
    std::vector<std::string> samples;  // in the key's order
    // sample: neutral name (A.wav, ...): condition label
    std::map<std::string, std::map<std::string, std::string>> labels;
    std::string sha256;  // of the bytes of results.json that the key was read from
    // sample: the frames of its files in the listener's set (the batch's usable_length);
    // a sample the batch's results do not give it for is not here.
    std::map<std::string, int64_t> frames;
};

// Reads results.json (and, for a batch that does not name the set's id, listener/SHA256SUMS)
// from the folder `outdir`, never through a link; `outdir_name` is how messages name it.
// The key is data: a sample that is not a name the batch gives a sample folder (so that it
// could lead out of analysis/grids), or a file that is not a neutral name of the set, is
// refused. 0, or 2 with `error` saying why.
int32_t read_key(const platform_dir* outdir, const std::string& outdir_name, test_key* key, std::string* error);

// Why the key's sample name `name` (unescaped) is not the name of a sample folder the batch
// could have read: empty when it is one.
std::string not_a_sample_name(const std::string& name);

// Whether `name` is a file name of a sample of the listener's set: A.wav, B.wav, ... or
// reference.wav.
bool neutral_file_name(const std::string& name);

// The set's id from the text of listener/SHA256SUMS: the SHA-256 of its lines that name
// .wav files, in their order, each with its line end. False when it holds no such line or
// a line that is not one of sha256sum's.
bool test_id_from_sums(const std::string& sums, std::string* id);

struct stimulus_result {
    std::string file;   // the neutral name
    std::string label;  // its condition
    bool graded = false;
    int32_t tenths = 0;  // ABC/HR: the grade times ten; MUSHRA: the score (0 to 100) times ten
    bool ranked_reference = false;
    int32_t reference_tenths = 50;  // ABC/HR: the grade of the pair's slot that is the reference
    int32_t correct = 0;            // ABX
    int32_t total = 0;
    int32_t plays = 0;  // MUSHRA
    double seconds_heard = 0;
};

struct sample_result {
    std::string name;
    bool complete = false;
    std::string comment;
    double seconds = 0;
    bool has_seconds = false;
    double rate = 0;              // Hz, as the file gives it; 0 when it does not
    int32_t reference_plays = 0;  // MUSHRA: the labelled reference's
    std::vector<stimulus_result> stimuli;
};

struct listener_file {
    std::string path;  // as found: an argument, or an argument's folder and a name in it
    std::string sha256;
    std::string listener;  // as the file gives it; empty when anonymous
    std::string started;   // as the file gives it, when a string; empty otherwise
    std::string saved;
    std::string content_sha256;  // of the results as parsed: the answers, whatever the layout
    std::string method;
    // What the page's audio ran at (MUSHRA; 0 where the file does not say): the audio
    // context's rate, the output device's, its latency in seconds; and the training's time.
    double context_rate = 0;
    double device_rate = 0;
    double output_latency = -1;
    double trained_seconds = -1;  // -1: the set had no training (null)
    bool used = false;
    std::string reason;  // why it is left out
    std::vector<sample_result> samples;
};

// The paths that RESULTS name: each file as given, each folder's *.json files in byte
// order of their names. Those that cannot be read come back too, with the reason.
std::vector<listener_file> results_paths(const std::vector<std::string>& args);

// Reads and checks each file that has no reason against `key` (whose method, when empty,
// becomes that of the first usable file), then leaves out the later of two files with the
// same bytes, and of one listener's files (the same name, or anonymous with the same
// `started`) all but the one saved last; two saved at the same time with other answers are
// a conflict, and neither is used.
void take_in(std::vector<listener_file>* files, test_key* key);

// Reads the whole file; false when it cannot be (a folder, a device, an error).
bool read_file(const std::string& path, std::string* bytes);

#endif
