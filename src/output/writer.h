#ifndef ALIGNEX_OUTPUT_WRITER_H
#define ALIGNEX_OUTPUT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/wav_common.h"
#include "output/targets.h"

// Output value of one sample: v rounded half up, clips counted beyond 0.99 of full scale
// and limited to +/-32767. NaN and values outside the integer range count as clips too.
int16_t round_output_value(double v, int32_t* clips);

// round_output_value over a block: out[k] and the clip count as that function gives them
// for v[k], for every double, NaN and infinities included.
void convert_block(const double* v, size_t n, int16_t* out, int32_t* clips);

// Turns the input name in `path` into its output name, in place: a final ".wav" or ".WAV"
// is cut, then ".final.wav" (wav_output) or ".raw" is appended.
void make_output_name(char* path, int32_t wav_output);

// The exit code of an input that cannot be read to the end of its window while the
// outputs are written (a read that fails, a file cut short since the run began).
constexpr int32_t WRITER_READ_ERROR = 64;

// The RIFF and data chunk sizes of a WAV header for `frames` 16-bit stereo frames. Sizes
// beyond 32 bits are given as the largest value the field holds; false when one is.
bool wav_header_sizes(int64_t frames, uint32_t* riff_size, uint32_t* data_size);

// Writes the 44-byte header of a 16-bit stereo PCM output of `usable_length` frames at
// `sample_rate`. A failed write shows in the stream's error state.
void write_wav_header(FILE* out, int32_t usable_length, int32_t sample_rate);

// One run's writing: the run values the analysis derived, the output settings, and for
// each input its name (for messages) and the name its output is to take.
struct write_request {
    int32_t file_count;
    double global_gain;
    int32_t usable_length;
    int32_t smallest_delay;
    int32_t wav_output;
    int32_t clip_input;
    int32_t diff_output;
    const char* inputs[MAX_WAV_NUM];
    const char* outputs[MAX_WAV_NUM];
    // The folder the outputs are entries of, by its handle; null: each output name a path.
    const platform_dir* output_dir;
};

// Writes one aligned, level-matched 16-bit output per input, the original first, each
// under its name in `request`. Returns 0, or the exit code 60..64 after printing why, with
// `failed` (may be null) the input it concerns.
int32_t write_outputs(wav_common* records, const write_request* request, int32_t* failed);

// write_outputs with the program's names: each output beside its input, named as
// make_output_name makes it of the path, which then holds the output's name.
int32_t write_aligned_outputs(wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                              double global_gain, int32_t usable_length, int32_t smallest_delay, int32_t wav_output,
                              int32_t clip_input, int32_t diff_output);

#endif
