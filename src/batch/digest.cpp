/*
 * Computes SHA-256 digests with nettle and formats them as hex text and checksum lines. Both file
 * functions only differ in how they open the file; one shared reader then hashes, counts and
 * closes the stream.
 */
#include "batch/digest.h"

#include <nettle/sha2.h>

#include <cstdio>

namespace {

std::string hex_of(const uint8_t* digest) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (int k = 0; k < SHA256_DIGEST_SIZE; ++k) {
        // The high four bits come first and zeros are kept: the byte 0x0F gives "0f".
        hex += DIGITS[digest[k] >> 4];
        hex += DIGITS[digest[k] & 15];
    }
    return hex;
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    return hex_of(digest);
}

namespace {

// Of the stream's bytes to its end; closes it.
bool sha256_stream(FILE* in, std::string* hex, int64_t* size) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    static constexpr size_t BLOCK = 1 << 16;
    uint8_t buffer[BLOCK];
    int64_t total = 0;
    size_t n = 0;
    while ((n = std::fread(buffer, 1, BLOCK, in)) > 0) {
        sha256_update(&ctx, n, buffer);
        total += static_cast<int64_t>(n);
    }
    // fread returns 0 at the end and on an error alike, so ferror has to tell them apart, and
    // before the stream is closed. After an error hex and size still get values, but for the part
    // read only.
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    *hex = hex_of(digest);
    *size = total;
    return ok;
}

}  // namespace

bool sha256_file(const std::string& path, std::string* hex, int64_t* size) {
    FILE* in = std::fopen(path.c_str(), "rb");
    // If the file cannot be opened, hex and size are left untouched.
    return in != nullptr && sha256_stream(in, hex, size);
}

bool sha256_file_at(const platform_dir* dir, const std::string& name, std::string* hex, int64_t* size) {
    bool irregular = false;
    FILE* in = platform_open_input_at(dir, name.c_str(), &irregular);
    return in != nullptr && sha256_stream(in, hex, size);
}

std::string sha256sums_line(const std::string& hex, const std::string& name) {
    std::string escaped;
    bool any = false;
    for (char c : name) {
        if (c == '\\' || c == '\n' || c == '\r') {
            any = true;
            escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\r";
        } else {
            escaped += c;
        }
    }
    // The name a\b gives a line that begins with a backslash and ends in a\\b.
    return (any ? "\\" : "") + hex + "  " + escaped + "\n";
}
