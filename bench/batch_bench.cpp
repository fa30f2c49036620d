// alignex5-batch on a whole listening test against a floor measured in the same process:
// the built alignex5 -wav run once per sample, one after the other, on the same files,
// each from a folder of its own as a user would run it. The test has 15 samples, each a
// three-minute 44.1 kHz 16-bit stereo original and 6 compare files of its music delayed by
// a few hundred frames and scaled, two each in 16-bit, 32-bit and float. Each iteration
// times the floor, then the batch at -j 8, then at -j 1; speedup_j8 (floor / -j 8) and
// x_floor_j1 (-j 1 / floor) are the medians of each iteration's ratios, the _min ones the
// ratios of the least times, peak_MiB_* the children's peak resident memory. 15 samples on
// 8 workers take two rounds, so -j 8 is at most 7.5 times as fast as the floor.
//
// ALIGNEX_BENCH_SECONDS shortens the inputs (default 180), ALIGNEX_BENCH_REPS sets the
// number of timed iterations (default 5; one takes a minute or more at full length), each
// of which is also shown on stderr. The inputs, 44 bytes a frame a sample (5.2 GB at 180
// seconds), and as much again for one batch's outputs, go under TMPDIR (/tmp when unset)
// and are removed at exit.
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "wav_fixture.h"

namespace {

constexpr int32_t RATE = 44100;
constexpr int32_t SAMPLES = 15;
constexpr int32_t WIDE_JOBS = 8;
constexpr int LABEL_WIDTH = 21;
constexpr int64_t BYTES_PER_FRAME = 4 + 2 * (4 + 8 + 8);  // the original and the compare files

struct compare_file {
    const char* name;
    char coding;    // 'i' 16-bit, 'I' 32-bit, 'f' float
    int32_t delay;  // frames by which the music comes later, before the sample's own shift
    double scale;
};

const compare_file COMPARES[] = {{"a_int16.wav", 'i', -300, 0.8}, {"b_int32.wav", 'I', 245, 1.25},
                                 {"c_float.wav", 'f', 512, 0.9},  {"d_int16.wav", 'i', -128, 1.1},
                                 {"e_int32.wav", 'I', 377, 0.7},  {"f_float.wav", 'f', -451, 1.0}};
constexpr int32_t COMPARE_COUNT = sizeof COMPARES / sizeof COMPARES[0];

// Every sample its own delays, so that no two runs do quite the same search.
int32_t planted_delay(int32_t sample, int32_t c) { return COMPARES[c].delay + 11 * sample; }

int32_t bench_frames() { return env_int("ALIGNEX_BENCH_SECONDS", 180, 2) * RATE; }

std::string sample_name(int32_t k) {
    char name[16];
    std::snprintf(name, sizeof name, "song%02d", static_cast<int>(k + 1));
    return name;
}

std::string output_name(const std::string& input) { return input.substr(0, input.size() - 4) + ".final.wav"; }

struct input_set {
    temp_dir root{"batch_bench_"};
    int32_t frames = 0;
    std::string testdir;   // T: one folder per sample, the inputs
    std::string floordir;  // F: the floor's working folders, beside T as the batch's OUTDIR is
    std::string error;     // why the inputs are missing; empty when written
};

bool write_sample(const input_set& s, int32_t k) {
    const std::string dir = s.testdir + "/" + sample_name(k);
    const std::vector<double> music = music_signal(s.frames, 100 + k);
    if (!write_wav(dir + "/original.wav", stereo16(to_int16(music), RATE))) return false;
    for (int32_t c = 0; c < COMPARE_COUNT; ++c) {
        const std::vector<double> v =
            delayed(music, planted_delay(k, c), COMPARES[c].scale, s.frames, 1000 + 10 * k + c);
        const std::string path = dir + "/" + COMPARES[c].name;
        const bool ok = COMPARES[c].coding == 'i'   ? write_wav(path, stereo16(to_int16(v), RATE))
                        : COMPARES[c].coding == 'I' ? write_wav(path, stereo32(to_int32(v), RATE))
                                                    : write_wav(path, stereo_float(to_float(v), RATE));
        if (!ok) return false;
    }
    return true;
}

// Generated on first use, by forked writers side by side: the benchmark process never
// holds the signals, and the writing takes a fraction of the time it would take in one.
input_set& inputs() {
    static std::unique_ptr<input_set> set;
    if (set) return *set;
    set = std::make_unique<input_set>();
    input_set& s = *set;
    if (s.root.path.empty()) {
        s.error = "cannot make a folder under TMPDIR";
        return s;
    }
    s.frames = bench_frames();
    s.testdir = s.root.path + "/T";
    s.floordir = s.root.path + "/F";
    const double needed = 2.0 * BYTES_PER_FRAME * s.frames * SAMPLES + (1 << 30);
    struct statvfs fs {};
    if (statvfs(s.root.path.c_str(), &fs) == 0 && static_cast<double>(fs.f_bavail) * fs.f_frsize < needed) {
        s.error = "less than " + std::to_string(static_cast<long long>(needed / 1e9 + 0.5)) + " GB free in " +
                  s.root.path + " (TMPDIR names another place)";
        return s;
    }
    for (int32_t k = 0; k < SAMPLES; ++k) {
        std::error_code ec;
        std::filesystem::create_directories(s.testdir + "/" + sample_name(k), ec);
        if (!ec) std::filesystem::create_directories(s.floordir + "/" + sample_name(k), ec);
        if (ec) {
            s.error = "cannot make the sample folders";
            return s;
        }
    }
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int32_t writers = static_cast<int32_t>(std::max(1L, std::min<long>(cores, WIDE_JOBS)));
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int32_t w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int32_t k = w; k < SAMPLES; k += writers) {
                if (!write_sample(s, k)) _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        const bool written =
            pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ok = ok && written;
    }
    if (!ok) s.error = "could not write the input files";
    return s;
}

