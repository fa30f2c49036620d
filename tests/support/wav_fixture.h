#ifndef ALIGNEX_TESTS_WAV_FIXTURE_H
#define ALIGNEX_TESTS_WAV_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

// A chunk placed around "fmt ": `declared_size` is written as its size field, `body` as
// its bytes (a pad byte follows an odd-sized body unless `pad` is false).
struct extra_chunk {
    std::string id;
    int32_t declared_size;
    std::vector<uint8_t> body;
    bool pad = true;
};

extra_chunk make_chunk(const std::string& id, int32_t size);

// Every header field of a WAV file, set one by one; derived fields use -1 for "derive".
struct wav_layout {
    std::string riff_id = "RIFF";
    std::string wave_id = "WAVE";
    uint16_t format_tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
    uint16_t channels = 2;
    int32_t sample_rate = 44100;
    int32_t bits = 16;
    int64_t byte_rate = -1;   // default: rate * channels * bits / 8
    uint16_t sub_format = 1;  // extensible only
    int64_t fmt_size = -1;    // default: 16, or 40 for extensible
    std::vector<extra_chunk> before_fmt;
    std::vector<extra_chunk> after_fmt;
    bool has_data = true;
    int64_t data_size = -1;  // default: size of `data`
    std::vector<uint8_t> data;
    int64_t cut_at = -1;  // keep only this many bytes of the file
};

std::vector<uint8_t> build_wav(const wav_layout& layout);
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool write_wav(const std::string& path, const wav_layout& layout);
std::vector<uint8_t> read_bytes(const std::string& path);

// Interleaved sample data in the three codings.
std::vector<uint8_t> pcm16(const std::vector<int16_t>& values);
std::vector<uint8_t> pcm32(const std::vector<int32_t>& values);
std::vector<uint8_t> f32(const std::vector<float>& values);

// Header of a plain stereo file of the given coding around `data`.
wav_layout stereo16(const std::vector<int16_t>& values, int32_t rate = 44100);
wav_layout stereo32(const std::vector<int32_t>& values, int32_t rate = 44100);
wav_layout stereo_float(const std::vector<float>& values, int32_t rate = 44100);

// A deterministic music-like stereo signal in full-scale units (|v| < 1): a few tones
// with slow amplitude changes plus noise, `frames` frames, interleaved.
std::vector<double> music_signal(int32_t frames, uint32_t seed, double level = 0.4);

// The signal delayed by `delay` frames (content of frame i appears at i + delay), scaled
// by `scale`, `frames` frames long; frames that have no source are filled with new noise.
std::vector<double> delayed(const std::vector<double>& signal, int32_t delay, double scale, int32_t frames,
                            uint32_t seed);

std::vector<int16_t> to_int16(const std::vector<double>& v);
std::vector<int32_t> to_int32(const std::vector<double>& v);
std::vector<float> to_float(const std::vector<double>& v);

// The names in a folder, sorted: what a run left there.
std::vector<std::string> names_in(const std::string& dir);

// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& prefix);

// A fresh temporary directory, removed with everything in it at the end of the scope.
struct temp_dir {
    std::string path;
    explicit temp_dir(const char* prefix);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

#endif
