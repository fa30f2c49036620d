// libFuzzer harness: the block writer (write_aligned_outputs) against its plain twin
// (write_aligned_outputs_plain). It checks only the conversion and the file handling of the
// one against the other; no value, message or file is checked against an independent model
// of what the writer should do, so a fault both writers share goes unseen. Compared: the
// exit code, the printed bytes, every name left under the harness's folder with its type and
// permission bits, and the bytes of every file (the target of every link) there. The twins
// share all but the reading and converting of values: the name checks, the temporary files
// and the messages meet only themselves, and show a fault only where it crashes, trips a
// sanitizer, or breaks one of the checks each run gets on its own: no temporary file and no
// name the run should not make is left, and each temporary file lies next to the file its
// output takes the place of and keeps whole characters of that file's name.
//
// The runs are described by the fuzz input (writer_diff_input.h): the inputs' codings and
// values, their names (case pairs, one output's name another's input, names near 255 bytes
// of UTF-8, control characters, subfolders), what stands at the outputs' names (files,
// folders, a FIFO, links) and a fault plan for the streams: an input read through a double
// that fails its reads or positionings, or cut after it was opened; an output written
// through a double that fails its writes, its close or its making. Both writers write the
// same inputs into the same folder in turn, each from a folder made afresh.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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
    int64_t window_start;        // byte of the file at which the writer's window starts
    std::vector<uint8_t> bytes;  // the whole file
    std::string name;            // under the harness's folder, its own folder included
    uint8_t at_output;
};

// At most one faulty input and one faulty output a run: the first failure ends it.
struct fault_plan {
    uint8_t input;
    int32_t input_file;
    bool armed_later;
    int64_t input_at;  // byte of the file at which reads fail or the file is cut
    uint8_t output;
    int32_t output_index;
    int error;
    int64_t good_bytes;
};

struct writer_case {
    uint8_t options;
    int32_t count;
    int32_t usable_length;
    double global_gain;
    int32_t smallest_delay;
    file_desc files[4];
    fault_plan fault;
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

// Names that meet: case pairs, two inputs with one output name, an output named as an
// input, an empty stem, letters whose case only Unicode folds.
const char* const TABLE_NAMES[16] = {"a.wav",     "A.wav",        "a.WAV",        "a.Wav",       "A.WAV", "x.wav",
                                     "x.WAV",     "c.wav",        "c.raw",        "c.final.wav", "c",     ".wav",
                                     "c.WAV.wav", "\xc3\xa9.wav", "\xc3\x89.wav", "c.raw.wav"};

// What a name may hold that a terminal or printf must not take for its own: C0 and C1
// controls, bytes that are no UTF-8, a cut sequence, a directive, a bidi override.
const char* const CONTROL_PARTS[16] = {"\n",       "\t", "\r", "\x01", "\x1b[1m",  "\x7f",         "\xff", "\xc3",
                                       "\xe2\x82", "\\", " ",  "%s%n", "\xc2\x85", "\xe2\x80\xae", "\"",   "*?"};

const char* const FOLDERS[4] = {"", "sub/", "sub/deeper/", "Sub/"};

std::string long_name(int32_t k, uint8_t param) {
    static const char* const CHARS[4] = {"n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e"};
    const size_t length = 232 + (param >> 4);
    std::string stem = std::to_string(k) + std::string(param & 3, '_');
    const std::string c = CHARS[(param >> 2) & 3];
    while (stem.size() + c.size() <= length) stem += c;
    stem.append(length - stem.size(), 'z');
    return stem + ".wav";
}

std::string make_name(int32_t k, uint8_t code, uint8_t param) {
    std::string base;
    switch (code & NAME_KIND_MASK) {
        case NAME_TABLE:
            base = TABLE_NAMES[param % 16];
            break;
        case NAME_LONG:
            base = long_name(k, param);
            break;
        case NAME_CONTROL:
            base = "in" + std::to_string(k) + CONTROL_PARTS[param % 16] + ".wav";
            break;
        default:
            base = "in" + std::to_string(k) + ".wav";
            break;
    }
    return FOLDERS[(code >> FOLDER_SHIFT) & 3] + base;
}

// A name as the description shows it: bytes outside printable ASCII as \xNN.
std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return out;
}

