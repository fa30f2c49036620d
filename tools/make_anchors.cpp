// The MUSHRA anchors of an aligned output, as alignex5-batch --method mushra makes them, for
// the comparisons of the builds (tools/compare_anchors.sh runs it natively and under node,
// qemu or wine):
//
//   make_anchors OUTPUT.wav PREFIX   writes PREFIX.anchor3.5.wav and PREFIX.anchor7.wav
//                                    (those the file's rate takes), a line on each
//   make_anchors --taps FROM TO      for each rate from FROM to TO, the length and a digest
//                                    (FNV-1a 64 of their bytes) of each anchor's taps, "-"
//                                    where the rate takes no such anchor; a line a rate
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "output/anchor.h"

namespace {

uint64_t digest(const std::vector<double>& taps) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (double t : taps) {
        uint64_t bits = 0;
        std::memcpy(&bits, &t, sizeof bits);
        for (int k = 0; k < 8; ++k) {
            h ^= (bits >> (8 * k)) & 0xff;
            h *= 0x100000001B3ULL;
        }
    }
    return h;
}

int taps(long from, long to) {
    for (long rate = from; rate <= to; ++rate) {
        std::printf("%ld", rate);
        for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
            // The taps of the rates the anchor is made at, as the batch makes it.
            if (!anchor_fits(id, static_cast<int32_t>(rate))) {
                std::printf(" %s -", anchor_design_of(id)->label);
                continue;
            }
            const std::vector<double> t = anchor_taps(id, static_cast<int32_t>(rate));
            std::printf(" %s %zu %016" PRIx64, anchor_design_of(id)->label, t.size(), digest(t));
        }
        std::printf("\n");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int anchors(const char* input, const std::string& prefix) {
    for (int32_t id = 0; id < ANCHOR_COUNT; ++id) {
        const char* label = anchor_design_of(id)->label;
        FILE* in = std::fopen(input, "rb");
        output_wav w{};
        int err = in == nullptr ? errno : read_output_header(in, &w);
        if (err != 0) {
            std::fprintf(stderr, "make_anchors: %s: %s\n", input,
                         err == EINVAL ? "not an output of alignex5" : std::strerror(err));
            if (in != nullptr) std::fclose(in);
            return 1;
        }
        if (!anchor_fits(id, w.rate)) {
            std::printf("%s: left out at %d Hz\n", label, static_cast<int>(w.rate));
            std::fclose(in);
            continue;
        }
        const std::string name = prefix + "." + label + ".wav";
        FILE* out = std::fopen(name.c_str(), "wb");
        anchor_result r{};
        err = out == nullptr ? errno : write_anchor(in, out, id, w.rate, w.frames, &r);
        std::fclose(in);
        if (out != nullptr && std::fclose(out) != 0 && err == 0) err = errno != 0 ? errno : EIO;
        if (err != 0) {
            std::fprintf(stderr, "make_anchors: %s: %s\n", name.c_str(), std::strerror(err));
            return 1;
        }
        std::printf("%s: %d taps, %d clips, %" PRId64 " frames at %d Hz\n", label, static_cast<int>(r.taps),
                    static_cast<int>(r.clips), w.frames, static_cast<int>(w.rate));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform_set_binary_stdout();
    if (argc == 4 && std::strcmp(argv[1], "--taps") == 0) {
        const long from = std::strtol(argv[2], nullptr, 10);
        const long to = std::strtol(argv[3], nullptr, 10);
        if (from > 0 && to >= from && to <= 1000000) return taps(from, to);
    } else if (argc == 3) {
        return anchors(argv[1], argv[2]);
    }
    std::fprintf(stderr, "usage: make_anchors OUTPUT.wav PREFIX | make_anchors --taps FROM TO\n");
    return 2;
}
