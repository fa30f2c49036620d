#ifndef ALIGNEX_DRIVER_DRIVER_H
#define ALIGNEX_DRIVER_DRIVER_H

#include <cstdint>

#include "align/search.h"
#include "core/platform.h"
#include "core/report.h"
#include "core/wav_common.h"

// One run of alignex5: its arguments as on the command line, and what a caller may set
// besides. A request of zeros is the program's own run: the report to stdout, each output
// beside its input, no observers.

// What the page's pictures, or any caller, may watch while the run goes on. `user` is
// handed back to each call; a null function is not called.
struct search_view {
    const wav_common* original;
    wav_common* compare;  // its samples are freed after the call; an observer may take them (set null)
    search_window window;
    correlation_plans* plans;  // the run's, as the search left them
};
struct run_observers {
    void* user;
    void (*search_starting)(void* user, int32_t index);
    void (*search_done)(void* user, search_view* view);      // after each search that succeeded
    void (*outputs_written)(void* user, int32_t exit_code);  // once the writer has ended
};

struct run_request {
    report_sink* report;        // null: stdout
    const char* output_folder;  // null: each output beside its input
    // The folder the outputs go to, by a handle the caller holds: each output an entry of
    // it, reached from the handle and never through a link. Set, it takes output_folder's place.
    const platform_dir* output_dir;
    // With a folder: the output name of the k-th file argument (null: the name the program
    // gives it, from the input's name). Every output rule holds there as beside the inputs.
    const char* output_names[MAX_WAV_NUM];
    run_observers observers;
    // The program counts options among its at most 14 arguments; a caller that sets this
    // counts file arguments alone, so that 14 files may go with any options.
    bool files_only_limit;
};

// What a run found, as data: the program prints its table and summary from these values.
enum warning_kind : int32_t { WARNING_SCORE = 1, WARNING_RANGE_END = 2 };
constexpr int32_t WARNING_TEXT_SIZE = 512;
struct result_warning {
    int32_t kind;
    char text[WARNING_TEXT_SIZE];  // as printed after the tag, without the line end
};
struct file_result {
    char tag[TAG_SIZE];
    int32_t offset;
    double gain;
    double score;
    double peak;
    int32_t frames_claimed;  // by the data chunk
    int32_t frames_held;     // the whole frames the file holds of them
    int32_t warning_count;
    result_warning warnings[2];
};
struct run_result {
    int32_t exit_code;
    int32_t stage;       // run_stage (driver/exit_codes.h) of the exit code
    int32_t file;        // the input the exit code concerns, -1 for none
    int32_t file_count;  // inputs taken in
    int32_t searched;    // files[1 .. searched] hold a search's result
    file_result files[MAX_WAV_NUM];
    bool summarised;  // the run values below are set
    int32_t usable_length;
    double global_gain;
    int32_t biggest_delay;
    int32_t smallest_delay;
    // In a report kept in memory: where the text of the step that ended the run begins (the
    // file's intake, a search, the writing), so that a caller can quote a failure's whole
    // message without the table before it.
    uint64_t step_start;
};

// The longest input name a run takes, in bytes.
constexpr int32_t PATH_MAX_CHARS = 987;

// One run; returns its exit code (also in result, which may be null). Several runs may go
// on at once in threads of one process, each with a request of its own.
int alignex_run(int argc, char** argv, const run_request* request, run_result* result);

// The program: alignex_run with the program's request.
int alignex_main(int argc, char** argv);

#endif
