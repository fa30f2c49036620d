/*
 * Gives a record its starting values; old pointers are overwritten, not released.
 */
#include "core/wav_common.h"

#include <cstring>

int32_t init_wav_common(wav_common* wc) {
    wc->samples = nullptr;
    wc->gain = 1.0;
    wc->score = 0.0;
    wc->sample_rate = 0;
    wc->data_frames = 0;
    wc->frames_used = 0;
    wc->offset = 0;
    wc->data_start = 0;
    wc->is_test = 0;
    wc->is_float = 0;
    wc->clip = 0;
    wc->is_16bit = 0;
    wc->filter = 0;
    wc->use_sse = 1;
    wc->index = 9;
    wc->max_amp = 0.0;
    // The literal has 21 characters, so the 22 bytes copied include its terminator.
    std::memcpy(wc->tag, "??? ?>**************>", TAG_SIZE);
    wc->fp = nullptr;
    wc->frames_claimed = 0;
    wc->report = report_stdout();
    return 0;
}
