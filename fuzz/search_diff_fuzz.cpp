// libFuzzer harness: the fast search against the plain schedule on pairs of analysis
// arrays built from a compact description (search_diff_input.h). On the path the input
// chooses, the plain schedule runs once and the fast search twice, with the program's
// shortcuts and with a set the input chooses; any difference in status, printed bytes,
// offset, gain bits or score bits ends the run with a report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "align/candidates.h"
#include "align/search.h"
#include "align/search_reference.h"
#include "core/wav_common.h"
#include "diff_support.h"
#include "search_diff_input.h"
#include "wav_fixture.h"

namespace {

using namespace diff_support;
using namespace search_diff_input;

// The second fast run's shortcuts: each alone, small stretch steps so that the stretch is
// chosen more often, the bound forced, few candidates or none.
const search_shortcuts SECOND_RUN[8] = {
    {MAX_CANDIDATES, 0, 0},
    {MAX_CANDIDATES, 64, 0},
    {MAX_CANDIDATES, 0, 2},
    {MAX_CANDIDATES, 16, 2},
    {1, 64, 2},
    {2, 1024, 2},
    {0, 1024, 2},
    {MAX_CANDIDATES, 256, 1},
};

// One decoded fuzz input. x is the original's array and y the compare array, equally long and each
// ending in a spare element; the three searches of a case read these same two arrays.
struct search_case {
    uint8_t flags;
    int32_t window;
    int32_t rate;
    int32_t offset;
    std::vector<float> x;
    std::vector<float> y;
    std::string description;
};

// Noise that keeps `keep` of the value before, like music: neighbouring offsets are alike.
void fill_signal(std::vector<float>* v, size_t count, random_source* r, double keep, double level) {
    // Each draw lies in -1 .. 1, so state stays within 1 / (1 - keep): keep 0.75 gives at most 4,
    // and the level 0.3 * 0.25 that describe passes for it brings the peak to 0.3.
    double state = 0.0;
    for (size_t k = 0; k < count; ++k) {
        state = keep * state + r->uniform();
        (*v)[k] = static_cast<float>(level * state);
    }
}

// Changes a stretch of one array in place. The position is a fraction of the stored length, so it
// stays below `stored` whatever the window: 32768 of 65536 with 13230 values lands on 6615.
// Lengths run from 1 to 65536 and are cut at the last stored value.
void apply_event(search_case* c, uint8_t kind_byte, uint16_t where, uint8_t length_code, uint8_t value) {
    std::vector<float>& a = (kind_byte & ON_ORIGINAL) ? c->x : c->y;
    const size_t stored = a.size() - 1;  // the spare element stays 0
    const size_t pos = static_cast<size_t>(where) * stored / 65536;
    const size_t len = static_cast<size_t>(length_code + 1) * (length_code + 1);
    const size_t end = pos + len < stored ? pos + len : stored;
    // Codes 9 .. 15 wrap round to kinds 0 .. 6, so every byte selects a kind.
    switch ((kind_byte & 15) % EVENT_KINDS) {
        case SILENCE:
            for (size_t k = pos; k < end; ++k) a[k] = 0.0f;
            break;
        case SCALE: {
            // The division is between integers and drops the remainder, so the exponent moves in
            // whole steps from -32 to 31; values 125 .. 131 give a factor of 1.
            const float f = static_cast<float>(std::ldexp(1.0, (value - 128) / 4));
            for (size_t k = pos; k < end; ++k) a[k] *= f;
            break;
        }
        case NAN_VALUE: {
            // A quiet NaN with the payload in bits 8 to 14: value 3 gives 0xFFC00100. The bits are
            // copied into the float, since arithmetic need not keep a payload.
            uint32_t bits = 0x7FC00000u | (static_cast<uint32_t>(value >> 1) << 8) | ((value & 1u) << 31);
            float nan;
            std::memcpy(&nan, &bits, sizeof nan);
            a[pos] = nan;
            break;
        }
        case INF_VALUE:
            a[pos] = (value & 1) ? -INFINITY : INFINITY;
            break;
        case FADE_IN:
            // Divides by the full length even when the array's end cuts the stretch, so a cut ramp
            // stops short of 1.
            for (size_t k = pos; k < end; ++k) a[k] *= static_cast<float>(static_cast<double>(k - pos) / len);
            break;
        case REPEAT: {
            // The copy runs forward in place, so with a period shorter than the stretch it rereads
            // values it has just written. Value 0 has period 1 and spreads a[pos] over the whole
            // stretch.
            const size_t period = static_cast<size_t>(value) * 64 + 1;
            for (size_t k = pos; k < end && k + period < stored; ++k) a[k + period] = a[k];
            break;
        }
        case COPY_ACROSS: {
            // Source and target are fixed here, so the bit that picks the array has no effect; pos
            // and end fit both arrays because they are equally long.
            const size_t shift = static_cast<size_t>(value) * 32;
            for (size_t k = pos; k < end && k + shift < stored; ++k) c->y[k + shift] = c->x[k];
            break;
        }
        case SUBNORMAL:
            for (size_t k = pos; k < end; ++k) a[k] *= 0x1p-135f;
            break;
        case CONSTANT:
            for (size_t k = pos; k < end; ++k) a[k] = static_cast<float>((value - 128) / 64.0);
            break;
        default:
            break;
    }
}

// Builds the case in a fixed order: signals, copy, common scale, then events. The reads must
// follow the byte layout one by one; a short input still makes a full case, as missing bytes read
// as 0.
search_case describe(const uint8_t* data, size_t size) {
    byte_reader in(data, size);
    search_case c;
    c.flags = in.u8();
    c.window = window_samples(in.u16());
    // One generator serves x, then y, then the copy's noise, so another order or number of draws
    // would change what a stored input means.
    random_source r{in.u32()};
    c.offset = static_cast<int32_t>(in.u16() % OFFSET_SPAN) - OFFSET_SHIFT;
    const double gain = std::pow(2.0, (in.u8() - 128) / 16.0);
    const uint8_t noise_code = in.u8();
    const double noise = noise_code == 0 ? 0.0 : std::pow(2.0, -noise_code / 12.0);
    const double keep = in.u8() / 256.0;
    const int scale_exp = static_cast<int>(in.u8()) - 128;
    c.rate = sample_rate_of(in.u8());

    const int32_t frames_used = MINIMAL_WAV_LENGTH + c.window;
    // As the decoder allocates them: the stored values and one spare element, 0.
    const size_t stored = static_cast<size_t>(frames_used - MARGIN);
    c.x.assign(stored + 1, 0.0f);
    c.y.assign(stored + 1, 0.0f);
    const double level = 0.3 * (1.0 - keep);  // about the same loudness whatever the smoothness
    fill_signal(&c.x, stored, &r, keep, level);
    fill_signal(&c.y, stored, &r, keep, level);
    // The copy comes c.offset samples later and is divided by the gain: with offset 100, gain 2
    // and no noise, y[100] is x[0] / 2. Where the source index falls outside x, y keeps its own
    // signal.
    if (c.flags & HAS_COPY) {
        const double g = (c.flags & INVERTED) ? -1.0 / gain : 1.0 / gain;
        for (size_t k = 0; k < stored; ++k) {
            const int64_t src = static_cast<int64_t>(k) - c.offset;
            if (src >= 0 && src < static_cast<int64_t>(stored)) {
                c.y[k] = static_cast<float>(g * c.x[static_cast<size_t>(src)] + noise * level * r.uniform());
            }
        }
    }
    // Scaling after the copy gives both arrays the same factor, so the gain between them holds as
    // far as single precision reaches.
    const float scale = static_cast<float>(std::ldexp(1.0, scale_exp));
    for (float& v : c.x) v *= scale;
    for (float& v : c.y) v *= scale;

    int32_t events = 0;
    // Takes whole events only and ignores one to four bytes left over. Each event works on what
    // the earlier ones left, so their order matters.
    while (in.pos + EVENT_BYTES <= in.size) {
        // Read into locals first, because C++ does not fix the order in which a call's arguments
        // are evaluated.
        const uint8_t kind = in.u8();
        const uint16_t where = in.u16();
        const uint8_t length_code = in.u8();
        const uint8_t value = in.u8();
        apply_event(&c, kind, where, length_code, value);
        ++events;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "window %d, %d Hz, %s path, %s at offset %d (gain %g, noise %g), smoothness %g, scale 2^%d, "
                  "%d events, second run %d/%d/%d",
                  c.window, c.rate, (c.flags & FOUR_LANE) ? "four-lane" : "scalar",
                  (c.flags & HAS_COPY) ? ((c.flags & INVERTED) ? "inverted copy" : "copy") : "no copy", c.offset, gain,
                  noise, keep, scale_exp, events, SECOND_RUN[(c.flags >> SHORTCUT_SHIFT) & 7].candidates,
                  SECOND_RUN[(c.flags >> SHORTCUT_SHIFT) & 7].stretch_chunk,
                  SECOND_RUN[(c.flags >> SHORTCUT_SHIFT) & 7].bound);
    c.description = text;
    return c;
}

struct outcome {
    int32_t status;
    std::string out;
    double gain;
    double score;
    int32_t offset;
    search_work work;
};

// Runs one search, the plain one when cut is null, on fresh records and a fresh context so that
// nothing in them carries over. The arrays are lent, not copied, so the comparison holds only
// while no search writes to the samples.
outcome run(const search_case& c, const search_shortcuts* cut) {
    wav_common orig;
    wav_common comp;
    init_wav_common(&orig);
    init_wav_common(&comp);
    orig.samples = const_cast<float*>(c.x.data());
    comp.samples = const_cast<float*>(c.y.data());
    orig.frames_used = comp.frames_used = MINIMAL_WAV_LENGTH + c.window;
    // The search reads the rates only to see that they are equal, as the intake made them.
    orig.sample_rate = comp.sample_rate = c.rate;
    comp.use_sse = (c.flags & FOUR_LANE) ? 1 : 0;
    // Marks that show whether a failing search wrote its results.
    comp.gain = 7.5;
    comp.offset = 1234;
    comp.score = 3.25;
    outcome o{};
    search_context sc;
    search_context_init(&sc);
    capture_begin();
    o.status =
        cut ? wav_gainoffset_search_with(&sc, &orig, &comp, cut, &o.work) : wav_gainoffset_search_plain(&orig, &comp);
    o.out = capture_end();
    search_context_release(&sc);
    o.gain = comp.gain;
    o.score = comp.score;
    o.offset = comp.offset;
    return o;
}

// report_difference does not return, so each check can take the ones before it as passed. Results
// are compared for failing searches too, where the marks set in run show if just one side wrote.
// Bits are compared, so 0 and -0 differ.
void compare(const outcome& want, const outcome& got, const char* which, const search_case& c) {
    const std::string run = std::string(which) + ": ";
    if (got.status != want.status) {
        report_difference("search_diff_fuzz",
                          run + "status " + std::to_string(got.status) + ", plain " + std::to_string(want.status),
                          c.description);
    }
    if (got.out != want.out)
        report_difference("search_diff_fuzz", run + "printed " + where_texts_differ(want.out, got.out), c.description);
    if (got.offset != want.offset || !same_bits(got.gain, want.gain) || !same_bits(got.score, want.score)) {
        char text[256];
        std::snprintf(text, sizeof text, "offset %d gain %.17g score %.17g, plain offset %d gain %.17g score %.17g",
                      got.offset, got.gain, got.score, want.offset, want.gain, want.score);
        report_difference("search_diff_fuzz", run + text, c.description);
    }
    // A search that got to its walk counts every offset of the schedule once.
    const search_work& w = got.work;
    // Catches an offset skipped or counted twice even when the best one still came out right.
    const int32_t counted = w.full_sums + w.cut_on_stretch + w.cut_in_window + w.bound_skipped;
    if (got.status == 0 && counted != SEARCH_OFFSETS) {
        report_difference("search_diff_fuzz", run + "the work counts cover " + std::to_string(counted) + " offsets",
                          c.description);
    }
}

}  // namespace

