#ifndef ALIGNEX_WAVIN_STREAM_READER_H
#define ALIGNEX_WAVIN_STREAM_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <cerrno>

// Reads a stream in blocks while handing out little-endian values one at a time, with
// the values and end-of-file behaviour of value-by-value reads. It never asks the stream
// for more than `limit` bytes, so it reads exactly what value-by-value reads would.
// `ran_dry` tells that the stream gave out before the limit: it ended, or a read failed
// (`error` then holds errno). Callers that set the limit to what the file held when the
// run began take that for a file changed under the run, not for the end of its data.
struct stream_reader {
    FILE* fp;
    int64_t limit;
    size_t pos;
    size_t len;
    bool ran_dry;
    int error;
    unsigned char block[1 << 16];
};

inline void stream_reader_init(stream_reader* r, FILE* fp, int64_t limit) {
    r->fp = fp;
    r->limit = limit < 0 ? 0 : limit;
    r->pos = 0;
    r->len = 0;
    r->ran_dry = false;
    r->error = 0;
}

// Copies the next `width` bytes into `dst` and returns how many it had. Like a partial
// read of one element, a short count has overwritten only the first bytes of `dst`.
inline size_t stream_reader_take(stream_reader* r, unsigned char* dst, size_t width) {
    if (r->len - r->pos >= width) {
        std::memcpy(dst, r->block + r->pos, width);
        r->pos += width;
        return width;
    }
    size_t done = 0;
    while (done < width) {
        if (r->pos == r->len) {
            if (r->limit == 0 || r->fp == nullptr) break;
            size_t want =
                r->limit < static_cast<int64_t>(sizeof r->block) ? static_cast<size_t>(r->limit) : sizeof r->block;
            errno = 0;
            r->len = std::fread(r->block, 1, want, r->fp);
            r->pos = 0;
            r->limit -= static_cast<int64_t>(r->len);
            if (r->len == 0) {
                r->limit = 0;
                r->ran_dry = true;
                if (std::ferror(r->fp)) r->error = errno != 0 ? errno : EIO;
                break;
            }
        }
        size_t n = width - done;
        if (n > r->len - r->pos) n = r->len - r->pos;
        std::memcpy(dst + done, r->block + r->pos, n);
        r->pos += n;
        done += n;
    }
    return done;
}

inline int16_t le_i16(const unsigned char* b) {
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
}

inline uint32_t le_u32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

inline int32_t le_i32(const unsigned char* b) { return static_cast<int32_t>(le_u32(b)); }

inline float le_f32(const unsigned char* b) {
    uint32_t u = le_u32(b);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

#endif
