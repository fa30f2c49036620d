/*
 * Carries one run from the command line to its exit code. alignex_run allocates a run_context,
 * hands it to run, and releases it whatever run returns, so an early return there needs no cleanup
 * of its own. run settles the options, takes each input into the next record, then calls
 * run_analysis and, outside the self-test, the writer. Before each phase it sets the stage and
 * file that a failure would concern, and alignex_run copies them to the result. The processor
 * check must precede the options, because -nosse alters what that check found.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform.h"
#include "driver/cpu.h"
#include "driver/exit_codes.h"
#include "driver/run_parts.h"
#include "output/writer.h"
#include "wavin/wav_header.h"

// The version is the project's (CMakeLists.txt), given to the build as ALIGNEX_VERSION.
#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

namespace {

// Bytes strncpy handles for each path. This is above PATH_MAX_CHARS, so the longest accepted name
// is copied whole and followed by zeros.
constexpr int32_t PATH_COPY = 990;

// The detectable range is computed from MARGIN, so this text follows a change of that constant.
// Texts given to report_line end in a lone \r, those given to report_printf in \r\n.
void print_usage(report_sink* r) {
    report_line(r, "Alignex ver." ALIGNEX_VERSION " ()\r");
    report_line(r, " Equalize offset and gain of wav files.\r");
    report_line(r, "  Accept 32bit float, 32bit, 16bit int 44100/48000 Hz stereo wav.\r");
    report_line(r, "   Then output them as 16bit raw/wav, to perform an abc/hr test.\r\n\r");
    report_line(r, "     usage:  alignex5 original.wav lossy1.wav lossy2.wav.....\r\n\r");
    report_printf(r, " Detectable offset: %d ~ %d[sample].\r\n", -MARGIN, 2 * MARGIN - 1);
    report_line(r, "   Yulewalk filter for 44.1/48kHz is used to normalize gain.\r\n\r");
    report_line(r, " Options\r");
    report_line(r, "  -flat : disable Yulewalk filter, use Unweighted filter like ABC/HR for Java.\r");
    report_line(r, "  -wav  : output to wav format, instead of raw.\r");
    report_line(r, "  -test : self-testing the yulewalk filter based gain equalizing.\r");
    report_line(r, "  -clip : Intentionally limit the float wav input to 1.0.\r");
    report_line(r, "  -nosse: disable the SSE optimization. the result should be identical.\r");
    report_line(r, "\r");
}

// Prints the expected values for a person to compare with the table. Nothing in this file compares
// them: a self-test whose analysis returns 0 exits with 0 whatever it measured.
void print_test_banner(report_sink* r) {
    report_line(r, "Test mode: self-test the sanity of the volume equalization,\r");
    report_line(r, " using internally generated test waveform.\r");
    report_line(r, "If the default yulewalk filter is properly working, \r");
    report_line(r, " the offset shoule be -1, 23, -456, 7890, -987, 65, -4, \r");
    report_line(r, " the gain should be about 1.10, 1.20, 1.30, 1.40, 1.50, 1.60, 1.70.\r");
}

// The reset comes first, since it would undo the settings written after it. Index 0 is the
// original, the others are compare files.
void fill_settings(wav_common* wc, int32_t index, const run_settings& s, report_sink* report) {
    init_wav_common(wc);
    wc->index = index;
    wc->filter = s.flat_filter;
    wc->use_sse = s.sse_enabled;
    wc->clip = s.clip_input;
    wc->report = report;
}

// Length and rate checks of one accepted input; 0, 20 or 21.
int32_t check_intake(const wav_common* records, int32_t j, int32_t* shortest_frames) {
    const wav_common* wc = &records[j];
    report_sink* r = wc->report;
    // Only a file shorter than all before it needs the length test, as any other is at least as
    // long as one that already passed. The caller starts the minimum at the largest int32_t, so
    // the first file is tested too.
    if (wc->data_frames < *shortest_frames) {
        if (wc->data_frames + MARGIN < RECOMMENDED_WAV_LENGTH) {
            report_printf(r, "MINIMAL_WAV_LENGTH : %d[samples]\r\n", MINIMAL_WAV_LENGTH);
            report_printf(r, "       RECOMMENDED : %d[samples]\r\n", RECOMMENDED_WAV_LENGTH);
            report_printf(r, "shortest_wav_length: %d[samples]\r\n", wc->data_frames + MARGIN);
            report_printf(r, "%s INPUT FILES TOO SHORT.\r\n", wc->tag);
            return 20;
        }
        *shortest_frames = wc->data_frames;
    }
    // Record 0 is compared with itself and passes; every later file must have its rate.
    if (wc->sample_rate != records[0].sample_rate) {
        report_printf(r, "%s This file has a sampling rate %d Hz. \r\n", wc->tag, wc->sample_rate);
        report_printf(r, " But the original reference file is %d Hz. \r\n", records[0].sample_rate);
        return 21;
    }
    return 0;
}

}  // namespace

// Leaves test_mode and sse_enabled as the caller set them: run may already have chosen the
// self-test, and the processor check has filled sse_enabled. Options match by prefix, so -wave
// acts as -wav. Arguments without a leading dash are skipped here and taken as files by run.
void read_options(report_sink* r, int32_t wav_num, char* const* args, run_settings* s) {
    s->wav_output = 0;
    s->flat_filter = 0;
    s->clip_input = 0;
    s->diff_output = 0;
    for (int32_t i = 0; i < wav_num; ++i) {
        const char* a = args[i];
        if (a[0] != '-') continue;
        if (std::strncmp(a, "-wav", 4) == 0) {
            report_line(r, "-wav, setting to wav output. \r");
            s->wav_output = 1;
        } else if (std::strncmp(a, "-flat", 5) == 0) {
            report_line(r, "-flat, using the flat filter, instead of the yulewalk filter. \r");
            s->flat_filter = 1;
        } else if (std::strncmp(a, "-test", 5) == 0) {
            report_line(r, "-test, setting the test mode. Test the sanity of the yulewalk filter. \r");
            s->test_mode = 1;
        } else if (std::strncmp(a, "-noss", 5) == 0) {
            report_line(r, "-nosse, disabling the SSE optimized code. \r");
            // The note is printed when SSE is already off, either because the processor lacks it
            // or because -nosse was given twice.
            if (s->sse_enabled == 1) {
                s->sse_enabled = 0;
            } else {
                report_line(r, "        Although SSE has disabled already. \r");
            }
        } else if (std::strncmp(a, "-clip", 5) == 0) {
            report_line(r, "-clip, limiting the float input range to +/- 1.0. \r");
            s->clip_input = 1;
        } else if (std::strncmp(a, "-diff", 5) == 0) {
            report_line(r, "-diff, output the diff. You may also want to use -wav option. \r");
            s->diff_output = 1;
        } else {
            // An unknown option is reported and the run goes on. Here i counts from the first
            // argument, so i = 2 is argv[3].
            report_printf(r, "argv[1+%d]=", i);
            report_named(r, "", a, ", Unrecognized option. \r\n");
        }
    }
}

// Without a result, or with a sink that writes to a file, step_start keeps the zero alignex_run
// gave it.
void mark_step(run_context* rc) {
    // Only a memory sink counts what it holds; the process's stdout is shared by every run.
    if (rc->result != nullptr && rc->report->file == nullptr) rc->result->step_start = rc->report->length;
}

// The context comes from malloc, so nothing in it has a value before this call.
// run_context_release depends on it, because it closes and frees whatever pointers are not null.
void run_context_init(run_context* rc) {
    for (wav_common& wc : rc->records) init_wav_common(&wc);
    std::memset(rc->paths, 0, sizeof rc->paths);
    decode_context_init(&rc->decode);
    search_context_init(&rc->search);
    rc->report = report_stdout();
    rc->observers = run_observers();
    rc->result = nullptr;
}

void run_context_release(run_context* rc) {
    for (wav_common& wc : rc->records) {
        if (wc.fp != nullptr) std::fclose(wc.fp);
        std::free(wc.samples);
        // Resetting the record drops the pointers just closed and freed, so that a second release
        // does not free them again.
        init_wav_common(&wc);
    }
    decode_context_release(&rc->decode);
    search_context_release(&rc->search);
}

namespace {

// Where the run's outputs go and under which names. Beside the inputs the program's rule
// names them; in a caller's folder each takes the name the caller gave it or, without
// one, the name the program would give it beside its input. False, after the refusal's
// message, when a name does not fit.
struct output_names {
    // The write_request only points into these two arrays, so this struct must outlive the
    // write_outputs call.
    char inputs[MAX_WAV_NUM][PATH_SLOT_SIZE];
    char outputs[MAX_WAV_NUM][TARGET_SIZE];
};

// Fills inputs and outputs of the request for the first file_count files. A folder handle takes
// precedence over a folder path; with neither, the output goes beside its input and the caller's
// names are not looked at.
bool name_outputs(report_sink* report, const run_request* request, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                  int32_t wav_output, output_names* names, write_request* w) {
    for (int32_t k = 0; k < file_count; ++k) {
        std::memcpy(names->inputs[k], paths[k], PATH_SLOT_SIZE);
        char* out = names->outputs[k];
        w->inputs[k] = names->inputs[k];
        w->outputs[k] = out;
        const char* folder = request != nullptr ? request->output_folder : nullptr;
        const bool by_handle = request != nullptr && request->output_dir != nullptr;
        if (folder == nullptr && !by_handle) {
            // The input's path is copied, then renamed in place. The copy takes a whole path slot,
            // so TARGET_SIZE must not be smaller than PATH_SLOT_SIZE.
            std::memcpy(out, paths[k], PATH_SLOT_SIZE);
            make_output_name(out, wav_output);
            continue;
        }
        const char* given = request->output_names[k];
        // The 16 extra bytes leave room for a name that grows when it is renamed. The buffer lasts
        // for this pass of the loop only, so the name must be copied into out before the pass
        // ends.
        char derived[PATH_SLOT_SIZE + 16];
        if (given == nullptr) {
            // Drops the folder part: for in/a.wav the base is 3, and a.wav is copied with its
            // terminator, 6 bytes in all.
            const size_t base = platform_folder_end(paths[k]);
            std::memcpy(derived, paths[k] + base, std::strlen(paths[k] + base) + 1);
            make_output_name(derived, wav_output);
            given = derived;
        }
        if (by_handle) {
            // An entry of the caller's folder: the name alone.
            const int n = std::snprintf(out, TARGET_SIZE, "%s", given);
            // snprintf returns the length the whole name needs, so a value of TARGET_SIZE or more
            // means it was cut. A cut name would be a different file, and an empty one names no
            // entry, so both are refused.
            if (n < 0 || n >= static_cast<int>(TARGET_SIZE) || given[0] == '\0') {
                report_named(report, "Output path ", given, " is not available.\r\n");
                return false;
            }
            continue;
        }
        const size_t folder_len = std::strlen(folder);
        // A folder that already ends in a separator gets no second one: out/ has length 4 and
        // folder end 4, while out gets a slash. An empty folder gets none either, as a leading
        // slash would turn a relative name into one at the root.
        const bool separated = folder_len > 0 && platform_folder_end(folder) == folder_len;
        const int n = std::snprintf(out, TARGET_SIZE, "%s%s%s", folder, separated || folder_len == 0 ? "" : "/", given);
        if (n < 0 || n >= static_cast<int>(TARGET_SIZE) || given[0] == '\0') {
            report_named(report, "Output path ", given, " is not available.\r\n");
            return false;
        }
    }
    return true;
}

// The writer, with the outputs named as the request says.
int32_t write_run_outputs(run_context* rc, const run_request* request, int32_t file_count,
                          const analysis_values& values, const run_settings& settings, int32_t* failed) {
    // On the heap because it holds two full path buffers for every possible input.
    output_names* names = static_cast<output_names*>(std::malloc(sizeof(output_names)));
    if (names == nullptr) {
        report_printf(rc->report, "Wav file too long (%d*4Byte), memory too few.\r\n", 2 * values.usable_length);
        return 60;
    }
    // The values are matched to the fields by position, so a change in the order of write_request
    // must be repeated here. The two empty braces are the inputs and outputs that name_outputs
    // fills.
    write_request w = {file_count,
                       values.global_gain,
                       values.usable_length,
                       values.smallest_delay,
                       settings.wav_output,
                       settings.clip_input,
                       settings.diff_output,
                       {},
                       {},
                       request != nullptr ? request->output_dir : nullptr};
    // This code stands when a name is refused. The writer is then not called, and *failed keeps
    // the caller's value.
    int32_t code = 61;
    if (name_outputs(rc->report, request, rc->paths, file_count, settings.wav_output, names, &w)) {
        code = write_outputs(rc->records, &w, failed);
    }
    std::free(names);
    return code;
}

// The run itself; any return leaves in `rc` what run_context_release frees, and in
// *stage and *file what the exit code concerns.
int run(run_context* rc, const run_request* request, int argc, char** argv, int32_t* stage, int32_t* file) {
    wav_common* records = rc->records;
    char(*paths)[PATH_SLOT_SIZE] = rc->paths;
    report_sink* report = rc->report;
    const int32_t wav_num = argc - 1;
    *stage = STAGE_COMMAND_LINE;
    *file = -1;
    // Fourteen files with -wav make 15 arguments, which is over the limit of 14; with
    // files_only_limit the option is taken off and 14 passes. Either way the number of files
    // cannot exceed MAX_WAV_NUM, which keeps the indexes into records and paths in range.
    int32_t counted = wav_num;
    if (request != nullptr && request->files_only_limit) {
        for (int32_t i = 1; i < argc; ++i) counted -= argv[i][0] == '-' ? 1 : 0;
    }
    if (counted > MAX_WAV_NUM) {
        report_printf(report, "Too many lossy files : wav_num:%d.\r\n", counted);
        return 1;
    }

    run_settings settings = {0, 0, 0, 0, 0, 0};
    // No argument prints the usage and ends with 0. A single argument, whatever it is, prints the
    // usage and then runs the self-test, so a lone file name is not opened.
    if (argc <= 2) {
        print_usage(report);
        if (argc <= 1) return 0;
        settings.test_mode = 1;
    }

    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    *stage = STAGE_PROCESSOR;
    if (check_processor(report, edx, &settings.sse_enabled) != 0) return 2;

    read_options(report, wav_num, argv + 1, &settings);

    int32_t positions = wav_num;
    if (settings.test_mode) {
        print_test_banner(report);
        positions = TEST_WAV_NUM;
    }

    int32_t shortest_frames = 2147483647;
    int32_t file_count = 0;
    for (int32_t i = 0; i < positions; ++i) {
        // i walks the arguments, j the accepted inputs. With -wav a.wav b.wav, a.wav is at i = 1
        // but takes record 0 and so becomes the reference.
        const int32_t j = file_count;
        wav_common* wc = &records[j];
        *file = j;
        if (settings.test_mode) {
            fill_settings(wc, j, settings, report);
            // A self-test record stands for one second of float sound at 44100 Hz. It goes through
            // the same intake check as a file, so its length has to satisfy that check.
            wc->is_test = 1;
            wc->is_float = 1;
            wc->data_frames = 44100;
            wc->frames_claimed = 44100;
            wc->sample_rate = 44100;
        } else {
            const char* arg = argv[1 + i];
            if (arg[0] == '-') continue;
            fill_settings(wc, j, settings, report);
            // Printed before the step is marked, so that a quoted failure of the first file does
            // not include this heading.
            if (j == 0) report_named(report, "alignex v." ALIGNEX_VERSION "  /  original reference file:", arg, "\r\n");
            mark_step(rc);
            *stage = STAGE_HEADER;
            // A slot cut short would name another file, which would then be read instead.
            if (std::strlen(arg) > static_cast<size_t>(PATH_MAX_CHARS)) {
                report_named(report, "Cannot open this file : ", arg, "\r\n");
                // The header stage's base of 10 plus status 2 gives exit code 12.
                return exit_code_of(STAGE_HEADER, 2);
            }
            // A name of 987 bytes fills indexes 0 to 986, which leaves index 987 for the
            // terminator.
            std::strncpy(paths[j], arg, PATH_COPY);
            paths[j][PATH_MAX_CHARS] = '\0';
            paths[j][PATH_MAX_CHARS + 1] = '\0';
            paths[j][PATH_MAX_CHARS + 2] = '\0';
            int32_t status = wav_validity_check(wc, paths[j]);
            if (status != 0) return exit_code_of(STAGE_HEADER, status);
        }
        *stage = STAGE_INTAKE;
        int32_t status = check_intake(records, j, &shortest_frames);
        if (status != 0) return status;
        // Counted only after both checks, so a refused file is in neither file_count nor the
        // results.
        ++file_count;
        if (rc->result != nullptr) {
            rc->result->file_count = file_count;
            file_result* r = &rc->result->files[j];
            std::memcpy(r->tag, wc->tag, TAG_SIZE);
            r->peak = 0.0;
            r->frames_claimed = wc->frames_claimed;
            r->frames_held = wc->data_frames;
        }
    }

    *file = -1;
    mark_step(rc);
    // Reached when two or more arguments are all options and none is -test, as with -wav -flat.
    if (file_count == 0) {
        report_line(report, "Error: There were no arguments of wav files. \r");
        report_line(report, " You need 1 original wav file and 1+ comare wav file(s). \r");
        return 22;
    }
    // Only a notice: the run continues with the reference alone.
    if (file_count == 1) {
        report_named(report, "There were a reference wav file ", paths[0], ", but no compare wav file. \r\n");
    }

    analysis_values values;
    int32_t failed = -1;
    int32_t code = run_analysis(rc, file_count, shortest_frames, &values, &failed);
    if (code != 0) {
        // The analysis covers decoding and searching, so its code alone does not say which stage
        // failed; the exit code table gives the stage.
        const exit_code_entry* e = exit_code_entry_of(code);
        *stage = e != nullptr ? e->stage : STAGE_NONE;
        *file = failed;
        return code;
    }
    if (rc->result != nullptr) {
        run_result* res = rc->result;
        // The intake set every peak to zero. The reference's is copied here, once the analysis has
        // succeeded.
        res->files[0].peak = records[0].max_amp;
        res->summarised = true;
        res->usable_length = values.usable_length;
        res->global_gain = values.global_gain;
        res->biggest_delay = values.biggest_delay;
        res->smallest_delay = values.smallest_delay;
    }
    *stage = STAGE_NONE;
    // The self-test ends before the writer, so it leaves no output files and outputs_written is
    // not called.
    if (settings.test_mode) return 0;

    *stage = STAGE_OUTPUT;
    mark_step(rc);
    code = write_run_outputs(rc, request, file_count, values, settings, &failed);
    // Called for a failed write as well, with its code. A run that ended earlier does not reach
    // it.
    if (rc->observers.outputs_written != nullptr) rc->observers.outputs_written(rc->observers.user, code);
    if (code != 0) *file = failed;
    return code;
}

}  // namespace

int alignex_run(int argc, char** argv, const run_request* request, run_result* result) {
    // A few kilobytes of records and paths; the large arrays are made on the heap as needed.
    run_context* rc = static_cast<run_context*>(std::malloc(sizeof(run_context)));
    // Chosen before the allocation is checked, because the failure message needs somewhere to go.
    report_sink* report = request != nullptr && request->report != nullptr ? request->report : report_stdout();
    if (rc == nullptr) {
        report_line(report, "Wav file too long, memory too few.\r");
        return exit_code_of(STAGE_DECODE_ORIGINAL, 1);
    }
    run_context_init(rc);
    // Must follow run_context_init, which sets the report to stdout and clears the observers.
    rc->report = report;
    if (request != nullptr) rc->observers = request->observers;
    if (result != nullptr) {
        std::memset(result, 0, sizeof *result);
        rc->result = result;
    }
    // A reader that goes away (`alignex5 ... | head -1`) neither stops the run nor changes
    // its exit code: what cannot be printed is dropped, and the outputs are still written.
    platform_hold_write_signals(true);
    int32_t stage = STAGE_NONE;
    int32_t file = -1;
    const int code = run(rc, request, argc, argv, &stage, &file);
    run_context_release(rc);
    std::free(rc);
    // Flushed while write signals are still held, since the flush may itself write to a reader
    // that has gone.
    report_flush(report);
    platform_hold_write_signals(false);
    if (result != nullptr) {
        result->exit_code = code;
        // run leaves its last stage behind even on success: the usage text returns 0 with the
        // command line stage set. Stage and file are therefore cleared whenever the code is 0.
        result->stage = code == 0 ? STAGE_NONE : stage;
        result->file = code == 0 ? -1 : file;
    }
    return code;
}

// The report texts carry their own \r\n, and a text-mode stdout on Windows would add another \r,
// so the mode is set before anything is printed.
int alignex_main(int argc, char** argv) {
    // Here rather than in main, so that runs inside a test process write the same bytes.
    platform_set_binary_stdout();
    return alignex_run(argc, argv, nullptr, nullptr);
}
