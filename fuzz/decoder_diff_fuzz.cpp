// libFuzzer harness: the block decoder against the per-frame decoder, and the pair
// decoder against two decodings one after the other, on two inputs described by the fuzz
// input (decoder_diff_input.h). Any difference in status, printed bytes, stored values
// (a NaN equals any NaN), peak bits, report budget or stream state ends the run with a
// report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "decoder_diff_input.h"
#include "diff_support.h"
#include "wav_fixture.h"
#include "wavin/decoder_reference.h"
#include "wavin/sample_decoder.h"

namespace {

using namespace diff_support;
using namespace decoder_diff_input;

// The fuzzer's bytes become two audio files and the record settings to decode them with, and
// different decoders must then agree on the outcome. LLVMFuzzerInitialize sets up the directory
// and the stdout capture once; after that, each input overwrites the same two paths. describe
// builds the case, check_single compares two decoders on A, and check_pair compares joint decoding
// of A and B with decoding in turn. Each decoding starts from open_record, which fills the record
// directly, so the header bytes in the files stay zero and are not parsed. take then empties the
// record into a decoded value for compare.
std::string dir;
std::string paths[2];

struct input_desc {
    uint8_t flags;
    int32_t data_frames;
    uint16_t held;  // of the claimed data, in 1/65535
    double level;
    std::vector<uint8_t> file;  // the whole file
    int32_t data_start;
};

struct decoder_case {
    input_desc in[2];
    int32_t frames_used;
    int32_t budget;
    std::string description;
};

int32_t frame_bytes_of(uint8_t flags) { return (flags & CODING_MASK) == INT16 ? 4 : 8; }

// Stores the low `width` bytes of v, lowest first: 0x7FC00000 with width 4 becomes 00 00 C0 7F.
// The vector must already reach at + width.
void put_le(std::vector<uint8_t>* out, size_t at, uint32_t v, int width) {
    for (int k = 0; k < width; ++k) (*out)[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

// The frames of one input: music-like noise at the input's level, in its coding.
void write_frames(input_desc* d, size_t frames, random_source* r) {
    const uint8_t coding = d->flags & CODING_MASK;
    const int32_t fb = frame_bytes_of(d->flags);
    double state[2] = {0.0, 0.0};
    for (size_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
            // Each channel keeps nine tenths of its last state and adds a tenth of a new random
            // value, so neighbouring samples are correlated. Both channels and both inputs draw
            // from one generator, so A's frame count also changes B's noise.
            state[ch] = 0.9 * state[ch] + 0.1 * r->uniform();
            const double v = d->level * 3.0 * state[ch];
            const size_t at = static_cast<size_t>(d->data_start) + f * static_cast<size_t>(fb) +
                              static_cast<size_t>(ch) * static_cast<size_t>(fb / 2);
            if (coding == INT16) {
                // Clamping comes before the cast because converting an out-of-range double to an
                // integer is undefined. A value of 1.0 scales to 32768 and is stored as 32767.
                const double s = std::fmax(-32768.0, std::fmin(32767.0, std::round(v * 32768.0)));
                put_le(&d->file, at, static_cast<uint32_t>(static_cast<int32_t>(s)), 2);
            } else if (coding == INT32) {
                const double s = std::fmax(-2147483648.0, std::fmin(2147483647.0, std::round(v * 2147483648.0)));
                // The step through int64_t keeps negative values defined: -1.0 becomes -1 and then
                // 0xFFFFFFFF, whereas a direct cast from a negative double to unsigned is not
                // defined.
                put_le(&d->file, at, static_cast<uint32_t>(static_cast<int64_t>(s)), 4);
            } else {
                const float x = static_cast<float>(v);
                uint32_t bits;
                std::memcpy(&bits, &x, sizeof bits);
                put_le(&d->file, at, bits, 4);
            }
        }
    }
}

// Changes one place in the finished samples of an input. All of the event's bytes are read before
// the check for an empty file, so how the rest of the fuzz input is parsed does not depend on how
// much data the file holds. Later events can overwrite earlier ones.
void apply_event(input_desc* d, size_t held_frames, byte_reader* in) {
    const uint8_t kind = in->u8();
    const uint16_t where = in->u16();
    const uint8_t value = in->u8();
    uint8_t raw[8];
    if ((kind & 127) % EVENT_KINDS == RAW) {
        for (uint8_t& b : raw) b = in->u8();
    }
    if (held_frames == 0) return;
    const uint8_t coding = d->flags & CODING_MASK;
    const size_t fb = static_cast<size_t>(frame_bytes_of(d->flags));
    // Scales `where` to a whole held frame: with 100 frames, 32768 gives 50 and 65535 gives 99.
    // The result stays below held_frames, so a cut frame at the end of the file is not touched.
    const size_t frame = static_cast<size_t>(where) * held_frames / 65536;
    const size_t at = static_cast<size_t>(d->data_start) + frame * fb;
    const size_t channel = at + (value & 1) * (fb / 2);
    const bool is_float = coding == FLOAT || coding == FLOAT_16BIT_RATE;
    switch ((kind & 127) % EVENT_KINDS) {
        case NAN_VALUE:
            // Bit 1 of value sets the sign and its upper six bits go into the payload. A value of
            // 7 writes 0xFFC00010 to the second channel. Integer codings are left as they are.
            if (is_float)
                put_le(&d->file, channel, 0x7FC00000u | ((value & 2u) << 30) | (static_cast<uint32_t>(value >> 2) << 4),
                       4);
            break;
        case INF_VALUE:
            if (is_float) put_le(&d->file, channel, (value & 2) ? 0xFF800000u : 0x7F800000u, 4);
            break;
        case EXTREME:
            // Both channels get the lowest integer of the coding, or the largest finite float with
            // the sign taken from bit 1 of value.
            for (size_t c = 0; c < 2; ++c) {
                const size_t p = at + c * (fb / 2);
                if (coding == INT16) put_le(&d->file, p, 0x8000u, 2);
                if (coding == INT32) put_le(&d->file, p, 0x80000000u, 4);
                if (is_float) put_le(&d->file, p, (value & 2) ? 0xFF7FFFFFu : 0x7F7FFFFFu, 4);
            }
            break;
        case SILENCE: {
            // The run covers value * 8 frames, at most 2040, and stops at the last whole held
            // frame; a value of 0 changes nothing.
            const size_t end = frame + static_cast<size_t>(value) * 8 < held_frames
                                   ? frame + static_cast<size_t>(value) * 8
                                   : held_frames;
            std::memset(d->file.data() + at, 0, (end - frame) * fb);
            break;
        }
        case RAW:
            // INT16 frames take just the first four of the eight bytes read.
            std::memcpy(d->file.data() + at, raw, fb);
            break;
        default:
            break;
    }
}

// The order of the reads is the format of the fuzz input; moving one gives saved inputs another
// meaning.
decoder_case describe(const uint8_t* data, size_t size) {
    byte_reader in(data, size);
    decoder_case c;
    c.in[0].flags = in.u8();
    c.in[1].flags = static_cast<uint8_t>(in.u8() & ~GENERATOR);
    // The smallest value, MARGIN - 1, leaves no output samples, since take counts frames_used -
    // MARGIN + 1; the largest leaves 65535.
    c.frames_used = MARGIN - 1 + in.u16();
    int32_t delta[2];
    // Read as signed, so the data may claim up to 32768 frames fewer or 32767 more than
    // frames_used; a sum below zero becomes an empty file further down.
    delta[0] = static_cast<int16_t>(in.u16());
    delta[1] = static_cast<int16_t>(in.u16());
    c.in[0].held = in.u16();
    c.in[1].held = in.u16();
    const uint8_t budget = in.u8();
    // The other budgets run from -3 to 12, so zero and negative starting values are tried too.
    c.budget = budget < BUDGET_AS_IS ? DEBUG_REMAIN_START : budget % 16 - 3;
    // Eight steps double the level: 160 gives 1, 168 gives 2 and 0 gives 2^-20. High levels drive
    // the integer codings into their clamps.
    c.in[0].level = std::pow(2.0, (in.u8() - 160) / 8.0);
    c.in[1].level = std::pow(2.0, (in.u8() - 160) / 8.0);
    random_source r{in.u32()};

    size_t held_frames[2];
    for (int k = 0; k < 2; ++k) {
        input_desc& d = c.in[k];
        const int64_t claimed = static_cast<int64_t>(c.frames_used) + delta[k];
        d.data_frames = claimed > 0 ? static_cast<int32_t>(claimed) : 0;
        // The longer header puts the samples at byte 51, an odd offset.
        d.data_start = 44 + ((d.flags & LONGER_HEADER) ? 7 : 0);
        const size_t fb = static_cast<size_t>(frame_bytes_of(d.flags));
        const size_t claimed_bytes = static_cast<size_t>(d.data_frames) * fb;
        // Cut inside a value as often as at a frame boundary; or a few frames past the claim.
        const size_t held_bytes = d.held >= 65535 ? claimed_bytes + 5 * fb : claimed_bytes * d.held / 65535;
        // The buffer has room for one frame more than the whole held ones, so that write_frames
        // can fill the frame that is cut. For 1000 claimed INT16 frames and held 30001, held_bytes
        // is 1831: 458 frames are written, and the resize leaves 457 and 3 bytes of the next.
        d.file.assign(static_cast<size_t>(d.data_start) + (held_bytes / fb + 1) * fb, 0);
        held_frames[k] = held_bytes / fb;
        write_frames(&d, held_frames[k] + 1, &r);
        d.file.resize(static_cast<size_t>(d.data_start) + held_bytes);
    }
    int32_t events = 0;
    while (in.more()) {
        // The byte is only looked at here; apply_event reads it again as the event's kind, so one
        // byte picks both the input and the change.
        const uint8_t peek = in.data[in.pos];
        const int k = (peek & ON_B) ? 1 : 0;
        apply_event(&c.in[k], held_frames[k], &in);
        ++events;
    }
    char text[400];
    std::snprintf(text, sizeof text,
                  "frames_used %d, budget %d, %d events; A flags 0x%02x data_frames %d held %zu frames level %g; "
                  "B flags 0x%02x data_frames %d held %zu frames level %g",
                  c.frames_used, c.budget, events, c.in[0].flags, c.in[0].data_frames, held_frames[0], c.in[0].level,
                  c.in[1].flags, c.in[1].data_frames, held_frames[1], c.in[1].level);
    c.description = text;
    return c;
}

// UNKNOWN_FILTER wins when FLAT is set as well.
int32_t filter_of(uint8_t flags) { return (flags & UNKNOWN_FILTER) ? 2 : ((flags & FLAT) ? 1 : 0); }

// The record as the header reader leaves it, with a fresh stream of the input's file.
void open_record(const decoder_case& c, int k, wav_common* wc) {
    const input_desc& d = c.in[k];
    init_wav_common(wc);
    wc->index = k + 1;
    wc->filter = filter_of(d.flags);
    wc->clip = (d.flags & CLIP) ? 1 : 0;
    wc->sample_rate = (d.flags & RATE_48000) ? 48000 : 44100;
    wc->frames_used = c.frames_used;
    wc->max_amp = -2.0;  // shows whether it was set
    const uint8_t coding = d.flags & CODING_MASK;
    // FLOAT_16BIT_RATE sets both is_float and is_16bit; the other codings set at most one of them.
    wc->is_float = coding == FLOAT || coding == FLOAT_16BIT_RATE;
    wc->is_16bit = coding == INT16 || coding == FLOAT_16BIT_RATE;
    std::memcpy(wc->tag, k == 0 ? "FLO 1>a.wav         >" : "INT 2>b.wav         >", TAG_SIZE);
    // A generator record replaces the coding chosen above and returns before a file is opened, so
    // code that uses the stream must allow for a null fp. describe clears this flag for B.
    if (k == 0 && (d.flags & GENERATOR)) {
        wc->is_test = 1;
        wc->is_float = 1;
        wc->is_16bit = 0;
        wc->index = static_cast<int32_t>(d.data_frames % TEST_WAV_NUM);
        wc->data_frames = d.data_frames;
        return;
    }
    wc->data_frames = d.data_frames;
    wc->data_start = d.data_start;
    wc->fp = std::fopen(paths[k].c_str(), "rb");
    if (wc->fp == nullptr) std::abort();
}

// The defaults also describe a record without a stream, so two generator decodings compare equal
// in position and state.
struct decoded {
    int32_t status = -1;
    std::vector<float> samples;
    double peak = 0.0;
    bool has_samples = false;
    long position = -1;
    bool eof = false;
    bool error = false;
};

// Empties the record: it copies the results, closes the stream and frees the samples, then clears
// both pointers. Position and end-of-file state have to be read before fclose. The samples are
// copied even when the status reports a failure, so partial results are compared too.
decoded take(wav_common* wc, int32_t status) {
    decoded d;
    d.status = status;
    if (wc->samples != nullptr) {
        d.has_samples = true;
        const int64_t count = static_cast<int64_t>(wc->frames_used) - MARGIN + 1;
        d.samples.assign(wc->samples, wc->samples + count);
    }
    d.peak = wc->max_amp;
    if (wc->fp != nullptr) {
        d.position = std::ftell(wc->fp);
        d.eof = std::feof(wc->fp) != 0;
        d.error = std::ferror(wc->fp) != 0;
        std::fclose(wc->fp);
        wc->fp = nullptr;
    }
    std::free(wc->samples);
    wc->samples = nullptr;
    return d;
}

// `stream` false: the stream's position and end-of-file state are not compared (the pair
// decoder reads ahead of the per-frame decoder's position).
void compare(const decoded& want, const decoded& got, const std::string& what, bool stream, const decoder_case& c) {
    if (got.status != want.status) {
        report_difference("decoder_diff_fuzz",
                          what + ": status " + std::to_string(got.status) + ", want " + std::to_string(want.status),
                          c.description);
    }
    // Lengths are settled first because first_difference walks both arrays with a single count; it
    // returns that count when nothing differs.
    if (got.has_samples != want.has_samples || got.samples.size() != want.samples.size()) {
        report_difference("decoder_diff_fuzz", what + ": sample arrays differ in presence or length", c.description);
    }
    const size_t k = first_difference(want.samples.data(), got.samples.data(), want.samples.size());
    if (k != want.samples.size()) {
        char text[160];
        std::snprintf(text, sizeof text, ": stored value %zu is %a, want %a", k, static_cast<double>(got.samples[k]),
                      static_cast<double>(want.samples[k]));
        report_difference("decoder_diff_fuzz", what + text, c.description);
    }
    if (!same_bits(got.peak, want.peak)) {
        char text[160];
        std::snprintf(text, sizeof text, ": peak %a, want %a", got.peak, want.peak);
        report_difference("decoder_diff_fuzz", what + text, c.description);
    }
    if (got.error != want.error || (stream && (got.position != want.position || got.eof != want.eof))) {
        report_difference("decoder_diff_fuzz", what + ": stream state differs", c.description);
    }
}

struct single_run {
    decoded d;
    std::string out;
    int32_t budget_after;
};

// Runs one decoder with its own record, stream and context, so nothing carries over between the
// two sides of a comparison except the budget passed in. Only the decode call lies inside the
// capture. take may follow the release of the context because the samples belong to the record.
single_run decode_one(const decoder_case& c, int k, int32_t (*decode)(decode_context*, wav_common*), int32_t budget) {
    wav_common wc;
    open_record(c, k, &wc);
    decode_context dc;
    decode_context_init(&dc);
    dc.nan_reports_left = budget;
    single_run r;
    capture_begin();
    const int32_t status = decode(&dc, &wc);
    r.out = capture_end();
    r.budget_after = dc.nan_reports_left;
    decode_context_release(&dc);
    r.d = take(&wc, status);
    return r;
}

void check_single(const decoder_case& c) {
    // Only A is decoded here, generator records included; B's file is read in check_pair.
    const single_run want = decode_one(c, 0, fetch_filtered_samples_plain, c.budget);
    const single_run got = decode_one(c, 0, fetch_filtered_samples, c.budget);
    if (got.out != want.out) {
        report_difference("decoder_diff_fuzz", "block decoder printed " + where_texts_differ(want.out, got.out),
                          c.description);
    }
    if (got.budget_after != want.budget_after) {
        report_difference("decoder_diff_fuzz", "block decoder left another report budget", c.description);
    }
    compare(want.d, got.d, "block decoder", true, c);
}

// As the analysis decodes the original and the first compare file: together when the
// pair decoder takes them, else each on its own with the block decoder, A first and B
// only when A succeeded; the reference is the per-frame decoder in the same order.
void check_pair(const decoder_case& c) {
    if (c.in[0].flags & GENERATOR) return;
    const single_run ref_a = decode_one(c, 0, fetch_filtered_samples_plain, c.budget);
    single_run ref_b;
    // If A fails, B is not decoded: ref_b then has no output and simply carries A's remaining
    // budget. Otherwise B starts with what A left, as the two share one context in the runs below.
    ref_b.budget_after = ref_a.budget_after;
    const bool b_decoded = ref_a.d.status == 0;
    if (b_decoded) ref_b = decode_one(c, 1, fetch_filtered_samples_plain, ref_a.budget_after);
    const std::string want_out = ref_a.out + ref_b.out;

    wav_common a;
    wav_common b;
    open_record(c, 0, &a);
    open_record(c, 1, &b);
    decode_context dc;
    decode_context_init(&dc);
    dc.nan_reports_left = c.budget;
    capture_begin();
    // Nonzero means that both inputs were decoded, unlike the other decoders, where 0 is success.
    // Whether it accepts or declines, it must print nothing and leave the budget alone.
    const int32_t together = fetch_filtered_samples_pair(&dc, &a, &b);
    const std::string pair_out = capture_end();
    if (verbose()) std::fprintf(stderr, "  pair %s\n", together != 0 ? "decoded together" : "declined");
    if (!pair_out.empty() || dc.nan_reports_left != c.budget) {
        report_difference("decoder_diff_fuzz", "the pair decoder printed or used reports: " + pair_out.substr(0, 200),
                          c.description);
    }
    if (together != 0) {
        // Taken only when neither decoding would print anything or fail.
        if (!want_out.empty() || ref_a.d.status != 0 || ref_b.d.status != 0) {
            report_difference("decoder_diff_fuzz",
                              "the pair decoder took inputs that print or fail: " + want_out.substr(0, 200),
                              c.description);
        }
        // The pair decoder gives no status per file, so 0 is passed for each; both references are
        // known to have succeeded at this point.
        compare(ref_a.d, take(&a, 0), "pair decoder, A", false, c);
        compare(ref_b.d, take(&b, 0), "pair decoder, B", false, c);
        decode_context_release(&dc);
        return;
    }
    // open_record set the peaks to -2.0, so another value shows that the pair decoder wrote to the
    // record before declining.
    if (a.samples != nullptr || b.samples != nullptr || a.max_amp != -2.0 || b.max_amp != -2.0) {
        report_difference("decoder_diff_fuzz", "a declined pair changed a record", c.description);
    }
    capture_begin();
    // The same records, streams and context are used again on purpose: if declining left behind
    // something that alters later decoding, it shows up as a difference from the fresh reference
    // runs.
    const int32_t status_a = fetch_filtered_samples(&dc, &a);
    int32_t status_b = -1;
    if (status_a == 0) status_b = fetch_filtered_samples(&dc, &b);
    const std::string out = capture_end();
    if (out != want_out) {
        report_difference("decoder_diff_fuzz", "after a declined pair: printed " + where_texts_differ(want_out, out),
                          c.description);
    }
    if (dc.nan_reports_left != (b_decoded ? ref_b.budget_after : ref_a.budget_after)) {
        report_difference("decoder_diff_fuzz", "after a declined pair: another report budget", c.description);
    }
    compare(ref_a.d, take(&a, status_a), "after a declined pair, A", true, c);
    if (b_decoded) {
        compare(ref_b.d, take(&b, status_b), "after a declined pair, B", true, c);
    } else {
        // Nothing is compared here; the call closes B's stream, which would otherwise stay open
        // for each input whose A fails.
        take(&b, -1);
    }
    decode_context_release(&dc);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    // Write errors can surface only when the buffer is flushed, so a failed close aborts as well,
    // before a decoder reads an incomplete file.
    if (std::fclose(f) != 0) std::abort();
}

void remove_dir() {
    // The files go first, since a directory that still has entries cannot be removed.
    for (const std::string& p : paths) std::remove(p.c_str());
    std::remove(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = make_temp_dir("alignex-fuzz-decoder-");
    if (dir.empty()) std::abort();
    paths[0] = dir + "/a.wav";
    paths[1] = dir + "/b.wav";
    capture_stdout_in(dir + "/stdout");
    // remove_dir deletes just the two inputs and the directory, so a capture file still named
    // there would make the last removal fail.
    std::remove((dir + "/stdout").c_str());
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const decoder_case c = describe(data, size);
    // Printed before the decoders run, so the case is known even if one of them crashes.
    if (verbose()) std::fprintf(stderr, "%s\n", c.description.c_str());
    write_file(paths[0], c.in[0].file);
    write_file(paths[1], c.in[1].file);
    check_single(c);
    check_pair(c);
    return 0;
}
