#ifndef ALIGNEX_WAVIN_SAMPLE_DECODER_H
#define ALIGNEX_WAVIN_SAMPLE_DECODER_H

#include <cstdint>

#include "core/wav_common.h"

// NaN reports one run may print, over all files together.
constexpr int32_t DEBUG_REMAIN_START = 11;

struct decode_buffers;

// What decoding keeps for a whole run: the NaN reports left, over all files together, and
// the decoders' arrays, made at the first decoding and kept until the run ends.
struct decode_context {
    int32_t nan_reports_left;
    decode_buffers* buffers;
};

// A new run's: DEBUG_REMAIN_START reports left, no arrays yet.
void decode_context_init(decode_context* dc);
// Frees the arrays; the budget stays as the run left it.
void decode_context_release(decode_context* dc);

// Equal-loudness filter coefficients of one sampling rate.
struct loudness_coefficients {
    double butter_b[3];
    double butter_a[3];
    double yule_b[11];
    double yule_a[11];
};

// The 48000 Hz set above 46000 Hz, the 44100 Hz set otherwise.
const loudness_coefficients& loudness_coefficients_for(int32_t sample_rate);

// Decodes every frame of the record's data into the weighted mono analysis signal and
// its peak. Returns 0, 1 (no memory), 2 (read error) or 3 (unknown filter).
int32_t fetch_filtered_samples(decode_context* dc, wav_common* wc);

// Decodes two inputs of the same `frames_used` together, giving exactly what two calls of
// fetch_filtered_samples would, when neither would print anything or meet a short or
// failed read: returns 1 with both records' samples and max_amp set. Otherwise returns 0
// with nothing printed and neither record changed; each is then decoded on its own.
int32_t fetch_filtered_samples_pair(decode_context* dc, wav_common* first, wav_common* second);

#endif
