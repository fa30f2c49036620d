#ifndef ALIGNEX_RESULTS_ANALYSIS_H
#define ALIGNEX_RESULTS_ANALYSIS_H

#include <cstdint>
#include <string>
#include <vector>

#include "results/intake.h"
#include "results/stats.h"

// From the listeners' taken-in results to the test's answer: blocks of grades by
// condition, the ones screened out, and the statistics of each sample and of all of them.

struct analysis_options {
    bool keep_ranked = false;
    int32_t min_listeners = 1;
};

// A listener's grades of one sample: a row of the grid.
struct grade_block {
    std::string listener;  // as shown: the name, or "anonymous N"
    std::string sample;
    std::vector<int32_t> tenths;  // by condition, in the analysis's order
};

// A block left out, and why.
struct screened_block {
    std::string listener;
    std::string sample;
    std::string reason;
};

struct pair_test {
    int32_t a = 0;  // conditions, a < b; the differences are a's grade minus b's
    int32_t b = 0;
    wilcoxon_result w;
    double adjusted = 1;  // Holm's, over every pair of the analysis
    bool differs = false;
};

// The grades of one sample, or of every sample at once.
struct grade_analysis {
    std::string name;  // the sample's; empty for all samples
    std::vector<std::string> conditions;
    std::vector<grade_block> blocks;
    int32_t listeners = 0;  // different listeners among the blocks
    bool tested = false;    // enough listeners for the statistics below
    std::vector<described> per_condition;
    friedman_result friedman;
    std::vector<pair_test> pairs;
};

// ABX: a listener's trials of one stimulus.
struct abx_score {
    std::string listener;
    std::string sample;
    std::string label;
    int32_t correct = 0;
    int32_t total = 0;
    double p = 1;
};

// ABX: a condition over the listeners of one sample, or of every sample (each listener's
// trials of it pooled first).
struct abx_condition {
    std::string sample;  // empty: all samples
    std::string label;
    int32_t listeners = 0;
    int32_t significant = 0;  // listeners with p < 0.05
    int32_t correct = 0;
    int32_t total = 0;
    double p = 1;
};

struct listener_comment {
    std::string listener;
    std::string sample;
    std::string text;
};

struct analysis {
    std::string method;
    analysis_options options;
    std::vector<std::string> listeners;  // of the files used, in their order
    std::vector<screened_block> screened;
    std::vector<grade_analysis> samples;  // in the key's order
    grade_analysis all;
    std::vector<std::string> all_left_out;  // conditions not in every sample, so not in `all`
    std::vector<abx_score> abx;
    std::vector<abx_condition> abx_conditions;  // per sample, then all samples
    std::vector<listener_comment> comments;
};

// The name a listener is shown by: the file's, or "anonymous N" for the N-th file without.
std::vector<std::string> listener_names(const std::vector<listener_file>& files);

analysis analyse(const test_key& key, const std::vector<listener_file>& files, const analysis_options& options);

// The conditions of an analysis by mean, highest first (those without grades last).
std::vector<int32_t> by_mean(const grade_analysis& g);

#endif
