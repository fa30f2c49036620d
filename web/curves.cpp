// The page's program: the run of alignex5 with observers that take the picture of each
// match while the search's two analysis arrays exist, and hand the page
//   - the match error at every offset of the searched range, relative to the original's
//     energy as the score is: sqrt(E(o) / Eo), from the same FFT correlation the search's
//     lower bound uses, over the window's whole blocks;
//   - the weighted mono mix of the original and of the compare file shifted by the
//     chosen offset and scaled by its gain, around the original's loudest sample.
// The curve's correlation costs more than a search, so it is computed elsewhere where it
// can be: the page's worker hands the samples it needs to a helper worker with a module of
// its own (web_helper_curve below), which computes the curves while the run goes on.
// Without one, or for windows too large to copy, where memory allows the samples are kept
// and the curve is computed after the outputs are written: the page shows the report and
// offers the outputs first (the writer's end is observed too). The original's samples are
// copied once for all curves; a compare file's are taken over from the driver, which frees
// them right after the search and reads them no more. Nothing here prints, and of a record
// only that sample pointer changes, so the program's output stays as it is.
#include <emscripten.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "align/error_bound.h"
#include "align/search.h"
#include "core/block_call.h"
#include "core/platform.h"
#include "driver/driver.h"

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

// Bytes of samples copied to the helper worker in one run at most (the original's once,
// and each compare file's): the copies are held beside the run's own until the helper has
// taken them, which the run cannot see. Curves beyond it are made here.
constexpr size_t HELPER_BYTES = size_t{512} << 20;

// A run has at most 13 compare files.
constexpr int32_t MAX_DEFERRED = 16;

// What one run's pictures keep from its searches to the end of its writing.
struct curves_state {
    deferred_curve deferred[MAX_DEFERRED];
    int32_t deferred_count;
    size_t deferred_bytes;
    // The original's samples up to the stretch's end, the same in every search of the run.
    float* original_copy;
    size_t original_copy_len;
    // The run's results as the driver fills them in, and whether the writer has ended.
    run_result* result;
    bool outputs_seen;
    // Bytes copied to the helper, and how many of the original's samples it has.
    size_t helper_bytes;
    int32_t helper_x_len;
};

// Compare samples w.y[0 ..] that the curve of a stretch ending at stretch_end reads.
int32_t curve_y_len(int32_t stretch_end) { return stretch_end - MARGIN + SEARCH_OFFSETS - 1; }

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
bool defer_curve(curves_state* cs, int32_t index, const search_window& w, int32_t stretch_end,
                 const wav_common* compare) {
    if (cs->deferred_count >= MAX_DEFERRED || stretch_end <= MARGIN) return false;
    const size_t x_len = static_cast<size_t>(stretch_end);
    const size_t y_len = static_cast<size_t>(compare->frames_used - MARGIN + 1);
    const size_t bytes = sizeof(float) * ((cs->original_copy == nullptr ? x_len : 0) + y_len);
    if (bytes > DEFERRED_BYTES - cs->deferred_bytes) return false;
    if (cs->original_copy == nullptr) {
        cs->original_copy = static_cast<float*>(std::malloc(sizeof(float) * x_len));
        if (cs->original_copy == nullptr) return false;
        std::memcpy(cs->original_copy, w.x, sizeof(float) * x_len);
        cs->original_copy_len = x_len;
    } else if (cs->original_copy_len < x_len) {
        return false;
    }
    search_window kept = w;
    kept.x = cs->original_copy;
    cs->deferred[cs->deferred_count++] = {index, kept, stretch_end, compare->samples};
    cs->deferred_bytes += bytes;
    return true;
}