// The offsets of the table's rows, in order: a label of LABEL_WIDTH characters ending in
// '>', then offset, gain, gain in dB, score and peak.
std::vector<int> table_offsets(const std::string& out) {
    std::vector<int> offsets;
    size_t pos = out.find("Offset[sample]");
    if (pos == std::string::npos) return offsets;
    pos = out.find("\r\n", pos);
    while (pos != std::string::npos) {
        pos += 2;
        const size_t end = out.find("\r\n", pos);
        if (end == std::string::npos || end - pos <= static_cast<size_t>(LABEL_WIDTH)) break;
        if (out[pos + LABEL_WIDTH - 1] != '>') break;  // the lines after the table
        int offset = 0;
        if (std::sscanf(out.substr(pos + LABEL_WIDTH, end - pos - LABEL_WIDTH).c_str(), "%d", &offset) != 1) break;
        offsets.push_back(offset);
        pos = end;
    }
    return offsets;
}

struct pass {
    double seconds = 0;
    long peak_kib = 0;
    std::string error;  // empty when every run succeeded
};

// Before each timed pass, untimed: what earlier passes wrote and removed is brought to the
// disk, so that no pass waits for another's writing.
void quiet_disk() { ::sync(); }

// The floor: alignex5 -wav once per sample, one after the other, as a loop in a script
// runs it, each from F/<sample> with its inputs named from there, as the batch names them,
// so that its report is the one the batch keeps as the sample's log. Like the batch's
// samples, its runs follow each other with no sync between them. Its outputs land beside
// the inputs, as alignex5 writes them, and are removed, untimed, before the next sample.
pass run_floor(const input_set& s, bool check_offsets) {
    pass p;
    quiet_disk();
    for (int32_t k = 0; k < SAMPLES; ++k) {
        const std::string name = sample_name(k);
        const std::string from = "../../T/" + name + "/";
        std::vector<std::string> names = {"original.wav"};
        for (const compare_file& c : COMPARES) names.push_back(c.name);
        std::vector<std::string> args = {ALIGNEX5_BIN, "-wav"};
        for (const std::string& n : names) args.push_back(from + n);
        const std::string log = s.floordir + "/" + name + "/alignex5.log";
        const child_result r = run_child(args, log, s.floordir + "/" + name);
        if (!r.started || r.exit_code != 0) {
            p.error = "alignex5 on " + name + ": exit code " + std::to_string(r.exit_code);
            return p;
        }
        p.seconds += r.seconds;
        p.peak_kib = std::max(p.peak_kib, r.max_rss_kib);
        if (check_offsets) {
            const std::vector<int> offsets = table_offsets(read_text(log));
            for (int32_t c = 0; c < COMPARE_COUNT; ++c) {
                if (offsets.size() != static_cast<size_t>(COMPARE_COUNT) || offsets[c] != planted_delay(k, c)) {
                    p.error = "alignex5 on " + name + " did not find the planted delays";
                    return p;
                }
            }
        }
        for (const std::string& n : names) {
            const std::string out = s.testdir + "/" + name + "/" + output_name(n);
            if (file_size(out) <= 0) {
                p.error = "alignex5 on " + name + " wrote no " + output_name(n);
                return p;
            }
            std::remove(out.c_str());
        }
    }
    return p;
}

