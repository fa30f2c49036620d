#ifndef ALIGNEX_WAVIN_DECODER_REFERENCE_H
#define ALIGNEX_WAVIN_DECODER_REFERENCE_H

#include <cstdint>

#include "core/wav_common.h"
#include "wavin/sample_decoder.h"

// fetch_filtered_samples one frame at a time: the reference the block decoding must match
// bit for bit, in every stored value, peak, status and printed byte.
int32_t fetch_filtered_samples_plain(decode_context* dc, wav_common* wc);

#endif
