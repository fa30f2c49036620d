#ifndef ALIGNEX_WAVIN_TEST_SIGNAL_H
#define ALIGNEX_WAVIN_TEST_SIGNAL_H

#include <cstdint>

// Mono value of frame j of the synthesised input `index`: a sum of tones delayed and
// scaled by amounts the self-test knows in advance.
double test_sample(int32_t index, int32_t j, int32_t sample_rate);

#endif
