#ifndef ALIGNEX_FUZZ_WHOLE_RUN_INPUT_H
#define ALIGNEX_FUZZ_WHOLE_RUN_INPUT_H

#include <cstddef>
#include <cstdint>

// The layout of a whole-run fuzz input, shared by the harness and the seed generator:
//
//   byte 0     options: bit 0 -wav, 1 -flat, 2 -nosse, 3 -clip, 4 -diff;
//              bits 5-6 the fill (0 none, 1 16-bit, 2 32-bit integer, 3 32-bit float);
//              bit 7 names the same file twice (the compare file is the original).
//   bytes 1-2  little-endian length of the original's part of the rest;
//   byte 3     level of the compare file's fill, in 1/128 (so 128 is the same level);
//   the rest   the original's part, then the compare file's part.
//
// Each file is its part as given, followed by the fill: nothing, or FILL_FRAMES stereo
// frames of one music-like signal in the chosen coding. A run needs more than 17640 frames
// per file, far more than a small input holds, so without a fill nearly every input ends
// in intake; with one, a part that is just a header reaches the decoder, the search and
// the writer, and data bytes placed in the compare part after its header delay the music
// and give the search a real offset to find.
namespace whole_run_input {

constexpr size_t CONTROL_BYTES = 4;
constexpr int32_t FILL_FRAMES = 17700;
constexpr uint8_t OPT_WAV = 1 << 0;
constexpr uint8_t OPT_FLAT = 1 << 1;
constexpr uint8_t OPT_NOSSE = 1 << 2;
constexpr uint8_t OPT_CLIP = 1 << 3;
constexpr uint8_t OPT_DIFF = 1 << 4;
constexpr int FILL_SHIFT = 5;
enum fill : uint8_t { FILL_NONE = 0, FILL_INT16 = 1, FILL_INT32 = 2, FILL_FLOAT = 3 };
constexpr uint8_t SAME_FILE = 1 << 7;
constexpr uint8_t SAME_LEVEL = 128;

}  // namespace whole_run_input

#endif
