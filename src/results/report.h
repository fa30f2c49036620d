#ifndef ALIGNEX_RESULTS_REPORT_H
#define ALIGNEX_RESULTS_REPORT_H

#include <string>
#include <vector>

#include "results/analysis.h"
#include "results/intake.h"

// The analysis as files for programs (analysis.json, analysis.csv, the grids) and as
// lines for the organiser.

// What the analysis says of where it came from.
struct analysis_sources {
    std::string key_sha256;  // of OUTDIR/results.json
    const std::vector<listener_file>* files;
};

std::string analysis_json(const analysis& a, const test_key& key, const analysis_sources& sources);
std::string analysis_csv(const analysis& a);

// long.csv: every grade read, listener,sample,condition,grade,used,reason (the rule that left
// it out of its sample's analysis; empty when used).
std::string long_csv(const analysis& a);

// A grid as other analysis programs read it: a line of condition labels (white space in a
// label as '_'), then a line of grades per block, separated by spaces; `whole` for MUSHRA's
// scores.
std::string grid_text(const grade_analysis& g, bool whole = false);

// The file name in grids/ of each sample's grid, in the order of `samples`: the sample's
// name and .txt, made different from all.txt and from each other.
std::vector<std::string> grid_names(const std::vector<grade_analysis>& samples);

std::string summary_text(const analysis& a, const std::vector<listener_file>& files);

// The counts of blocks_by_rule or listeners_by_rule as the summary and the page give them:
// " (ranked_reference 3, not_graded 1)", only the rules that left something out; empty
// when none did.
std::string by_rule_text(const std::vector<std::pair<std::string, int32_t>>& counts);

// A number as the files give it: the shortest text that reads back as the same double.
std::string number_text(double v);

#endif
