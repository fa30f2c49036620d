#ifndef ALIGNEX_RESULTS_ANALYSIS_H
#define ALIGNEX_RESULTS_ANALYSIS_H

#include <cstdint>
#include <string>
#include <vector>

#include "results/intake.h"
#include "results/mixed.h"
#include "results/stats.h"

// From the listeners' taken-in results to the test's answer: blocks of grades by
// condition, the ones screened out, and the statistics of each sample and of all of them.

struct analysis_options {
    bool keep_ranked = false;
    int32_t min_listeners = 1;
    double max_ranked = 15;          // percent of a listener's graded samples that may rank the reference
    bool screen_t = false;           // leave out the listeners the post-screening finds
    double t_level = 0.05;           // its one-sided level
    double min_seen = 1;             // times its length a sample's screen is seen, below which it is implausible
    bool difference_grades = false;  // the overall model on each coded slot minus its pair's reference slot
};

// The rules that leave grades out, as analysis.json, long.csv and the messages name them.
constexpr const char* RULE_RANKED_REFERENCE = "ranked_reference";    // a block: the original graded below 5.0
constexpr const char* RULE_NOT_GRADED = "not_graded";                // a block: a condition without a grade
constexpr const char* RULE_RANKED_SHARE = "ranked_share";            // a listener: --max-ranked
constexpr const char* RULE_POST_SCREENING = "post_screening";        // a listener: --screen-t
constexpr const char* RULE_TOO_FEW_LISTENERS = "too_few_listeners";  // a sample: --min-listeners
// MUSHRA's post-screening, a listener each: the hidden reference below 90, or the mid anchor
// above 90, on more than --max-ranked percent of the items they graded.
constexpr const char* RULE_REFERENCE_BELOW = "reference_below_90";
constexpr const char* RULE_ANCHOR_ABOVE = "anchor_above_90";

// MUSHRA's post-screening thresholds, the recommendation's: a hidden reference scored below
// 90, or a mid anchor above it, counts against the listener; an item where more than 25 % of
// the listeners do so is the item's fault, not theirs, and does not count.
constexpr int32_t MUSHRA_REFERENCE_BELOW = 90;
constexpr int32_t MUSHRA_ANCHOR_ABOVE = 90;
constexpr double MUSHRA_EXEMPT_PERCENT = 25;

// A listener's grades of one sample: a row of the grid.
struct grade_block {
    std::string listener;  // as shown: the name, or "anonymous N"
    std::string sample;
    std::vector<int32_t> tenths;  // by condition, in the analysis's order
    int32_t hidden_tenths = 0;    // the hidden reference's, in an analysis that has one
};

// The scale's unit over a grade's integer: ABC/HR grades and MUSHRA scores are held in
// tenths of a point of their scales.
constexpr double TENTHS = 10;

// A block left out, and why.
struct screened_block {
    std::string listener;
    std::string sample;
    std::string rule;
    std::string reason;
};

// A listener left out whole, and why; `blocks` of theirs went with them.
struct screened_listener {
    std::string listener;
    std::string rule;
    std::string reason;
    int32_t blocks = 0;
};

// How often a listener graded the original below 5.0: in `ranked` of the `samples` they graded.
struct ranked_share {
    std::string listener;
    int32_t samples = 0;
    int32_t ranked = 0;
    double percent = 0;
    bool over = false;  // more than --max-ranked
};

// The post-screening of one listener: are the difference grades (a coded slot's grade minus
// that of its pair's reference slot, over the whole test) below zero by a one-sided t test?
struct difference_test {
    std::string listener;
    int32_t n = 0;
    double mean = 0;
    bool defined = false;  // n >= 2
    double sd = 0;
    bool has_t = false;  // sd > 0
    double t = 0;
    int32_t df = 0;
    double p = 1;  // P(T <= t) under a mean of zero
    bool below_zero = false;
};

// Tests `differences` (grades) against a mean of zero, the alternative below it, at `level`.
// With n < 2 nothing is tested; with every difference the same, p is 0 below zero and 1
// otherwise.
difference_test one_sided_below_zero(const std::vector<double>& differences, double level);

// One signal of one sample (an item) as MUSHRA's post-screening sees it: how many listeners
// scored it, how many past the threshold (the hidden reference below 90, the mid anchor
// above), and whether that is more than 25 % of them, which exempts the item.
struct mushra_item {
    std::string sample;
    std::string signal;  // HIDDEN_REFERENCE, or the label of the sample's mid anchor
    int32_t listeners = 0;
    int32_t past = 0;
    double percent = 0;
    bool exempt = false;
};

// One listener's count for one of the two rules: of the `items` they scored, `past` the
// threshold on items not exempt (`exempt` more on items that are), `percent` = past / items.
struct mushra_count {
    int32_t items = 0;
    int32_t past = 0;
    int32_t exempt = 0;
    double percent = 0;
    bool over = false;  // more than --max-ranked
};

struct mushra_screen {
    std::string listener;
    mushra_count reference;
    mushra_count anchor;
};

