#ifndef ALIGNEX_FUZZ_SEARCH_DIFF_INPUT_H
#define ALIGNEX_FUZZ_SEARCH_DIFF_INPUT_H

#include <cstdint>

// The layout of a search_diff_fuzz input, shared by the harness and the seed generator.
// The two analysis arrays are built from it, so that a few bytes describe windows from
// none at all up to ones long enough for the loud stretch (several 1024-sample chunks)
// and the bound to be reached:
//
//   byte 0      flags: bit 0 the four-lane path; bit 1 the compare array holds a copy of
//               the original's; bit 2 the copy is inverted; bits 3-5 the shortcuts of the
//               second fast run (search_diff_shortcuts)
//   bytes 1-2   window: 300000 (v / 65535)^3 samples (window_samples), so that the
//               records have 17640 + window frames and the arrays 13230 + window stored
//               values. 17640 frames, the fewest the intake takes, leave the window empty
//               (the search's exit for a window no longer than the margin); codes below
//               15664 give windows of fewer than four 1024-sample chunks, where no loud
//               stretch of the default chunks is chosen
//   bytes 3-6   noise seed
//   bytes 7-8   offset of the copy: v % 16000 - 5000 (some lie outside the schedule)
//   byte 9      gain of the copy: 2^((v - 128) / 16)
//   byte 10     noise added to the copy: none for 0, else 2^(-v / 12) of the signal's level
//   byte 11     smoothness of the signal: each value keeps v / 256 of the one before
//   byte 12     scale of both arrays: 2^(v - 128), from 2^-128 (squares underflow) up to
//               2^127 (values overflow single precision)
//   byte 13     sampling rate of both records (sample_rate_of): codes 0 .. 12 the common
//               rates, 44100 first (an input that ends before this byte has it) and
//               48000 next; 13 .. 255 spread over 2000 .. 192000, the rates the header
//               reader accepts. The search compares the two rates and reads them no
//               further, so today only equal rates are given, as the intake makes them
//   then events of 5 bytes each: kind, position (2 bytes, of the array's length), length
//   code and value; a kind's bit 4 applies it to the original's array, else the compare's.
namespace search_diff_input {

constexpr uint8_t FOUR_LANE = 1 << 0;
constexpr uint8_t HAS_COPY = 1 << 1;
constexpr uint8_t INVERTED = 1 << 2;
constexpr int SHORTCUT_SHIFT = 3;
constexpr int HEADER_BYTES = 14;
constexpr int EVENT_BYTES = 5;
constexpr int32_t MAX_WINDOW = 300000;
constexpr int32_t OFFSET_SPAN = 16000;
constexpr int32_t OFFSET_SHIFT = 5000;
constexpr uint8_t ON_ORIGINAL = 1 << 4;

// Samples of the window (the records' frames beyond 17640) of window code v.
inline int32_t window_samples(uint16_t v) {
    const double w = v / 65535.0;
    return static_cast<int32_t>(MAX_WINDOW * w * w * w);
}

constexpr int32_t COMMON_RATES = 13;
constexpr int32_t LOWEST_RATE = 2000;
constexpr int32_t HIGHEST_RATE = 192000;

// The sampling rate of rate code v.
inline int32_t sample_rate_of(uint8_t v) {
    static const int32_t common[COMMON_RATES] = {44100, 48000, 2000,  8000,  11025,  16000, 22050,
                                                 24000, 32000, 88200, 96000, 176400, 192000};
    if (v < COMMON_RATES) return common[v];
    return LOWEST_RATE + (v - COMMON_RATES) * (HIGHEST_RATE - LOWEST_RATE) / (255 - COMMON_RATES);
}

// Event kinds (the low four bits). Lengths are (code + 1)^2 samples.
enum event_kind : uint8_t {
    SILENCE = 0,      // zeros
    SCALE = 1,        // times 2^((value - 128) / 4)
    NAN_VALUE = 2,    // one NaN; value: bit 0 the sign, the rest its payload
    INF_VALUE = 3,    // one infinity; value bit 0 the sign
    FADE_IN = 4,      // a ramp from 0 to 1 over the length
    REPEAT = 5,       // the stretch again, value * 64 + 1 samples later: exact repetition
    COPY_ACROSS = 6,  // the original's stretch into the compare array, value * 32 later
    SUBNORMAL = 7,    // times 2^-135: subnormal in single precision
    CONSTANT = 8,     // all (value - 128) / 64
    EVENT_KINDS = 9
};

}  // namespace search_diff_input

#endif
