#ifndef ALIGNEX_WAVIN_WAV_HEADER_H
#define ALIGNEX_WAVIN_WAV_HEADER_H

#include <cstdint>

#include "core/wav_common.h"

// Opens `path`, walks its RIFF chunks to "fmt " and "data" and fills in the record's
// format, tag, stream and data position. Returns 0, or 2..7 after printing why.
int32_t wav_validity_check(wav_common* wc, const char* path);

#endif
