#include "output/targets.h"

#include <cerrno>
#include <cstring>

#include "core/platform.h"

namespace {

output_stream_opener output_opener = nullptr;

bool same_file(const platform_identity& a, const platform_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// Names equal but for the case of ASCII letters. Every file system that ignores case folds
// these letters alike; beyond ASCII they differ (code pages, upcase tables, Unicode
// folding with or without normalisation), so no other pair is taken for one name here.
bool same_but_ascii_case(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (is_ascii_upper(x)) x = static_cast<unsigned char>(x - 'A' + 'a');
        if (is_ascii_upper(y)) y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

enum target_status : int32_t { TARGET_OK, TARGET_REFUSED, TARGET_CASE_TWIN, TARGET_UNTRUSTED_LINK };

// What is at an output's name, as both kinds of target tell it.
enum target_there : int32_t { THERE_NOTHING, THERE_FILE, THERE_OTHER };

// The checks every target takes once `t` holds its folder, its name at `base` and the
// identity of what is there: it takes the place of no input, of no earlier output of the run
// (outs[0..j-1]), and of nothing but a regular file: a device, FIFO or directory is never
// replaced. An existing file is replaced only where `may_replace` says the system lets the
// run do so. `case_twin` is set to the earlier output whose name in the same folder differs
// from this one in case alone: on a folder that ignores case the two would be one file, and
// the second would replace the first. The names are compared before the files: where case
// is ignored and a file of the name exists, both names lead to it, and the user is told why.
template <typename MayReplace>
int32_t check_place(const output_target* t, int32_t there, const platform_identity* inputs, int32_t file_count,
                    const output_target* earlier, int32_t j, int32_t* case_twin, const MayReplace& may_replace) {
    for (int32_t k = 0; k < j; ++k) {
        if (!same_file(t->folder, earlier[k].folder)) continue;
        const char* mine = t->target + t->base;
        const char* theirs = earlier[k].target + earlier[k].base;
        if (std::strcmp(mine, theirs) == 0) return TARGET_REFUSED;
        if (same_but_ascii_case(mine, theirs) || platform_same_name(mine, theirs)) {
            *case_twin = k;
            return TARGET_CASE_TWIN;
        }
    }
    if (there == THERE_OTHER) return TARGET_REFUSED;
    for (int32_t k = 0; k < file_count; ++k) {
        if (same_file(t->existing, inputs[k])) return TARGET_REFUSED;
    }
    for (int32_t k = 0; k < j; ++k) {
        if (same_file(t->existing, earlier[k].existing)) return TARGET_REFUSED;
    }
    return there == THERE_NOTHING || may_replace() ? TARGET_OK : TARGET_REFUSED;
}

// Fills in where output `name` goes, its links followed, and checks it (check_place).
int32_t find_target(const char* name, output_target* t, const platform_identity* inputs, int32_t file_count,
                    const output_target* earlier, int32_t j, int32_t* case_twin) {
    *case_twin = -1;
    const int32_t links = platform_follow_links(name, t->target, TARGET_SIZE);
    if (links == PLATFORM_LINKS_UNTRUSTED) return TARGET_UNTRUSTED_LINK;
    if (links != PLATFORM_LINKS_FOLLOWED) return TARGET_REFUSED;
    t->base = platform_folder_end(t->target);
    char folder[TARGET_SIZE + 1];
    if (!platform_folder_name(t->target, t->base, folder, sizeof folder)) return TARGET_REFUSED;
    const int32_t folder_kind = platform_name_status(folder, &t->folder);
    if (folder_kind != PLATFORM_NAME_REGULAR && folder_kind != PLATFORM_NAME_OTHER) return TARGET_REFUSED;
    const int32_t kind = platform_name_status(t->target, &t->existing);
    const int32_t there = kind == PLATFORM_NAME_MISSING   ? THERE_NOTHING
                          : kind == PLATFORM_NAME_REGULAR ? THERE_FILE
                                                          : THERE_OTHER;
    return check_place(t, there, inputs, file_count, earlier, j, case_twin,
                       [&] { return platform_may_replace(t->target, folder); });
}

// find_target for the entry `name` of the folder `dir`: nothing is followed, so a link at
// the name is refused with the folders, devices and FIFOs.
int32_t find_target_at(const platform_dir* dir, const char* name, output_target* t, const platform_identity* inputs,
                       int32_t file_count, const output_target* earlier, int32_t j, int32_t* case_twin) {
    *case_twin = -1;
    if (std::strlen(name) >= TARGET_SIZE) return TARGET_REFUSED;
    std::strcpy(t->target, name);
    t->base = 0;
    // Every output of the run is an entry of the one folder.
    t->folder = {0, static_cast<uint64_t>(dir->handle), true};
    platform_entry e;
    const int32_t kind = platform_entry_at(dir, name, &e);
    t->existing = kind == PLATFORM_ENTRY_FILE ? e.id : platform_identity{0, 0, false};
    const int32_t there = kind == PLATFORM_ENTRY_MISSING ? THERE_NOTHING
                          : kind == PLATFORM_ENTRY_FILE  ? THERE_FILE
                                                         : THERE_OTHER;
    return check_place(t, there, inputs, file_count, earlier, j, case_twin,
                       [&] { return platform_may_replace_at(dir, name); });
}

// The longest part of a name kept in its temporary file's name, so that with the random
// suffix it stays within the system's 255 bytes (Windows: UTF-16 units) per name.
constexpr size_t TEMP_NAME_KEPT = 240;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The name of the output's temporary file, still to be made unique: the target's name, cut
// between two UTF-8 characters when it is long (Windows takes no name that ends inside one),
// then ".XXXXXX".
bool temp_template(output_target* t) {
    const char* name = t->target + t->base;
    size_t kept = std::strlen(name);
    if (kept > TEMP_NAME_KEPT) {
        kept = TEMP_NAME_KEPT;
        // A character takes at most four bytes, so at most three are given back.
        for (int k = 0; k < 3 && kept > 0 && is_continuation_byte(name[kept]); ++k) --kept;
    }
    if (t->base + kept + 8 > TARGET_SIZE) return false;
    std::memcpy(t->temp, t->target, t->base + kept);
    std::strcpy(t->temp + t->base + kept, ".XXXXXX");
    return true;
}

// Shows, before any output is written, that the target's folder takes the temporary file:
// one is made and removed at once, so that no run leaves one behind while others are written.
bool prove_temp(output_target* t) {
    if (!temp_template(t)) return false;
    const int fd = platform_make_run_temp_at(t->dir, t->temp);
    if (fd < 0) return false;
    platform_close_fd(fd);
    platform_remove_run_temp_at(t->dir, t->temp);
    return true;
}

}  // namespace

int32_t check_output_targets(report_sink* report, const platform_dir* dir, const char* const* names, int32_t count,
                             const platform_identity* inputs, output_target* targets, int32_t* refused) {
    for (int32_t j = 0; j < count; ++j) {
        *refused = j;
        const char* name = names[j];
        int32_t case_twin = -1;
        targets[j].dir = dir;
        const int32_t status = dir != nullptr
                                   ? find_target_at(dir, name, &targets[j], inputs, count, targets, j, &case_twin)
                                   : find_target(name, &targets[j], inputs, count, targets, j, &case_twin);
        if (status == TARGET_OK && prove_temp(&targets[j])) continue;
        if (status == TARGET_CASE_TWIN) {
            report_named(report, "Output names ", names[case_twin], " and ");
            report_named(report, "", name, " differ only in case: where case is ignored they are one file.\r\n");
        } else if (status == TARGET_UNTRUSTED_LINK) {
            report_named(report, "Output path ", name,
                         " is a symbolic link in a shared folder that belongs neither to you nor to the folder's "
                         "owner: it is not followed.\r\n");
        }
        report_named(report, "Output path ", name, " is not available.\r\n");
        return 61;
    }
    return 0;
}

FILE* open_output_target(output_target* t) {
    if (!temp_template(t)) return nullptr;
    const int fd = platform_make_run_temp_at(t->dir, t->temp);
    if (fd < 0) return nullptr;
    FILE* out = nullptr;
    const bool kept = !t->existing.known || (t->dir != nullptr ? platform_keep_permissions_at(fd, t->dir, t->target)
                                                               : platform_keep_permissions(fd, t->target));
    if (kept) out = output_opener != nullptr ? output_opener(fd) : platform_fdopen_write(fd);
    if (out == nullptr) {
        platform_close_fd(fd);
        platform_remove_run_temp_at(t->dir, t->temp);
    }
    t->fd = fd;
    return out;
}

int sync_output_target(output_target* t, FILE* out) {
    errno = 0;
    if (std::fflush(out) != 0) return errno != 0 ? errno : EIO;
    return platform_sync_fd(t->fd);
}

int close_output_target(output_target* t, FILE* out) {
    errno = 0;
    if (std::fclose(out) == 0) return 0;
    const int err = errno != 0 ? errno : EIO;
    platform_remove_run_temp_at(t->dir, t->temp);
    return err;
}

bool commit_output_target(output_target* t) {
    if (platform_commit_run_temp_at(t->dir, t->temp, t->target) == 0) return true;
    platform_remove_run_temp_at(t->dir, t->temp);
    return false;
}

void abandon_output_target(output_target* t, FILE* out) {
    std::fclose(out);
    platform_remove_run_temp_at(t->dir, t->temp);
}

void set_output_stream_opener(output_stream_opener open) { output_opener = open; }
