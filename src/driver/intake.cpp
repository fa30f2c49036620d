#include "driver/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/name_text.h"
#include "core/platform.h"
#include "driver/cpu.h"
#include "output/writer.h"
#include "wavin/wav_header.h"

// The version is the project's (CMakeLists.txt), given to the build as ALIGNEX_VERSION.
#ifndef ALIGNEX_VERSION
#error "ALIGNEX_VERSION must name the project version"
#endif

namespace {

constexpr int32_t PATH_COPY = 990;
constexpr int32_t PATH_MAX_CHARS = 987;

void print_usage() {
    std::puts("Alignex ver." ALIGNEX_VERSION " ()\r");
    std::puts(" Equalize offset and gain of wav files.\r");
    std::puts("  Accept 32bit float, 32bit, 16bit int 44100/48000 Hz stereo wav.\r");
    std::puts("   Then output them as 16bit raw/wav, to perform an abc/hr test.\r\n\r");
    std::puts("     usage:  alignex5 original.wav lossy1.wav lossy2.wav.....\r\n\r");
    std::printf(" Detectable offset: %d ~ %d[sample].\r\n", -MARGIN, 2 * MARGIN - 1);
    std::puts("   Yulewalk filter for 44.1/48kHz is used to normalize gain.\r\n\r");
    std::puts(" Options\r");
    std::puts("  -flat : disable Yulewalk filter, use Unweighted filter like ABC/HR for Java.\r");
    std::puts("  -wav  : output to wav format, instead of raw.\r");
    std::puts("  -test : self-testing the yulewalk filter based gain equalizing.\r");
    std::puts("  -clip : Intentionally limit the float wav input to 1.0.\r");
    std::puts("  -nosse: disable the SSE optimization. the result should be identical.\r");
    std::puts("\r");
}

void print_test_banner() {
    std::puts("Test mode: self-test the sanity of the volume equalization,\r");
    std::puts(" using internally generated test waveform.\r");
    std::puts("If the default yulewalk filter is properly working, \r");
    std::puts(" the offset shoule be -1, 23, -456, 7890, -987, 65, -4, \r");
    std::puts(" the gain should be about 1.10, 1.20, 1.30, 1.40, 1.50, 1.60, 1.70.\r");
}

void fill_settings(wav_common* wc, int32_t index, const run_settings& s) {
    init_wav_common(wc);
    wc->index = index;
    wc->filter = s.flat_filter;
    wc->use_sse = s.sse_enabled;
    wc->clip = s.clip_input;
}

// Length and rate checks of one accepted input; 0, 20 or 21.
int32_t check_intake(const wav_common* records, int32_t j, int32_t* shortest_frames) {
    const wav_common* wc = &records[j];
    if (wc->data_frames < *shortest_frames) {
        if (wc->data_frames + MARGIN < RECOMMENDED_WAV_LENGTH) {
            std::printf("MINIMAL_WAV_LENGTH : %d[samples]\r\n", MINIMAL_WAV_LENGTH);
            std::printf("       RECOMMENDED : %d[samples]\r\n", RECOMMENDED_WAV_LENGTH);
            std::printf("shortest_wav_length: %d[samples]\r\n", wc->data_frames + MARGIN);
            std::printf("%s INPUT FILES TOO SHORT.\r\n", wc->tag);
            return 20;
        }
        *shortest_frames = wc->data_frames;
    }
    if (wc->sample_rate != records[0].sample_rate) {
        std::printf("%s This file has a sampling rate %d Hz. \r\n", wc->tag, wc->sample_rate);
        std::printf(" But the original reference file is %d Hz. \r\n", records[0].sample_rate);
        return 21;
    }
    return 0;
}

}  // namespace

void read_options(int32_t wav_num, char* const* args, run_settings* s) {
    s->wav_output = 0;
    s->flat_filter = 0;
    s->clip_input = 0;
    s->diff_output = 0;
    for (int32_t i = 0; i < wav_num; ++i) {
        const char* a = args[i];
        if (a[0] != '-') continue;
        if (std::strncmp(a, "-wav", 4) == 0) {
            std::puts("-wav, setting to wav output. \r");
            s->wav_output = 1;
        } else if (std::strncmp(a, "-flat", 5) == 0) {
            std::puts("-flat, using the flat filter, instead of the yulewalk filter. \r");
            s->flat_filter = 1;
        } else if (std::strncmp(a, "-test", 5) == 0) {
            std::puts("-test, setting the test mode. Test the sanity of the yulewalk filter. \r");
            s->test_mode = 1;
        } else if (std::strncmp(a, "-noss", 5) == 0) {
            std::puts("-nosse, disabling the SSE optimized code. \r");
            if (s->sse_enabled == 1) {
                s->sse_enabled = 0;
            } else {
                std::puts("        Although SSE has disabled already. \r");
            }
        } else if (std::strncmp(a, "-clip", 5) == 0) {
            std::puts("-clip, limiting the float input range to +/- 1.0. \r");
            s->clip_input = 1;
        } else if (std::strncmp(a, "-diff", 5) == 0) {
            std::puts("-diff, output the diff. You may also want to use -wav option. \r");
            s->diff_output = 1;
        } else {
            std::printf("argv[1+%d]=", i);
            report_named(report_stdout(), "", a, ", Unrecognized option. \r\n");
        }
    }
}

