#include "wavin/wav_header.h"

#include <cstdio>
#include <cstring>

#include "core/name_text.h"
#include "core/platform.h"

namespace {

// Identifiers are printed as text, so each read gets a fresh zero-filled buffer with
// room for a terminator: a short read shows only the bytes it got.
struct chunk_id {
    char text[5];
};

chunk_id read_id(FILE* fp) {
    chunk_id id;
    std::memset(id.text, 0, sizeof id.text);
    size_t got = std::fread(id.text, 1, 4, fp);
    (void)got;
    return id;
}

bool id_is(const chunk_id& id, const char* want) { return std::memcmp(id.text, want, 4) == 0; }

// Little-endian fields; a read that comes up short leaves the missing bytes zero, so a
// file cut inside its header ends the walk through the ordinary statuses.
uint32_t read_le(FILE* fp, int width) {
    unsigned char b[4] = {0, 0, 0, 0};
    size_t got = std::fread(b, 1, static_cast<size_t>(width), fp);
    (void)got;
    uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | b[k];
    return v;
}

uint16_t read_u16(FILE* fp) { return static_cast<uint16_t>(read_le(fp, 2)); }
int32_t read_i32(FILE* fp) { return static_cast<int32_t>(read_le(fp, 4)); }
// RIFF chunk sizes are unsigned: a size of 2^31 or more is a size, never a negative one.
uint32_t read_size(FILE* fp) { return read_le(fp, 4); }

// Passes over n bytes going forward only: a seek where the stream allows it, else block reads.
void skip_bytes(FILE* fp, int64_t n) {
    if (n <= 0) return;
    if (platform_fseek64(fp, n, SEEK_CUR) == 0) return;
    char block[65536];
    while (n > 0) {
        size_t want = n > static_cast<int64_t>(sizeof block) ? sizeof block : static_cast<size_t>(n);
        size_t got = std::fread(block, 1, want, fp);
        if (got == 0) return;
        n -= static_cast<int64_t>(got);
    }
}

// A chunk body and, for an odd size, its pad byte.
void skip_chunk_body(FILE* fp, uint32_t size) { skip_bytes(fp, static_cast<int64_t>(size) + (size & 1)); }

// Whether a chunk whose body starts at the stream's position and is `size` bytes long
// reaches beyond the end of the file. Skipping it would leave nothing to read, so the walk
// would go on over empty identifiers; the size is no use either way. A file whose size the
// system does not tell is walked as before.
bool claims_past_end(FILE* fp, uint32_t size) {
    const int64_t file_size = platform_stream_size(fp);
    const int64_t at = platform_ftell64(fp);
    return file_size >= 0 && at >= 0 && static_cast<int64_t>(size) > file_size - at;
}

// Ends the walk at a chunk that claims more bytes than the file holds: as with a walk that
// runs out of chunks, there is no data chunk to be found. The chunk and its size are named
// unless a line has named them already.
int32_t chunk_past_end(report_sink* report, const char* tag, const chunk_id& id, uint32_t size, bool named) {
    if (!named)
        report_printf(report, "%s Chunk '%s' claims %u bytes, more than the file holds.\r\n", tag, id.text, size);
    report_printf(report, "%s There are no data chunk.\r\n", tag);
    return 7;
}

// Where the name of the file starts: after the last separator of either kind, so that a
// Unix path and a Windows path both show the file rather than its folders.
const char* file_name_part(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

// Length of the well-formed UTF-8 sequence that starts at `s`, or 1 for a byte that
// starts none (an ASCII byte, a stray continuation byte, a lead byte whose sequence is
// cut short, overlong or beyond U+10FFFF, a surrogate).
size_t utf8_sequence_length(const unsigned char* s) {
    const unsigned char lead = s[0];
    size_t seq = 1;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        seq = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        seq = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        seq = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (seq == 1) return 1;
    if (s[1] < low || s[1] > high) return 1;
    // A terminator is no continuation byte, so the checks never read past it.
    for (size_t k = 2; k < seq; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 1;
    }
    return seq;
}

// Bytes of `name` (at most `limit`) that end on a sequence boundary: a cut that would
// fall inside a multi-byte sequence moves back to its first byte. Bytes that are not
// well-formed UTF-8 count one by one and are kept as they are.
size_t utf8_prefix_length(const char* name, size_t limit) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(name);
    size_t len = 0;
    while (len < limit && s[len] != '\0') {
        const size_t seq = utf8_sequence_length(s + len);
        if (len + seq > limit) break;
        len += seq;
    }
    return len;
}

void build_tag(char* tag, int32_t index, const char* path) {
    const char* name = file_name_part(path);
    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "???%2d>", static_cast<int>(index));
    if (len < 0 || len > 20) len = 20;
    size_t name_len = utf8_prefix_length(name, 14);
    std::memcpy(buf + len, name, name_len);
    mask_control_bytes(buf + len, name_len);
    len += static_cast<int>(name_len);
    while (len < 20) buf[len++] = ' ';
    buf[len++] = '>';
    buf[len] = '\0';
    std::memcpy(tag, buf, TAG_SIZE - 1);
    tag[TAG_SIZE - 1] = '\0';
}

