#ifndef ALIGNEX_FUZZ_DECODER_DIFF_INPUT_H
#define ALIGNEX_FUZZ_DECODER_DIFF_INPUT_H

#include <cstdint>

// The layout of a decoder_diff_fuzz input, shared by the harness and the seed generator.
// It describes two inputs, A and B, as the header reader would have left their records,
// and the files behind them:
//
//   byte 0      A: bits 0-1 coding (0 16-bit, 1 32-bit integer, 2 float, 3 float with a
//               16-bit byte rate, "Fnt"); bit 2 -clip; bit 3 the flat filter; bit 4 an
//               unknown filter (2); bit 5 48000 Hz (else 44100); bit 6 A is the self-test
//               generator instead of a file; bit 7 seven more bytes before the data
//   byte 1      B: the same bits (its filter bits as A's, or not, decide whether the pair
//               is declined for unequal filters; bit 6 ignored)
//   bytes 2-3   frames_used - 4409
//   bytes 4-5   A's data_frames - frames_used, signed
//   bytes 6-7   B's data_frames - frames_used, signed
//   bytes 8-9   bytes of A's data the file holds, in 1/65535 of what data_frames claims
//               (65535 or more: all, and a few frames more)
//   bytes 10-11 the same for B
//   byte 12     the report budget at the start: 11 below 128, else v % 16 - 3
//   byte 13     A's level: 2^((v - 160) / 8) of full scale (float input goes beyond it)
//   byte 14     B's level
//   bytes 15-18 noise seed
//   then events of 4 bytes: target and kind, frame (2 bytes, of the frames the file
//   holds), value; bit 7 of the first byte applies the event to B. RAW events write the
//   next 8 bytes of the input over the frame, as they stand.
namespace decoder_diff_input {

constexpr uint8_t CODING_MASK = 3;
constexpr uint8_t CLIP = 1 << 2;
constexpr uint8_t FLAT = 1 << 3;
constexpr uint8_t UNKNOWN_FILTER = 1 << 4;
constexpr uint8_t RATE_48000 = 1 << 5;
constexpr uint8_t GENERATOR = 1 << 6;
constexpr uint8_t LONGER_HEADER = 1 << 7;
constexpr int HEADER_BYTES = 19;
constexpr int EVENT_BYTES = 4;
constexpr uint8_t ON_B = 1 << 7;
constexpr uint8_t BUDGET_AS_IS = 128;

enum coding : uint8_t { INT16 = 0, INT32 = 1, FLOAT = 2, FLOAT_16BIT_RATE = 3 };

enum event_kind : uint8_t {
    NAN_VALUE = 0,  // in the channel of value bit 0; sign bit 1; payload the rest
    INF_VALUE = 1,  // channel bit 0, sign bit 1
    EXTREME = 2,    // the most negative integer, or for float 3.4e38, in both channels
    SILENCE = 3,    // value * 8 frames of zeros
    RAW = 4,        // the next 8 bytes of the input over the frame
    EVENT_KINDS = 5
};

}  // namespace decoder_diff_input

#endif
