#ifndef ALIGNEX_CORE_WAV_COMMON_H
#define ALIGNEX_CORE_WAV_COMMON_H

#include <cfloat>
#include <cstdint>
#include <cstdio>

// Outputs are compared byte for byte across machines. Arithmetic carried out in a wider
// type than written (x87's 80-bit registers on 32-bit x86) rounds differently and changes
// output samples, so such a build is refused; on 32-bit x86 build with -msse2 -mfpmath=sse
// (CMakeLists.txt adds them there).
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "alignex5 needs float and double arithmetic in their own precision (FLT_EVAL_METHOD 0): on 32-bit x86 use -msse2 -mfpmath=sse"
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
};

int32_t init_wav_common(wav_common* wc);

// Bytes of one frame in the data chunk: float input is two 32-bit values even when its
// header's byte rate says 16 bits (type code "Fnt").
inline int32_t input_frame_bytes(const wav_common* wc) { return (wc->is_float || !wc->is_16bit) ? 8 : 4; }

#endif
