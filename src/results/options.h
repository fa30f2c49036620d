#ifndef ALIGNEX_RESULTS_OPTIONS_H
#define ALIGNEX_RESULTS_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "results/analysis.h"

struct results_options {
    analysis_options analysis;
    bool quiet = false;
    std::string outdir;
    std::vector<std::string> results;  // files and folders, as given
};

enum results_parse : int32_t { RESULTS_RUN = 0, RESULTS_DONE = 1, RESULTS_USAGE = 2 };

void print_results_help();

// Reads the command line into `o`: RESULTS_RUN, RESULTS_DONE after --help or --version, or
// RESULTS_USAGE with `error` saying what is wrong.
int32_t parse_results_options(int argc, char** argv, results_options* o, std::string* error);

#endif
