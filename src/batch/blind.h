#ifndef ALIGNEX_BATCH_BLIND_H
#define ALIGNEX_BATCH_BLIND_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batch/layout.h"
#include "batch/options.h"
#include "batch/runs.h"

// The listener's set: for each sample the aligned original as reference.wav and the
// compare files (and with a hidden reference the original once more) under neutral names
// A.wav, B.wav, ... in an order drawn from the seed and the sample's name.

// SplitMix64: the next value, the state advanced.
uint64_t splitmix64_next(uint64_t* state);

// FNV-1a, 64 bits, over the bytes of `text`.
uint64_t fnv1a64(const std::string& text);

// A value below `bound` (> 0), every one equally likely: draws at or beyond the largest
// multiple of `bound` are drawn again.
uint64_t bounded_draw(uint64_t* state, uint64_t bound);

// The item each neutral name holds: order[i] for the i-th name, items 0..count-1. A
// Fisher-Yates shuffle from the end, with SplitMix64 started at seed ^ fnv1a64(sample).
std::vector<int32_t> neutral_order(uint64_t seed, const std::string& sample, int32_t count);

// The i-th neutral name: A.wav, B.wav, ...
std::string neutral_name(int32_t i);

struct key_entry {
    std::string sample;
    std::string name;    // neutral, in listener/sample/
    std::string label;   // the condition's, or "hidden reference"
    std::string source;  // the input, as its run was given it
};

// Writes listener/ beneath `base` for the samples that succeeded (their outputs read from
// their folders beneath `outdir`), each file in name order, then the
// listener's page, its README.txt, test.json and SHA256SUMS. `written` gets each file's path
// relative to `base`, with its SHA-256 (empty where it is not known); `id` the set's: the SHA-256 of the lines of its
// SHA256SUMS that name its WAV files. 0, or the errno value of the first failure, with `failed` naming the file.
int32_t write_listener_set(const std::vector<sample_run>& runs, const platform_dir* outdir, const platform_dir* base,
                           uint64_t seed, const batch_options& o, std::vector<key_entry>* key,
                           std::map<std::string, std::string>* written, std::string* id, std::string* failed);

// The most signals a MUSHRA screen holds: the hidden reference, the anchors and the compare
// files together.
constexpr int32_t MUSHRA_MAX_SIGNALS = 12;

// With --method mushra: adds to `errors` each sample whose screen would hold more, and each
// compare file whose label (case aside) is the key's for the hidden reference or an anchor.
void check_mushra_layout(const test_layout& layout, const batch_options& o, std::vector<std::string>* errors);

// A seed when none is given: from the system's random source, or the clock.
uint64_t draw_seed();

#endif