// Frees what the deferred curves held.
void forget_deferred(curves_state* cs) {
    for (int32_t k = 0; k < cs->deferred_count; ++k) std::free(cs->deferred[k].taken);
    std::free(cs->original_copy);
    cs->original_copy = nullptr;
    cs->original_copy_len = 0;
    cs->deferred_count = 0;
    cs->deferred_bytes = 0;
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

// The run's results as data, a file at a time and then the run's values: the page shows
// them without reading the printout.
EM_JS(void, web_result_file,
      (int32_t index, const char* tag, int32_t offset, double gain, double score, double peak, int32_t claimed,
       int32_t held, int32_t warning_count, int32_t kind0, const char* text0, int32_t kind1, const char* text1),
      {
          const files = Module["resultFiles"] || (Module["resultFiles"] = []);
          const warnings = [];
          if (warning_count > 0) warnings.push({kind : kind0, text : UTF8ToString(text0 >>> 0)});
          if (warning_count > 1) warnings.push({kind : kind1, text : UTF8ToString(text1 >>> 0)});
          files[index] = {
              tag : UTF8ToString(tag >>> 0),
              offset : offset,
              gain : gain,
              score : score,
              peak : peak,
              framesClaimed : claimed,
              framesHeld : held,
              warnings : warnings
          };
      });

EM_JS(void, web_result_run,
      (int32_t code, int32_t stage, int32_t file, int32_t file_count, int32_t searched, bool summarised,
       int32_t usable_length, double global_gain, int32_t biggest_delay, int32_t smallest_delay),
      {
          const files = (Module["resultFiles"] || []).slice(0, file_count);
          Module["resultFiles"] = [];
          if (!Module["onResult"]) return;
          Module["onResult"]({
              exitCode : code,
              stage : stage,
              file : file,
              fileCount : file_count,
              searched : searched,
              summarised : summarised,
              usableLength : usable_length,
              globalGain : global_gain,
              biggestDelay : biggest_delay,
              smallestDelay : smallest_delay,
              files : files
          });
      });

// The samples of a curve for the helper worker, if the page's worker has one: the
// original's x[0 .. x_len - 1] (x_len 0: the helper has enough of them already) and the
// compare file's y[0 .. y_len - 1], for a stretch ending at stretch_end. True when taken
// (copied): its curve comes from there.
EM_JS(bool, web_curve_samples,
      (int32_t index, const float* x, int32_t x_len, int32_t stretch_end, const float* y, int32_t y_len), {
          if (!Module["onCurveSamples"]) return false;
          return !!Module["onCurveSamples"](
              {index : index, x : x >>> 0, xLen : x_len, stretchEnd : stretch_end, y : y >>> 0, yLen : y_len});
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

namespace {

// Hands the curve's samples to the helper worker when they fit HELPER_BYTES; true when it
// took them.
bool help_curve(curves_state* cs, int32_t index, const search_window& w, int32_t stretch_end) {
    if (stretch_end <= MARGIN) return false;
    const int32_t x_len = stretch_end > cs->helper_x_len ? stretch_end : 0;
    const int32_t y_len = curve_y_len(stretch_end);
    const size_t bytes = sizeof(float) * (static_cast<size_t>(x_len) + static_cast<size_t>(y_len));
    if (bytes > HELPER_BYTES - cs->helper_bytes) return false;
    if (!web_curve_samples(index, w.x, x_len, stretch_end, w.y, y_len)) return false;
    cs->helper_bytes += bytes;
    if (x_len > 0) cs->helper_x_len = x_len;
    return true;
}

void on_search_starting(void*, int32_t index) { web_search_starting(index); }

void send_result(const run_result& r, int32_t code, int32_t file) {
    for (int32_t k = 0; k < r.file_count; ++k) {
        const file_result& f = r.files[k];
        web_result_file(k, f.tag, f.offset, f.gain, f.score, f.peak, f.frames_claimed, f.frames_held, f.warning_count,
                        f.warnings[0].kind, f.warnings[0].text, f.warnings[1].kind, f.warnings[1].text);
    }
    web_result_run(code, r.stage, file, r.file_count, r.searched, r.summarised, r.usable_length, r.global_gain,
                   r.biggest_delay, r.smallest_delay);
}

// After each search that succeeded: the picture of its match, now or (its samples kept)
// once the outputs are written.
void on_search_done(void* user, search_view* view) {
    curves_state* cs = static_cast<curves_state*>(user);
    const wav_common* original = view->original;
    wav_common* compare = view->compare;
    const search_window& w = view->window;
    const int32_t stretch_end = MARGIN + (w.n - MARGIN) / SEARCH_BLOCK * SEARCH_BLOCK;
    // The picture is extra: without memory for it the run goes on without one.
    const bool helped = help_curve(cs, compare->index, w, stretch_end);
    const bool pending = helped || defer_curve(cs, compare->index, w, stretch_end, compare);
    float* curve = pending ? nullptr : static_cast<float*>(std::malloc(sizeof(float) * SEARCH_OFFSETS));
    // The run's plans: the search has just made the one this transform size needs.
    const bool have_curve = curve != nullptr && compute_curve(view->plans, &w, stretch_end, curve);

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
    if (pending && !helped) compare->samples = nullptr;
}

// The curves kept for later, computed now and handed to the page; their samples freed.
void send_deferred_curves(curves_state* cs) {
    float* curve = static_cast<float*>(std::malloc(sizeof(float) * SEARCH_OFFSETS));
    // The search's plans are the run's and not at hand here; one plan more is cheap beside
    // the correlations.
    correlation_plans plans{};
    for (int32_t k = 0; k < cs->deferred_count; ++k) {
        const deferred_curve& d = cs->deferred[k];
        const bool have_curve = curve != nullptr && compute_curve(&plans, &d.w, d.stretch_end, curve);
        web_curve_ready(d.index, have_curve ? curve : nullptr, SEARCH_OFFSETS);
    }
    correlation_plans_release(&plans);
    std::free(curve);
    forget_deferred(cs);
}

// Once the writer has ended: its exit code to the page, then the deferred curves.
void on_outputs_written(void* user, int32_t code) {
    curves_state* cs = static_cast<curves_state*>(user);
    cs->outputs_seen = true;
    // Which file a write failure concerns is known only once the run returns; a success
    // concerns none.
    if (code == 0) send_result(*cs->result, code, -1);
    web_outputs_written(code);
    send_deferred_curves(cs);
}

}  // namespace

// The helper worker's curve, from copies of the samples that web_curve_samples handed out:
// x[0 .. stretch_end - 1] and y[0 .. curve_y_len(stretch_end) - 1]. Fills curve (SEARCH_OFFSETS
// values) and returns 1, or 0 without memory. The helper runs no main; its plans stay.
extern "C" EMSCRIPTEN_KEEPALIVE int32_t web_helper_curve(const float* x, const float* y, int32_t stretch_end,
                                                         float* curve) {
    static correlation_plans plans{};
    search_window w{};
    w.x = x;
    w.y = y;
    w.n = stretch_end;
    w.array_bound = curve_y_len(stretch_end);
    return compute_curve(&plans, &w, stretch_end, curve) ? 1 : 0;
}

int main(int argc, char** argv) {
    platform_utf8_args(&argc, &argv);
    platform_set_binary_stdout();
    // About 16 KiB: kept off the stack.
    static run_result result;
    curves_state state{};
    state.result = &result;
    run_request request{};
    request.observers = {&state, on_search_starting, on_search_done, on_outputs_written};
    const int code = alignex_run(argc, argv, &request, &result);
    // A success was sent when the outputs were written; anything else is known only now.
    if (!(state.outputs_seen && result.exit_code == 0)) send_result(result, result.exit_code, result.file);
    // A run that stopped before its outputs (a later file failed) still draws the curves
    // of the searches that succeeded.
    if (!state.outputs_seen) send_deferred_curves(&state);
    return code;
}
