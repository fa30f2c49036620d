// libFuzzer harness: the block writer against the plain writer on runs described by the
// fuzz input (writer_diff_input.h). Both write the same inputs into the same folder in
// turn; any difference in the exit code, printed bytes, the names left in the folder or
// any byte of an output ends the run with a report.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/wav_common.h"
#include "diff_support.h"
#include "output/writer.h"
#include "output/writer_reference.h"
#include "wav_fixture.h"
#include "writer_diff_input.h"

namespace {

using namespace diff_support;
using namespace writer_diff_input;

std::string dir;

struct file_desc {
    uint8_t flags;
    double gain;
    int32_t offset;
    int32_t data_start;
    std::vector<uint8_t> bytes;  // the whole file
    std::string name;
};

struct writer_case {
    uint8_t options;
    int32_t count;
    int32_t usable_length;
    double global_gain;
    int32_t smallest_delay;
    file_desc files[4];
    std::string description;
};

bool is_float(uint8_t flags) { return (flags & CODING_MASK) >= FLOAT; }
// The width of one value as the writer reads it: float input is 32-bit whatever its rate.
size_t value_bytes(uint8_t flags) { return (flags & CODING_MASK) == INT16 ? 2 : 4; }

void put_le(std::vector<uint8_t>* out, size_t at, uint32_t v, size_t width) {
    if (at + width > out->size()) return;
    for (size_t k = 0; k < width; ++k) (*out)[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Value k of the window as `x` in full-scale units, in the file's coding.
void put_value(file_desc* f, size_t at, double x) {
    const uint8_t coding = f->flags & CODING_MASK;
    if (coding == INT16) {
        const double s = std::fmax(-32768.0, std::fmin(32767.0, std::round(x * 32768.0)));
        put_le(&f->bytes, at, static_cast<uint32_t>(static_cast<int32_t>(s)), 2);
    } else if (coding == INT32) {
        const double s = std::fmax(-2147483648.0, std::fmin(2147483647.0, std::round(x * 2147483648.0)));
        put_le(&f->bytes, at, static_cast<uint32_t>(static_cast<int64_t>(s)), 4);
    } else {
        const float v = static_cast<float>(x);
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        put_le(&f->bytes, at, bits, 4);
    }
}

// Output values next to the edges of the rounding and the clip count.
const double EDGES[] = {32440.5,  32440.49, -32440.5,     -32440.51,     32767.5, -32767.5, -32768.0, 40000.0,
                        -40000.5, -40001.0, 2147483648.0, -2147483649.0, 0.5,     -0.5,     1e300,    -1e300};

writer_case describe(const uint8_t* data, size_t size) {
    byte_reader in(data, size);
    writer_case c;
    c.options = in.u8();
    c.count = 1 + ((c.options >> COUNT_SHIFT) & 3);
    c.usable_length = 1 + in.u16();
    c.global_gain = in.u8() / 255.0;
    c.smallest_delay = -static_cast<int32_t>(in.u16() % 4411);
    random_source r{in.u32()};
    const size_t values = 2 * static_cast<size_t>(c.usable_length);
    std::string text;
    for (int32_t k = 0; k < c.count; ++k) {
        file_desc& f = c.files[k];
        f.flags = in.u8();
        const uint8_t gain_code = in.u8();
        f.gain = k == 0 ? 1.0 : (gain_code == 0 ? 0.0 : std::pow(2.0, (gain_code - 128) / 16.0));
        const int32_t start = k == 0 ? -c.smallest_delay : static_cast<int32_t>(in.u16() % 9000);
        if (k == 0) in.u16();
        f.offset = c.smallest_delay + start;
        const int32_t past_end = static_cast<int16_t>(in.u16());
        const double level = std::pow(2.0, (in.u8() - 160) / 8.0);
        f.data_start = 44 + ((f.flags & LONGER_HEADER) ? 7 : 0);
        const int64_t held = std::max<int64_t>(0, static_cast<int64_t>(start) + c.usable_length + past_end);
        // A whole number of frames, and sometimes half a value more.
        const size_t frame = 2 * value_bytes(f.flags);
        f.bytes.assign(static_cast<size_t>(f.data_start) + static_cast<size_t>(held) * frame + (past_end & 1), 0);
        double state[2] = {0.0, 0.0};
        for (int64_t fr = 0; fr < held; ++fr) {
            for (int ch = 0; ch < 2; ++ch) {
                state[ch] = 0.9 * state[ch] + 0.1 * r.uniform();
                put_value(
                    &f, static_cast<size_t>(f.data_start) + static_cast<size_t>(fr) * frame + ch * value_bytes(f.flags),
                    3.0 * level * state[ch]);
            }
        }
        f.name = "in" + std::to_string(k) + ".wav";
        char part[160];
        std::snprintf(part, sizeof part, "; file %d flags 0x%02x gain %g offset %d held %lld frames level %g", k,
                      f.flags, f.gain, f.offset, static_cast<long long>(held), level);
        text += part;
    }
    int32_t events = 0;
    while (in.more()) {
        const uint8_t kind_byte = in.u8();
        const uint16_t where = in.u16();
        const uint8_t value = in.u8();
        uint8_t raw[4];
        const uint8_t kind = (kind_byte & 31) % EVENT_KINDS;
        if (kind == RAW) {
            for (uint8_t& b : raw) b = in.u8();
        }
        ++events;
        file_desc& f = c.files[((kind_byte >> FILE_SHIFT) & 3) % c.count];
        const size_t width = value_bytes(f.flags);
        const int32_t start = f.offset - c.smallest_delay;
        const size_t at = static_cast<size_t>(f.data_start) +
                          (static_cast<size_t>(start) * 2 + static_cast<size_t>(where) * values / 65536) * width;
        switch (kind) {
            case NAN_VALUE:
                if (is_float(f.flags)) put_le(&f.bytes, at, 0x7FC00000u | ((value & 1u) << 31) | (value >> 1), 4);
                break;
            case INF_VALUE:
                if (is_float(f.flags)) put_le(&f.bytes, at, (value & 1) ? 0xFF800000u : 0x7F800000u, 4);
                break;
            case EXTREME:
                if ((f.flags & CODING_MASK) == INT16) put_le(&f.bytes, at, 0x8000u, 2);
                if ((f.flags & CODING_MASK) == INT32) put_le(&f.bytes, at, 0x80000000u, 4);
                if (is_float(f.flags)) put_le(&f.bytes, at, (value & 1) ? 0xFF7FFFFFu : 0x7F7FFFFFu, 4);
                break;
            case EDGE: {
                // Full-scale value x such that x * (gain * 32768) * G is near the edge.
                const double factor = (f.gain * 32768) * c.global_gain;
                if (factor > 0) put_value(&f, at, EDGES[value % (sizeof EDGES / sizeof EDGES[0])] / factor);
                break;
            }
            case RAW:
                for (size_t b = 0; b < width && at + b < f.bytes.size(); ++b) f.bytes[at + b] = raw[b];
                break;
            default:
                break;
        }
    }
    char head[200];
    std::snprintf(head, sizeof head, "options 0x%02x, %d files, L %d, G %g, D %d, %d events", c.options, c.count,
                  c.usable_length, c.global_gain, c.smallest_delay, events);
    c.description = head + text;
    return c;
}

std::vector<std::string> names_in_dir() {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) std::abort();
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void clear_dir() {
    for (const std::string& n : names_in_dir()) std::remove((dir + "/" + n).c_str());
}

struct written {
    int32_t code;
    std::string out;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> contents;
};

written run(const writer_case& c, bool blocks) {
    clear_dir();
    static wav_common records[MAX_WAV_NUM];
    static char paths[MAX_WAV_NUM][PATH_SLOT_SIZE];
    for (int32_t k = 0; k < c.count; ++k) {
        const file_desc& f = c.files[k];
        const std::string path = dir + "/" + f.name;
        if (!write_bytes(path, f.bytes)) std::abort();
        wav_common& wc = records[k];
        init_wav_common(&wc);
        wc.index = k;
        wc.gain = f.gain;
        wc.offset = f.offset;
        wc.data_start = f.data_start;
        wc.is_float = is_float(f.flags);
        wc.is_16bit = (f.flags & CODING_MASK) == INT16 || (f.flags & CODING_MASK) == FLOAT_16BIT_RATE;
        wc.sample_rate = 44100 + 1000 * k;
        std::snprintf(wc.tag, TAG_SIZE, "%s%2d>%-14.14s>", wc.is_float ? "FLO" : "INT", k, f.name.c_str());
        wc.fp = std::fopen(path.c_str(), "rb");
        if (wc.fp == nullptr) std::abort();
        std::snprintf(paths[k], PATH_SLOT_SIZE, "%s", path.c_str());
    }
    written w;
    capture_begin();
    const int32_t wav = (c.options & OPT_WAV) ? 1 : 0;
    const int32_t clip = (c.options & OPT_CLIP) ? 1 : 0;
    const int32_t diff = (c.options & OPT_DIFF) ? 1 : 0;
    w.code = blocks ? write_aligned_outputs(records, paths, c.count, c.global_gain, c.usable_length, c.smallest_delay,
                                            wav, clip, diff)
                    : write_aligned_outputs_plain(records, paths, c.count, c.global_gain, c.usable_length,
                                                  c.smallest_delay, wav, clip, diff);
    w.out = capture_end();
    // A failed run leaves streams open and the reference allocated, for the process's end.
    for (int32_t k = 0; k < c.count; ++k) {
        if (records[k].fp != nullptr) std::fclose(records[k].fp);
        records[k].fp = nullptr;
    }
    std::free(records[0].samples);
    records[0].samples = nullptr;
    w.names = names_in_dir();
    for (const std::string& n : w.names) w.contents.push_back(read_bytes(dir + "/" + n));
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = make_temp_dir("alignex-fuzz-writer-");
    if (dir.empty()) std::abort();
    const std::string out_dir = make_temp_dir("alignex-fuzz-writer-out-");
    if (out_dir.empty()) std::abort();
    capture_stdout_in(out_dir + "/stdout");
    std::remove((out_dir + "/stdout").c_str());
    std::remove(out_dir.c_str());
    std::atexit([] {
        clear_dir();
        std::remove(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const writer_case c = describe(data, size);
    if (verbose()) std::fprintf(stderr, "%s\n", c.description.c_str());
    const written want = run(c, false);
    const written got = run(c, true);
    if (got.code != want.code) {
        report_difference("writer_diff_fuzz",
                          "exit code " + std::to_string(got.code) + ", plain " + std::to_string(want.code),
                          c.description);
    }
    if (got.out != want.out) {
        report_difference("writer_diff_fuzz", "printed " + where_texts_differ(want.out, got.out), c.description);
    }
    if (got.names != want.names) report_difference("writer_diff_fuzz", "the folder holds other names", c.description);
    for (size_t k = 0; k < want.names.size(); ++k) {
        if (got.contents[k] != want.contents[k]) {
            const std::vector<uint8_t>& a = want.contents[k];
            const std::vector<uint8_t>& b = got.contents[k];
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
            report_difference("writer_diff_fuzz",
                              want.names[k] + " differs from byte " + std::to_string(at) + " (sizes " +
                                  std::to_string(a.size()) + ", " + std::to_string(b.size()) + ")",
                              c.description);
        }
    }
    clear_dir();
    return 0;
}
