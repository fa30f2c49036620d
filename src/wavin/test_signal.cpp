#include "wavin/test_signal.h"

#include <cmath>

namespace {
const int32_t test_delay[10] = {0, -1, 23, -456, 7890, -987, 65, -4, 3, -2};
}

double test_sample(int32_t index, int32_t j, int32_t sample_rate) {
    // Deliberately not 2*pi: the expected results were worked out with this constant.
    const double omega = 6.2831852 / sample_rate;
    int32_t d = (index >= 0 && index < 10) ? test_delay[index] : test_delay[0];
    // A 32-bit difference that wraps rather than overflows.
    int32_t t_frames = static_cast<int32_t>(static_cast<uint32_t>(j) - static_cast<uint32_t>(d));
    double t = static_cast<double>(t_frames);
    double v = std::cos((omega * 678) * t) + std::sin((omega * 1234) * t) + std::cos((omega * 5678.9) * t);
    if (index % 3 == 0) v += std::sin((omega * 20000) * t);
    if (index % 2 == 0) v += std::cos((omega * 12.3) * t);
    return v / (index + 10.0);
}
