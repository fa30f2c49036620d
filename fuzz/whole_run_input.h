#ifndef ALIGNEX_FUZZ_WHOLE_RUN_INPUT_H
#define ALIGNEX_FUZZ_WHOLE_RUN_INPUT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/wav_common.h"

// The layout of a whole-run fuzz input, shared by the harness and the seed generator:
//
//   byte 0     options: bit 0 -wav, 1 -flat, 2 -nosse, 3 -clip, 4 -diff;
//              bits 5-6 the fill (0 none, 1 16-bit, 2 32-bit integer, 3 32-bit float);
//              bit 7 has the first compare file name the original.
//   byte 1     bits 0-3 the number of compare files, through COMPARE_COUNTS;
//              bit 4 keeps that number even where the arguments exceed the program's limit;
//              bits 5-7 how many file arguments stand before the options (0: the options
//              come first; beyond the number of files: they come last).
//   bytes 2-3  little-endian length of the original's part;
//   then       for each compare file its fill's level in 1/128 (so 128 is the original's
//              level), followed, for all but the last, by the little-endian length of its
//              part;
//   the rest   the parts in order: the original's, then each compare file's; a length beyond
//              what is left takes what is left, and the last compare file's part is all that
//              remains. Bytes the input lacks read as 0.
//
// Each file is its part as given, followed by the fill: nothing, or FILL_FRAMES stereo
// frames of one music-like signal in the chosen coding. A run needs more than 17640 frames
// per file, far more than a small input holds, so without a fill nearly every input ends
// in intake; with one, a part that is just a header reaches the decoder, the search and
// the writer, and data bytes placed in a compare part after its header delay the music
// and give the search a real offset to find.
//
// The program takes at most 14 arguments, options included. Without bit 4 the number of
// compare files is lowered until the run fits with -nosse among its options; with it, a
// run of more arguments must end with exit code 1 having written nothing. Every run that
// fits is made twice, on fresh copies of its files, the second time with -nosse toggled
// (added or removed where the options stand), when that run fits as well: the exit codes,
// the printed bytes but for the -nosse option's own line, and every file left in the
// directory must be the same.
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

constexpr uint8_t COUNT_MASK = 15;
constexpr uint8_t UNCAPPED = 1 << 4;
constexpr int OPTIONS_AT_SHIFT = 5;
// Each compare file costs its decoding, search and output twice over, so few files are
// the rule and many the exception; every number the program takes is there.
constexpr int32_t COMPARE_COUNTS[16] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5, 6, 8, 10, 12, 13};

// The number of compare files of a run: COMPARE_COUNTS' choice, lowered unless UNCAPPED so
// that the original, the files and the options with -nosse make at most MAX_WAV_NUM
// arguments.
constexpr int32_t compare_count(uint8_t options, uint8_t files) {
    const int32_t asked = COMPARE_COUNTS[files & COUNT_MASK];
    if (files & UNCAPPED) return asked;
    int32_t room = MAX_WAV_NUM - 2;
    for (uint8_t bit : {OPT_WAV, OPT_FLAT, OPT_CLIP, OPT_DIFF}) room -= (options & bit) != 0;
    return asked < room ? asked : room;
}

// Byte 1 for `code` (an index of COMPARE_COUNTS), the options after `options_at` files.
constexpr uint8_t files_byte(int code, int options_at, bool uncapped = false) {
    return static_cast<uint8_t>((code & COUNT_MASK) | (uncapped ? UNCAPPED : 0) | (options_at << OPTIONS_AT_SHIFT));
}

}  // namespace whole_run_input

#endif
