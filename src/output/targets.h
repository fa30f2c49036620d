#ifndef ALIGNEX_OUTPUT_TARGETS_H
#define ALIGNEX_OUTPUT_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/platform.h"
#include "core/report.h"
#include "core/wav_common.h"

// Where outputs go, and the rules that keep every file safe on the way: an output never
// replaces an input, another output or anything but a regular file the run may replace;
// it is written to a temporary file beside its name, brought to the disk and only then
// renamed; a signal removes the temporary file being written. In a caller's folder handle
// each name is an entry of that folder, and a link there is refused like any other kind.

// Room for a name a symbolic link leads to, beyond the driver's path slots.
constexpr size_t TARGET_SIZE = 4096;

// Where one output goes: the file its name leads to once links are followed, that file's
// folder and name in it, what is there now, and the name of the temporary file written in
// its place.
struct output_target {
    char target[TARGET_SIZE];
    char temp[TARGET_SIZE];
    size_t base;  // offset of the name within its folder in `target`
    platform_identity folder;
    platform_identity existing;
    int fd;  // of the temporary file while it is written
    // The folder every name is an entry of, reached by its handle and never through a link;
    // null: names are paths, their links followed.
    const platform_dir* dir;
};

// Checks every output name, and shows each folder takes a temporary file, before any
// output is written: a refused run leaves nothing behind. `inputs` are the identities of
// the run's input streams. Returns 0, or 61 after printing why with `refused` the output
// refused.
int32_t check_output_targets(report_sink* report, const platform_dir* dir, const char* const* names, int32_t count,
                             const platform_identity* inputs, output_target* targets, int32_t* refused);

// Makes the temporary file output `t` is written to, with the permissions a new file of
// fopen(..., "wb") gets, or those (and the owner) of the file it is to replace; null when
// it cannot be made.
FILE* open_output_target(output_target* t);

// Brings what was written to the disk: 0, or the errno value of the failure.
int sync_output_target(output_target* t, FILE* out);

// Closes the stream: 0, or the errno value of the failure (the temporary file is then
// removed).
int close_output_target(output_target* t, FILE* out);

// Gives the closed, synced temporary file the output's name; false when the system
// refuses (the temporary file is then removed).
bool commit_output_target(output_target* t);

// Gives up an output being written: its stream closed, its temporary file removed, the
// name keeps what it had.
void abandon_output_target(output_target* t, FILE* out);

// Makes the stream an output is written through from the descriptor of its temporary
// file, which is synced before the stream is closed. Null (the default) is the platform's
// fdopen. Tests and the fuzzer give one that fails as a disk can.
using output_stream_opener = FILE* (*)(int fd);
void set_output_stream_opener(output_stream_opener open);

#endif
