// The page's picture of each match, taken while the search's two analysis arrays exist:
// the linker sends the driver's call of wav_gainoffset_search here (--wrap, see
// web/CMakeLists.txt), which runs the search unchanged and then hands the page
//   - the match error at every offset of the searched range, relative to the original's
//     energy as the score is: sqrt(E(o) / Eo), from the same FFT correlation the search's
//     lower bound uses, over the window's whole blocks;
//   - the weighted mono mix of the original and of the compare file shifted by the
//     chosen offset and scaled by its gain, around the original's loudest sample.
// The curve's correlation costs about as much as a search, so where memory allows, the
// samples it needs are kept and it is computed after the outputs are written: the page
// shows the report and offers the outputs first (the writer's call is wrapped too). The
// original's samples are copied once for all curves; a compare file's are taken over from
// the driver, which frees them right after the search and reads them no more. Nothing
// here prints, and of a record only that sample pointer changes, so the program's output
// stays as it is.
#include <emscripten.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "align/error_bound.h"
#include "align/search.h"
#include "core/block_call.h"
#include "output/writer.h"

namespace {

// Samples each side of the loudest one: about 12 ms at 44.1 kHz.
constexpr int32_t SNIPPET_HALF = 512;

// Samples kept for the curves computed after the outputs, at most this many bytes in
// all: beyond it a curve is computed at once, so the largest inputs fit as before.
constexpr size_t DEFERRED_BYTES = size_t{512} << 20;

// A curve still to compute: the compare file's index and its window, whose x is the
// original's copy and whose y is the compare file's samples, taken over (`taken`).
struct deferred_curve {
    int32_t index;
    search_window w;
    int32_t stretch_end;
    float* taken;
};

// A run has at most 13 compare files.
constexpr int32_t MAX_DEFERRED = 16;
deferred_curve deferred[MAX_DEFERRED];
int32_t deferred_count = 0;
size_t deferred_bytes = 0;
// The original's samples up to the stretch's end, the same in every search of the run.
float* original_copy = nullptr;
size_t original_copy_len = 0;

// The match error at every offset, or false without memory for it.
bool compute_curve(correlation_plans* plans, const search_window* w, int32_t stretch_end, float* curve) {
    error_bound* b = static_cast<error_bound*>(std::malloc(sizeof(error_bound)));
    const bool ok = b != nullptr && stretch_end > MARGIN && error_bound_compute(plans, w, MARGIN, stretch_end, b) == 0;
    if (ok) {
        // With the gain that equals the energies, E = 2 X - 2 sqrt(X / Y) C, so
        // E / X = 2 - 2 C / sqrt(X Y); rounding can take it just below 0 at a perfect match.
        for (int32_t k = 0; k < SEARCH_OFFSETS; ++k) {
            const double ratio = 2.0 - 2.0 * b->corr[k] / std::sqrt(b->x_energy * b->energy[k]);
            curve[k] = static_cast<float>(std::sqrt(ratio > 0.0 ? ratio : 0.0));
        }
    }
    std::free(b);
    return ok;
}

// Keeps what the curve of the compare file's window `w` needs for later; false when that
// would take too much memory. When it returns true, the compare file's samples (w.y) are
// the deferred curve's, to be freed after it.
bool defer_curve(int32_t index, const search_window& w, int32_t stretch_end, const wav_common* compare) {
    if (deferred_count >= MAX_DEFERRED || stretch_end <= MARGIN) return false;
    const size_t x_len = static_cast<size_t>(stretch_end);
    const size_t y_len = static_cast<size_t>(compare->frames_used - MARGIN + 1);
    const size_t bytes = sizeof(float) * ((original_copy == nullptr ? x_len : 0) + y_len);
    if (bytes > DEFERRED_BYTES - deferred_bytes) return false;
    if (original_copy == nullptr) {
        original_copy = static_cast<float*>(std::malloc(sizeof(float) * x_len));
        if (original_copy == nullptr) return false;
        std::memcpy(original_copy, w.x, sizeof(float) * x_len);
        original_copy_len = x_len;
    } else if (original_copy_len < x_len) {
        return false;
    }
    search_window kept = w;
    kept.x = original_copy;
    deferred[deferred_count++] = {index, kept, stretch_end, compare->samples};
    deferred_bytes += bytes;
    return true;
}

// The first of the loudest samples of x[from .. to - 1] and x[loudest].
ALIGNEX_BLOCK_CALL int32_t loudest_of(const float* x, int32_t from, int32_t to, int32_t loudest) {
    for (int32_t i = from; i < to; ++i) {
        if (std::fabs(x[i]) > std::fabs(x[loudest])) loudest = i;
    }
    return loudest;
}

// stdout goes out line by line: the same bytes, only sooner, so that the page sees the
// summary (the output length) before the outputs are written, and sizes them at once.
[[maybe_unused]] const int stdout_by_lines = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

}  // namespace

