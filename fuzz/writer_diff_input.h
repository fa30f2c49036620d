#ifndef ALIGNEX_FUZZ_WRITER_DIFF_INPUT_H
#define ALIGNEX_FUZZ_WRITER_DIFF_INPUT_H

#include <cstdint>

// The layout of a writer_diff_fuzz input, shared by the harness and the seed generator.
// It describes a run's inputs and the values the analysis would hand the writer:
//
//   byte 0      options: bit 0 -wav; bit 1 -clip; bit 2 -diff; bits 3-4 files - 1
//   bytes 1-2   usable length L: 1 + v frames
//   byte 3      global gain G: v / 255
//   bytes 4-5   smallest delay D: -(v % 4411)
//   bytes 6-9   noise seed
//   then per file FILE_BYTES bytes:
//     byte 0    bits 0-1 coding (0 16-bit, 1 32-bit integer, 2 float, 3 float with a
//               16-bit byte rate, "Fnt"); bit 2 seven more bytes before the data
//     byte 1    gain: 2^((v - 128) / 16), 0 for v = 0 (as after a search without a match);
//               the original's is 1
//     bytes 2-3 offset - D: v % 9000; the original's offset is 0
//     bytes 4-5 frames the file holds past its window's end, signed: it may end inside
//     byte 6    level: 2^((v - 160) / 8) of full scale (float input goes beyond it)
//   then events of 4 bytes: file (bits 5-6) and kind, value position (2 bytes, of the
//   window), value; RAW writes the next 4 bytes of the input over the value.
namespace writer_diff_input {

constexpr uint8_t OPT_WAV = 1 << 0;
constexpr uint8_t OPT_CLIP = 1 << 1;
constexpr uint8_t OPT_DIFF = 1 << 2;
constexpr int COUNT_SHIFT = 3;
constexpr int HEADER_BYTES = 10;
constexpr int FILE_BYTES = 7;
constexpr int EVENT_BYTES = 4;
constexpr int FILE_SHIFT = 5;

enum coding : uint8_t { INT16 = 0, INT32 = 1, FLOAT = 2, FLOAT_16BIT_RATE = 3 };
constexpr uint8_t CODING_MASK = 3;
constexpr uint8_t LONGER_HEADER = 1 << 2;

enum event_kind : uint8_t {
    NAN_VALUE = 0,  // sign value bit 0, payload the rest
    INF_VALUE = 1,  // sign value bit 0
    EXTREME = 2,    // the most negative integer; for float +-3.4e38
    EDGE = 3,       // a value that scales to near a rounding or clipping edge (table in the harness)
    RAW = 4,        // the next 4 bytes of the input over the value
    EVENT_KINDS = 5
};

}  // namespace writer_diff_input

#endif