// Where a fault lies: `fraction` / 65536 of `bytes` past `start`, plus `extra`.
int64_t place(int64_t start, int64_t bytes, uint16_t fraction, int32_t extra) {
    return std::max<int64_t>(0, start + static_cast<int64_t>(fraction) * bytes / 65536 + extra);
}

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
        const uint8_t name_code = in.u8();
        const uint8_t name_param = in.u8();
        f.name = make_name(k, name_code, name_param);
        f.at_output = (name_code >> AT_OUTPUT_SHIFT) & AT_OUTPUT_MASK;
        f.data_start = 44 + ((f.flags & LONGER_HEADER) ? 7 : 0);
        const int64_t held = std::max<int64_t>(0, static_cast<int64_t>(start) + c.usable_length + past_end);
        // A whole number of frames, and sometimes half a value more.
        const size_t frame = 2 * value_bytes(f.flags);
        f.window_start = f.data_start + static_cast<int64_t>(start) * static_cast<int64_t>(frame);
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
        char part[200];
        std::snprintf(part, sizeof part,
                      "; file %d flags 0x%02x gain %g offset %d held %lld frames level %g at output %d", k, f.flags,
                      f.gain, f.offset, static_cast<long long>(held), level, f.at_output);
        text += part + (" name " + shown(f.name));
    }

    fault_plan& p = c.fault;
    const uint8_t input_code = in.u8();
    const uint16_t input_fraction = in.u16();
    const int32_t input_extra = static_cast<int8_t>(in.u8());
    const uint8_t output_code = in.u8();
    const uint16_t output_fraction = in.u16();
    const int32_t output_extra = in.u8();
    p.input = input_code & INPUT_FAULT_MASK;
    p.input_file = ((input_code >> INPUT_FILE_SHIFT) & 3) % c.count;
    p.armed_later = (input_code & INPUT_ARMED_LATER) != 0;
    const file_desc& bad = c.files[p.input_file];
    p.input_at =
        place(bad.window_start, static_cast<int64_t>(values * value_bytes(bad.flags)), input_fraction, input_extra);
    p.output = output_code & OUTPUT_FAULT_MASK;
    p.output_index = ((output_code >> OUTPUT_SHIFT) & 3) % c.count;
    p.error = (output_code & OUTPUT_NO_SPACE) ? ENOSPC : EIO;
    const int64_t output_bytes = ((c.options & OPT_WAV) ? 44 : 0) + 4 * static_cast<int64_t>(c.usable_length);
    p.good_bytes = place(0, output_bytes, output_fraction, output_extra);
    char fault_text[200];
    std::snprintf(fault_text, sizeof fault_text,
                  "; input fault %d on file %d%s at byte %lld; output fault %d (%s) on output %d after %lld bytes",
                  p.input, p.input_file, p.armed_later ? " armed later" : "", static_cast<long long>(p.input_at),
                  p.output, p.error == ENOSPC ? "ENOSPC" : "EIO", p.output_index, static_cast<long long>(p.good_bytes));
    text += fault_text;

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

