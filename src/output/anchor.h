#ifndef ALIGNEX_OUTPUT_ANCHOR_H
#define ALIGNEX_OUTPUT_ANCHOR_H

#include <cstdint>
#include <cstdio>
#include <vector>

// The low-pass anchors of a MUSHRA screen, made from an aligned output: a linear-phase FIR
// filter whose delay is taken out, so that an anchor starts at the same moment of the music
// as the file it is made from, with the same length, rate and header.
//
// The taps and the samples are the same bytes on every target: the filter is designed with
// + - * / and sqrt alone (no libm sin, cos, exp or Bessel function, which differ in their
// last bit between C libraries) and applied as a plain convolution in a fixed order.

enum anchor_id : int32_t { ANCHOR_3K5 = 0, ANCHOR_7K = 1, ANCHOR_COUNT = 2 };

struct anchor_design {
    const char* label;      // as the key names it: "anchor3.5", "anchor7"
    int32_t pass_hz;        // flat to here, within +/-0.1 dB
    int32_t cutoff_hz;      // of the windowed sinc
    int32_t stop_hz;        // 25 dB down from here on, 50 dB from 9/8 of it: the mask's first edge
    int32_t half_at_44100;  // taps on each side of the centre at 44100 Hz, in proportion at any other rate
};

const anchor_design* anchor_design_of(int32_t id);

// Whether the anchor can be made at `rate`: its mask's first stop edge lies at or below the
// file's highest frequency (rate / 2). Above it, the file holds nothing the filter would
// take away where its mask says, and the anchor would be the file itself.
bool anchor_fits(int32_t id, int32_t rate);

// The filter's taps at `rate` (which the anchor fits): 2 D + 1 of them, symmetric about
// taps[D], a Kaiser-windowed sinc.
std::vector<double> anchor_taps(int32_t id, int32_t rate);

// sin(2 pi num / den) for 0 <= num, 0 < den, from + - * / alone: the angle reduced in
// integers, then a series on at most an eighth of a turn. Within 2 units of the last place.
double turn_sine(int64_t num, int64_t den);

// The modified Bessel function of the first kind, of order zero, by its series.
double bessel_i0(double x);

// A WAV file as alignex5 writes its outputs: 16-bit stereo PCM behind a 44-byte header.
constexpr int64_t OUTPUT_HEADER_BYTES = 44;
struct output_wav {
    int32_t rate;
    int64_t frames;  // as its data chunk says
};

// Reads the header of `in`, which is left at the first sample. 0, EINVAL when it is not such
// a header, or the errno value of a failed read.
int32_t read_output_header(FILE* in, output_wav* w);

struct anchor_result {
    int32_t taps;
    int32_t clips;  // samples the 16-bit rounding counted as clips, as alignex5's writer counts them
};

// Writes the anchor `id` of the output `in` (positioned at its first sample, holding
// `frames` frames at `rate`) to `out`: the header alignex5 gives an output of that length
// and rate, then each channel's samples filtered, those outside the file taken as zero, and
// rounded as alignex5's writer rounds (values beyond 16 bits limited). 0, EINVAL when the
// anchor does not fit the rate, EIO when `in` ends early, or the errno value of a failed
// read or write.
int32_t write_anchor(FILE* in, FILE* out, int32_t id, int32_t rate, int64_t frames, anchor_result* r);

#endif
