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
    std::string method = "abchr";  // the listening test's: "abchr" or "abx"
    int32_t abx_trials = 16;       // with abx: trials a stimulus
    bool method_given = false;
    bool trials_given = false;
};

enum parse_status : int32_t { PARSE_RUN = 0, PARSE_DONE = 1, PARSE_USAGE = 2 };

// PARSE_DONE after --help or --version (printed to stdout), PARSE_USAGE with `error` set.
int32_t parse_batch_options(int argc, char** argv, batch_options* o, std::string* error);

// alignex5's options for each run, in the order its log shows them.
std::vector<std::string> run_option_args(const batch_options& o);

void print_batch_help();

#endif
