#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "align/search.h"
#include "core/value_text.h"
#include "driver/exit_codes.h"
#include "driver/run_parts.h"
#include "wavin/sample_decoder.h"

namespace {

// A file's row and its warnings as data, from its record after the search.
void fill_file_result(const wav_common* wc, file_result* r) {
    std::memcpy(r->tag, wc->tag, TAG_SIZE);
    r->offset = wc->offset;
    r->gain = wc->gain;
    r->score = wc->score;
    r->peak = wc->max_amp;
    r->frames_claimed = wc->frames_claimed;
    r->frames_held = wc->data_frames;
    r->warning_count = find_result_warnings(wc, r->warnings);
}

void print_row(report_sink* report, const file_result& r) {
    report_printf(report, "%s", r.tag);
    report_printf(report, "  %8d", r.offset);
    report_printf(report, "  %s", fixed_text(r.gain, 9).text);
    report_printf(report, " %s", fixed_text(20 * std::log10(r.gain), 9).text);
    report_printf(report, " %s", fixed_text(r.score, 9).text);
    report_printf(report, " %s\r\n", fixed_text(r.peak, 9).text);
}

void print_warnings(report_sink* report, const file_result& r) {
    for (int32_t k = 0; k < r.warning_count; ++k) report_printf(report, "%s %s\r\n", r.tag, r.warnings[k].text);
}

// Scores measured on real material: lossless copies 0, good lossy decodes 0.02..0.1, very
// low bit rates up to about 0.35; an unrelated, inverted or far-delayed file 0.65 and above.
constexpr double UNTRUSTED_SCORE = 0.5;
constexpr int32_t LAST_SEARCH_OFFSET = FIRST_SEARCH_OFFSET + SEARCH_OFFSETS - 1;

// The search, with the observers around it.
int32_t observed_search(run_context* rc, wav_common* orig, wav_common* wc) {
    const run_observers& ob = rc->observers;
    if (ob.search_starting != nullptr) ob.search_starting(ob.user, wc->index);
    const int32_t status = wav_gainoffset_search(&rc->search, orig, wc);
    if (status == 0 && ob.search_done != nullptr) {
        search_view view = {orig, wc, make_search_window(orig, wc), &rc->search.plans};
        ob.search_done(ob.user, &view);
    }
    return status;
}

}  // namespace

// The self-test's signals are known to match (with -flat their scores are high on
// purpose), so its rows get no warning.
int32_t find_result_warnings(const wav_common* wc, result_warning* warnings) {
    if (wc->is_test) return 0;
    int32_t n = 0;
    if (wc->score >= UNTRUSTED_SCORE) {
        warnings[n].kind = WARNING_SCORE;
        std::snprintf(warnings[n].text, WARNING_TEXT_SIZE,
                      "Warning: score %s is high: this file may not match the original (wrong file, inverted "
                      "polarity, another sampling rate, or an offset outside %d..%d).",
                      fixed_text(wc->score).text, FIRST_SEARCH_OFFSET, LAST_SEARCH_OFFSET);
        ++n;
    }
    // At an end of the range a better match may lie just beyond it, and the score of
    // such a near miss (about 0.3) looks like that of a poor but genuine match.
    if (wc->offset == FIRST_SEARCH_OFFSET || wc->offset == LAST_SEARCH_OFFSET) {
        warnings[n].kind = WARNING_RANGE_END;
        std::snprintf(warnings[n].text, WARNING_TEXT_SIZE,
                      "Warning: offset %d is at the end of the searched range: the true offset may lie beyond it.",
                      wc->offset);
        ++n;
    }
    return n;
}

void print_result_warnings(const wav_common* wc) {
    file_result r;
    fill_file_result(wc, &r);
    print_warnings(wc->report, r);
}

int32_t run_analysis(run_context* rc, int32_t file_count, int32_t shortest_frames, analysis_values* values,
                     int32_t* failed) {
    wav_common* records = rc->records;
    report_sink* report = rc->report;
    wav_common* orig = &records[0];
    orig->frames_used = shortest_frames;
    // The original and the first compare file decode together when that prints nothing;
    // otherwise each is decoded in its turn below.
    bool first_decoded = false;
    if (file_count > 1) {
        records[1].frames_used = shortest_frames;
        first_decoded = fetch_filtered_samples_pair(&rc->decode, orig, &records[1]) != 0;
    }
    int32_t status = 0;
    *failed = 0;
    if (!first_decoded) {
        status = fetch_filtered_samples(&rc->decode, orig);
        if (status != 0) return exit_code_of(STAGE_DECODE_ORIGINAL, status);
    }

    report_line(report, "                    Offset[sample]  Gain   Gain[dB]  Score  MaxAmplitude\r");
    double global_gain = orig->max_amp > 0.99 ? 0.99 / orig->max_amp : 1.0;
    int32_t biggest_delay = 0;
    int32_t smallest_delay = 0;
    int32_t usable_length = shortest_frames;

    for (int32_t k = 1; k < file_count; ++k) {
        wav_common* wc = &records[k];
        *failed = k;
        mark_step(rc);
        wc->frames_used = shortest_frames;
        if (k != 1 || !first_decoded) {
            status = fetch_filtered_samples(&rc->decode, wc);
            if (status != 0) return exit_code_of(STAGE_DECODE_COMPARE, status);
        }
        status = observed_search(rc, orig, wc);
        if (status != 0) return exit_code_of(STAGE_SEARCH, status);
        std::free(wc->samples);
        wc->samples = nullptr;

        if (wc->offset < smallest_delay) smallest_delay = wc->offset;
        if (wc->offset > biggest_delay) biggest_delay = wc->offset;
        if (wc->data_frames - wc->offset < usable_length) usable_length = wc->data_frames - wc->offset;
        // A product that is not a number fails the comparison and changes nothing.
        if ((wc->gain * global_gain) * wc->max_amp > 0.99) global_gain = 0.99 / (wc->max_amp * wc->gain);
        file_result row;
        file_result* r = rc->result != nullptr ? &rc->result->files[k] : &row;
        fill_file_result(wc, r);
        if (rc->result != nullptr) rc->result->searched = k;
        print_row(report, *r);
        print_warnings(report, *r);
    }

    std::free(orig->samples);
    orig->samples = nullptr;
    usable_length = usable_length + smallest_delay;

    report_printf(report, "biggest delay    : %d\r\n", biggest_delay);
    report_printf(report, "smallest delay   : %d\r\n", smallest_delay);
    report_printf(report, "original max amp : %s\r\n", fixed_text(orig->max_amp).text);
    report_printf(report, "global gain      : %s\r\n", fixed_text(global_gain).text);
    report_printf(report, "usable length    : %d\r\n", usable_length);
    report_printf(report, "original rate    : %d\r\n", orig->sample_rate);

    values->global_gain = global_gain;
    values->usable_length = usable_length;
    values->smallest_delay = smallest_delay;
    values->biggest_delay = biggest_delay;
    return 0;
}
