// The page's picture of each match, taken while the search's two analysis arrays exist:
// the linker sends the driver's call of wav_gainoffset_search here (--wrap, see
// web/CMakeLists.txt), which runs the search unchanged and then hands the page
//   - the match error at every offset of the searched range, relative to the original's
//     energy as the score is: sqrt(E(o) / Eo), from the same FFT correlation the search's
//     lower bound uses, over the window's whole blocks;
//   - the weighted mono mix of the original and of the compare file shifted by the
//     chosen offset and scaled by its gain, around the original's loudest sample.
// Nothing here prints or changes a record, so the program's output stays as it is.
#include <emscripten.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "align/error_bound.h"
#include "align/search.h"

namespace {

// Samples each side of the loudest one: about 12 ms at 44.1 kHz.
constexpr int32_t SNIPPET_HALF = 512;

// stdout goes out line by line: the same bytes, only sooner, so that the page sees the
// summary (the output length) before the outputs are written, and sizes them at once.
[[maybe_unused]] const int stdout_by_lines = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

}  // namespace

// The page's callbacks; either may be missing (a module run without the page).
EM_JS(void, web_search_starting, (int32_t index), {
    if (Module["onSearchStart"]) Module["onSearchStart"](index);
});

EM_JS(void, web_match_ready,
      (int32_t index, const char* tag, int32_t offset, double gain, double score, const float* curve, int32_t curve_len,
       int32_t first_offset, int32_t snippet_frame, const float* original, const float* aligned, int32_t snippet_len,
       int32_t rate),
      {
          if (!Module["onMatch"]) return;
          // Pointers above 2 GiB arrive as negative numbers.
          const f32 = (ptr, len) = > (ptr ? HEAPF32.slice((ptr >>> 0) >>> 2, ((ptr >>> 0) >>> 2) + len) : null);
          Module["onMatch"]({
              index : index,
              tag : UTF8ToString(tag >>> 0),
              offset : offset,
              gain : gain,
              score : score,
              curve : f32(curve, curve_len),
              firstOffset : first_offset,
              snippetFrame : snippet_frame,
              original : f32(original, snippet_len),
              aligned : f32(aligned, snippet_len),
              rate : rate
          });
      });

// The search itself, under the name the linker gives the original definition.
extern "C" int32_t __real__Z21wav_gainoffset_searchP14search_contextPK10wav_commonPS1_(search_context* sc,
                                                                                       const wav_common* original,
                                                                                       wav_common* compare);

extern "C" int32_t __wrap__Z21wav_gainoffset_searchP14search_contextPK10wav_commonPS1_(search_context* sc,
                                                                                       const wav_common* original,
                                                                                       wav_common* compare) {
    web_search_starting(compare->index);
    const int32_t status = __real__Z21wav_gainoffset_searchP14search_contextPK10wav_commonPS1_(sc, original, compare);
    if (status != 0) return status;

    const search_window w = make_search_window(original, compare);
    const int32_t stretch_end = MARGIN + (w.n - MARGIN) / SEARCH_BLOCK * SEARCH_BLOCK;
    // The picture is extra: without memory for it the run goes on without one.
    float* curve = static_cast<float*>(std::malloc(sizeof(float) * SEARCH_OFFSETS));
    error_bound* b = static_cast<error_bound*>(std::malloc(sizeof(error_bound)));
    // The run's plans: the search has just made the one this transform size needs.
    const bool have_curve = curve != nullptr && b != nullptr && stretch_end > MARGIN &&
                            error_bound_compute(&sc->plans, &w, MARGIN, stretch_end, b) == 0;
    if (have_curve) {
        // With the gain that equals the energies, E = 2 X - 2 sqrt(X / Y) C, so
        // E / X = 2 - 2 C / sqrt(X Y); rounding can take it just below 0 at a perfect match.
        for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
            const double ratio = 2.0 - 2.0 * b->corr[k] / std::sqrt(b->x_energy * b->energy[k]);
            curve[k] = static_cast<float>(std::sqrt(ratio > 0.0 ? ratio : 0.0));
        }
    }
    std::free(b);

    int32_t loudest = MARGIN;
    for (int32_t i = MARGIN; i < w.n; ++i) {
        if (std::fabs(w.x[i]) > std::fabs(w.x[loudest])) loudest = i;
    }
    int32_t first = loudest - SNIPPET_HALF;
    if (first < MARGIN) first = MARGIN;
    int32_t end = first + 2 * SNIPPET_HALF;
    if (end > w.n) end = w.n;
    const int32_t len = end > first ? end - first : 0;
    float* snippet = static_cast<float*>(std::malloc(sizeof(float) * 2 * static_cast<size_t>(len > 0 ? len : 1)));
    if (snippet != nullptr) {
        for (int32_t i = 0; i < len; ++i) {
            snippet[i] = w.x[first + i];
            snippet[len + i] = static_cast<float>(compare->gain * w.y[first + i + compare->offset]);
        }
    }
    // Stored sample i is frame MARGIN + i of its file.
    web_match_ready(compare->index, compare->tag, compare->offset, compare->gain, compare->score,
                    have_curve ? curve : nullptr, SEARCH_OFFSETS, FIRST_SEARCH_OFFSET, MARGIN + first, snippet,
                    snippet != nullptr ? snippet + len : nullptr, snippet != nullptr ? len : 0, original->sample_rate);
    std::free(snippet);
    std::free(curve);
    return 0;
}