// The walk through one file's chunks: its stream, the tag its messages begin with (its
// type code settles as the format is read), and the chunk budget both searches share.
struct header_walk {
    wav_common* wc;
    FILE* fp;
    report_sink* report;
    char tag[TAG_SIZE];
    int32_t budget;  // chunks that may still be looked at, never reset
};

// Every input is read twice, for the analysis and again for the output, so only a regular
// file will do: a pipe gives its bytes once, and a FIFO without a writer blocks.
int32_t open_input(wav_common* wc, const char* path) {
    if (path[0] == '\0') {
        report_line(wc->report, "Cannot open this empty path ''\r");
        return 2;
    }
    bool irregular = false;
    wc->fp = platform_open_input(path, &irregular);
    if (wc->fp != nullptr) return 0;
    report_named(wc->report, "Cannot open this file : ", path, "\r\n");
    if (irregular) {
        report_named(wc->report, "", path,
                     " is not a regular file: inputs are read twice, so they must be regular files.\r\n");
    }
    return 2;
}

// "RIFF", its size (not used) and "WAVE", which is only remarked on when missing.
int32_t read_riff_header(header_walk* w, const char* path) {
    chunk_id riff = read_id(w->fp);
    if (!id_is(riff, "RIFF")) {
        report_printf(w->report, "RIFF != %s\r\n", riff.text);
        report_printf(w->report, "%s Not a valid RIFF WAV File: ", w->tag);
        report_named(w->report, "", path, "\r\n");
        return 3;
    }
    (void)read_i32(w->fp);
    chunk_id wave = read_id(w->fp);
    if (!id_is(wave, "WAVE")) report_printf(w->report, "WAVE != %s\r\n", wave.text);
    return 0;
}

// Skips chunks up to "fmt ", whose identifier is then read. Returns 0, 3 (too many chunks)
// or 7 (a chunk beyond the end of the file).
int32_t find_fmt_chunk(header_walk* w, chunk_id* id) {
    *id = read_id(w->fp);
    for (;;) {
        if (w->budget == 0) {
            report_printf(w->report, "%s Chunks too much.\r\n", w->tag);
            return 3;
        }
        if (id_is(*id, "fmt ")) return 0;
        report_printf(w->report, "%s skipped unknown chunk '%s' while searching 'fmt '.\r\n", w->tag, id->text);
        const uint32_t size = read_size(w->fp);
        if (claims_past_end(w->fp, size)) return chunk_past_end(w->report, w->tag, *id, size, false);
        skip_chunk_body(w->fp, size);
        *id = read_id(w->fp);
        --w->budget;
    }
}

// The format chunk's fields, in file order: format tag, channels, rate, byte rate (which
// gives the sample width), and for an extensible header its sub-format. Sets the record's
// format and the tag's type code. Returns 0 or 4..7.
int32_t read_format(header_walk* w, const chunk_id& fmt_id) {
    wav_common* wc = w->wc;
    FILE* fp = w->fp;
    char* tag = w->tag;
    const uint32_t fmt_size = read_size(fp);
    // Checked once the format fields are read, so that their own messages come first.
    const bool fmt_past_end = claims_past_end(fp, fmt_size);
    uint16_t format_tag = read_u16(fp);
    if (format_tag == 3) {
        wc->is_float = 1;
        std::memcpy(tag, "FLO", 3);
    } else if (format_tag == 1) {
        wc->is_float = 0;
        std::memcpy(tag, "INT", 3);
    } else if (format_tag == 0xFFFE) {
        wc->is_float = 2;
        std::memcpy(tag, "EXT", 3);
    } else {
        report_printf(w->report, "%s This is not a linear(integer) or float PCM. %d\r\n", tag,
                      static_cast<int>(format_tag));
        return 4;
    }

    uint16_t channels = read_u16(fp);
    if (channels != 2) {
        report_printf(w->report, "%s This is not a stereo file. # of channel is %d.\r\n", tag,
                      static_cast<int>(channels));
        return 5;
    }

    int32_t rate = read_i32(fp);
    wc->sample_rate = rate;
    if (rate != 48000 && rate != 44100) {
        report_printf(w->report, "%s The sample rate of this file is %dHz.\r\n", tag, rate);
        if (rate < 2000 || rate > 192000) {
            report_printf(w->report, "%s this file might be collapsed, stopping. \r\n", tag);
            return 6;
        }
        report_printf(w->report, "%s Using sample rate other than 44.1kHz, 48kHz is not recommended.\r\n", tag);
    }

    // 64-bit so that a wild byte rate cannot overflow; any sane header gives the same bits.
    int32_t byte_rate = read_i32(fp);
    int32_t bits = static_cast<int32_t>(static_cast<int64_t>(byte_rate) * 4 / rate);
    if (bits == 16) {
        wc->is_16bit = 1;
        std::memcpy(tag + 1, "nt", 2);
    } else if (bits != 32) {
        report_printf(w->report, "%s This is not a 32bit nor 16bit depth wave file.\r\n", tag);
        report_printf(w->report, "%s This is probably a %d bit wave file.\r\n", tag, bits);
        return 6;
    }

    if (fmt_past_end) return chunk_past_end(w->report, tag, fmt_id, fmt_size, false);
    if (wc->is_float == 2) {
        skip_bytes(fp, 12);
        // The first two bytes of the sub-format identifier are its code.
        uint16_t sub_format = static_cast<uint16_t>(read_le(fp, 4) & 0xFFFF);
        if (sub_format == 3) {
            std::memcpy(tag, "FLX", 3);
        } else {
            std::memcpy(tag, "INX", 3);
            wc->is_float = 0;
        }
        skip_bytes(fp, static_cast<int64_t>(fmt_size) - 28);
    } else {
        skip_bytes(fp, static_cast<int64_t>(fmt_size) - 12);
    }
    if (fmt_size & 1) skip_bytes(fp, 1);
    return 0;
}

