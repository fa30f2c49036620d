/*
 * Holds the table of exit codes and the functions that build, look up and name them. A failing
 * stage's status goes through exit_code_of to become a code, and exit_code_entry_of leads from a
 * code back to its row and so to its stage. The rows write out both code and status, so a base in
 * exit_code_of and the rows of that stage have to change together: the search's status 3 is 53 in
 * both places. EXIT_CODE_COUNT comes from the array's size, so the lookup finds a new row without
 * further change.
 */
#include "driver/exit_codes.h"

// clang-format off
const exit_code_entry EXIT_CODES[] = {
    {0, STAGE_NONE, 0, "success; also after printing only the usage text, and after a finished self-test", "success"},
    {1, STAGE_COMMAND_LINE, 1, "more than 14 arguments", nullptr},
    {2, STAGE_PROCESSOR, 2, "the processor has no MMX", nullptr},
    {12, STAGE_HEADER, 2, "an empty file name, a name longer than 987 characters, an input that is not a regular file, or a file that cannot be opened",
     "a file name that cannot be used, or a file that cannot be opened"},
    {13, STAGE_HEADER, 3, "not a RIFF file, or no `fmt ` chunk within the chunk limit", "not a RIFF file, or no `fmt ` chunk"},
    {14, STAGE_HEADER, 4, "a format other than integer PCM, IEEE float or extensible", nullptr},
    {15, STAGE_HEADER, 5, "not two channels", nullptr},
    {16, STAGE_HEADER, 6, "a sampling rate outside 2000 to 192000~Hz, or a sample width other than 16 or 32 bits", nullptr},
    {17, STAGE_HEADER, 7, "no data chunk, one that starts beyond 2~GiB into the file, or a chunk before it that claims more bytes than the file holds",
     "no data chunk, one that starts beyond 2~GiB, or a chunk before it that is longer than the file"},
    {20, STAGE_INTAKE, 20, "an input shorter than 17640 frames (a run needs at least 17641, see 53)", "an input shorter than 17640 frames"},
    {21, STAGE_INTAKE, 21, "an input's sampling rate differs from the original's", nullptr},
    {22, STAGE_INTAKE, 22, "no file argument", nullptr},
    {31, STAGE_DECODE_ORIGINAL, 1, "decoding the original failed: out of memory", nullptr},
    {32, STAGE_DECODE_ORIGINAL, 2, "decoding the original failed: read error", nullptr},
    {33, STAGE_DECODE_ORIGINAL, 3, "decoding the original failed: unknown filter", nullptr},
    {41, STAGE_DECODE_COMPARE, 1, "decoding a compare file failed: out of memory", nullptr},
    {42, STAGE_DECODE_COMPARE, 2, "decoding a compare file failed: read error", nullptr},
    {43, STAGE_DECODE_COMPARE, 3, "decoding a compare file failed: unknown filter", nullptr},
    {51, STAGE_SEARCH, 1, "the search failed: the sampling rates differ", nullptr},
    {52, STAGE_SEARCH, 2, "the search failed: the original is not a number", nullptr},
    {53, STAGE_SEARCH, 3, "the search failed: the original is silent (or too short to compare)", nullptr},
    {54, STAGE_SEARCH, 4, "the search failed: internal range error", nullptr},
    {55, STAGE_SEARCH, 5, "the search failed: a compare file is not a number", nullptr},
    {56, STAGE_SEARCH, 6, "the search failed: a compare file is silent", nullptr},
    {57, STAGE_SEARCH, 7, "the search failed: index out of bounds", nullptr},
    {60, STAGE_OUTPUT, 60, "no memory for the `-diff` reference", nullptr},
    {61, STAGE_OUTPUT, 61, "an output file cannot be created, or would replace an input, another output, something other than a regular file or a file the run may not replace, or two output names differ only in case",
     "an output file cannot be created, or would replace a file it may not"},
    {62, STAGE_OUTPUT, 62, "a write error while writing a float input's output", nullptr},
    {63, STAGE_OUTPUT, 63, "a write error while writing an integer input's output", nullptr},
    {64, STAGE_OUTPUT, 64, "a read error while writing the outputs: an input cannot be read to the end of its window, or was cut short since the run began",
     "a read error while writing the outputs"},
};
// clang-format on

const int32_t EXIT_CODE_COUNT = static_cast<int32_t>(sizeof EXIT_CODES / sizeof EXIT_CODES[0]);

// Meant for a status that is not zero: a header status of 0 would give 10, which has no row in the
// table, so run tests the status before it calls this. A header status of 2 becomes 12.
int32_t exit_code_of(int32_t stage, int32_t status) {
    switch (stage) {
        case STAGE_HEADER:
            return 10 + status;
        case STAGE_DECODE_ORIGINAL:
            return 30 + status;
        case STAGE_DECODE_COMPARE:
            return 40 + status;
        case STAGE_SEARCH:
            return 50 + status;
        // The stages without a base use whole codes as their statuses, so the intake's 21 stays
        // 21. An unknown stage number also ends here and adds nothing.
        default:
            return status;
    }
}

// Scans the rows in order and returns the first match, so a code must not stand in two rows. The
// pointer leads into the constant table, and the caller frees nothing. Code 10 has no row and
// gives null, which a caller must test before reading the stage.
const exit_code_entry* exit_code_entry_of(int32_t code) {
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        if (EXIT_CODES[k].code == code) return &EXIT_CODES[k];
    }
    return nullptr;
}

const char* stage_name(int32_t stage) {
    switch (stage) {
        case STAGE_COMMAND_LINE:
            return "command line";
        case STAGE_PROCESSOR:
            return "processor";
        case STAGE_HEADER:
            return "header";
        case STAGE_INTAKE:
            return "intake";
        case STAGE_DECODE_ORIGINAL:
            return "decoding the original";
        case STAGE_DECODE_COMPARE:
            return "decoding a compare file";
        case STAGE_SEARCH:
            return "search";
        case STAGE_OUTPUT:
            return "output";
        // Taken by STAGE_NONE and by a number outside the enum, so the caller gets a printable
        // string in either case.
        default:
            return "none";
    }
}
