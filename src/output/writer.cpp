#include "output/writer.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wavin/stream_reader.h"

namespace {

constexpr double CLIP_LEVEL = 32440;

struct file_identity {
    dev_t dev;
    ino_t ino;
    bool known;
};

file_identity identity_of_stream(FILE* fp) {
    struct stat st;
    if (fp == nullptr || fstat(fileno(fp), &st) != 0) return {0, 0, false};
    return {st.st_dev, st.st_ino, true};
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino;
}

int64_t window_start(const wav_common* wc, int32_t smallest_delay) {
    int64_t frame_bytes = wc->is_16bit ? 4 : 8;
    return static_cast<int64_t>(wc->data_start) +
           frame_bytes * (static_cast<int64_t>(wc->offset) - static_cast<int64_t>(smallest_delay));
}

// Reads the next input value of the window in full-scale units of its coding; a value
// the input does not hold (a data chunk cut short) is silence.
struct window_source {
    stream_reader reader;
    int32_t is_float;
    int32_t is_16bit;
    int32_t clip;
};

void window_source_open(window_source* src, const wav_common* wc, int32_t smallest_delay, int64_t values,
                        int32_t clip_input) {
    // A window that reaches past the end of the input is no error: what is missing reads as silence.
    if (fseeko(wc->fp, static_cast<off_t>(window_start(wc, smallest_delay)), SEEK_SET) != 0) {
        stream_reader_init(&src->reader, nullptr, 0);
    } else {
        int64_t width = (wc->is_float || !wc->is_16bit) ? 4 : 2;
        stream_reader_init(&src->reader, wc->fp, values * width);
    }
    src->is_float = wc->is_float;
    src->is_16bit = wc->is_16bit;
    src->clip = clip_input;
}

float next_float(window_source* src) {
    unsigned char b[4];
    if (stream_reader_take(&src->reader, b, 4) != 4) return 0.0f;
    float x = le_f32(b);
    if (src->clip) x = std::fmax(std::fmin(x, 1.0f), -1.0f);
    return x;
}

int32_t next_int(window_source* src) {
    unsigned char b[4];
    if (src->is_16bit) {
        if (stream_reader_take(&src->reader, b, 2) != 2) return 0;
        return le_i16(b);
    }
    if (stream_reader_take(&src->reader, b, 4) != 4) return 0;
    return le_i32(b);
}

// One output block of values: the writer's fwrite sizes are those of the plain writer.
constexpr size_t BLOCK_VALUES = 1 << 15;
// Values decoded, scaled and rounded in one go, small enough to stay in the first-level cache.
constexpr size_t STRIP_VALUES = 1 << 11;

// The window's raw bytes a block at a time, with the values of the window_source: the
// stream holds a prefix of the window and everything past it, a value cut short included,
// reads as silence.
struct block_source {
    FILE* fp;
    int64_t limit;
    size_t width;
    int32_t is_float;
    int32_t clip;
    unsigned char raw[BLOCK_VALUES * 4];
};

void block_source_open(block_source* src, const wav_common* wc, int32_t smallest_delay, int64_t values,
                       int32_t clip_input) {
    src->width = (wc->is_float || !wc->is_16bit) ? 4 : 2;
    src->is_float = wc->is_float;
    src->clip = clip_input;
    if (fseeko(wc->fp, static_cast<off_t>(window_start(wc, smallest_delay)), SEEK_SET) != 0) {
        src->fp = nullptr;
        src->limit = 0;
    } else {
        src->fp = wc->fp;
        src->limit = values * static_cast<int64_t>(src->width);
    }
}

// Fills raw with the bytes of the next n values (n <= BLOCK_VALUES), zero where the input
// holds no whole value.
void block_source_fill(block_source* src, size_t n) {
    const size_t bytes = n * src->width;
    size_t want = src->limit < static_cast<int64_t>(bytes) ? static_cast<size_t>(src->limit) : bytes;
    size_t got = 0;
    // Reads as the stream reader does: on until the window is read or the stream gives nothing.
    while (got < want && src->fp != nullptr) {
        size_t r = std::fread(src->raw + got, 1, want - got, src->fp);
        if (r == 0) src->fp = nullptr;
        got += r;
    }
    src->limit -= static_cast<int64_t>(got);
    size_t whole = got - got % src->width;
    std::memset(src->raw + whole, 0, bytes - whole);
}

// Values first .. first + n of the filled block in output units, as the plain writer scales them.
void decode_scaled(const block_source* src, size_t first, size_t n, double f, double f_int, double* v) {
    if (src->is_float) {
        const unsigned char* p = src->raw + 4 * first;
        if (src->clip) {
            for (size_t k = 0; k < n; ++k) {
                float x = std::fmax(std::fmin(le_f32(p + 4 * k), 1.0f), -1.0f);
                v[k] = static_cast<double>(x) * f;
            }
        } else {
            for (size_t k = 0; k < n; ++k) v[k] = static_cast<double>(le_f32(p + 4 * k)) * f;
        }
    } else if (src->width == 2) {
        const unsigned char* p = src->raw + 2 * first;
        for (size_t k = 0; k < n; ++k) v[k] = static_cast<int32_t>(le_i16(p + 2 * k)) * f_int;
    } else {
        const unsigned char* p = src->raw + 4 * first;
        for (size_t k = 0; k < n; ++k) v[k] = le_i32(p + 4 * k) * f_int;
    }
}

// The difference reference values of the filled block, as the plain writer computes them.
void decode_reference(const block_source* src, size_t n, double s, double int_unit, float* ref) {
    if (src->is_float) {
        for (size_t k = 0; k < n; ++k) {
            float x = le_f32(src->raw + 4 * k);
            if (src->clip) x = std::fmax(std::fmin(x, 1.0f), -1.0f);
            ref[k] = static_cast<float>(static_cast<double>(x) * s);
        }
    } else if (src->width == 2) {
        for (size_t k = 0; k < n; ++k)
            ref[k] = static_cast<float>((static_cast<int32_t>(le_i16(src->raw + 2 * k)) * s) * int_unit);
    } else {
        for (size_t k = 0; k < n; ++k) ref[k] = static_cast<float>((le_i32(src->raw + 4 * k) * s) * int_unit);
    }
}

void put_le(unsigned char* p, uint32_t v, int width) {
    for (int k = 0; k < width; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

void write_wav_header(FILE* out, int32_t usable_length, int32_t sample_rate) {
    unsigned char h[44];
    uint32_t data_bytes = 4u * static_cast<uint32_t>(usable_length);
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, data_bytes + 36, 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, 2, 2);
    put_le(h + 24, static_cast<uint32_t>(sample_rate), 4);
    put_le(h + 28, static_cast<uint32_t>(sample_rate) * 4u, 4);
    put_le(h + 32, 4, 2);
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
    // Header write failures are not looked for here; the sample writes that follow report them.
    size_t written = std::fwrite(h, 1, sizeof h, out);
    (void)written;
}

int32_t write_error(const wav_common* wc) {
    std::printf("%s Write error: Disk is full.\r\n", wc->tag);
    return wc->is_float ? 62 : 63;
}

}  // namespace

int16_t round_output_value(double v, int32_t* clips) {
    if (std::isnan(v)) {
        ++*clips;
        return 32767;
    }
    double shifted = v + 40000.5;
    // Only values whose integer part fits an int are converted.
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0)) {
        ++*clips;
        return v > 0 ? 32767 : -32767;
    }
    int64_t r = static_cast<int64_t>(static_cast<int32_t>(shifted)) - 40000;
    if (r > CLIP_LEVEL || r < -CLIP_LEVEL) {
        ++*clips;
        if (r > 32767) r = 32767;
        if (r < -32767) r = -32767;
    }
    return static_cast<int16_t>(r);
}