// libFuzzer calls this once, before the first input. The file has to go before its directory,
// which can be removed only when empty; captures go on through the open stream.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = make_temp_dir("alignex-fuzz-search-");
    if (dir.empty()) std::abort();
    capture_stdout_in(dir + "/stdout");
    // The file stays open; its name goes now.
    std::remove((dir + "/stdout").c_str());
    std::remove(dir.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const search_case c = describe(data, size);
    const outcome plain = run(c, nullptr);
    const outcome fast = run(c, &DEFAULT_SHORTCUTS);
    compare(plain, fast, "fast search", c);
    // Three bits pick the row, so the index stays inside the table: flags 0x20 gives row 4, with
    // one candidate.
    const outcome second = run(c, &SECOND_RUN[(c.flags >> SHORTCUT_SHIFT) & 7]);
    compare(plain, second, "fast search with the second shortcuts", c);
    if (verbose()) {
        for (const outcome* o : {&fast, &second}) {
            const search_work& w = o->work;
            std::fprintf(stderr,
                         "%s: status %d offset %d; full %d, cut on stretch %d, in window %d, bound %d; "
                         "candidates %d%s%s%s\n",
                         c.description.c_str(), o->status, o->offset, w.full_sums, w.cut_on_stretch, w.cut_in_window,
                         w.bound_skipped, w.candidates, w.seeded ? ", seeded" : "", w.stretch_used ? ", stretch" : "",
                         w.bound_used ? ", bound" : "");
        }
    }
    return 0;
}
