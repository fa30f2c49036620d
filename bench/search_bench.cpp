// Time of one offset and gain search on a three-minute 44.1 kHz pair, with the true
// offset in each of the six ranges of the schedule, on the scalar and the four-lane path.
// The later the true offset's range comes in the schedule, the longer the offsets before
// it run before the early exit cuts them short.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
constexpr int32_t FRAMES = 3 * 60 * RATE;

// One delay inside each range j of the schedule, in schedule order.
const int32_t RANGE_DELAY[SEARCH_RANGES] = {10, 1100, 500, -300, 5000, -2000};

const std::vector<double>& source_signal() {
    static const std::vector<double> signal = music_signal(FRAMES, 1);
    return signal;
}

// The weighted analysis samples of a 16-bit file holding `values`, as the driver would
// decode them; the file is written to a temporary directory and removed again.
float* analysis_samples(const std::vector<double>& values) {
    const std::string dir = make_temp_dir("search_bench_");
    const std::string path = dir + "/input.wav";
    if (dir.empty() || !write_wav(path, stereo16(to_int16(values), RATE))) std::abort();
    wav_common wc;
    init_wav_common(&wc);
    if (wav_validity_check(&wc, path.c_str()) != 0) std::abort();
    wc.frames_used = FRAMES;
    if (fetch_filtered_samples(&wc) != 0) std::abort();
    std::fclose(wc.fp);
    std::remove(path.c_str());
    rmdir(dir.c_str());
    return wc.samples;
}

float* original_samples() {
    static float* samples = analysis_samples(source_signal());
    return samples;
}

float* compare_samples(int32_t delay) {
    static std::map<int32_t, float*> cache;
    auto it = cache.find(delay);
    if (it != cache.end()) return it->second;
    float* s = analysis_samples(delayed(source_signal(), delay, 0.8, FRAMES, 2));
    cache[delay] = s;
    return s;
}

void BM_Search(benchmark::State& state) {
    const int32_t range = static_cast<int32_t>(state.range(0));
    const int32_t delay = RANGE_DELAY[range];
    wav_common orig;
    init_wav_common(&orig);
    orig.samples = original_samples();
    orig.frames_used = FRAMES;
    orig.sample_rate = RATE;
    wav_common comp;
    init_wav_common(&comp);
    comp.samples = compare_samples(delay);
    comp.frames_used = FRAMES;
    comp.sample_rate = RATE;
    comp.use_sse = static_cast<int32_t>(state.range(1));

    for (auto _ : state) {
        int32_t status = wav_gainoffset_search(&orig, &comp);
        if (status != 0 || comp.offset != delay) {
            state.SkipWithError("search did not find the delay");
            break;
        }
        benchmark::DoNotOptimize(comp.gain);
    }
    state.SetLabel("offset " + std::to_string(delay));
}

BENCHMARK(BM_Search)
    ->ArgNames({"range", "four_lane"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
