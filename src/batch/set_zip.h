#ifndef ALIGNEX_BATCH_SET_ZIP_H
#define ALIGNEX_BATCH_SET_ZIP_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform.h"

// The listener's set as one zip file (libzip), the same bytes from the same files on every
// system: each entry stored, not compressed; dated 1980-01-01 00:00:00, the format's first
// time, in whatever zone the process runs; made by "UNIX" as a regular file 0644; no extra
// field but the Zip64 one, where an entry's size or offset needs it. No entries for the
// folders: unzip and the systems' own tools make them from the names.

// Writes the zip `path` of the files `root`/NAME for each NAME of `names` ('/' between
// folders), each stored as the entry "listener/NAME", in the order given (the caller gives
// byte order). 0, or the errno value (or EIO) of the failure, with `failed` naming what
// failed (the file that could not be read, or `path`); on failure no file is left at `path`
// (one that was there stays as it was). A NAME that is empty, absolute, or has an empty,
// "." or ".." part or a '\\' is refused (EINVAL): it would unpack outside the folder; so is
// one that is not valid UTF-8, which the entries' names are said to be. The
// zip is written through a temporary file of the run beside `path` (platform_make_run_temp),
// synced before it takes the name; the files are read as they are written, never whole.
int32_t write_set_zip(const std::string& path, const std::string& root, const std::vector<std::string>& names,
                      std::string* failed);

// The same into the entry `name` of `dir`, from the files beneath the folder `root` (named
// `shown_root` in messages), each reached from its handle and never through a link.
int32_t write_set_zip_at(const platform_dir* dir, const std::string& name, const platform_dir* root,
                         const std::string& shown_root, const std::vector<std::string>& names, std::string* failed);

#endif
