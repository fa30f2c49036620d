#ifndef ALIGNEX_FUZZ_WRITER_DIFF_INPUT_H
#define ALIGNEX_FUZZ_WRITER_DIFF_INPUT_H

#include <cstdint>

// The layout of a writer_diff_fuzz input, shared by the harness and the seed generator.
// It describes a run's inputs, their names, what stands at their outputs' names, the
// values the analysis would hand the writer and the faults its streams meet:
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
//     byte 7    name: bits 0-1 its kind (NAME_*), bits 2-3 its folder (FOLDER_*), bits 4-6
//               what stands at its output's name before the run (AT_OUTPUT_*)
//     byte 8    the name kind's parameter: NAME_TABLE and NAME_CONTROL pick an entry of
//               the harness's tables (v % 16); NAME_LONG: bits 0-1 ASCII bytes before the
//               characters, bits 2-3 their width - 1 in UTF-8, bits 4-7 the name's length
//               without ".wav": 232 + v, so that the output's is near or beyond 255 bytes
//               and its temporary file's name is cut at every place in a character
//   then the fault plan, FAULT_BYTES bytes (all 0: no fault):
//     byte 0    input fault: bits 0-1 kind (INPUT_*), bits 2-3 file (mod files), bit 4
//               armed only when the first output's stream is opened (after the -diff
//               reference was read)
//     bytes 1-2 where in the file's window the fault lies: v / 65536 of its bytes,
//     byte 3    plus this many bytes, signed
//     byte 4    output fault: bits 0-1 kind (OUTPUT_*), bit 2 ENOSPC rather than EIO,
//               bits 3-4 output (mod files, in the order the outputs are opened)
//     bytes 5-6 writes fail after v / 65536 of the output's bytes,
//     byte 7    plus this many
//   then events of 4 bytes: file (bits 5-6) and kind, value position (2 bytes, of the
//   window), value; RAW writes the next 4 bytes of the input over the value.
namespace writer_diff_input {

constexpr uint8_t OPT_WAV = 1 << 0;
constexpr uint8_t OPT_CLIP = 1 << 1;
constexpr uint8_t OPT_DIFF = 1 << 2;
constexpr int COUNT_SHIFT = 3;
constexpr int HEADER_BYTES = 10;
constexpr int FILE_BYTES = 9;
constexpr int FAULT_BYTES = 8;
constexpr int EVENT_BYTES = 4;
constexpr int FILE_SHIFT = 5;

enum coding : uint8_t { INT16 = 0, INT32 = 1, FLOAT = 2, FLOAT_16BIT_RATE = 3 };
constexpr uint8_t CODING_MASK = 3;
constexpr uint8_t LONGER_HEADER = 1 << 2;

enum name_kind : uint8_t {
    NAME_PLAIN = 0,    // "inK.wav", K the file's index
    NAME_TABLE = 1,    // short names that meet each other: case pairs, one output's name another's input
    NAME_LONG = 2,     // "K" then UTF-8 characters near the 255 bytes a name may take
    NAME_CONTROL = 3,  // "inK", a control character, a broken UTF-8 sequence or a printf directive, ".wav"
};
constexpr uint8_t NAME_KIND_MASK = 3;
constexpr int FOLDER_SHIFT = 2;
enum folder : uint8_t { FOLDER_TOP = 0, FOLDER_SUB = 1, FOLDER_DEEPER = 2, FOLDER_SUB_CASED = 3 };
constexpr int AT_OUTPUT_SHIFT = 4;
enum at_output : uint8_t {
    AT_OUTPUT_NOTHING = 0,
    AT_OUTPUT_FILE = 1,        // a file the output replaces, with bits of its own
    AT_OUTPUT_FOLDER = 2,      // a folder with a file in it: never replaced
    AT_OUTPUT_FIFO = 3,        // never replaced, never opened
    AT_OUTPUT_LINK_NEW = 4,    // a link to a name not there yet, where the output goes
    AT_OUTPUT_LINK_FILE = 5,   // a link to a file, which the output replaces
    AT_OUTPUT_LINK_INPUT = 6,  // a link to the file's own input: refused
    AT_OUTPUT_LINK_LOOP = 7,   // a link to itself: refused
};
constexpr uint8_t AT_OUTPUT_MASK = 7;

enum input_fault : uint8_t {
    INPUT_NONE = 0,
    INPUT_READ_FAILS = 1,  // every read that asks for a byte at or past the place fails with EIO
    INPUT_SEEK_FAILS = 2,  // every positioning fails with EIO
    INPUT_CUT = 3,         // the file is cut at the place after it was opened
};
constexpr uint8_t INPUT_FAULT_MASK = 3;
constexpr int INPUT_FILE_SHIFT = 2;
constexpr uint8_t INPUT_ARMED_LATER = 1 << 4;

enum output_fault : uint8_t {
    OUTPUT_NONE = 0,
    OUTPUT_WRITE_FAILS = 1,  // what fits is written, then every write fails
    OUTPUT_CLOSE_FAILS = 2,
    OUTPUT_OPEN_FAILS = 3,  // no stream over the temporary file
};
constexpr uint8_t OUTPUT_FAULT_MASK = 3;
constexpr uint8_t OUTPUT_NO_SPACE = 1 << 2;
constexpr int OUTPUT_SHIFT = 3;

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