// What a MUSHRA listener's page played at: a rate other than the files' means the browser
// resampled. Reported, never left out.
struct session_rates {
    std::string listener;
    double context_rate = 0;
    double device_rate = 0;          // 0: the browser does not tell
    double output_latency = -1;      // seconds; -1: not told
    double trained_seconds = -1;     // seconds; -1: no training
    std::vector<double> file_rates;  // the samples' rates as the file gives them, ascending
    bool resampled = false;
    std::string reason;
};

// The mid anchor of a sample's labels: anchor7, or where a sample has none (its rate too low
// for a 7 kHz low-pass) anchor3.5, then the only anchor and the one nearest the middle of
// the scale; empty without anchors.
std::string mid_anchor(const std::vector<std::string>& labels);

// A session that cannot have been as it says: reported, never left out.
struct implausible_session {
    std::string listener;
    std::string sample;
    double seconds = 0;  // the sample's screen was seen
    double length = 0;   // the sample's own length
    std::string reason;
};

// One grade as read, and whether its sample's analysis took it.
struct grade_row {
    std::string listener;
    std::string sample;
    std::string condition;
    int32_t tenths = 0;
    bool used = false;
    std::string rule;               // what left it out; empty when used
    int32_t reference_tenths = 50;  // the grade of its pair's reference slot
};

// The overall answer: the mixed model over every listener and sample (results/mixed.h) on
// the coded conditions' grades that screening kept.
struct overall_model {
    bool fitted = false;
    std::string why_not;                  // when not fitted
    std::string grade;                    // "grade" or "difference"
    std::vector<std::string> conditions;  // the model's, in byte order of their labels
    mixed_result fit;
    std::string generalises;  // the sentence that says what its p values speak for
};

struct pair_test {
    int32_t a = 0;  // conditions: a the one of the higher mean (the first on a tie); the
    int32_t b = 0;  // differences, W+ and W- are a's grade minus b's
    wilcoxon_result w;
    double adjusted = 1;  // Holm's, over every pair of the analysis
    bool differs = false;
};

// The grades of one sample, or of every sample at once.
struct grade_analysis {
    std::string name;  // the sample's; empty for all samples
    // The conditions tested against each other: the coded ones. The hidden reference is
    // not one of them; it is described beside them and used to screen.
    std::vector<std::string> conditions;
    bool has_hidden = false;
    std::vector<grade_block> blocks;
    int32_t listeners = 0;  // different listeners among the blocks
    bool tested = false;    // enough listeners for the statistics below
    std::vector<described> per_condition;
    described hidden;                // of the blocks' hidden reference, when has_hidden
    std::vector<box_summary> boxes;  // by condition: median, quartiles, whiskers
    box_summary hidden_box;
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
    std::vector<screened_listener> screened_listeners;
    std::vector<ranked_share> ranked;
    std::vector<difference_test> post_screening;
    std::vector<implausible_session> implausible;
    std::vector<grade_row> rows;          // every grade read, by listener, sample and condition
    std::vector<grade_analysis> samples;  // in the key's order
    grade_analysis all;
    std::vector<std::string> all_left_out;  // conditions not in every sample, so not in `all`
    std::vector<abx_score> abx;
    std::vector<abx_condition> abx_conditions;  // per sample, then all samples
    std::vector<listener_comment> comments;
    overall_model overall;                      // ABC/HR and MUSHRA
    std::vector<mushra_item> mushra_items;      // each sample's hidden reference and mid anchor
    std::vector<mushra_screen> mushra_screens;  // by listener, in their order
    std::vector<session_rates> sessions;        // MUSHRA, by listener
};

// The name a listener is shown by: the file's, or "anonymous N" for the N-th file without.
std::vector<std::string> listener_names(const std::vector<listener_file>& files);

analysis analyse(const test_key& key, const std::vector<listener_file>& files, const analysis_options& options);

// The overall model on the used rows of the coded conditions (the hidden reference is no
// condition of the tests): grades, or with `difference_grades` each coded slot minus its
// pair's reference slot.
// With `compare_only` (MUSHRA) the anchors are left out too: the model answers for the
// compare files, which the anchors, fixed low by design, only stretch the scale beneath.
overall_model fit_overall(const std::vector<grade_row>& rows, bool difference_grades, bool compare_only = false);

// How many blocks (RULE_RANKED_REFERENCE, RULE_NOT_GRADED) or listeners (RULE_RANKED_SHARE,
// RULE_POST_SCREENING) each rule left out, every rule named, in that order.
std::vector<std::pair<std::string, int32_t>> blocks_by_rule(const analysis& a);
std::vector<std::pair<std::string, int32_t>> listeners_by_rule(const analysis& a);

// The conditions of an analysis by mean, highest first (those without grades last).
std::vector<int32_t> by_mean(const grade_analysis& g);

// The conditions of an analysis and its hidden reference (-1), in byte order of their
// labels: the rows a table of every condition shows.
std::vector<int32_t> with_hidden(const grade_analysis& g);

#endif
