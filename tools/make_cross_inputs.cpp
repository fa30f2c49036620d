// Writes the inputs of the cross-build comparison (tools/compare_cross.sh) into a folder:
// short files, so that runs under an emulator stay quick, in four sets that between them
// use every input coding, both recommended rates, float values beyond full scale (what
// -clip limits), a compare file whose -diff output clips (the common gain keeps every
// plain output below full scale) and float values that are not finite.
//   codings/  16-bit original; compares in 16-bit, 32-bit integer, float, and extensible
//             float, 32-bit and 16-bit integer
//   loud/     float original; a float compare with peaks above 1.0 (what -clip limits),
//             and a 32-bit compare whose last frames are a loud square wave that is not
//             in the original: it lowers the global gain, and its -diff output clips
//   rate48/   48000 Hz, extensible float original; 16-bit and extensible 32-bit compares
//   nonfinite/ float original; a float compare whose last frame is +Inf and -Inf, a NaN
//             that the arithmetic makes, in the last stored sample (the one sample no
//             energy check sees), and a longer float compare with NaN values of both
//             signs past the run's length: the NaN reports, which each target's C
//             library would print in its own way
//   mushra-phone/ an 11025 Hz sample of a MUSHRA set (tools/compare_batch.sh), whose rate
//             takes no 7 kHz anchor, with the conditions aac, mp3, opus and vorbis
//   mushra-loud/ a 48000 Hz sample of it whose original, limited at full scale, is the
//             loudest of its files: its output comes near full scale and its anchors clip
//   anchors/  16-bit originals at rates from 8000 to 192000 Hz, and a loud one limited at
//             full scale: the inputs of the anchors' comparison (tools/make_anchors)
// Built and run natively only, so both builds read the same bytes.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wav_fixture.h"

namespace {

enum class coding { int16, int32, float32, ext_float, ext_int32, ext_int16 };

wav_layout layout_for(coding kind, const std::vector<double>& signal, int32_t rate) {
    wav_layout w;
    switch (kind) {
        case coding::int16:
            return stereo16(to_int16(signal), rate);
        case coding::int32:
            return stereo32(to_int32(signal), rate);
        case coding::float32:
            return stereo_float(to_float(signal), rate);
        case coding::ext_float:
            w = stereo_float(to_float(signal), rate);
            w.sub_format = 3;
            break;
        case coding::ext_int32:
            w = stereo32(to_int32(signal), rate);
            w.sub_format = 1;
            break;
        case coding::ext_int16:
            w = stereo16(to_int16(signal), rate);
            w.sub_format = 1;
            break;
    }
    w.format_tag = 0xFFFE;
    return w;
}

struct compare_file {
    const char* name;
    coding kind;
    int32_t delay;                                        // frames by which the music comes later than in the original
    double level;                                         // factor applied to the original's music
    uint32_t seed;                                        // noise for the frames without a source
    int32_t tail_frames = 0;                              // the last frames are replaced by a square wave...
    double tail_level = 0.0;                              // ...of this level
    int32_t extra_frames = 0;                             // frames beyond the original's length
    std::vector<std::pair<int32_t, double>> values = {};  // (channel value index, value) set last
};

struct input_set {
    const char* folder;
    int32_t rate;
    coding original_kind;
    uint32_t music_seed;
    std::vector<compare_file> compares;
    double music_level = 0.4;  // music_signal's
};

const int32_t FRAMES = 30000;

std::vector<input_set> sets() {
    return {
        {"codings",
         44100,
         coding::int16,
         11,
         {
             {"int16.wav", coding::int16, 37, 0.9, 21},
             {"int32.wav", coding::int32, -120, 1.1, 22},
             {"float.wav", coding::float32, 1105, 0.8, 23},
             {"extfloat.wav", coding::ext_float, 4, 1.3, 24},
             {"extint32.wav", coding::ext_int32, -7, 0.7, 25},
             {"extint16.wav", coding::ext_int16, 300, 1.05, 26},
         }},
        {"loud",
         44100,
         coding::float32,
         12,
         {
             {"hot.wav", coding::float32, 250, 3.2, 31},
             {"tail.wav", coding::int32, 90, 1.0, 32, 3000, 0.995},
         }},
        {"rate48",
         48000,
         coding::ext_float,
         13,
         {
             {"int16.wav", coding::int16, -33, 1.2, 41},
             {"extint32.wav", coding::ext_int32, 777, 0.6, 42},
         }},
        {"nonfinite",
         44100,
         coding::float32,
         14,
         {
             {"edge.wav",
              coding::float32,
              60,
              0.9,
              51,
              0,
              0.0,
              0,
              {{2 * (FRAMES - 1), INFINITY}, {2 * (FRAMES - 1) + 1, -INFINITY}}},
             {"reports.wav",
              coding::float32,
              -30,
              1.1,
              52,
              0,
              0.0,
              100,
              {{2 * (FRAMES + 3), -NAN},
               {2 * (FRAMES + 20) + 1, NAN},
               {2 * (FRAMES + 41) + 1, -NAN},
               {2 * (FRAMES + 99), -NAN}}},
         }},
        {"mushra-phone",
         11025,
         coding::int16,
         15,
         {
             {"aac.wav", coding::int16, 21, 0.9, 61},
             {"mp3.wav", coding::int32, -14, 1.1, 62},
             {"opus.wav", coding::float32, 230, 0.8, 63},
             {"vorbis.wav", coding::int16, 5, 1.2, 64},
         }},
        {"mushra-loud",
         48000,
         coding::int16,
         16,
         {
             {"aac.wav", coding::int16, 40, 1.0, 71},
             {"mp3.wav", coding::int16, -8, 1.1, 72},
             {"opus.wav", coding::int32, 99, 1.05, 73},
             {"vorbis.wav", coding::int16, 3, 1.2, 74},
         },
         1.6},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_cross_inputs DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (const input_set& s : sets()) {
        const std::string folder = dir + "/" + s.folder;
        mkdir(folder.c_str(), 0777);
        std::vector<double> original = music_signal(FRAMES, s.music_seed, s.music_level);
        ok = ok && write_wav(folder + "/original.wav", layout_for(s.original_kind, original, s.rate));
        for (const compare_file& c : s.compares) {
            std::vector<double> signal = delayed(original, c.delay, c.level, FRAMES + c.extra_frames, c.seed);
            for (int32_t f = FRAMES - c.tail_frames; f < FRAMES; ++f) {
                const double v = (f / 50) % 2 == 0 ? c.tail_level : -c.tail_level;
                signal[2 * static_cast<size_t>(f)] = v;
                signal[2 * static_cast<size_t>(f) + 1] = -v;
            }
            for (const auto& v : c.values) signal.at(static_cast<size_t>(v.first)) = v.second;
            ok = ok && write_wav(folder + "/" + c.name, layout_for(c.kind, signal, s.rate));
        }
    }
    const std::string anchors = dir + "/anchors";
    mkdir(anchors.c_str(), 0777);
    for (int32_t rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000}) {
        const std::vector<int16_t> music = to_int16(music_signal(FRAMES, 17));
        ok = ok && write_wav(anchors + "/rate" + std::to_string(rate) + ".wav", stereo16(music, rate));
    }
    ok = ok && write_wav(anchors + "/loud.wav", stereo16(to_int16(music_signal(FRAMES, 18, 1.6)), 44100));
    if (!ok) {
        std::fprintf(stderr, "make_cross_inputs: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
