// How the overall answer's model behaves on listening tests simulated as real ones are:
// 12 listeners x 8 samples, two codecs, grades in tenths clipped to the scale. With the
// codecs equal its "differs" should be wrong about 5 % of the time; with the second codec
// 0.3 worse, how often it is right is the test's power. Not a pass/fail check: it reports.
//
//   mixed_calibration [--tests N] [--seed S] [--threads T] [--no-clip] [--difference D]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "normal_source.h"
#include "results/mixed.h"

namespace {

// The command line can change the first five fields; the rest fix the simulated population. The
// grade and the standard deviations are in points of the 1 to 5 scale, and difference is how far
// the second codec lies below the first in the power runs.
struct settings {
    int32_t tests = 1000;
    uint64_t seed = 1;
    int32_t threads = 0;  // 0: one per core
    bool clip = true;
    double difference = 0.3;
    int32_t listeners = 12, samples = 8;
    double grade = 4.3;
    double sd_listener = 0.3, sd_sample = 0.3, sd_listener_sample = 0.2;
    double sd_listener_codec = 0.2, sd_sample_codec = 0.2, sd_residual = 0.3;
};

// The clip counters hold how many grades were moved to an end of the scale, so they stay zero when
// clipping is off.
struct simulated {
    std::vector<mixed_observation> obs;
    int32_t clipped_high = 0, clipped_low = 0;
};

// The draws come in a fixed order that depends on neither difference nor clip: one seed gives the
// same listeners, samples and noise whatever those two are. Reordering the loops or draws would
// change the tests a seed stands for.
simulated simulate(const settings& s, uint64_t seed, double difference) {
    normal_source z(seed);
    simulated out;
    std::vector<double> listener(static_cast<size_t>(s.listeners)), sample(static_cast<size_t>(s.samples));
    for (double& v : listener) v = s.sd_listener * z();
    for (double& v : sample) v = s.sd_sample * z();
    // Two slots per listener and per sample, one for each codec, indexed as row * 2 + c: listener
    // 3 with codec 1 is at 7.
    std::vector<double> lc(static_cast<size_t>(s.listeners) * 2), sc(static_cast<size_t>(s.samples) * 2);
    for (double& v : lc) v = s.sd_listener_codec * z();
    for (double& v : sc) v = s.sd_sample_codec * z();
    for (int32_t l = 0; l < s.listeners; ++l) {
        for (int32_t j = 0; j < s.samples; ++j) {
            // Drawn once per listener and sample and shared by both codecs, so it cancels in their
            // difference, whereas the residual is drawn anew for each grade.
            const double ls = s.sd_listener_sample * z();
            for (int32_t c = 0; c < 2; ++c) {
                double y = s.grade - (c == 1 ? difference : 0.0) + listener[static_cast<size_t>(l)] +
                           sample[static_cast<size_t>(j)] + lc[static_cast<size_t>(l) * 2 + c] +
                           sc[static_cast<size_t>(j) * 2 + c] + ls + s.sd_residual * z();
                // Rounding comes before the range check, so 5.04 becomes 5.0 and is not counted as
                // clipped, while 5.07 becomes 5.1, is cut to 5 and counted.
                y = std::round(y * 10) / 10;
                if (s.clip) {
                    if (y > 5) {
                        y = 5;
                        ++out.clipped_high;
                    } else if (y < 1) {
                        y = 1;
                        ++out.clipped_low;
                    }
                }
                out.obs.push_back({l, j, c, y});
            }
        }
    }
    return out;
}

// Each worker fills one of these and run_all adds them up, so a new field must be added to the
// merge there too. fits includes the failed ones; not_converged, boundary and df_sum come only
// from fits that succeeded.
struct tally {
    int32_t differs = 0, fits = 0, failed = 0, not_converged = 0, boundary = 0;
    int64_t grades = 0, clipped_high = 0, clipped_low = 0;
    double df_sum = 0;
    std::vector<double> seconds;
};

void run_one(const settings& s, uint64_t seed, double difference, tally& t) {
    const simulated sim = simulate(s, seed, difference);
    t.grades += static_cast<int64_t>(sim.obs.size());
    t.clipped_high += sim.clipped_high;
    t.clipped_low += sim.clipped_low;
    // The clock starts after the simulation, so the reported times are those of fit_mixed alone.
    const auto start = std::chrono::steady_clock::now();
    const mixed_result r = fit_mixed(sim.obs, 2);
    t.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ++t.fits;
    // Two codecs make exactly one pair, so another count is treated as a failure. Returning here
    // keeps the fit out of df_sum, which is why main divides by fits - failed.
    if (r.status != MIXED_OK || r.pairs.size() != 1) {
        ++t.failed;
        return;
    }
    if (!r.converged) ++t.not_converged;
    if (std::find(r.theta.begin(), r.theta.end(), 0.0) != r.theta.end()) ++t.boundary;
    t.df_sum += r.pairs[0].df;
    if (r.pairs[0].differs) ++t.differs;
}

// Workers take test numbers from a shared counter and write only to their own tally, so no lock is
// needed; the tallies are read only after the joins.
tally run_all(const settings& s, double difference, uint64_t stream) {
    // hardware_concurrency may return 0 when the number of cores is unknown; at least one worker
    // must run or no test would be done.
    const int32_t threads =
        s.threads > 0 ? s.threads : std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
    std::vector<tally> parts(static_cast<size_t>(threads));
    std::atomic<int32_t> next{0};
    std::vector<std::thread> pool;
    for (int32_t w = 0; w < threads; ++w) {
        pool.emplace_back([&, w] {
            for (int32_t i; (i = next++) < s.tests;) {
                // Each test its own seed: the same tests whatever the number of threads.
                run_one(s, s.seed * 1000003u + stream * 7919u + static_cast<uint64_t>(i) * 2654435761u, difference,
                        parts[static_cast<size_t>(w)]);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    tally all;
    for (const tally& p : parts) {
        all.differs += p.differs;
        all.fits += p.fits;
        all.failed += p.failed;
        all.not_converged += p.not_converged;
        all.boundary += p.boundary;
        all.grades += p.grades;
        all.clipped_high += p.clipped_high;
        all.clipped_low += p.clipped_low;
        all.df_sum += p.df_sum;
        all.seconds.insert(all.seconds.end(), p.seconds.begin(), p.seconds.end());
    }
    return all;
}

// Wilson's 95 % interval of a proportion.
void wilson(int32_t k, int32_t n, double& low, double& high) {
    // n must be positive, which main ensures by refusing fewer than one test. For k = 50 and n =
    // 1000, p is 0.05, the centre about 0.0517 and the half width 0.0136, giving about 3.8 % to
    // 6.5 %.
    const double z = 1.959963984540054, p = static_cast<double>(k) / n, z2n = z * z / n;
    const double centre = (p + z2n / 2) / (1 + z2n);
    const double half = z * std::sqrt(p * (1 - p) / n + z2n / (4 * n)) / (1 + z2n);
    low = std::max(0.0, centre - half);
    high = std::min(1.0, centre + half);
}

// The rate is over all tests, so a failed fit counts as one that did not differ.
void print_rate(const char* what, const tally& t, int32_t tests) {
    double low, high;
    wilson(t.differs, tests, low, high);
    std::printf("%s: %d of %d (%.1f %%, 95 %% interval %.1f %% to %.1f %%)\n", what, t.differs, tests,
                100.0 * t.differs / tests, 100 * low, 100 * high);
}

int usage() {
    std::fprintf(stderr,
                 "usage: mixed_calibration [--tests N] [--seed S] [--threads T] [--no-clip] [--difference D]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        // An option given last without its value matches no branch and ends in the usage message.
        if (a == "--tests" && has_value) {
            s.tests = std::atoi(argv[++i]);
        } else if (a == "--seed" && has_value) {
            s.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--threads" && has_value) {
            s.threads = std::atoi(argv[++i]);
        } else if (a == "--difference" && has_value) {
            s.difference = std::atof(argv[++i]);
        } else if (a == "--no-clip") {
            s.clip = false;
        } else {
            return usage();
        }
    }
    if (s.tests < 1) return usage();

    std::printf("mixed model calibration: %d tests of %d listeners x %d samples x 2 codecs, seed %llu\n", s.tests,
                s.listeners, s.samples, static_cast<unsigned long long>(s.seed));
    std::printf(
        "true grade %.1f; sd listener %.2f, sample %.2f, listener:sample %.2f, listener:codec %.2f, "
        "sample:codec %.2f, residual %.2f; grades in tenths%s\n",
        s.grade, s.sd_listener, s.sd_sample, s.sd_listener_sample, s.sd_listener_codec, s.sd_sample_codec,
        s.sd_residual, s.clip ? ", clipped to [1, 5]" : ", not clipped");
    const auto start = std::chrono::steady_clock::now();
    // The stream numbers 1 and 2 shift the seeds, so the two sets of tests are drawn separately
    // instead of sharing their noise.
    const tally null = run_all(s, 0.0, 1);
    const tally alt = run_all(s, s.difference, 2);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    print_rate("false differs", null, s.tests);
    char what[64];
    std::snprintf(what, sizeof what, "power at %.1f", s.difference);
    print_rate(what, alt, s.tests);
    // The lower bound of 1 avoids dividing by zero when every fit failed; the mean then prints as
    // 0.
    std::printf("mean Satterthwaite df of the pair: %.2f (equal codecs), %.2f (codecs %.1f apart)\n",
                null.df_sum / std::max(1, null.fits - null.failed), alt.df_sum / std::max(1, alt.fits - alt.failed),
                s.difference);
    std::printf("grades clipped: %.2f %% at 5.0, %.2f %% at 1.0 (equal codecs)\n",
                100.0 * null.clipped_high / null.grades, 100.0 * null.clipped_low / null.grades);
    std::vector<double> secs = null.seconds;
    secs.insert(secs.end(), alt.seconds.begin(), alt.seconds.end());
    // Sorting gives the median and the maximum by position. Each set adds one time per test, so
    // the count is even and the median shown is the upper of the two middle values.
    std::sort(secs.begin(), secs.end());
    std::printf(
        "fits: %d, failed %d, not converged %d, some component at zero %d; time a fit: median %.3f s, "
        "max %.3f s; %.1f s in all\n",
        null.fits + alt.fits, null.failed + alt.failed, null.not_converged + alt.not_converged,
        null.boundary + alt.boundary, secs[secs.size() / 2], secs.back(), wall);
    // Only failed fits make the exit status 1; the rates and fits that did not converge are just
    // reported.
    return null.failed + alt.failed == 0 ? 0 : 1;
}