void run_context_init(run_context* rc) {
    for (wav_common& wc : rc->records) init_wav_common(&wc);
    std::memset(rc->paths, 0, sizeof rc->paths);
    decode_context_init(&rc->decode);
    search_context_init(&rc->search);
}

void run_context_release(run_context* rc) {
    for (wav_common& wc : rc->records) {
        if (wc.fp != nullptr) std::fclose(wc.fp);
        std::free(wc.samples);
        init_wav_common(&wc);
    }
    decode_context_release(&rc->decode);
    search_context_release(&rc->search);
}

namespace {

// The run itself; any return leaves in `rc` what run_context_release frees.
int run(run_context* rc, int argc, char** argv) {
    wav_common* records = rc->records;
    char(*paths)[PATH_SLOT_SIZE] = rc->paths;
    const int32_t wav_num = argc - 1;
    if (wav_num > MAX_WAV_NUM) {
        std::printf("Too many lossy files : wav_num:%d.\r\n", wav_num);
        return 1;
    }

    run_settings settings = {0, 0, 0, 0, 0, 0};
    if (argc <= 2) {
        print_usage();
        if (argc <= 1) return 0;
        settings.test_mode = 1;
    }

    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    if (check_processor(report_stdout(), edx, &settings.sse_enabled) != 0) return 2;

    read_options(wav_num, argv + 1, &settings);

    int32_t positions = wav_num;
    if (settings.test_mode) {
        print_test_banner();
        positions = TEST_WAV_NUM;
    }

    int32_t shortest_frames = 2147483647;
    int32_t file_count = 0;
    for (int32_t i = 0; i < positions; ++i) {
        const int32_t j = file_count;
        wav_common* wc = &records[j];
        if (settings.test_mode) {
            fill_settings(wc, j, settings);
            wc->is_test = 1;
            wc->is_float = 1;
            wc->data_frames = 44100;
            wc->sample_rate = 44100;
        } else {
            const char* arg = argv[1 + i];
            if (arg[0] == '-') continue;
            fill_settings(wc, j, settings);
            if (j == 0)
                report_named(report_stdout(), "alignex v." ALIGNEX_VERSION "  /  original reference file:", arg,
                             "\r\n");
            // A slot cut short would name another file, which would then be read instead.
            if (std::strlen(arg) > static_cast<size_t>(PATH_MAX_CHARS)) {
                report_named(report_stdout(), "Cannot open this file : ", arg, "\r\n");
                return 12;
            }
            std::strncpy(paths[j], arg, PATH_COPY);
            paths[j][PATH_MAX_CHARS] = '\0';
            paths[j][PATH_MAX_CHARS + 1] = '\0';
            paths[j][PATH_MAX_CHARS + 2] = '\0';
            int32_t status = wav_validity_check(wc, paths[j]);
            if (status != 0) return 10 + status;
        }
        int32_t status = check_intake(records, j, &shortest_frames);
        if (status != 0) return status;
        ++file_count;
    }

    if (file_count == 0) {
        std::puts("Error: There were no arguments of wav files. \r");
        std::puts(" You need 1 original wav file and 1+ comare wav file(s). \r");
        return 22;
    }
    if (file_count == 1)
        report_named(report_stdout(), "There were a reference wav file ", paths[0], ", but no compare wav file. \r\n");

    analysis_values values;
    int32_t status = run_analysis(&rc->decode, &rc->search, records, file_count, shortest_frames, &values);
    if (status != 0) return status;
    if (settings.test_mode) return 0;

    return write_aligned_outputs(records, paths, file_count, values.global_gain, values.usable_length,
                                 values.smallest_delay, settings.wav_output, settings.clip_input, settings.diff_output);
}

}  // namespace

int alignex_main(int argc, char** argv) {
    // Here rather than in main, so that runs inside a test process write the same bytes.
    platform_set_binary_stdout();
    // A few kilobytes of records and paths; the large arrays are made on the heap as needed.
    run_context rc;
    run_context_init(&rc);
    // A reader that goes away (`alignex5 ... | head -1`) neither stops the run nor changes
    // its exit code: what cannot be printed is dropped, and the outputs are still written.
    platform_hold_write_signals(true);
    const int code = run(&rc, argc, argv);
    run_context_release(&rc);
    std::fflush(stdout);
    platform_hold_write_signals(false);
    return code;
}
