// Decoding speed of a three-minute 44.1 kHz 16-bit stereo file through the equal-loudness
// filter, in frames per second: the per-frame reference and the block decoder on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/wav_common.h"
#include "wav_fixture.h"
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

constexpr int32_t RATE = 44100;
constexpr int32_t FRAMES = 3 * 60 * RATE;

std::string bench_dir;
std::string bench_file;

void remove_input() {
    std::remove(bench_file.c_str());
    rmdir(bench_dir.c_str());
}

// Written once per process, removed at exit.
const std::string& input_path() {
    if (bench_file.empty()) {
        bench_dir = make_temp_dir("decode_bench_");
        bench_file = bench_dir + "/three_minutes.wav";
        std::atexit(remove_input);
        if (!write_wav(bench_file, stereo16(to_int16(music_signal(FRAMES, 1)), RATE))) std::abort();
    }
    return bench_file;
}

using decoder_fn = int32_t (*)(wav_common*);

void decode_equal_loudness16(benchmark::State& state, decoder_fn decode) {
    const std::string& path = input_path();
    int64_t frames = 0;
    for (auto _ : state) {
        wav_common wc;
        init_wav_common(&wc);
        wc.filter = 0;
        if (wav_validity_check(&wc, path.c_str()) != 0) {
            state.SkipWithError("header check failed");
            break;
        }
        wc.frames_used = wc.data_frames;
        if (decode(&wc) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(wc.samples);
        benchmark::DoNotOptimize(wc.max_amp);
        frames += wc.data_frames;
        std::free(wc.samples);
        std::fclose(wc.fp);
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_DecodeEqualLoudness16Plain(benchmark::State& state) { decode_equal_loudness16(state, fetch_filtered_samples_plain); }
void BM_DecodeEqualLoudness16(benchmark::State& state) { decode_equal_loudness16(state, fetch_filtered_samples); }

BENCHMARK(BM_DecodeEqualLoudness16Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEqualLoudness16)->Unit(benchmark::kMillisecond);

}  // namespace
