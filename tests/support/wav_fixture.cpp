/*
 * Builds WAV files byte by byte from a wav_layout, generates repeatable test signals to put in
 * them, and handles the files and temporary folders around them. A signal usually starts in
 * music_signal as interleaved doubles, may pass through delayed, is turned into samples by a to_
 * function and wrapped in a layout by a stereo function; write_wav then serializes it through
 * build_wav. Randomness comes from a state local to each call, so equal arguments give equal
 * signals.
 */
#include "wav_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Appends the low `width` bytes of v, least significant first: 0x1234 with width 2 becomes 34 12.
// The shift limits width to 8.
void put(std::vector<uint8_t>& out, uint64_t v, int width) {
    for (int k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Writes exactly four bytes: a shorter id is filled up with zeros, a longer one is cut.
void put_id(std::vector<uint8_t>& out, const std::string& id) {
    for (size_t k = 0; k < 4; ++k) out.push_back(k < id.size() ? static_cast<uint8_t>(id[k]) : 0);
}

void put_chunks(std::vector<uint8_t>& out, const std::vector<extra_chunk>& chunks) {
    for (const extra_chunk& c : chunks) {
        put_id(out, c.id);
        put(out, static_cast<uint32_t>(c.declared_size), 4);
        out.insert(out.end(), c.body.begin(), c.body.end());
        // Padding follows the real body length, not the declared size, so the two can disagree on
        // purpose. A 5-byte body takes 8 + 5 + 1 = 14 bytes.
        if (c.pad && (c.body.size() & 1)) out.push_back(0);
    }
}

uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// Drops the low 8 bits, the least random ones in such a generator, and maps the other 24 to [-1,
// 1): 0 gives -1 and 2^23 gives 0.
double noise(uint32_t* state) { return (static_cast<double>(next_random(state) >> 8) / 16777216.0) * 2.0 - 1.0; }

}  // namespace

extra_chunk make_chunk(const std::string& id, int32_t size) {
    extra_chunk c;
    c.id = id;
    c.declared_size = size;
    // A negative size gives an empty body but is still declared: -1 goes out as FF FF FF FF.
    c.body.assign(static_cast<size_t>(size > 0 ? size : 0), 0x5A);
    return c;
}

std::vector<uint8_t> build_wav(const wav_layout& s) {
    const bool ext = s.format_tag == 0xFFFE;
    // Negative values mean "derive". Stereo 16-bit at 44100 Hz gives a byte rate of 44100 * 2 * 16
    // / 8 = 176400, computed in 64 bits so that large test rates do not overflow early.
    const int64_t fmt_size = s.fmt_size >= 0 ? s.fmt_size : (ext ? 40 : 16);
    const int64_t byte_rate =
        s.byte_rate >= 0 ? s.byte_rate : static_cast<int64_t>(s.sample_rate) * s.channels * s.bits / 8;

    std::vector<uint8_t> body;
    put_chunks(body, s.before_fmt);
    put_id(body, "fmt ");
    put(body, static_cast<uint32_t>(fmt_size), 4);
    std::vector<uint8_t> fmt;
    put(fmt, s.format_tag, 2);
    put(fmt, s.channels, 2);
    put(fmt, static_cast<uint32_t>(s.sample_rate), 4);
    put(fmt, static_cast<uint32_t>(byte_rate), 4);
    put(fmt, static_cast<uint32_t>(s.channels * s.bits / 8), 2);
    put(fmt, static_cast<uint32_t>(s.bits), 2);
    // The fields above take 16 bytes; the extension adds 2 + 2 + 4 + 2 + 14 = 24, which makes the
    // default of 40.
    if (ext) {
        put(fmt, 22, 2);
        put(fmt, static_cast<uint32_t>(s.bits), 2);
        put(fmt, 3, 4);
        put(fmt, s.sub_format, 2);
        const uint8_t guid_rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), guid_rest, guid_rest + 14);
    }
    // Forces the requested length: 18 for plain PCM appends two zero bytes, while 14 cuts off the
    // bits field.
    fmt.resize(static_cast<size_t>(fmt_size), 0);
    body.insert(body.end(), fmt.begin(), fmt.end());
    if (fmt_size & 1) body.push_back(0);
    put_chunks(body, s.after_fmt);
    if (s.has_data) {
        put_id(body, "data");
        // data_size changes the size field alone; the bytes that follow are still the whole of
        // `data`.
        put(body, static_cast<uint32_t>(s.data_size >= 0 ? s.data_size : static_cast<int64_t>(s.data.size())), 4);
        body.insert(body.end(), s.data.begin(), s.data.end());
    }

    std::vector<uint8_t> out;
    put_id(out, s.riff_id);
    // The RIFF size counts the wave id and the body but not its own 8-byte header. With 4 data
    // bytes and default fields the body is 8 + 16 + 8 + 4 = 36, the field 40 and the file 48
    // bytes.
    put(out, static_cast<uint32_t>(body.size() + 4), 4);
    put_id(out, s.wave_id);
    out.insert(out.end(), body.begin(), body.end());
    // Cutting comes last, so the size fields still describe the uncut file. A cut at or past the
    // end changes nothing.
    if (s.cut_at >= 0 && static_cast<size_t>(s.cut_at) < out.size()) out.resize(static_cast<size_t>(s.cut_at));
    return out;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so the file is closed even after a short write, and its result counts
    // because buffered bytes may fail to reach the disk just then.
    return std::fclose(f) == 0 && ok;
}

bool write_wav(const std::string& path, const wav_layout& layout) { return write_bytes(path, build_wav(layout)); }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
    std::fclose(f);
    return out;
}