void convert_block(const double* v, size_t n, int16_t* out, int32_t* clips) {
    int32_t counted = 0;
    for (size_t k = 0; k < n; ++k) {
        double shifted = v[k] + 40000.5;
        // Every shifted value beyond +/-100000 rounds to a clip at full scale of its sign,
        // so bounding it first changes no result. NaN fails both comparisons and takes the
        // upper bound, the value round_output_value gives it.
        shifted = shifted < 100000.0 ? shifted : 100000.0;
        shifted = shifted > -100000.0 ? shifted : -100000.0;
        int32_t r = static_cast<int32_t>(shifted) - 40000;
        counted += static_cast<int32_t>(r > 32440) | static_cast<int32_t>(r < -32440);
        r = r < 32767 ? r : 32767;
        r = r > -32767 ? r : -32767;
        out[k] = static_cast<int16_t>(r);
    }
    *clips += counted;
}

void make_output_name(char* path, int32_t wav_output) {
    size_t len = std::strlen(path);
    if (len >= 4 && (std::strcmp(path + len - 4, ".wav") == 0 || std::strcmp(path + len - 4, ".WAV") == 0)) {
        path[len - 4] = '\0';
    }
    std::strcat(path, wav_output ? ".final.wav" : ".raw");
}

namespace {

// The difference reference, the original's window at G and its own gain, value by value.
void fill_reference_plain(window_source* src, const wav_common* orig, double s, double int_unit, int64_t values,
                          float* reference) {
    for (int64_t i = 0; i < values; ++i) {
        double v = orig->is_float ? static_cast<double>(next_float(src)) * s : (next_int(src) * s) * int_unit;
        reference[i] = static_cast<float>(v);
    }
}

void fill_reference_blocks(block_source* src, double s, double int_unit, int64_t values, float* reference) {
    for (int64_t done = 0; done < values;) {
        size_t n = values - done < static_cast<int64_t>(BLOCK_VALUES) ? static_cast<size_t>(values - done) : BLOCK_VALUES;
        block_source_fill(src, n);
        decode_reference(src, n, s, int_unit, reference + done);
        done += static_cast<int64_t>(n);
    }
}

// The output values of one window, written in blocks of 64 KiB; false when a write fails.
bool write_values_plain(window_source* src, const wav_common* wc, FILE* out, double f, double f_int, int64_t values,
                        const float* reference, unsigned char* out_block, size_t block_bytes, int32_t* clips) {
    size_t fill = 0;
    for (int64_t i = 0; i < values; ++i) {
        double v = wc->is_float ? static_cast<double>(next_float(src)) * f : next_int(src) * f_int;
        if (reference != nullptr) v = v - static_cast<double>(reference[i]);
        int16_t r = round_output_value(v, clips);
        put_le(out_block + fill, static_cast<uint16_t>(r), 2);
        fill += 2;
        if (fill == block_bytes) {
            if (std::fwrite(out_block, 1, fill, out) != fill) return false;
            fill = 0;
        }
    }
    return fill == 0 || std::fwrite(out_block, 1, fill, out) == fill;
}

bool write_values_blocks(block_source* src, FILE* out, double f, double f_int, int64_t values,
                         const float* reference, unsigned char* out_block, int32_t* clips) {
    static double scaled[STRIP_VALUES];
    static int16_t rounded[BLOCK_VALUES];
    for (int64_t done = 0; done < values;) {
        size_t n = values - done < static_cast<int64_t>(BLOCK_VALUES) ? static_cast<size_t>(values - done) : BLOCK_VALUES;
        block_source_fill(src, n);
        for (size_t first = 0; first < n; first += STRIP_VALUES) {
            size_t m = n - first < STRIP_VALUES ? n - first : STRIP_VALUES;
            decode_scaled(src, first, m, f, f_int, scaled);
            if (reference != nullptr) {
                const float* ref = reference + done + static_cast<int64_t>(first);
                for (size_t k = 0; k < m; ++k) scaled[k] = scaled[k] - static_cast<double>(ref[k]);
            }
            convert_block(scaled, m, rounded + first, clips);
        }
        for (size_t k = 0; k < n; ++k) {
            uint16_t u = static_cast<uint16_t>(rounded[k]);
            out_block[2 * k] = static_cast<unsigned char>(u);
            out_block[2 * k + 1] = static_cast<unsigned char>(u >> 8);
        }
        if (std::fwrite(out_block, 1, 2 * n, out) != 2 * n) return false;
        done += static_cast<int64_t>(n);
    }
    return true;
}

// Everything but the reading and converting of values is shared, so messages, their order,
// exit codes and file handling cannot differ between the two writers.
int32_t write_outputs(bool blocks, wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                      double global_gain, int32_t usable_length, int32_t smallest_delay, int32_t wav_output,
                      int32_t clip_input, int32_t diff_output) {
    const int64_t values = 2 * static_cast<int64_t>(usable_length);
    // The readers' and writer's blocks are large; keep them off the stack.
    static window_source src;
    static block_source block_src;
    static unsigned char out_block[2 * BLOCK_VALUES];

    // An output must never replace an input, nor an output written earlier in this run.
    file_identity inputs[MAX_WAV_NUM];
    file_identity outputs[MAX_WAV_NUM];
    for (int32_t k = 0; k < file_count; ++k) {
        inputs[k] = identity_of_stream(records[k].fp);
        outputs[k] = {0, 0, false};
    }

    float* reference = nullptr;
    if (diff_output) {
        wav_common* orig = &records[0];
        if (blocks) {
            block_source_open(&block_src, orig, smallest_delay, values, clip_input);
        } else {
            window_source_open(&src, orig, smallest_delay, values, clip_input);
        }
        reference = static_cast<float*>(std::calloc(static_cast<size_t>(values > 0 ? values : 1), sizeof(float)));
        if (reference == nullptr) {
            std::printf("Wav file too long (%d*4Byte), memory too few.\r\n", static_cast<int32_t>(values));
            return 60;
        }
        orig->samples = reference;
        const double s = 32768.0 * orig->gain * global_gain;
        const double int_unit = orig->is_16bit ? 1.0 / 32768.0 : 1.0 / 2147483648.0;
        if (blocks) {
            fill_reference_blocks(&block_src, s, int_unit, values, reference);
        } else {
            fill_reference_plain(&src, orig, s, int_unit, values, reference);
        }
    }

    for (int32_t j = 0; j < file_count; ++j) {
        wav_common* wc = &records[j];
        if (blocks) {
            block_source_open(&block_src, wc, smallest_delay, values, clip_input);
        } else {
            window_source_open(&src, wc, smallest_delay, values, clip_input);
        }

        char* name = paths[j];
        make_output_name(name, wav_output);
        struct stat st;
        bool taken = false;
        if (stat(name, &st) == 0) {
            file_identity existing = {st.st_dev, st.st_ino, true};
            for (int32_t k = 0; k < file_count; ++k) {
                if (same_file(existing, inputs[k]) || same_file(existing, outputs[k])) taken = true;
            }
        }
        FILE* out = taken ? nullptr : std::fopen(name, "wb");
        if (out == nullptr) {
            std::printf("Output path %s is not available.\r\n", name);
            return 61;
        }
        outputs[j] = identity_of_stream(out);

        const double f = (wc->gain * 32768) * global_gain;
        const double f_int = wc->is_16bit ? f / 32768 : f / 2147483648.0;
        if (wav_output) write_wav_header(out, usable_length, wc->sample_rate);

        int32_t clips = 0;
        bool written = blocks ? write_values_blocks(&block_src, out, f, f_int, values, reference, out_block, &clips)
                              : write_values_plain(&src, wc, out, f, f_int, values, reference, out_block,
                                                   sizeof out_block, &clips);
        if (!written) return write_error(wc);
        // A full disk may show only when the stream's buffer goes out.
        if (std::fflush(out) != 0) return write_error(wc);

        if (clips != 0) std::printf("%s Clipped %d times. \r\n", wc->tag, clips);
        std::fclose(wc->fp);
        wc->fp = nullptr;
        if (std::fclose(out) != 0) return write_error(wc);
    }

    std::free(reference);
    records[0].samples = nullptr;
    return 0;
}

}  // namespace

int32_t write_aligned_outputs(wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                              double global_gain, int32_t usable_length, int32_t smallest_delay, int32_t wav_output,
                              int32_t clip_input, int32_t diff_output) {
    return write_outputs(true, records, paths, file_count, global_gain, usable_length, smallest_delay, wav_output,
                         clip_input, diff_output);
}

int32_t write_aligned_outputs_plain(wav_common* records, char (*paths)[PATH_SLOT_SIZE], int32_t file_count,
                                    double global_gain, int32_t usable_length, int32_t smallest_delay,
                                    int32_t wav_output, int32_t clip_input, int32_t diff_output) {
    return write_outputs(false, records, paths, file_count, global_gain, usable_length, smallest_delay, wav_output,
                         clip_input, diff_output);
}