// Skips the chunks after the format up to "data". Returns 0 or 7.
int32_t find_data_chunk(header_walk* w) {
    chunk_id id = read_id(w->fp);
    for (;;) {
        if (w->budget == 0) {
            report_printf(w->report, "%s There are no data chunk.\r\n", w->tag);
            return 7;
        }
        if (id_is(id, "data")) return 0;
        const uint32_t size = read_size(w->fp);
        const bool huge = size > 65535;
        if (huge) {
            report_printf(w->report, "%s Huge chunk found, name:%s size:%x \r\n", w->tag, id.text,
                          static_cast<unsigned>(size));
        }
        if (claims_past_end(w->fp, size)) return chunk_past_end(w->report, w->tag, id, size, huge);
        skip_chunk_body(w->fp, size);
        id = read_id(w->fp);
        --w->budget;
    }
}

// The data chunk's size and start, and the whole frames the file holds of what it claims.
// Returns 0 or 7.
int32_t take_data_chunk(header_walk* w) {
    wav_common* wc = w->wc;
    // RIFF sizes are unsigned. Even 2^32 - 1 bytes are fewer than 2^31 frames of 4 bytes,
    // so every frame count fits the record.
    const uint32_t data_size = read_le(w->fp, 4);
    const uint32_t frame_bytes = static_cast<uint32_t>(input_frame_bytes(wc));
    if (data_size % frame_bytes != 0)
        report_printf(w->report, "%s ILLEGAL DATA CHUNK LENGTH : %u\r\n", w->tag, data_size);
    const uint32_t claimed_frames = data_size / frame_bytes;
    const int64_t data_start = platform_ftell64(w->fp);
    if (data_start > INT32_MAX) {
        report_printf(w->report,
                      "%s The data chunk starts at byte %lld, beyond the 2 GiB this program can address.\r\n", w->tag,
                      static_cast<long long>(data_start));
        return 7;
    }
    // A streaming header (size 0xFFFFFFFF or 0x7FFFFFFF) or a file cut short claims more
    // than is there; the analysis and the output use the whole frames the file holds.
    int64_t frames = claimed_frames;
    const int64_t file_size = platform_stream_size(w->fp);
    if (file_size >= 0) {
        const int64_t held = file_size > data_start ? (file_size - data_start) / frame_bytes : 0;
        if (held < frames) {
            report_printf(w->report, "%s Data chunk claims %u frames, the file holds %d; using %d.\r\n", w->tag,
                          claimed_frames, static_cast<int>(held), static_cast<int>(held));
            frames = held;
        }
    }
    wc->data_frames = static_cast<int32_t>(frames);
    wc->frames_claimed = static_cast<int32_t>(claimed_frames);
    wc->data_start = static_cast<int32_t>(data_start);
    return 0;
}

}  // namespace

int32_t wav_validity_check(wav_common* wc, const char* path) {
    int32_t status = open_input(wc, path);
    if (status != 0) return status;
    header_walk w = {wc, wc->fp, wc->report, {}, 10};
    build_tag(w.tag, wc->index, path);
    status = read_riff_header(&w, path);
    chunk_id fmt_id;
    if (status == 0) status = find_fmt_chunk(&w, &fmt_id);
    if (status == 0) status = read_format(&w, fmt_id);
    if (status != 0) return status;
    // From here on the input's messages are its own.
    std::memcpy(wc->tag, w.tag, TAG_SIZE);
    status = find_data_chunk(&w);
    return status != 0 ? status : take_data_chunk(&w);
}
