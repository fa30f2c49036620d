// Time to write the aligned outputs of two three-minute 44.1 kHz 16-bit stereo inputs: the
// value-by-value writer, the block writer, and a plain copy of the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "output/writer.h"
#include "output/writer_reference.h"
#include "wav_fixture.h"
#include "wavin/wav_header.h"

namespace {

// Three benchmarks move the same two windows of samples from two input files to two output files,
// so their throughputs compare directly. make_inputs has to succeed first, since input_path reads
// bench_dir, and the inputs it writes serve whichever benchmarks follow. open_run prepares new
// records and paths in each iteration, so opening the inputs and checking their headers is part of
// every measured time. time_writer drives both real writers through one function pointer, while
// BM_CopyFloor does its own block copy.
constexpr int32_t RATE = 44100;
constexpr int32_t FRAMES = 3 * 60 * RATE;
constexpr int32_t FILES = 2;
// The compare file starts this many frames later; both windows cover the rest of it.
constexpr int32_t OFFSET = 1234;
// The compare window is frames 1234 to 7,937,999 and ends on that file's last frame; a larger
// LENGTH would ask for frames it does not have.
constexpr int32_t LENGTH = FRAMES - OFFSET;

temp_dir* bench_dir = nullptr;

void remove_inputs() {
    delete bench_dir;
    bench_dir = nullptr;
}

std::string input_path(int32_t k) { return bench_dir->path + "/in" + std::to_string(k) + ".wav"; }

// Written once per process, removed at exit.
bool make_inputs() {
    if (bench_dir != nullptr) return true;
    bench_dir = new temp_dir("writer_bench_");
    std::atexit(remove_inputs);
    if (bench_dir->path.empty()) return false;
    const std::vector<double> music = music_signal(FRAMES, 1);
    return write_wav(input_path(0), stereo16(to_int16(music), RATE)) &&
           write_wav(input_path(1), stereo16(to_int16(delayed(music, OFFSET, 0.8, FRAMES, 2)), RATE));
}

struct run {
    wav_common records[MAX_WAV_NUM];
    char paths[MAX_WAV_NUM][PATH_SLOT_SIZE];
};

bool open_run(run* r) {
    for (int32_t k = 0; k < FILES; ++k) {
        init_wav_common(&r->records[k]);
        r->records[k].index = k;
        // The paths are filled in again on each call because make_output_name turns a slot into an
        // output name in place, as BM_CopyFloor relies on.
        std::snprintf(r->paths[k], PATH_SLOT_SIZE, "%s", input_path(k).c_str());
        if (wav_validity_check(&r->records[k], r->paths[k]) != 0) return false;
    }
    r->records[0].offset = 0;
    r->records[0].gain = 1.0;
    r->records[1].offset = OFFSET;
    // 1.25 is the reciprocal of the 0.8 given to delayed in make_inputs: 0.8 * 1.25 = 1.
    r->records[1].gain = 1.25;
    return true;
}

using writer_fn = int32_t (*)(wav_common*, char (*)[PATH_SLOT_SIZE], int32_t, double, int32_t, int32_t, int32_t,
                              int32_t, int32_t);

void time_writer(benchmark::State& state, writer_fn write) {
    if (!make_inputs()) {
        state.SkipWithError("inputs not written");
        return;
    }
    static run r;
    for (auto _ : state) {
        if (!open_run(&r)) {
            state.SkipWithError("header check failed");
            break;
        }
        if (write(r.records, r.paths, FILES, 0.9, LENGTH, 0, 1, 0, 0) != 0) {
            state.SkipWithError("writer failed");
            break;
        }
    }
    // Each output counts as a 44-byte header and 4 bytes a frame: 44 + 4 * 7,936,766 = 31,747,108
    // bytes, or 63,494,216 for both.
    state.SetBytesProcessed(state.iterations() * FILES * (44 + 4 * int64_t{LENGTH}));
}

void BM_WriterPlain(benchmark::State& state) { time_writer(state, write_aligned_outputs_plain); }
void BM_WriterBlocks(benchmark::State& state) { time_writer(state, write_aligned_outputs); }

// The same number of bytes read from the same windows and written to the same outputs.
void BM_CopyFloor(benchmark::State& state) {
    if (!make_inputs()) {
        state.SkipWithError("inputs not written");
        return;
    }
    static run r;
    static unsigned char block[1 << 16];
    for (auto _ : state) {
        if (!open_run(&r)) {
            state.SkipWithError("header check failed");
            break;
        }
        bool ok = true;
        for (int32_t k = 0; k < FILES; ++k) {
            wav_common* wc = &r.records[k];
            make_output_name(r.paths[k], 1);
            FILE* out = std::fopen(r.paths[k], "wb");
            ok = out != nullptr && fseeko(wc->fp, wc->data_start + 4 * int64_t{wc->offset}, SEEK_SET) == 0;
            std::memset(block, 0, 44);
            ok = ok && std::fwrite(block, 1, 44, out) == 44;
            // The 31,747,064 sample bytes make 484 full blocks of 65,536 and a last one of 27,640;
            // a short read or write ends the loop.
            for (int64_t left = 4 * int64_t{LENGTH}; ok && left > 0;) {
                size_t n = left < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(left) : sizeof block;
                ok = std::fread(block, 1, n, wc->fp) == n && std::fwrite(block, 1, n, out) == n;
                left -= static_cast<int64_t>(n);
            }
            // Buffered bytes may reach the file only at fclose, so its result counts as part of
            // the copy.
            if (out != nullptr && std::fclose(out) != 0) ok = false;
            std::fclose(wc->fp);
            if (!ok) break;
        }
        if (!ok) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * FILES * (44 + 4 * int64_t{LENGTH}));
}

BENCHMARK(BM_WriterPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

}  // namespace