std::vector<uint8_t> pcm16(const std::vector<int16_t>& values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 2);
    for (int16_t v : values) put(out, static_cast<uint16_t>(v), 2);
    return out;
}

std::vector<uint8_t> pcm32(const std::vector<int32_t>& values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 4);
    for (int32_t v : values) put(out, static_cast<uint32_t>(v), 4);
    return out;
}

std::vector<uint8_t> f32(const std::vector<float>& values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 4);
    for (float v : values) {
        uint32_t u;
        // Copies the bit pattern instead of converting the number: 1.0f is 0x3F800000 and is
        // stored as 00 00 80 3F.
        std::memcpy(&u, &v, 4);
        put(out, u, 4);
    }
    return out;
}

wav_layout stereo16(const std::vector<int16_t>& values, int32_t rate) {
    wav_layout s;
    s.sample_rate = rate;
    s.bits = 16;
    s.data = pcm16(values);
    return s;
}

wav_layout stereo32(const std::vector<int32_t>& values, int32_t rate) {
    wav_layout s;
    s.sample_rate = rate;
    s.bits = 32;
    s.data = pcm32(values);
    return s;
}

wav_layout stereo_float(const std::vector<float>& values, int32_t rate) {
    wav_layout s;
    s.format_tag = 3;
    s.sample_rate = rate;
    s.bits = 32;
    s.data = f32(values);
    return s;
}

std::vector<double> music_signal(int32_t frames, uint32_t seed, double level) {
    std::vector<double> out(static_cast<size_t>(frames) * 2);
    uint32_t state = seed * 2654435761u + 12345u;
    // The seed moves the lowest tone: 1 gives 233 Hz. Seeds 7 apart share all four tones and
    // differ in noise and envelope phase.
    const double freqs[4] = {220.0 + (seed % 7) * 13.0, 554.37, 1318.5, 3520.0};
    double phase[4] = {0, 0, 0, 0};
    double step[4];
    // Steps assume 44100 Hz, so a file written with another rate plays the tones at other pitches.
    for (int k = 0; k < 4; ++k) step[k] = 2.0 * M_PI * freqs[k] / 44100.0;
    for (int32_t i = 0; i < frames; ++i) {
        double env = 0.6 + 0.4 * std::sin(2.0 * M_PI * i / 17000.0 + seed);
        double tone = 0;
        for (int k = 0; k < 4; ++k) {
            phase[k] += step[k];
            // Weights 1, 1/2, 1/3 and 1/4 add up to about 2.083. With env at most 1, the peak at
            // level 0.4 stays below 0.4 * (0.45 * 2.083 + 0.35), about 0.515.
            tone += std::sin(phase[k] * (1.0 + 0.002 * std::sin(i / 3000.0))) / (k + 1);
        }
        double n1 = noise(&state);
        // Each channel has its own noise; separate statements fix the order of the draws and so
        // keep the signal repeatable.
        double n2 = noise(&state);
        out[2 * i] = level * (0.45 * env * tone + 0.35 * n1);
        out[2 * i + 1] = level * (0.45 * env * tone * 0.8 + 0.35 * n2);
    }
    return out;
}

std::vector<double> delayed(const std::vector<double>& signal, int32_t delay, double scale, int32_t frames,
                            uint32_t seed) {
    std::vector<double> out(static_cast<size_t>(frames) * 2);
    uint32_t state = seed * 2246822519u + 7u;
    const int64_t source_frames = static_cast<int64_t>(signal.size() / 2);
    for (int32_t i = 0; i < frames; ++i) {
        // With delay 37, frames 0 to 36 are noise and frame 37 takes source frame 0. With -23,
        // frame 0 takes source frame 23 and the noise falls at the end.
        int64_t src = static_cast<int64_t>(i) - delay;
        for (int c = 0; c < 2; ++c) {
            double v = (src >= 0 && src < source_frames) ? signal[2 * src + c] : 0.15 * noise(&state);
            out[2 * static_cast<size_t>(i) + c] = v * scale;
        }
    }
    return out;
}

std::vector<int16_t> to_int16(const std::vector<double>& v) {
    std::vector<int16_t> out(v.size());
    for (size_t k = 0; k < v.size(); ++k) {
        double s = std::lround(v[k] * 32768.0);
        // Full scale does not fit on the positive side: 1.0 rounds to 32768 and is clamped to
        // 32767, while -1.0 gives -32768 exactly.
        out[k] = static_cast<int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
    }
    return out;
}

std::vector<int32_t> to_int32(const std::vector<double>& v) {
    std::vector<int32_t> out(v.size());
    for (size_t k = 0; k < v.size(); ++k) {
        double s = std::llround(v[k] * 2147483648.0);
        // Clamps while still in double, which holds both limits exactly, because converting an
        // out-of-range double to int32_t is undefined.
        out[k] = static_cast<int32_t>(s > 2147483647.0 ? 2147483647.0 : (s < -2147483648.0 ? -2147483648.0 : s));
    }
    return out;
}

// Neither scales nor clamps, so values beyond full scale survive in float files.
std::vector<float> to_float(const std::vector<double>& v) {
    std::vector<float> out(v.size());
    for (size_t k = 0; k < v.size(); ++k) out[k] = static_cast<float>(v[k]);
    return out;
}

std::string make_temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the X characters in place and needs a writable, terminated buffer. On
    // failure the result is an empty string.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    return made ? std::string(made) : std::string();
}

temp_dir::temp_dir(const char* prefix) : path(make_temp_dir(prefix)) {}

temp_dir::~temp_dir() {
    std::error_code ec;
    // An empty path means no folder was made. The error_code form reports a failed removal without
    // throwing from the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so sorting makes results comparable. A folder
    // that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}
