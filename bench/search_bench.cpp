// Time of one offset and gain search on 44.1 kHz pairs whose compare file is delayed into
// the schedule's last range, on the scalar and the four-lane path: an exact copy at
// another level, a noisy copy (-26 dB) of music with a 15-second fade-in, and a file that matches
// nowhere. The fast search runs on three-minute pairs; the plain schedule, which it must
// equal, on 10-second pairs of the same kinds (it takes minutes on three-minute ones).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "align/search.h"
#include "align/search_reference.h"
#include "core/wav_common.h"
#include "stage_contexts.h"
#include "wav_fixture.h"
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

constexpr int32_t RATE = 44100;
constexpr int32_t DELAY = -2000;
constexpr int32_t LONG_FRAMES = 3 * 60 * RATE;
constexpr int32_t SHORT_FRAMES = 10 * RATE;

enum pair_kind { COPY = 0, NOISY_FADE = 1, NO_MATCH = 2 };
const char* const KIND_NAME[] = {"copy", "noisy_fade", "nomatch"};

// The weighted analysis samples of a 16-bit file holding `values`, as the driver would
// decode them; the file is written to a temporary directory and removed again.
float* analysis_samples(const std::vector<double>& values, int32_t frames) {
    const std::string dir = make_temp_dir("search_bench_");
    const std::string path = dir + "/input.wav";
    if (dir.empty() || !write_wav(path, stereo16(to_int16(values), RATE))) std::abort();
    wav_common wc;
    init_wav_common(&wc);
    if (wav_validity_check(&wc, path.c_str()) != 0) std::abort();
    wc.frames_used = frames;
    decode_run decoding;
    if (fetch_filtered_samples(&decoding.ctx, &wc) != 0) std::abort();
    std::fclose(wc.fp);
    std::remove(path.c_str());
    rmdir(dir.c_str());
    return wc.samples;
}

// The music of the noisy case fades in over 15 seconds, in both files.
std::vector<double> source_signal(pair_kind kind, int32_t frames) {
    std::vector<double> v = music_signal(frames, 1);
    if (kind == NOISY_FADE) {
        const size_t fade = 2 * static_cast<size_t>(15 * RATE);
        for (size_t k = 0; k < fade && k < v.size(); ++k) v[k] *= static_cast<double>(k / 2) / (fade / 2);
    }
    return v;
}

std::vector<double> compare_signal(const std::vector<double>& source, pair_kind kind, int32_t frames) {
    if (kind == NO_MATCH) return music_signal(frames, 9);
    std::vector<double> v = delayed(source, DELAY, 0.8, frames, 2);
    if (kind == NOISY_FADE) {
        double power = 0.0;
        for (double s : v) power += s * s;
        // Uniform noise 26 dB below the copy's level.
        const double noise_level = std::sqrt(power / v.size()) * std::pow(10.0, -26.0 / 20.0) * std::sqrt(3.0);
        uint32_t state = 77;
        for (double& s : v) {
            state = state * 1664525u + 1013904223u;
            s += noise_level * ((state >> 8) / 8388608.0 - 1.0);
        }
    }
    return v;
}

struct bench_pair {
    float* x;
    float* y;
};

const bench_pair& pair_for(pair_kind kind, int32_t frames) {
    static std::map<std::pair<int, int32_t>, bench_pair> cache;
    auto key = std::make_pair(static_cast<int>(kind), frames);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const std::vector<double> source = source_signal(kind, frames);
    bench_pair p = {analysis_samples(source, frames), analysis_samples(compare_signal(source, kind, frames), frames)};
    return cache[key] = p;
}

wav_common record_for(float* samples, int32_t frames, int32_t use_sse) {
    wav_common wc;
    init_wav_common(&wc);
    wc.samples = samples;
    wc.frames_used = frames;
    wc.sample_rate = RATE;
    wc.use_sse = use_sse;
    return wc;
}

void BM_Search(benchmark::State& state) {
    const pair_kind kind = static_cast<pair_kind>(state.range(0));
    const bench_pair& p = pair_for(kind, LONG_FRAMES);
    wav_common orig = record_for(p.x, LONG_FRAMES, 1);
    wav_common comp = record_for(p.y, LONG_FRAMES, static_cast<int32_t>(state.range(1)));
    // One run's context for every search, as a run keeps it from one file to the next.
    search_run search;
    for (auto _ : state) {
        int32_t status = wav_gainoffset_search(&search.ctx, &orig, &comp);
        if (status != 0 || (kind != NO_MATCH && comp.offset != DELAY)) {
            state.SkipWithError("search did not find the delay");
            break;
        }
        benchmark::DoNotOptimize(comp.gain);
    }
    state.SetLabel(std::string(KIND_NAME[kind]) + " offset " + std::to_string(comp.offset) + " score " +
                   std::to_string(comp.score));
}

double seconds_since(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain schedule once and the fast search on the same pair: the results must be the
// same bits; the counters give both times and their ratio.
void BM_SearchVsPlain(benchmark::State& state) {
    const pair_kind kind = static_cast<pair_kind>(state.range(0));
    const int32_t use_sse = static_cast<int32_t>(state.range(1));
    const bench_pair& p = pair_for(kind, SHORT_FRAMES);
    wav_common orig = record_for(p.x, SHORT_FRAMES, 1);
    wav_common plain = record_for(p.y, SHORT_FRAMES, use_sse);
    auto start = std::chrono::steady_clock::now();
    const int32_t plain_status = wav_gainoffset_search_plain(&orig, &plain);
    const double plain_seconds = seconds_since(start);
    wav_common fast = record_for(p.y, SHORT_FRAMES, use_sse);
    search_run search;
    double fast_seconds = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        start = std::chrono::steady_clock::now();
        const int32_t status = wav_gainoffset_search(&search.ctx, &orig, &fast);
        const double t = seconds_since(start);
        state.SetIterationTime(t);
        fast_seconds += t;
        ++runs;
        if (status != plain_status || fast.offset != plain.offset ||
            std::memcmp(&fast.gain, &plain.gain, sizeof fast.gain) != 0 ||
            std::memcmp(&fast.score, &plain.score, sizeof fast.score) != 0) {
            state.SkipWithError("fast search differs from the plain schedule");
            break;
        }
    }
    state.counters["plain_ms"] = 1000.0 * plain_seconds;
    state.counters["speedup"] = runs > 0 ? plain_seconds / (fast_seconds / static_cast<double>(runs)) : 0.0;
    state.SetLabel(std::string(KIND_NAME[kind]) + " offset " + std::to_string(fast.offset));
}

BENCHMARK(BM_Search)
    ->ArgNames({"kind", "four_lane"})
    ->ArgsProduct({{COPY, NOISY_FADE, NO_MATCH}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SearchVsPlain)
    ->ArgNames({"kind", "four_lane"})
    ->ArgsProduct({{COPY, NOISY_FADE, NO_MATCH}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
