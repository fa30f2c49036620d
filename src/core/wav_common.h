#ifndef ALIGNEX_CORE_WAV_COMMON_H
#define ALIGNEX_CORE_WAV_COMMON_H

#include <cfloat>
#include <cstdint>
#include <cstdio>

#include "core/report.h"

// Outputs are compared byte for byte across machines. Arithmetic carried out in a wider
// type than written (x87's 80-bit registers on 32-bit x86) rounds differently and changes
// output samples, so such a build is refused; on 32-bit x86 build with -msse2 -mfpmath=sse
// (CMakeLists.txt adds them there).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error \
    "alignex5 needs float and double arithmetic in their own precision (FLT_EVAL_METHOD 0): on 32-bit x86 use -msse2 -mfpmath=sse"
#endif

// Filter warm-up in frames, and the unit of every other bound of the analysis.
constexpr int32_t MARGIN = 4410;
constexpr int32_t MAX_WAV_NUM = 14;
constexpr int32_t MINIMAL_WAV_LENGTH = 4 * MARGIN;
constexpr int32_t RECOMMENDED_WAV_LENGTH = 5 * MARGIN;
constexpr int32_t TEST_WAV_NUM = 8;
constexpr int32_t PATH_SLOT_SIZE = 1000;
constexpr int32_t TAG_SIZE = 22;

// One input of a run: format from the header, the open stream, the run settings the
// stages need, the analysis samples while they exist and the search result.
struct wav_common {
    float* samples;
    double gain;
    double score;
    int32_t sample_rate;
    int32_t data_frames;
    int32_t frames_used;
    int32_t offset;
    int32_t data_start;
    int32_t is_test;
    int32_t is_float;
    int32_t clip;
    int32_t is_16bit;
    int32_t filter;
    int32_t use_sse;
    int32_t index;
    double max_amp;
    char tag[TAG_SIZE];
    FILE* fp;
    int32_t frames_claimed;  // by the data chunk's size; more than data_frames when cut short
    report_sink* report;     // the run's, where every message about this input goes
};

int32_t init_wav_common(wav_common* wc);

// How a record's values are had: made by the self-test, or read from its data chunk as
// 16- or 32-bit integers or as 32-bit floats, those limited to +/-1 or not (-clip).
enum class sample_coding : int32_t { self_test, int16, int32, float32, float32_limited };

// The coding of a record whose float values are limited when `limit_floats` is set. Float
// input is read as 32-bit values even when its header's byte rate says 16 bits (type code
// "Fnt"); the self-test's records are float ones.
inline sample_coding input_coding(const wav_common* wc, int32_t limit_floats) {
    if (wc->is_float && wc->is_test) return sample_coding::self_test;
    if (wc->is_float) return limit_floats ? sample_coding::float32_limited : sample_coding::float32;
    return wc->is_16bit ? sample_coding::int16 : sample_coding::int32;
}

// Bytes of one value and of one frame (two values) in the data chunk; the self-test reads none.
constexpr int32_t value_bytes(sample_coding c) {
    return c == sample_coding::self_test ? 0 : (c == sample_coding::int16 ? 2 : 4);
}
constexpr int32_t frame_bytes(sample_coding c) { return 2 * value_bytes(c); }

inline int32_t input_frame_bytes(const wav_common* wc) { return frame_bytes(input_coding(wc, 0)); }

#endif
