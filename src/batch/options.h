#ifndef ALIGNEX_BATCH_OPTIONS_H
#define ALIGNEX_BATCH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

// The command line of alignex5-batch: what it reads and what each run is given.
struct batch_options {
    std::string testdir;
    std::string outdir;
    std::string original = "original.wav";
    bool flat = false;
    bool clip = false;
    bool diff = false;
    bool nosse = false;
    bool raw = false;
    int32_t jobs = 0;       // 0: chosen from the cores and the memory available
    int32_t progress = -1;  // -1: when stderr is a terminal, 0: never (-q), 1: always
    bool blind = false;
    bool seed_given = false;
    uint64_t seed = 0;
    bool hidden_reference = false;
    std::string method = "abchr";  // the listening test's: "abchr", "abx" or "mushra"
    int32_t abx_trials = 16;       // with abx: trials a stimulus
    bool method_given = false;
    bool trials_given = false;
    // With mushra: the anchors each screen holds, by anchor_id (output/anchor.h), in order.
    std::vector<int32_t> anchors;
    bool anchors_given = false;
    // How the page switches from one file to another: "fade" (out, then in) or "crossfade".
    // Recorded in test.json for mushra always, for the other methods only when given.
    std::string switch_mode;
    bool training = false;  // a training round before the test
};

enum parse_status : int32_t { PARSE_RUN = 0, PARSE_DONE = 1, PARSE_USAGE = 2 };

// PARSE_DONE after --help or --version (printed to stdout), PARSE_USAGE with `error` set.
int32_t parse_batch_options(int argc, char** argv, batch_options* o, std::string* error);

// Whether the listener's set is a MUSHRA test.
inline bool mushra(const batch_options& o) { return o.method == "mushra"; }

// Whether each sample's screen holds the original once more under a neutral name: asked
// for, or a MUSHRA test, whose screens always do.
inline bool with_hidden_reference(const batch_options& o) { return o.hidden_reference || mushra(o); }

// How the page switches: as given, or the method's own way.
inline std::string switch_of(const batch_options& o) {
    return !o.switch_mode.empty() ? o.switch_mode : mushra(o) ? "fade" : "crossfade";
}

// alignex5's options for each run, in the order its log shows them.
std::vector<std::string> run_option_args(const batch_options& o);

void print_batch_help();

#endif
