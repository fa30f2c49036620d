#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "align/search.h"
#include "core/value_text.h"
#include "driver/driver.h"
#include "wavin/sample_decoder.h"

namespace {

void print_row(const wav_common* wc) {
    std::printf("%s", wc->tag);
    std::printf("  %8d", wc->offset);
    std::printf("  %s", fixed_text(wc->gain, 9).text);
    std::printf(" %s", fixed_text(20 * std::log10(wc->gain), 9).text);
    std::printf(" %s", fixed_text(wc->score, 9).text);
    std::printf(" %s\r\n", fixed_text(wc->max_amp, 9).text);
}

// Scores measured on real material: lossless copies 0, good lossy decodes 0.02..0.1, very
// low bit rates up to about 0.35; an unrelated, inverted or far-delayed file 0.65 and above.
constexpr double UNTRUSTED_SCORE = 0.5;
constexpr int32_t LAST_SEARCH_OFFSET = FIRST_SEARCH_OFFSET + SEARCH_OFFSETS - 1;

}  // namespace

// The self-test's signals are known to match (with -flat their scores are high on
// purpose), so its rows get no warning.
void print_result_warnings(const wav_common* wc) {
    if (wc->is_test) return;
    if (wc->score >= UNTRUSTED_SCORE) {
        std::printf(
            "%s Warning: score %s is high: this file may not match the original (wrong file, inverted polarity, "
            "another sampling rate, or an offset outside %d..%d).\r\n",
            wc->tag, fixed_text(wc->score).text, FIRST_SEARCH_OFFSET, LAST_SEARCH_OFFSET);
    }
    // At an end of the range a better match may lie just beyond it, and the score of
    // such a near miss (about 0.3) looks like that of a poor but genuine match.
    if (wc->offset == FIRST_SEARCH_OFFSET || wc->offset == LAST_SEARCH_OFFSET) {
        std::printf("%s Warning: offset %d is at the end of the searched range: the true offset may lie beyond it.\r\n",
                    wc->tag, wc->offset);
    }
}

int32_t run_analysis(decode_context* decode, search_context* search, wav_common* records, int32_t file_count,
                     int32_t shortest_frames, analysis_values* values) {
    wav_common* orig = &records[0];
    orig->frames_used = shortest_frames;
    // The original and the first compare file decode together when that prints nothing;
    // otherwise each is decoded in its turn below.
    bool first_decoded = false;
    if (file_count > 1) {
        records[1].frames_used = shortest_frames;
        first_decoded = fetch_filtered_samples_pair(decode, orig, &records[1]) != 0;
    }
    int32_t status = 0;
    if (!first_decoded) {
        status = fetch_filtered_samples(decode, orig);
        if (status != 0) return 30 + status;
    }

    std::puts("                    Offset[sample]  Gain   Gain[dB]  Score  MaxAmplitude\r");
    double global_gain = orig->max_amp > 0.99 ? 0.99 / orig->max_amp : 1.0;
    int32_t biggest_delay = 0;
    int32_t smallest_delay = 0;
    int32_t usable_length = shortest_frames;

    for (int32_t k = 1; k < file_count; ++k) {
        wav_common* wc = &records[k];
        wc->frames_used = shortest_frames;
        if (k != 1 || !first_decoded) {
            status = fetch_filtered_samples(decode, wc);
            if (status != 0) return 40 + status;
        }
        status = wav_gainoffset_search(search, orig, wc);
        if (status != 0) return 50 + status;
        std::free(wc->samples);
        wc->samples = nullptr;

        if (wc->offset < smallest_delay) smallest_delay = wc->offset;
        if (wc->offset > biggest_delay) biggest_delay = wc->offset;
        if (wc->data_frames - wc->offset < usable_length) usable_length = wc->data_frames - wc->offset;
        // A product that is not a number fails the comparison and changes nothing.
        if ((wc->gain * global_gain) * wc->max_amp > 0.99) global_gain = 0.99 / (wc->max_amp * wc->gain);
        print_row(wc);
        print_result_warnings(wc);
    }

    std::free(orig->samples);
    orig->samples = nullptr;
    usable_length = usable_length + smallest_delay;

    std::printf("biggest delay    : %d\r\n", biggest_delay);
    std::printf("smallest delay   : %d\r\n", smallest_delay);
    std::printf("original max amp : %s\r\n", fixed_text(orig->max_amp).text);
    std::printf("global gain      : %s\r\n", fixed_text(global_gain).text);
    std::printf("usable length    : %d\r\n", usable_length);
    std::printf("original rate    : %d\r\n", orig->sample_rate);

    values->global_gain = global_gain;
    values->usable_length = usable_length;
    values->smallest_delay = smallest_delay;
    values->biggest_delay = biggest_delay;
    return 0;
}