// The batch on T into a fresh OUTDIR beside it; every sample's log must be the floor's
// report of the same iteration. OUTDIR is removed afterwards, untimed.
pass run_batch(const input_set& s, int32_t jobs) {
    pass p;
    const std::string outdir_name = "O" + std::to_string(jobs);
    const std::string outdir = s.root.path + "/" + outdir_name;
    std::error_code ec;
    std::filesystem::remove_all(outdir, ec);
    const std::vector<std::string> args = {ALIGNEX5_BATCH_BIN, "-q", "-j", std::to_string(jobs), "T", outdir_name};
    quiet_disk();
    const child_result r = run_child(args, s.root.path + "/batch.txt", s.root.path);
    p.seconds = r.seconds;
    p.peak_kib = r.max_rss_kib;
    if (!r.started || r.exit_code != 0) {
        p.error = "alignex5-batch -j " + std::to_string(jobs) + ": exit code " + std::to_string(r.exit_code);
    }
    for (int32_t k = 0; k < SAMPLES && p.error.empty(); ++k) {
        const std::string name = sample_name(k);
        if (read_text(outdir + "/" + name + "/alignex5.log") != read_text(s.floordir + "/" + name + "/alignex5.log")) {
            p.error =
                "alignex5-batch -j " + std::to_string(jobs) + ": the log of " + name + " is not alignex5's report";
        }
        if (file_size(outdir + "/" + name + "/" + output_name(COMPARES[COMPARE_COUNT - 1].name)) <= 0) {
            p.error = "alignex5-batch -j " + std::to_string(jobs) + " wrote no outputs for " + name;
        }
    }
    std::filesystem::remove_all(outdir, ec);
    return p;
}

// The iteration time is the batch's at -j 8. Each ratio is taken within one iteration, so
// that slow phases of the machine land on both of its sides.
void BM_Batch(benchmark::State& state) {
    input_set& s = inputs();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // One untimed run of each first: the timed ones then all find the inputs in the page
    // cache and the programs loaded, whichever comes first.
    for (int32_t jobs : {0, WIDE_JOBS, 1}) {
        const pass warm = jobs == 0 ? run_floor(s, true) : run_batch(s, jobs);
        if (!warm.error.empty()) {
            state.SkipWithError(warm.error.c_str());
            return;
        }
    }
    std::vector<double> floors, wides, ones, speedups, slowdowns;
    long peak_one = 0, peak_wide = 0, peak_single = 0;
    for (auto _ : state) {
        const pass floor = run_floor(s, false);
        const pass wide = floor.error.empty() ? run_batch(s, WIDE_JOBS) : pass{};
        const pass single = wide.error.empty() ? run_batch(s, 1) : pass{};
        const std::string& error = !floor.error.empty() ? floor.error : !wide.error.empty() ? wide.error : single.error;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(wide.seconds);
        // Each iteration on stderr: on a machine shared with other work the spread tells
        // how far the medians can be trusted.
        std::fprintf(stderr, "batch_bench: floor %.2f s, -j %d %.2f s, -j 1 %.2f s\n", floor.seconds,
                     static_cast<int>(WIDE_JOBS), wide.seconds, single.seconds);
        floors.push_back(floor.seconds);
        wides.push_back(wide.seconds);
        ones.push_back(single.seconds);
        speedups.push_back(floor.seconds / wide.seconds);
        slowdowns.push_back(single.seconds / floor.seconds);
        peak_single = std::max(peak_single, floor.peak_kib);
        peak_wide = std::max(peak_wide, wide.peak_kib);
        peak_one = std::max(peak_one, single.peak_kib);
    }
    if (floors.empty()) return;
    state.counters["speedup_j8"] = median(speedups);
    state.counters["x_floor_j1"] = median(slowdowns);
    // Ratios of the least times, steadier when other work comes and goes in long phases.
    const double least_floor = *std::min_element(floors.begin(), floors.end());
    state.counters["speedup_j8_min"] = least_floor / *std::min_element(wides.begin(), wides.end());
    state.counters["x_floor_j1_min"] = *std::min_element(ones.begin(), ones.end()) / least_floor;
    state.counters["floor_s"] = median(floors);
    state.counters["j8_s"] = median(wides);
    state.counters["j1_s"] = median(ones);
    state.counters["peak_MiB_j8"] = peak_wide / 1024.0;
    state.counters["peak_MiB_j1"] = peak_one / 1024.0;
    state.counters["peak_MiB_alignex5"] = peak_single / 1024.0;
    state.counters["cores"] = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    char label[64];
    std::snprintf(label, sizeof label, "%d samples of %d files, %d s", static_cast<int>(SAMPLES),
                  static_cast<int>(1 + COMPARE_COUNT), static_cast<int>(s.frames / RATE));
    state.SetLabel(label);
}

const int registered = [] {
    benchmark::RegisterBenchmark("Batch/15x7", BM_Batch)
        ->Iterations(env_int("ALIGNEX_BENCH_REPS", 5, 1))
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    return 0;
}();

}  // namespace
