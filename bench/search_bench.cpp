// Time of one offset and gain search on 44.1 kHz pairs whose compare file is delayed into
// the schedule's last range, on the scalar and the four-lane path: an exact copy at
// another level, a noisy copy (-26 dB) with a 15-second fade-in, and a file that matches
// nowhere. The fast search runs on three-minute pairs; the plain schedule, which it must
// equal, on 20-second pairs of the same kinds (it takes minutes on three-minute ones).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "align/search.h"
#include "core/wav_common.h"
#include "wav_fixture.h"
#include "wavin/sample_decoder.h"
#include "wavin/wav_header.h"

namespace {

constexpr int32_t RATE = 44100;
constexpr int32_t DELAY = -2000;
constexpr int32_t LONG_FRAMES = 3 * 60 * RATE;
constexpr int32_t SHORT_FRAMES = 20 * RATE;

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
    if (fetch_filtered_samples(&wc) != 0) std::abort();
    std::fclose(wc.fp);
    std::remove(path.c_str());
    rmdir(dir.c_str());
    return wc.samples;
}

std::vector<double> compare_signal(const std::vector<double>& source, pair_kind kind, int32_t frames) {
    if (kind == NO_MATCH) return music_signal(frames, 9);
    std::vector<double> v = delayed(source, DELAY, 0.8, frames, 2);
    if (kind == NOISY_FADE) {
        double power = 0.0;
        for (double s : v) power += s * s;
        const double noise_level = std::sqrt(power / v.size()) * std::pow(10.0, -26.0 / 20.0) * std::sqrt(3.0);
        uint32_t state = 77;
        const int32_t fade = 15 * RATE;
        for (size_t k = 0; k < v.size(); ++k) {
            state = state * 1664525u + 1013904223u;
            v[k] += noise_level * ((state >> 8) / 8388608.0 - 1.0);
            const size_t frame = k / 2;
            if (frame < static_cast<size_t>(fade)) v[k] *= static_cast<double>(frame) / fade;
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
    const std::vector<double> source = music_signal(frames, 1);
    bench_pair p = {analysis_samples(source, frames), analysis_samples(compare_signal(source, kind, frames), frames)};
    return cache[key] = p;
}

void run_search(benchmark::State& state, int32_t frames, bool plain) {
    const pair_kind kind = static_cast<pair_kind>(state.range(0));
    const bench_pair& p = pair_for(kind, frames);
    wav_common orig;
    init_wav_common(&orig);
    orig.samples = p.x;
    orig.frames_used = frames;
    orig.sample_rate = RATE;
    wav_common comp;
    init_wav_common(&comp);
    comp.samples = p.y;
    comp.frames_used = frames;
    comp.sample_rate = RATE;
    comp.use_sse = static_cast<int32_t>(state.range(1));

    for (auto _ : state) {
        int32_t status = plain ? wav_gainoffset_search_plain(&orig, &comp) : wav_gainoffset_search(&orig, &comp);
        if (status != 0 || (kind != NO_MATCH && comp.offset != DELAY)) {
            state.SkipWithError("search did not find the delay");
            break;
        }
        benchmark::DoNotOptimize(comp.gain);
    }
    state.SetLabel(std::string(KIND_NAME[kind]) + " offset " + std::to_string(comp.offset) + " score " +
                   std::to_string(comp.score));
}

void BM_Search(benchmark::State& state) { run_search(state, LONG_FRAMES, false); }
void BM_SearchShort(benchmark::State& state) { run_search(state, SHORT_FRAMES, false); }
void BM_PlainSearchShort(benchmark::State& state) { run_search(state, SHORT_FRAMES, true); }

BENCHMARK(BM_Search)
    ->ArgNames({"kind", "four_lane"})
    ->ArgsProduct({{COPY, NOISY_FADE, NO_MATCH}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SearchShort)
    ->ArgNames({"kind", "four_lane"})
    ->ArgsProduct({{COPY, NOISY_FADE, NO_MATCH}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainSearchShort)
    ->ArgNames({"kind", "four_lane"})
    ->ArgsProduct({{COPY, NOISY_FADE, NO_MATCH}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
