#ifndef ALIGNEX_DRIVER_DRIVER_H
#define ALIGNEX_DRIVER_DRIVER_H

#include <cstdint>

#include "align/search.h"
#include "core/wav_common.h"
#include "wavin/sample_decoder.h"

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
// given, and what the decoder and the search keep from one file to the next.
struct run_context {
    wav_common records[MAX_WAV_NUM];
    char paths[MAX_WAV_NUM][PATH_SLOT_SIZE];
    decode_context decode;
    search_context search;
};

void run_context_init(run_context* rc);
// Closes every stream and frees every array the run still holds, however far it got.
void run_context_release(run_context* rc);

// Applies every option among the `wav_num` arguments and prints its line.
void read_options(int32_t wav_num, char* const* args, run_settings* settings);

// Decodes the original and every compare file, searches each, prints the table and the
// summary. Returns 0 or the exit code of the failing stage (31..33, 41..43, 51..57).
int32_t run_analysis(decode_context* decode, search_context* search, wav_common* records, int32_t file_count,
                     int32_t shortest_frames, analysis_values* values);

// After a compare file's row: a warning line when its score is 0.5 or more, one when its
// offset is at an end of the searched range; nothing for a self-test record.
void print_result_warnings(const wav_common* wc);

// The whole program: returns the process exit code. Each call is a run of its own, with a
// run_context of its own, and leaves nothing of it behind, however it ends. FFTW keeps its
// planner for the process, as it is meant to (correlation_forget_planner returns it):
// making it anew for every run would cost more than a short run's analysis.
int alignex_main(int argc, char** argv);

#endif
