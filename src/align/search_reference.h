#ifndef ALIGNEX_ALIGN_SEARCH_REFERENCE_H
#define ALIGNEX_ALIGN_SEARCH_REFERENCE_H

#include <cstdint>

#include "core/wav_common.h"

// Every offset of the schedule in turn against the best so far: the reference whose
// result and messages wav_gainoffset_search must give.
int32_t wav_gainoffset_search_plain(const wav_common* original, wav_common* compare);

#endif
