// Decoding speed of a three-minute 44.1 kHz 16-bit stereo file through the equal-loudness
// filter, in frames per second: the per-frame reference and the block decoder on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wav_fixture.h"
#include "wavin/decoder_reference.h"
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

using decoder_fn = int32_t (*)(decode_context*, wav_common*);

// Every decoding of a benchmark is one of a single run, whose arrays are made once.
void decode_equal_loudness16(benchmark::State& state, decoder_fn decode) {
    const std::string& path = input_path();
    int64_t frames = 0;
    decode_run run;
    for (auto _ : state) {
        wav_common wc;
        init_wav_common(&wc);
        wc.filter = 0;
        if (wav_validity_check(&wc, path.c_str()) != 0) {
            state.SkipWithError("header check failed");
            break;
        }
        wc.frames_used = wc.data_frames;
        if (decode(&run.ctx, &wc) != 0) {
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

void BM_DecodeEqualLoudness16Plain(benchmark::State& state) {
    decode_equal_loudness16(state, fetch_filtered_samples_plain);
}
void BM_DecodeEqualLoudness16(benchmark::State& state) { decode_equal_loudness16(state, fetch_filtered_samples); }

// The original and a compare file decoded together, as a run does with its first two
// inputs: the frames of both count.
void BM_DecodePair16(benchmark::State& state) {
    const std::string& path = input_path();
    int64_t frames = 0;
    decode_run run;
    for (auto _ : state) {
        wav_common wc[2];
        for (wav_common& r : wc) {
            init_wav_common(&r);
            if (wav_validity_check(&r, path.c_str()) != 0) std::abort();
            r.frames_used = r.data_frames;
        }
        if (fetch_filtered_samples_pair(&run.ctx, &wc[0], &wc[1]) != 1) {
            state.SkipWithError("the pair was not decoded together");
            break;
        }
        for (wav_common& r : wc) {
            benchmark::DoNotOptimize(r.samples);
            frames += r.data_frames;
            std::free(r.samples);
            std::fclose(r.fp);
        }
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodePair16)->Unit(benchmark::kMillisecond);

// The floor of any decoder with the filter's order of operations: only the Yule-Walker
// feedback, one multiply and ten dependent subtractions per frame, over as many frames.
void BM_FeedbackChainOnly(benchmark::State& state) {
    const loudness_coefficients& c = loudness_coefficients_for(RATE);
    std::vector<double> feed(4096);
    for (size_t i = 0; i < feed.size(); ++i) feed[i] = 1e-3 * static_cast<double>((i * 2654435761u) % 2001) - 1.0;
    int64_t frames = 0;
    const double a1 = c.yule_a[1], a2 = c.yule_a[2], a3 = c.yule_a[3], a4 = c.yule_a[4], a5 = c.yule_a[5];
    const double a6 = c.yule_a[6], a7 = c.yule_a[7], a8 = c.yule_a[8], a9 = c.yule_a[9], a10 = c.yule_a[10];
    for (auto _ : state) {
        // The history in locals, so that only the arithmetic is on the chain.
        double y1 = 0, y2 = 0, y3 = 0, y4 = 0, y5 = 0, y6 = 0, y7 = 0, y8 = 0, y9 = 0, y10 = 0;
        for (int32_t j = 0; j < FRAMES; ++j) {
            const double s = feed[static_cast<size_t>(j) & 4095] - a1 * y1 - a2 * y2 - a3 * y3 - a4 * y4 - a5 * y5 -
                             a6 * y6 - a7 * y7 - a8 * y8 - a9 * y9 - a10 * y10;
            y10 = y9;
            y9 = y8;
            y8 = y7;
            y7 = y6;
            y6 = y5;
            y5 = y4;
            y4 = y3;
            y3 = y2;
            y2 = y1;
            y1 = s;
        }
        benchmark::DoNotOptimize(y1);
        frames += FRAMES;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DecodeEqualLoudness16Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEqualLoudness16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedbackChainOnly)->Unit(benchmark::kMillisecond);

}  // namespace