// The page's callbacks; either may be missing (a module run without the page).
// The bodies are JavaScript, which the C++ formatter would break.
// clang-format off
EM_JS(void, web_search_starting, (int32_t index), {
    if (Module["onSearchStart"]) Module["onSearchStart"](index);
});

EM_JS(void, web_curve_ready, (int32_t index, const float* curve, int32_t curve_len), {
    if (!Module["onCurve"]) return;
    Module["onCurve"]({index : index, curve : curve ? HEAPF32.slice((curve >>> 0) >>> 2, ((curve >>> 0) >>> 2) + curve_len) : null});
});

EM_JS(void, web_outputs_written, (int32_t code), {
    if (Module["onOutputsWritten"]) Module["onOutputsWritten"](code);
});

EM_JS(void, web_match_ready,
      (int32_t index, const char* tag, int32_t offset, double gain, double score, const float* curve,
       int32_t curve_len, bool pending, int32_t first_offset, int32_t snippet_frame, const float* original, const float* aligned,
       int32_t snippet_len, int32_t rate),
      {
          if (!Module["onMatch"]) return;
          // Pointers above 2 GiB arrive as negative numbers.
          const f32 = (ptr, len) => (ptr ? HEAPF32.slice((ptr >>> 0) >>> 2, ((ptr >>> 0) >>> 2) + len) : null);
          Module["onMatch"]({
              index : index,
              tag : UTF8ToString(tag >>> 0),
              offset : offset,
              gain : gain,
              score : score,
              curve : f32(curve, curve_len),
              curvePending : pending,
              firstOffset : first_offset,
              snippetFrame : snippet_frame,
              original : f32(original, snippet_len),
              aligned : f32(aligned, snippet_len),
              rate : rate
          });
      });
// clang-format on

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
    const bool pending = defer_curve(compare->index, w, stretch_end, compare);
    float* curve = pending ? nullptr : static_cast<float*>(std::malloc(sizeof(float) * SEARCH_OFFSETS));
    // The run's plans: the search has just made the one this transform size needs.
    const bool have_curve = curve != nullptr && compute_curve(&sc->plans, &w, stretch_end, curve);

    int32_t loudest = MARGIN;
    for (int32_t i = MARGIN; i < w.n; i += ALIGNEX_LOOP_BLOCK) {
        loudest = loudest_of(w.x, i, loop_block_end(i, w.n), loudest);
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
                    have_curve ? curve : nullptr, SEARCH_OFFSETS, pending, FIRST_SEARCH_OFFSET, MARGIN + first, snippet,
                    snippet != nullptr ? snippet + len : nullptr, snippet != nullptr ? len : 0, original->sample_rate);
    std::free(snippet);
    std::free(curve);
    // The deferred curve frees them; the driver's free after the search then frees nothing.
    if (pending) compare->samples = nullptr;
    return 0;
}

// The writer, under the name the linker gives the original definition; the driver's call
// comes here. Its result is the run's exit code.
extern "C" int32_t __real__Z21write_aligned_outputsP10wav_commonPA1000_cidiiiii(
    wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count, double global_gain, int32_t usable_length,
    int32_t smallest_delay, int32_t wav_output, int32_t clip_input, int32_t diff_output);

extern "C" int32_t __wrap__Z21write_aligned_outputsP10wav_commonPA1000_cidiiiii(
    wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count, double global_gain, int32_t usable_length,
    int32_t smallest_delay, int32_t wav_output, int32_t clip_input, int32_t diff_output) {
    const int32_t code = __real__Z21write_aligned_outputsP10wav_commonPA1000_cidiiiii(
        records, paths, file_count, global_gain, usable_length, smallest_delay, wav_output, clip_input, diff_output);
    web_outputs_written(code);
    float* curve = static_cast<float*>(std::malloc(sizeof(float) * SEARCH_OFFSETS));
    // The search's plans are the run's and not at hand here; one plan more is cheap beside
    // the correlations.
    correlation_plans plans{};
    for (int32_t k = 0; k < deferred_count; ++k) {
        const deferred_curve& d = deferred[k];
        const bool have_curve = curve != nullptr && compute_curve(&plans, &d.w, d.stretch_end, curve);
        web_curve_ready(d.index, have_curve ? curve : nullptr, SEARCH_OFFSETS);
        std::free(d.taken);
    }
    correlation_plans_release(&plans);
    std::free(curve);
    std::free(original_copy);
    original_copy = nullptr;
    original_copy_len = 0;
    deferred_count = 0;
    deferred_bytes = 0;
    return code;
}
