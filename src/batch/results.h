#ifndef ALIGNEX_BATCH_RESULTS_H
#define ALIGNEX_BATCH_RESULTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "batch/blind.h"
#include "batch/options.h"
#include "batch/runs.h"

// What a batch found, as files for programs (results.json, results.csv, key.csv) and as
// lines for the user.

struct batch_record {
    const batch_options* options;
    bool seeded;  // a blind set was written, from `seed`
    uint64_t seed;
    std::string date;  // UTC, ISO 8601
    const std::vector<sample_run>* runs;
    const std::vector<key_entry>* key;
    std::vector<std::string> written;  // every file the batch wrote, relative to OUTDIR, sorted
    std::string test_id;               // the listener's set's id, empty without one
    std::string zip_sha256;            // of listener.zip
};

// 20 log10(gain), gain > 0, from the four operations of IEEE arithmetic alone: the C
// libraries' log10 differ in the last bit between systems (glibc's and Windows'), and the
// results give all 17 digits. Within a few units of the last place.
double gain_decibels(double gain);

// The date of the batch: SOURCE_DATE_EPOCH when set (reproducible results), else now.
std::string batch_date();

// A field of a CSV file (RFC 4180): quoted, with its quotes doubled, where it holds a comma,
// a quote or a line end.
std::string csv_field(const std::string& text);

std::string results_json(const batch_record& r);
std::string results_csv(const std::vector<sample_run>& runs);
std::string key_csv(const std::vector<key_entry>& key);

// The lines stdout shows at the end: one a sample, the warnings by condition, the failures;
// with a listener's set (`key`), what it holds and where its key is.
std::string summary_text(const std::vector<sample_run>& runs, const std::vector<key_entry>* key, bool hidden_reference);

#endif
