// Writes a small demo set into a folder: a music-like 16-bit original and two compare
// files with known delays and gains, one 32-bit float and one 32-bit integer.
#include <cstdio>
#include <string>

#include "wav_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_set DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int32_t frames = 5 * 44100;
    std::vector<double> original = music_signal(frames, 1);
    std::vector<double> lossy1 = delayed(original, 1105, 0.8, frames, 2);
    std::vector<double> lossy2 = delayed(original, -300, 1.25, frames, 3);
    bool ok = write_wav(dir + "/original.wav", stereo16(to_int16(original))) &&
              write_wav(dir + "/lossy1.wav", stereo_float(to_float(lossy1))) &&
              write_wav(dir + "/lossy2.wav", stereo32(to_int32(lossy2)));
    if (!ok) {
        std::fprintf(stderr, "make_demo_set: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::printf("demo set in %s: original.wav (16-bit), lossy1.wav (float, delay 1105, gain 0.8), "
                "lossy2.wav (32-bit, delay -300, gain 1.25)\n",
                dir.c_str());
    return 0;
}
