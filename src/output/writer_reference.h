#ifndef ALIGNEX_OUTPUT_WRITER_REFERENCE_H
#define ALIGNEX_OUTPUT_WRITER_REFERENCE_H

#include <cstdint>

#include "core/wav_common.h"
#include "output/writer.h"

// The outputs of write_aligned_outputs, read, converted and rounded one value at a time:
// the reference the block writer is held to byte for byte.
int32_t write_outputs_plain(wav_common* records, const write_request* request, int32_t* failed);
int32_t write_aligned_outputs_plain(wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                                    double global_gain, int32_t usable_length, int32_t smallest_delay,
                                    int32_t wav_output, int32_t clip_input, int32_t diff_output);

#endif