std::string folder_of(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string base_of(const std::string& name) { return name.substr(folder_of(name).size()); }

std::string output_name(const std::string& name, bool wav) {
    char path[PATH_SLOT_SIZE];
    std::snprintf(path, sizeof path, "%s", name.c_str());
    make_output_name(path, wav ? 1 : 0);
    return path;
}

// What the harness put in the folder before a run, and where the run may write.
struct layout {
    std::set<std::string> placed;
    std::set<std::string> outputs;  // the outputs' names, and the files their links lead to
    std::string targets[4];         // where each output goes: its name, or the file its link leads to
};

// A run that broke a rule each run is held to on its own.
[[noreturn]] void report_wrong(bool blocks, const std::string& what, const writer_case& c) {
    std::fprintf(stderr, "\nwriter_diff_fuzz: the %s writer %s\ncase: %s\n", blocks ? "block" : "plain", what.c_str(),
                 c.description.c_str());
    std::fflush(stderr);
    std::abort();
}

// A temporary file of an output named `stem`: the name, cut to 237..240 bytes when longer
// (at a character's start), then '.' and six letters or digits.
bool is_temp_of(const std::string& name, const std::string& stem) {
    if (name.size() < 8 || name[name.size() - 7] != '.') return false;
    for (size_t k = name.size() - 6; k < name.size(); ++k) {
        const char ch = name[k];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
    }
    const size_t kept = name.size() - 7;
    if (kept > stem.size() || stem.compare(0, kept, name, 0, kept) != 0) return false;
    return kept == stem.size() || (kept >= 237 && kept <= 240);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What of an output's name its temporary file keeps, so that the two stay within 255
// bytes: all of it up to 240 bytes; of a longer one the longest start that ends where a
// character begins.
bool kept_whole_characters(const std::string& stem, size_t kept) {
    if (stem.size() <= 240) return kept == stem.size();
    if (kept < 237 || kept > 240 || is_continuation(stem[kept])) return false;
    for (size_t k = kept + 1; k <= 240; ++k) {
        if (!is_continuation(stem[k])) return false;
    }
    return true;
}

// The streams' doubles. A fault of the input lies at a place in the file, not after a
// count of bytes handed out: what the stdio layer asks of the double follows the sizes the
// writer asks for, which differ between the two (the plain writer 64 KiB at a time, the
// block writer a block of values), and its own read-ahead. A read fails when it asks for a
// byte at or past the place, which both writers do or neither: both read their whole
// window and no further, and stop at the block that could not be filled. A fault armed
// later waits for the first output's stream to be made.
bool later_faults_armed = false;

struct faulty_input {
    FILE* real;
    int64_t pos;
    int64_t fail_at;  // -1: reads never fail
    bool seek_fails;
    bool armed_later;
};

bool armed(const faulty_input* in) { return !in->armed_later || later_faults_armed; }

ssize_t faulty_read(void* cookie, char* buf, size_t size) {
    faulty_input* in = static_cast<faulty_input*>(cookie);
    if (armed(in) && in->fail_at >= 0) {
        if (in->pos >= in->fail_at) {
            errno = EIO;
            return -1;
        }
        size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), in->fail_at - in->pos));
    }
    const ssize_t got = pread(fileno(in->real), buf, size, static_cast<off_t>(in->pos));
    if (got > 0) in->pos += got;
    return got;
}

