#ifndef ALIGNEX_BATCH_DIGEST_H
#define ALIGNEX_BATCH_DIGEST_H

#include <cstdint>
#include <string>

#include "core/platform.h"

// SHA-256 (nettle) as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

// Of a file's bytes, with its size; false when it cannot be read to the end.
bool sha256_file(const std::string& path, std::string* hex, int64_t* size);
// The same of the file `name` of `dir`, reached from the folder's handle, never through a link.
bool sha256_file_at(const platform_dir* dir, const std::string& name, std::string* hex, int64_t* size);

// A line of a SHA256SUMS file as sha256sum writes it: a name holding a backslash or a
// line end has them escaped, and the line then begins with a backslash.
std::string sha256sums_line(const std::string& hex, const std::string& name);

#endif
