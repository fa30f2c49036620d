#ifndef ALIGNEX_TESTS_NORMAL_SOURCE_H
#define ALIGNEX_TESTS_NORMAL_SOURCE_H

#include <cmath>
#include <cstdint>
#include <random>

// Standard normal numbers by Marsaglia's polar method on mt19937_64: the same numbers from
// every standard library, where std::normal_distribution's differ. For simulated grades.
class normal_source {
  public:
    explicit normal_source(uint64_t seed) : rng_(seed) {}
    double operator()() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double u, v, s;
        do {
            u = 2 * uniform() - 1;
            v = 2 * uniform() - 1;
            s = u * u + v * v;
        } while (s >= 1 || s == 0);
        const double f = std::sqrt(-2 * std::log(s) / s);
        spare_ = v * f;
        has_spare_ = true;
        return u * f;
    }
    // Uniform on [0, 1), 53 bits.
    double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

  private:
    std::mt19937_64 rng_;
    double spare_ = 0;
    bool has_spare_ = false;
};

#endif
