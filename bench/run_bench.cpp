// One whole run of the built program (decode, search, write) on three-minute 44.1 kHz
// 16-bit stereo pairs, against a floor measured in the same process: sox converting the
// same two WAV files to raw, one after the other. Each case reports its run/floor ratio
// and the child's peak resident memory next to the memory budget.
//
// ALIGNEX_BENCH_SECONDS shortens the inputs (default 180), ALIGNEX_BENCH_REPS sets the
// number of timed runs per case (default 7).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_run.h"
#include "wav_fixture.h"

namespace {

constexpr int32_t RATE = 44100;
constexpr int32_t MARGIN = 4410;  // the search window starts at -MARGIN
constexpr int LABEL_WIDTH = 21;

int32_t bench_frames() { return env_int("ALIGNEX_BENCH_SECONDS", 180, 2) * RATE; }

// A music-like stereo signal: two melodic voices and a bass on random notes of random
// length, decaying noise hits and a little hiss. Random notes keep it from repeating, so
// every wrong offset of the search is clearly worse than the right one; two seeds share
// no tones, so a signal of another seed does not match at any offset.
std::vector<double> song(int32_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int scale_steps[5] = {0, 2, 4, 7, 9};
    auto note_hz = [&](int low_octave, int octaves) {
        int step = scale_steps[rng() % 5] + 12 * (low_octave + static_cast<int>(rng() % octaves));
        return 440.0 * std::pow(2.0, (step - 57 + unit(rng) * 0.3) / 12.0);
    };
    struct voice {
        int low_octave, octaves;
        double min_len, max_len, decay, level, pan;
        double hz = 0, phase = 0, env = 0;
        int32_t left = 0;
    };
    voice voices[3] = {
        {4, 2, 0.12, 0.45, 0.35, 0.30, 0.3}, {3, 2, 0.20, 0.70, 0.50, 0.25, 0.7}, {1, 2, 0.40, 1.20, 0.90, 0.35, 0.5}};
    const double tau_step = 1.0 / RATE;
    double hit_env = 0, hit_level = 0;
    int32_t hit_left = 0;
    std::normal_distribution<double> gauss(0.0, 1.0);

    std::vector<double> out(static_cast<size_t>(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        double l = 0, r = 0;
        for (voice& v : voices) {
            if (v.left-- <= 0) {
                v.hz = note_hz(v.low_octave, v.octaves);
                v.left = static_cast<int32_t>((v.min_len + unit(rng) * (v.max_len - v.min_len)) * RATE);
                v.env = v.level * (0.6 + 0.4 * unit(rng));
            }
            v.phase += 2.0 * M_PI * v.hz * tau_step;
            if (v.phase > 2.0 * M_PI) v.phase -= 2.0 * M_PI;
            double s = 0;
            for (int h = 1; h <= 4; ++h) s += std::sin(h * v.phase) / h;
            s *= v.env;
            v.env *= std::exp(-tau_step / v.decay);
            l += s * (1.0 - v.pan);
            r += s * v.pan;
        }
        if (hit_left-- <= 0) {
            hit_left = static_cast<int32_t>((0.15 + unit(rng) * 0.35) * RATE);
            hit_level = 0.15 + 0.25 * unit(rng);
            hit_env = 1.0;
        }
        double hit = hit_level * hit_env;
        hit_env *= std::exp(-tau_step / 0.04);
        double common = gauss(rng);
        l += hit * (0.7 * common + 0.3 * gauss(rng)) + 0.01 * gauss(rng);
        r += hit * (0.7 * common + 0.3 * gauss(rng)) + 0.01 * gauss(rng);
        out[2 * static_cast<size_t>(i)] = l;
        out[2 * static_cast<size_t>(i) + 1] = r;
    }
    // The same RMS for every seed, and never near full scale.
    double energy = 0, peak = 0;
    for (double v : out) {
        energy += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    double gain = 0.12 / std::sqrt(energy / out.size());
    if (peak * gain > 0.9) gain = 0.9 / peak;
    for (double& v : out) v *= gain;
    return out;
}

double rms(const std::vector<double>& v) {
    double energy = 0;
    for (double x : v) energy += x * x;
    return std::sqrt(energy / v.size());
}

struct bench_case {
    const char* name;
    int32_t delay;  // checked only when `matches`
    bool matches;
    std::string dir;
};

struct input_set {
    temp_dir root{"run_bench_"};
    int32_t frames = 0;
    bench_case cases[3] = {{"copy", -2000, true, ""}, {"noisy_fade", -3187, true, ""}, {"nomatch", -1500, false, ""}};
    bool ok = false;
};

bool write_pair(const bench_case& c, const std::vector<uint8_t>& original_wav, const std::vector<double>& compare) {
    if (mkdir(c.dir.c_str(), 0700) != 0) return false;
    return write_bytes(c.dir + "/original.wav", original_wav) &&
           write_wav(c.dir + "/compare.wav", stereo16(to_int16(compare), RATE));
}

bool write_inputs(const input_set& s) {
    const int32_t frames = s.frames;
    const std::vector<double> original = song(frames, 1);
    const std::vector<uint8_t> original_wav = build_wav(stereo16(to_int16(original), RATE));

    std::vector<double> copy = delayed(original, s.cases[0].delay, 0.8, frames, 11);

    // The music itself fades in over 15 seconds (a quiet start), in both files; the compare
    // file is a copy with noise 26 dB below its level, as a good lossy codec leaves.
    std::vector<double> faded = original;
    const int32_t fade = std::min(frames, 15 * RATE);
    for (int32_t i = 0; i < fade; ++i) {
        double g = static_cast<double>(i) / fade;
        faded[2 * static_cast<size_t>(i)] *= g;
        faded[2 * static_cast<size_t>(i) + 1] *= g;
    }
    const std::vector<uint8_t> faded_wav = build_wav(stereo16(to_int16(faded), RATE));
    std::vector<double> noisy = delayed(faded, s.cases[1].delay, 0.8, frames, 12);
    const double noise_rms = rms(noisy) * std::pow(10.0, -26.0 / 20.0);
    std::mt19937 rng(99);
    std::normal_distribution<double> gauss(0.0, noise_rms);
    for (double& v : noisy) v += gauss(rng);

    std::vector<double> other = delayed(song(frames, 2), s.cases[2].delay, 0.8, frames, 13);

    return write_pair(s.cases[0], original_wav, copy) && write_pair(s.cases[1], faded_wav, noisy) &&
           write_pair(s.cases[2], original_wav, other);
}

// Generated on first use, so listing the benchmarks stays quick; removed at exit. A
// forked process writes them: the benchmark process itself then never holds the signals,
// and the children it forks later do not start with those pages counted in their peak.
input_set& inputs() {
    static std::unique_ptr<input_set> set;
    if (set) return *set;
    set = std::make_unique<input_set>();
    input_set& s = *set;
    if (s.root.path.empty()) return s;
    s.frames = bench_frames();
    for (bench_case& c : s.cases) c.dir = s.root.path + "/" + c.name;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(write_inputs(s) ? 0 : 1);
    int status = 0;
    s.ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

// The offset and score of the first table row: a label of LABEL_WIDTH characters, then
// offset, gain, gain in dB, score and peak.
bool parse_row(const std::string& out, int* offset, double* score) {
    size_t pos = out.find("Offset[sample]");
    if (pos == std::string::npos) return false;
    pos = out.find("\r\n", pos);
    if (pos == std::string::npos) return false;
    pos += 2;
    size_t end = out.find("\r\n", pos);
    if (end == std::string::npos || end - pos <= static_cast<size_t>(LABEL_WIDTH)) return false;
    std::string row = out.substr(pos + LABEL_WIDTH, end - pos - LABEL_WIDTH);
    double gain = 0, db = 0;
    return std::sscanf(row.c_str(), "%d %lf %lf %lf", offset, &gain, &db, score) == 4;
}

// Per iteration: the floor (two sox conversions) and then one whole run, both timed the
// same way; only the run is the iteration time. x_floor is the median over the
// iterations of each run's ratio to the floor measured just before it, so that slow
// phases of the machine land on both sides; x_floor_min divides the least run time by
// the least floor time.
void BM_WholeRun(benchmark::State& state, int case_index, bool scalar) {
    if (find_program("sox").empty()) {
        state.SkipWithError("sox not found in PATH (tools/ensure_deps.sh installs it)");
        return;
    }
    input_set& set = inputs();
    if (!set.ok) {
        state.SkipWithError("could not write the input files");
        return;
    }
    const bench_case& c = set.cases[case_index];
    const std::string original = c.dir + "/original.wav";
    const std::string compare = c.dir + "/compare.wav";
    const std::string log = c.dir + "/stdout.txt";
    const long raw_bytes = static_cast<long>(set.frames) * 4;

    std::vector<std::string> run_args = {ALIGNEX5_BIN};
    if (scalar) run_args.push_back("-nosse");
    run_args.push_back(original);
    run_args.push_back(compare);

    double best_run = 1e300, best_floor = 1e300;
    std::vector<double> ratios;
    long peak_kib = 0;
    int offset = 0;
    double score = 0;
    for (auto _ : state) {
        double floor_seconds = 0;
        const char* floor_inputs[2][2] = {{"original.wav", "x.raw"}, {"compare.wav", "y.raw"}};
        bool floor_ok = true;
        for (const auto& io : floor_inputs) {
            const std::string raw = c.dir + "/" + io[1];
            child_result f = run_child({"sox", c.dir + "/" + io[0], "-t", "raw", raw}, log);
            floor_ok = floor_ok && f.exit_code == 0 && file_size(raw) == raw_bytes;
            floor_seconds += f.seconds;
            std::remove(raw.c_str());
        }
        if (!floor_ok) {
            state.SkipWithError("sox did not convert the inputs to raw");
            break;
        }

        std::remove((c.dir + "/original.raw").c_str());
        std::remove((c.dir + "/compare.raw").c_str());
        child_result r = run_child(run_args, log);
        if (!r.started) {
            state.SkipWithError("could not start " ALIGNEX5_BIN);
            break;
        }
        state.SetIterationTime(r.seconds);
        if (r.exit_code != 0) {
            state.SkipWithError(("exit code " + std::to_string(r.exit_code)).c_str());
            break;
        }
        if (!parse_row(read_text(log), &offset, &score)) {
            state.SkipWithError("no result row in the table");
            break;
        }
        if (c.matches && offset != c.delay) {
            state.SkipWithError(("offset " + std::to_string(offset) + ", planted " + std::to_string(c.delay)).c_str());
            break;
        }
        if (file_size(c.dir + "/original.raw") <= 0 || file_size(c.dir + "/compare.raw") <= 0) {
            state.SkipWithError("the raw outputs were not written");
            break;
        }
        best_run = std::min(best_run, r.seconds);
        best_floor = std::min(best_floor, floor_seconds);
        ratios.push_back(r.seconds / floor_seconds);
        peak_kib = std::max(peak_kib, r.max_rss_kib);
    }
    std::remove(log.c_str());
    std::remove((c.dir + "/original.raw").c_str());
    std::remove((c.dir + "/compare.raw").c_str());
    if (best_run > 1e299) return;

    // The two analysis arrays the search holds at once, plus room for the rest.
    const double analysis_bytes = 2.0 * (static_cast<double>(set.frames) - (MARGIN - 1)) * sizeof(float);
    // Each run right after its own floor sees the same state of the machine, so the median
    // of those ratios is steadier than a ratio of separate minimums, which is also shown.
    std::sort(ratios.begin(), ratios.end());
    const size_t mid = ratios.size() / 2;
    state.counters["x_floor"] = ratios.size() % 2 ? ratios[mid] : 0.5 * (ratios[mid - 1] + ratios[mid]);
    state.counters["x_floor_min"] = best_run / best_floor;
    state.counters["floor_s"] = best_floor;
    state.counters["peak_MiB"] = peak_kib / 1024.0;
    state.counters["budget_MiB"] = analysis_bytes / (1024.0 * 1024.0) + 16.0;
    char label[64];
    std::snprintf(label, sizeof label, "offset %d score %.4f", offset, score);
    state.SetLabel(label);
}

const int registered = [] {
    const int reps = env_int("ALIGNEX_BENCH_REPS", 7, 1);
    const char* names[3] = {"copy", "noisy_fade", "nomatch"};
    for (int k = 0; k < 3; ++k) {
        for (bool scalar : {false, true}) {
            std::string name = std::string("WholeRun/") + names[k] + (scalar ? "/nosse" : "");
            benchmark::RegisterBenchmark(name.c_str(), BM_WholeRun, k, scalar)
                ->Iterations(reps)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    return 0;
}();

}  // namespace
