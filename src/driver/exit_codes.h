#ifndef ALIGNEX_DRIVER_EXIT_CODES_H
#define ALIGNEX_DRIVER_EXIT_CODES_H

#include <cstdint>

// The stages a run's exit code tells apart. A stage that returns statuses of its own has
// a base that the driver adds to them; the others' codes stand as they are.
enum run_stage : int32_t {
    STAGE_NONE = 0,         // success, usage, a finished self-test
    STAGE_COMMAND_LINE,     // the arguments themselves
    STAGE_PROCESSOR,        // the processor check
    STAGE_HEADER,           // an input's header: base 10
    STAGE_INTAKE,           // lengths and rates of the accepted inputs
    STAGE_DECODE_ORIGINAL,  // base 30
    STAGE_DECODE_COMPARE,   // base 40
    STAGE_SEARCH,           // base 50
    STAGE_OUTPUT            // the writer, whose codes stand as they are
};

// One exit code: its stage, the stage's own status (the code less the stage's base) and its
// meaning. The manual's table (docs/alignex5.md), the man page's EXIT STATUS and the page's
// meanings are made from this table (tools/exit_code_docs.cpp), and a test fails when they
// differ from it.
//
// A meaning reads as a table cell: it starts in lower case and has no full stop, which the
// manual adds. `name` marks a literal name (shown in code or bold type), and ~ a space that
// no line may break at.
struct exit_code_entry {
    int32_t code;
    int32_t stage;
    int32_t status;
    const char* meaning;
    const char* brief;  // the page's shorter meaning; null: the page shows `meaning` too
};

extern const exit_code_entry EXIT_CODES[];
extern const int32_t EXIT_CODE_COUNT;

// The code a stage's status gives: the stage's base plus the status.
int32_t exit_code_of(int32_t stage, int32_t status);

// The table's entry of `code`, or null for a code the program never gives.
const exit_code_entry* exit_code_entry_of(int32_t code);

// A short name of the stage, as the page and the results file show it.
const char* stage_name(int32_t stage);

#endif