int faulty_seek(void* cookie, off64_t* offset, int whence) {
    faulty_input* in = static_cast<faulty_input*>(cookie);
    if (armed(in) && in->seek_fails) {
        errno = EIO;
        return -1;
    }
    int64_t base = 0;
    if (whence == SEEK_CUR) base = in->pos;
    if (whence == SEEK_END) {
        struct stat st;
        if (fstat(fileno(in->real), &st) != 0) return -1;
        base = st.st_size;
    }
    if (base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    in->pos = base + *offset;
    *offset = in->pos;
    return 0;
}

int faulty_input_close(void* cookie) {
    faulty_input* in = static_cast<faulty_input*>(cookie);
    const int rc = std::fclose(in->real);
    delete in;
    return rc;
}

// Writes fail with `error` once `good_bytes` are written (-1: never), the close with it
// when `close_fails`. Both writers hand the stream the same writes, so a count serves here.
struct faulty_output {
    int fd;
    int64_t good_bytes;
    bool close_fails;
    int error;
};

ssize_t faulty_write(void* cookie, const char* buf, size_t size) {
    faulty_output* o = static_cast<faulty_output*>(cookie);
    // A write that fills the disk puts what fits, and fails as the next write(2) would.
    if (o->good_bytes >= 0 && static_cast<int64_t>(size) > o->good_bytes) {
        if (o->good_bytes > 0 && ::write(o->fd, buf, static_cast<size_t>(o->good_bytes)) != o->good_bytes) return -1;
        o->good_bytes = 0;
        errno = o->error;
        return -1;
    }
    const ssize_t put = ::write(o->fd, buf, size);
    if (put > 0 && o->good_bytes >= 0) o->good_bytes -= put;
    return put;
}

int faulty_output_close(void* cookie) {
    faulty_output* o = static_cast<faulty_output*>(cookie);
    int rc = close(o->fd);
    if (o->close_fails) {
        errno = o->error;
        rc = -1;
    }
    delete o;
    return rc;
}

// The run being written, for the output stream opener.
const writer_case* current = nullptr;
const layout* current_layout = nullptr;
bool current_blocks = false;
int32_t outputs_opened = 0;
std::string real_dir;  // the harness's folder as the system names it

void arm_later_faults() {
    later_faults_armed = true;
    const fault_plan& p = current->fault;
    if (p.input == INPUT_CUT && p.armed_later) {
        const file_desc& f = current->files[p.input_file];
        const int64_t length = std::min<int64_t>(p.input_at, static_cast<int64_t>(f.bytes.size()));
        if (truncate((dir + "/" + f.name).c_str(), static_cast<off_t>(length)) != 0) std::abort();
    }
}

// The temporary file of output `index`, seen through its descriptor: it lies next to the
// file the output replaces and keeps what it should of that file's name.
void check_temp_name(int fd, int32_t index) {
    char made[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), made, sizeof made);
    if (n < 0) std::abort();
    const std::string temp(made, static_cast<size_t>(n));
    const std::string& target = current_layout->targets[index];
    const std::string folder = real_dir + "/" + folder_of(target);
    const std::string stem = base_of(target);
    const std::string name = temp.substr(folder_of(temp).size());
    if (folder_of(temp) != folder || !is_temp_of(name, stem) || !kept_whole_characters(stem, name.size() - 7)) {
        report_wrong(current_blocks, "made the temporary file " + shown(temp) + " for " + shown(target), *current);
    }
}

FILE* open_output(int fd) {
    const int32_t index = outputs_opened++;
    if (index == 0) arm_later_faults();
    check_temp_name(fd, index);
    const fault_plan& p = current->fault;
    if (index != p.output_index || p.output == OUTPUT_NONE) return fdopen(fd, "wb");
    if (p.output == OUTPUT_OPEN_FAILS) {
        errno = EMFILE;
        return nullptr;
    }
    static const cookie_io_functions_t io = {nullptr, faulty_write, nullptr, faulty_output_close};
    faulty_output* o = new faulty_output{fd, p.output == OUTPUT_WRITE_FAILS ? p.good_bytes : -1,
                                         p.output == OUTPUT_CLOSE_FAILS, p.error};
    FILE* out = fopencookie(o, "wb", io);
    if (out == nullptr) delete o;
    return out;
}

// One name under the harness's folder, as a run left it.
struct entry {
    std::string name;
    mode_t mode;
    std::string content;  // a file's bytes, a link's target
    bool operator==(const entry& o) const { return name == o.name && mode == o.mode && content == o.content; }
};

void list_into(const std::string& rel, std::vector<entry>* out) {
    DIR* d = opendir((dir + "/" + rel).c_str());
    if (d == nullptr) std::abort();
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) {
        const std::string name = rel.empty() ? n : rel + "/" + n;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) std::abort();
        entry e{name, st.st_mode, {}};
        if (S_ISREG(st.st_mode)) {
            const std::vector<uint8_t> bytes = read_bytes(path);
            e.content.assign(bytes.begin(), bytes.end());
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            if (n < 0) std::abort();
            e.content.assign(target, static_cast<size_t>(n));
        }
        out->push_back(e);
        if (S_ISDIR(st.st_mode)) list_into(name, out);
    }
}

std::vector<entry> listing() {
    std::vector<entry> out;
    list_into("", &out);
    std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    return out;
}

int remove_one(const char* path, const struct stat*, int, struct FTW* at) {
    if (at->level > 0 && std::remove(path) != 0) std::abort();
    return 0;
}

// Everything under the folder goes, folders too, so that each run starts from nothing.
void clear_dir() {
    if (nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) std::abort();
    if (!listing().empty()) std::abort();
}

