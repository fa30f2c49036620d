// libFuzzer harness of the header reader. The input names the file and holds it:
//
//   byte 0      length L of the name (0 .. 255, the system's limit for one name)
//   bytes 1..L  the name's bytes (fewer when the input ends first); '/' becomes '\',
//               which the tag also takes as a separator, and NUL becomes '_', so that
//               every name is one file in the harness's own folder. "." stays: it names
//               that folder, which the reader must refuse; ".." becomes "...".
//   the rest    the file
//
// The file is written under that name (the reader opens a path itself), checked on a
// fresh record, closed and removed; an empty name is given as an empty path, which the
// reader must refuse without opening anything. Then the record's tag must be either the
// fresh record's (a walk that ended before the format was known) or 21 bytes: a type
// code, the index, '>', the first bytes of the name after its last '/' or '\' (at most
// 14, never cutting a UTF-8 sequence, checked against a decoder of the harness's own),
// spaces to 20 bytes and '>'. Nothing the reader opened may stay open.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/wav_common.h"
#include "wav_fixture.h"
#include "wavin/wav_header.h"

namespace {

std::string dir;
constexpr size_t TAG_NAME = 14;

void remove_dir() { rmdir(dir.c_str()); }

void fail(const char* what, const std::string& name, const char* tag) {
    std::fprintf(stderr, "wav_header_fuzz: %s (name of %zu bytes:", what, name.size());
    for (unsigned char c : name) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "; tag '%.*s')\n", TAG_SIZE, tag);
    std::abort();
}

// Length of the character that starts at s[0] of the n bytes left, by the table of
// well-formed UTF-8 in the Unicode standard (table 3-7), or 1 for a byte that starts
// none: the reader keeps such bytes one by one.
size_t character_length(const unsigned char* s, size_t n) {
    struct row {
        unsigned char lead_low, lead_high, second_low, second_high;
        size_t length;
    };
    static const row rows[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    for (const row& r : rows) {
        if (s[0] < r.lead_low || s[0] > r.lead_high) continue;
        if (n < r.length || s[1] < r.second_low || s[1] > r.second_high) return 1;
        for (size_t k = 2; k < r.length; ++k) {
            if (s[k] < 0x80 || s[k] > 0xBF) return 1;
        }
        return r.length;
    }
    return 1;
}

// What the tag shows of a name: the bytes of the part after the last separator, as many
// whole characters as fit in 14 bytes, with each byte of a control character (C0, DEL,
// C1 as UTF-8) shown as '?'.
std::string expected_name_part(const std::string& name) {
    const size_t sep = name.find_last_of("/\\");
    const std::string part = sep == std::string::npos ? name : name.substr(sep + 1);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(part.data());
    size_t len = 0;
    std::string shown;
    while (len < part.size()) {
        const size_t c = character_length(s + len, part.size() - len);
        if (len + c > TAG_NAME) break;
        const bool control = (c == 1 && (s[len] < 0x20 || s[len] == 0x7F)) ||
                             (c == 2 && s[len] == 0xC2 && s[len + 1] >= 0x80 && s[len + 1] <= 0x9F);
        shown += control ? std::string(c, '?') : part.substr(len, c);
        len += c;
    }
    return shown;
}

bool known_type_code(const char* tag) {
    static const char* const codes[] = {"INT", "Int", "FLO", "Fnt", "INX", "FLX"};
    for (const char* code : codes) {
        if (std::memcmp(tag, code, 3) == 0) return true;
    }
    return false;
}

void check_tag(const wav_common& wc, int32_t status, const std::string& name) {
    wav_common fresh;
    init_wav_common(&fresh);
    const char* tag = wc.tag;
    if (std::memcmp(tag, fresh.tag, TAG_SIZE) == 0) {
        if (status == 0) fail("an accepted file with the fresh record's tag", name, tag);
        return;
    }
    if (strnlen(tag, TAG_SIZE) != TAG_SIZE - 1) fail("a tag not of 21 bytes", name, tag);
    if (!known_type_code(tag)) fail("a tag without a known type code", name, tag);
    if (std::memcmp(tag + 3, " 1>", 3) != 0 || tag[20] != '>') fail("a tag without its index or '>'", name, tag);
    const std::string want = expected_name_part(name);
    if (std::memcmp(tag + 6, want.data(), want.size()) != 0)
        fail("a tag without the name's first characters", name, tag);
    for (size_t k = 6 + want.size(); k < 20; ++k) {
        if (tag[k] != ' ') fail("a tag with more of the name than fits, or a cut character", name, tag);
    }
}

// The lowest free descriptor: the same before and after when nothing stayed open.
int lowest_free_descriptor() {
    const int fd = dup(STDERR_FILENO);
    if (fd < 0) std::abort();
    close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader reports on stdout; only sanitizer and fuzzer reports matter here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    dir = make_temp_dir("alignex-fuzz-header-");
    if (dir.empty()) std::abort();
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t name_len = size > 0 ? data[0] : 0;
    if (name_len > size - (size > 0 ? 1 : 0)) name_len = size - 1;
    std::string name(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), name_len);
    for (char& c : name) {
        if (c == '/') c = '\\';
        if (c == '\0') c = '_';
    }
    if (name == "..") name = "...";
    const uint8_t* file = data + (size > 0 ? 1 + name_len : 0);
    const size_t file_size = size - (size > 0 ? 1 + name_len : 0);

    const bool empty = name.empty();
    const bool folder = name == ".";
    const std::string path = empty ? std::string() : dir + "/" + name;
    if (!empty && !folder) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        if (file_size != 0 && std::fwrite(file, 1, file_size, f) != file_size) std::abort();
        if (std::fclose(f) != 0) std::abort();
    }

    const int free_before = lowest_free_descriptor();
    wav_common wc;
    init_wav_common(&wc);
    wc.index = 1;
    const int32_t status = wav_validity_check(&wc, path.c_str());
    if (status != 0 && (status < 2 || status > 7)) fail("a status outside 0, 2..7", name, wc.tag);
    if ((empty || folder) && (status != 2 || wc.fp != nullptr)) {
        fail(empty ? "the empty path not refused with status 2 before opening" : "the folder not refused with status 2",
             name, wc.tag);
    }
    if (status == 0 && wc.fp == nullptr) fail("an accepted file without its stream", name, wc.tag);
    check_tag(wc, status, name);
    if (wc.fp != nullptr) std::fclose(wc.fp);
    if (lowest_free_descriptor() != free_before) fail("a descriptor left open", name, wc.tag);
    if (!empty && !folder && unlink(path.c_str()) != 0) std::abort();
    return 0;
}
