#ifndef ALIGNEX_DRIVER_RUN_PARTS_H
#define ALIGNEX_DRIVER_RUN_PARTS_H

#include <cstdint>

#include "align/search.h"
#include "core/wav_common.h"
#include "driver/driver.h"
#include "wavin/sample_decoder.h"

// The parts of a run, for the driver's own files and its tests.

// Fixed once the options have been read.
struct run_settings {
    int32_t wav_output;
    int32_t flat_filter;
    int32_t test_mode;
    int32_t sse_enabled;
    int32_t clip_input;
    int32_t diff_output;
};

// Values the analysis derives for the output.
struct analysis_values {
    double global_gain;
    int32_t usable_length;
    int32_t smallest_delay;
    int32_t biggest_delay;
};

// Everything one run holds: its records (with their streams and arrays), the paths it was
// given, what the decoder and the search keep from one file to the next, and where its
// report, its observers and its results go.
struct run_context {
    wav_common records[MAX_WAV_NUM];
    char paths[MAX_WAV_NUM][PATH_SLOT_SIZE];
    decode_context decode;
    search_context search;
    report_sink* report;
    run_observers observers;
    run_result* result;  // null: not kept
};

// Notes in the results that the step beginning now starts at the report's present end.
void mark_step(run_context* rc);

// A run to stdout with no observers and no results kept.
void run_context_init(run_context* rc);
// Closes every stream and frees every array the run still holds, however far it got.
void run_context_release(run_context* rc);

// Applies every option among the `wav_num` arguments and prints its line.
void read_options(report_sink* report, int32_t wav_num, char* const* args, run_settings* settings);

// Decodes the original and every compare file of `rc`, searches each, prints the table and
// the summary. Returns 0 or the exit code of the failing stage (31..33, 41..43, 51..57);
// `failed` is then the file it concerns.
int32_t run_analysis(run_context* rc, int32_t file_count, int32_t shortest_frames, analysis_values* values,
                     int32_t* failed);

// The warnings of a compare file's row: one when its score is 0.5 or more, one when its
// offset is at an end of the searched range; none for a self-test record. Returns how many.
int32_t find_result_warnings(const wav_common* wc, result_warning* warnings);

// The warning lines after a compare file's row.
void print_result_warnings(const wav_common* wc);

#endif
