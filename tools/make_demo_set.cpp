// Writes a small demo set into a folder: a music-like 16-bit original and two compare
// files with known delays and levels, one 32-bit float and one 32-bit integer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wav_fixture.h"

namespace {

enum class coding { float32, int32 };

struct compare_file {
    const char* name;
    coding kind;
    int32_t delay;  // frames by which the music comes later than in the original
    double level;   // factor applied to the original's music
    uint32_t seed;  // noise that fills the frames without a source
};

const compare_file COMPARES[] = {
    {"lossy1.wav", coding::float32, 1105, 0.8, 2},
    {"lossy2.wav", coding::int32, -300, 1.25, 3},
};

}  // namespace

int main(int argc, char** argv) {
    // Five seconds by default; a shorter set keeps checks of the generator quick.
    const int32_t frames = argc == 3 ? std::atoi(argv[2]) : 5 * 44100;
    if ((argc != 2 && argc != 3) || frames < 20000) {
        std::fprintf(stderr, "usage: make_demo_set DIR [FRAMES, at least 20000]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<double> original = music_signal(frames, 1);
    bool ok = write_wav(dir + "/original.wav", stereo16(to_int16(original)));
    for (const compare_file& c : COMPARES) {
        std::vector<double> signal = delayed(original, c.delay, c.level, frames, c.seed);
        wav_layout layout = c.kind == coding::float32 ? stereo_float(to_float(signal)) : stereo32(to_int32(signal));
        // A float file carries the 18-byte fmt chunk with an empty extension (cbSize = 0);
        // readers such as sox warn about the 16-byte one.
        if (c.kind == coding::float32) layout.fmt_size = 18;
        ok = ok && write_wav(dir + "/" + c.name, layout);
    }
    if (!ok) {
        std::fprintf(stderr, "make_demo_set: cannot write into %s\n", dir.c_str());
        return 1;
    }
    // The gain alignex5 reports is the factor that brings a file back to the original's
    // level, so it is the inverse of the level the file was made with.
    std::printf("demo set in %s, %d frames at 44100 Hz:\n", dir.c_str(), frames);
    std::printf("  original.wav  16-bit integer, the reference\n");
    for (const compare_file& c : COMPARES) {
        std::printf("  %-12s  %s, delayed by %d frames, level x%.3f: expect offset %d, gain %.6f\n", c.name,
                    c.kind == coding::float32 ? "32-bit float" : "32-bit integer", c.delay, c.level, c.delay,
                    1.0 / c.level);
    }
    return 0;
}