void place_file(const std::string& name, const std::vector<uint8_t>& bytes, layout* l) {
    if (!write_bytes(dir + "/" + name, bytes)) std::abort();
    l->placed.insert(name);
}

// What stands at file k's output name before the run, unless something of the run has
// the name already.
void place_at_output(const writer_case& c, int32_t k, layout* l) {
    const file_desc& f = c.files[k];
    const std::string out = output_name(f.name, (c.options & OPT_WAV) != 0);
    l->outputs.insert(out);
    l->targets[k] = out;
    const std::string path = dir + "/" + out;
    struct stat st;
    // A name too long for the system stays free too.
    if (f.at_output == AT_OUTPUT_NOTHING || lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    const std::string linked = folder_of(out) + "ln" + std::to_string(k) + ".dat";
    bool made = true;
    switch (f.at_output) {
        case AT_OUTPUT_FILE:
            place_file(out, earlier, l);
            made = chmod(path.c_str(), 0604) == 0;
            break;
        case AT_OUTPUT_FOLDER:
            made = mkdir(path.c_str(), 0755) == 0;
            l->placed.insert(out);
            place_file(out + "/inside", earlier, l);
            break;
        case AT_OUTPUT_FIFO:
            made = mkfifo(path.c_str(), 0644) == 0;
            break;
        case AT_OUTPUT_LINK_NEW:
            made = symlink(base_of(linked).c_str(), path.c_str()) == 0;
            l->outputs.insert(linked);
            l->targets[k] = linked;
            break;
        case AT_OUTPUT_LINK_FILE:
            place_file(linked, earlier, l);
            made = symlink(base_of(linked).c_str(), path.c_str()) == 0;
            l->outputs.insert(linked);
            l->targets[k] = linked;
            break;
        case AT_OUTPUT_LINK_INPUT:
            // Refused, unless the input is read through the double, whose file the writer
            // cannot tell: then the output replaces the input.
            made = symlink(base_of(f.name).c_str(), path.c_str()) == 0;
            l->outputs.insert(f.name);
            l->targets[k] = f.name;
            break;
        default:
            made = symlink(base_of(out).c_str(), path.c_str()) == 0;
            break;
    }
    if (!made) std::abort();
    l->placed.insert(out);
}

// Each run on its own: no temporary file is left, and no name but those of the harness and
// of the outputs.
void check_names_left(const writer_case& c, bool blocks, const layout& l, const std::vector<entry>& left) {
    for (const entry& e : left) {
        if (l.placed.count(e.name) != 0) continue;
        for (const std::string& out : l.outputs) {
            if (folder_of(out) == folder_of(e.name) && is_temp_of(base_of(e.name), base_of(out))) {
                report_wrong(blocks, "left a temporary file: " + shown(e.name), c);
            }
        }
        if (l.outputs.count(e.name) == 0) report_wrong(blocks, "left a name it should not make: " + shown(e.name), c);
    }
}

struct written {
    int32_t code;
    std::string out;
    std::vector<entry> left;
};

written run(const writer_case& c, bool blocks) {
    clear_dir();
    layout l;
    for (const char* folder : {"sub", "sub/deeper", "Sub"}) {
        if (mkdir((dir + "/" + folder).c_str(), 0755) != 0) std::abort();
        l.placed.insert(folder);
    }
    for (int32_t k = 0; k < c.count; ++k) place_file(c.files[k].name, c.files[k].bytes, &l);
    for (int32_t k = 0; k < c.count; ++k) place_at_output(c, k, &l);

    static wav_common records[MAX_WAV_NUM];
    static char paths[MAX_WAV_NUM][PATH_SLOT_SIZE];
    const fault_plan& p = c.fault;
    for (int32_t k = 0; k < c.count; ++k) {
        const file_desc& f = c.files[k];
        const std::string path = dir + "/" + f.name;
        wav_common& wc = records[k];
        init_wav_common(&wc);
        wc.index = k;
        wc.gain = f.gain;
        wc.offset = f.offset;
        wc.data_start = f.data_start;
        wc.is_float = is_float(f.flags);
        wc.is_16bit = (f.flags & CODING_MASK) == INT16 || (f.flags & CODING_MASK) == FLOAT_16BIT_RATE;
        wc.sample_rate = 44100 + 1000 * k;
        std::snprintf(wc.tag, TAG_SIZE, "%s%2d>%-14.14s>", wc.is_float ? "FLO" : "INT", k, base_of(f.name).c_str());
        wc.fp = std::fopen(path.c_str(), "rb");
        if (wc.fp == nullptr) std::abort();
        std::snprintf(paths[k], PATH_SLOT_SIZE, "%s", path.c_str());
    }
    if (p.input == INPUT_CUT && !p.armed_later) {
        const file_desc& f = c.files[p.input_file];
        const int64_t length = std::min<int64_t>(p.input_at, static_cast<int64_t>(f.bytes.size()));
        if (truncate(paths[p.input_file], static_cast<off_t>(length)) != 0) std::abort();
    }
    if (p.input == INPUT_READ_FAILS || p.input == INPUT_SEEK_FAILS) {
        // The double has no descriptor, so the writer cannot tell which file it reads: an
        // output name that leads to this input is not refused, by either writer.
        static const cookie_io_functions_t io = {faulty_read, nullptr, faulty_seek, faulty_input_close};
        wav_common& wc = records[p.input_file];
        faulty_input* fi = new faulty_input{wc.fp, 0, p.input == INPUT_READ_FAILS ? p.input_at : -1,
                                            p.input == INPUT_SEEK_FAILS, p.armed_later};
        wc.fp = fopencookie(fi, "rb", io);
        if (wc.fp == nullptr) std::abort();
    }
    current = &c;
    current_layout = &l;
    current_blocks = blocks;
    outputs_opened = 0;
    later_faults_armed = false;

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
    current = nullptr;
    current_layout = nullptr;
    w.left = listing();
    check_names_left(c, blocks, l, w.left);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = make_temp_dir("alignex-fuzz-writer-");
    if (dir.empty()) std::abort();
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) std::abort();
    real_dir = real;
    std::free(real);
    const std::string out_dir = make_temp_dir("alignex-fuzz-writer-out-");
    if (out_dir.empty()) std::abort();
    capture_stdout_in(out_dir + "/stdout");
    std::remove((out_dir + "/stdout").c_str());
    std::remove(out_dir.c_str());
    set_output_stream_opener(open_output);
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
    if (verbose()) {
        // How the run ended: its code and its last line.
        const size_t from = want.out.rfind('\n', want.out.size() >= 2 ? want.out.size() - 2 : 0);
        std::fprintf(stderr, "  exit %d, %zu names left: %s\n", want.code, want.left.size(),
                     shown(want.out.substr(from == std::string::npos ? 0 : from + 1)).c_str());
    }
    if (got.code != want.code) {
        report_difference("writer_diff_fuzz",
                          "exit code " + std::to_string(got.code) + ", plain " + std::to_string(want.code),
                          c.description);
    }
    if (got.out != want.out) {
        report_difference("writer_diff_fuzz", "printed " + where_texts_differ(want.out, got.out), c.description);
    }
    for (size_t k = 0; k < std::max(want.left.size(), got.left.size()); ++k) {
        if (k >= want.left.size() || k >= got.left.size() || got.left[k].name != want.left[k].name) {
            const std::string name = k < want.left.size() ? want.left[k].name : got.left[k].name;
            report_difference("writer_diff_fuzz", "the folder holds other names, from " + shown(name), c.description);
        }
        if (got.left[k].mode != want.left[k].mode) {
            report_difference("writer_diff_fuzz", shown(want.left[k].name) + " has other permission bits",
                              c.description);
        }
        if (got.left[k].content != want.left[k].content) {
            const std::string& a = want.left[k].content;
            const std::string& b = got.left[k].content;
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
            report_difference("writer_diff_fuzz",
                              shown(want.left[k].name) + " differs from byte " + std::to_string(at) + " (sizes " +
                                  std::to_string(a.size()) + ", " + std::to_string(b.size()) + ")",
                              c.description);
        }
    }
    clear_dir();
    return 0;
}
