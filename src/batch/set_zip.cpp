#include "batch/set_zip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "batch/layout.h"
#include "batch/outdir.h"
#include "core/platform.h"

namespace {

// libzip reports a failure as its own code; the file it was about is kept here, the first
// failure only, since the later ones follow from it.
struct failure {
    std::string what;
    int err = 0;
};

void note_failure(failure* f, const std::string& what, int err) {
    if (f->err != 0) return;
    f->what = what;
    f->err = err != 0 ? err : EIO;
}

// The archive as libzip writes it: into the run's temporary file, open as `out`. libzip's
// own file source would write a temporary of its own, which no signal of the run removes.
struct archive_out {
    FILE* out;
    int fd;
    const std::string* path;
    failure* fail;
    zip_error_t error;
    int64_t unsent = 0;  // bytes written since the system was last asked to write back
};

// What the system is asked to write back as it goes, so that the sync at the end is short.
constexpr int64_t WRITEBACK_BYTES = int64_t{64} << 20;

zip_int64_t archive_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* a = static_cast<archive_out*>(user);
    auto failed = [a](int zip_code) -> zip_int64_t {
        const int err = errno != 0 ? errno : EIO;
        note_failure(a->fail, *a->path, err);
        zip_error_set(&a->error, zip_code, err);
        return -1;
    };
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            // libzip opens only a source that can also be read: it reads as an empty file.
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_STAT:
            // No archive there yet: libzip then starts a new one.
            zip_error_set(&a->error, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_FREE:
            // The temporary file is the caller's to open, remove or commit.
            return 0;
        case ZIP_SOURCE_REMOVE:
            // libzip removes an archive left without entries; write_set_zip writes that one itself.
            return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_SEEK:
            return zip_source_seek_compute_offset(0, 0, data, len, &a->error);
        case ZIP_SOURCE_WRITE: {
            errno = 0;
            if (len > 0 && std::fwrite(data, 1, static_cast<size_t>(len), a->out) != len) return failed(ZIP_ER_WRITE);
            a->unsent += static_cast<int64_t>(len);
            if (a->unsent >= WRITEBACK_BYTES) {
                a->unsent = 0;
                errno = 0;
                if (std::fflush(a->out) != 0) return failed(ZIP_ER_WRITE);
                platform_start_writeback(a->fd);
            }
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            const auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &a->error);
            if (args == nullptr) return -1;
            errno = 0;
            if (platform_fseek64(a->out, args->offset, args->whence) != 0) return failed(ZIP_ER_SEEK);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            errno = 0;
            const int64_t at = platform_ftell64(a->out);
            if (at < 0) return failed(ZIP_ER_TELL);
            return at;
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            errno = 0;
            if (std::fflush(a->out) != 0) return failed(ZIP_ER_WRITE);
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&a->error, data, len);
        default:
            zip_error_set(&a->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// One file of the set, read as libzip copies it into the archive: opened only then, so
// that a set of thousands of files holds one open at a time. Its size, taken when libzip
// asks for it before the entry's header, must be what is read: a file that changes in
// between would give an entry whose header disagrees with its data.
struct entry_in {
    std::string file;          // as it is named in messages
    const platform_dir* root;  // the set's folder, by its handle; null: `file` is a path
    std::string rel;           // the file beneath `root`
    failure* fail;
    FILE* in = nullptr;
    int64_t size = -1;
    int64_t done = 0;
    zip_error_t error;

    entry_in(std::string f, const platform_dir* r, std::string n, failure* fl)
        : file(std::move(f)), root(r), rel(std::move(n)), fail(fl) {
        zip_error_init(&error);
    }
    ~entry_in() {
        if (in != nullptr) std::fclose(in);
        zip_error_fini(&error);
    }
    entry_in(const entry_in&) = delete;
    entry_in& operator=(const entry_in&) = delete;

    zip_int64_t failed(int zip_code, int err) {
        note_failure(fail, file, err);
        zip_error_set(&error, zip_code, err != 0 ? err : EIO);
        return -1;
    }

    // The file open for reading; an error code of errno's kind when it cannot be.
    int open_file() {
        bool irregular = false;
        errno = 0;
        in = root != nullptr ? open_beneath(root, rel, &irregular) : platform_open_input(file.c_str(), &irregular);
        if (in != nullptr) return 0;
        if (irregular) return EINVAL;
        return errno != 0 ? errno : EIO;
    }
};

zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<entry_in*>(user);
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->error);
            if (st == nullptr) return -1;
            if (e->size < 0) {
                if (e->in != nullptr) {
                    e->size = platform_stream_size(e->in);
                } else {
                    const int err = e->open_file();
                    if (err != 0) return e->failed(ZIP_ER_OPEN, err);
                    e->size = platform_stream_size(e->in);
                    std::fclose(e->in);
                    e->in = nullptr;
                }
                if (e->size < 0) return e->failed(ZIP_ER_READ, EIO);
            }
            st->size = static_cast<zip_uint64_t>(e->size);
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_OPEN: {
            const int err = e->open_file();
            if (err != 0) return e->failed(ZIP_ER_OPEN, err);
            if (e->size >= 0 && platform_stream_size(e->in) != e->size) return e->failed(ZIP_ER_CHANGED, EIO);
            e->done = 0;
            return 0;
        }
        case ZIP_SOURCE_READ: {
            if (e->in == nullptr) return e->failed(ZIP_ER_INTERNAL, EIO);
            const size_t n = std::fread(data, 1, static_cast<size_t>(len), e->in);
            if (n == 0 && std::ferror(e->in)) return e->failed(ZIP_ER_READ, EIO);
            e->done += static_cast<int64_t>(n);
            // Grown or shrunk since its size was taken.
            if (e->size >= 0 && (e->done > e->size || (n == 0 && e->done != e->size))) {
                return e->failed(ZIP_ER_CHANGED, EIO);
            }
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            if (e->in != nullptr) std::fclose(e->in);
            e->in = nullptr;
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&e->error, data, len);
        case ZIP_SOURCE_FREE:
            // The entry is the caller's, freed after the archive.
            return 0;
        default:
            zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// A name that unpacks inside the set's folder wherever it is unpacked ('\\' separates
// folders on Windows).
bool plain_name(const std::string& name) {
    return name.find_first_of(std::string("\\\0", 2)) == std::string::npos && plain_relative_path(name);
}

// libzip turns an entry's time into the format's date and time through the local zone: this
// is the moment whose local time is 1980-01-01 00:00:00, in whatever zone the process runs.
time_t first_zip_time() {
    std::tm t{};
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The errno value for a failure that libzip reports alone (memory, say).
int zip_errno(zip_error_t* error) {
    if (zip_error_code_zip(error) == ZIP_ER_MEMORY) return ENOMEM;
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
        return zip_error_code_system(error);
    }
    return EIO;
}

int fill_zip(FILE* out, int fd, const std::string& path, const std::string& root, const platform_dir* root_dir,
             const std::vector<std::string>& names, std::string* failed) {
    failure fail;
    archive_out archive{out, fd, &path, &fail, {}};
    zip_error_init(&archive.error);
    zip_error_t error;
    zip_error_init(&error);
    // Freed after the archive, whose entries' sources refer to them.
    std::vector<std::unique_ptr<entry_in>> entries;
    entries.reserve(names.size());
    int result = 0;
    auto zip_failure = [&](zip_error_t* e) {
        // A failure a file or the archive's writing saw is the one to report.
        if (fail.err != 0) {
            *failed = fail.what;
            return fail.err;
        }
        *failed = path;
        return zip_errno(e);
    };

    zip_source_t* source = zip_source_function_create(archive_callback, &archive, &error);
    zip_t* za = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CREATE, &error);
    if (za == nullptr) {
        if (source != nullptr) zip_source_free(source);
        result = zip_failure(&error);
    }
    const time_t first = first_zip_time();
    for (size_t k = 0; za != nullptr && result == 0 && k < names.size(); ++k) {
        entries.push_back(std::make_unique<entry_in>(root + "/" + names[k], root_dir, names[k], &fail));
        zip_source_t* in = zip_source_function_create(entry_callback, entries.back().get(), &error);
        if (in == nullptr) {
            result = zip_failure(&error);
            break;
        }
        // Bit 11 of a name that is not ASCII says it is UTF-8, so that unzip and Windows' and
        // macOS' own tools do not read it as code page 437; an ASCII name keeps no flag.
        const zip_int64_t index = zip_file_add(za, ("listener/" + names[k]).c_str(), in, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(in);
            if (zip_error_code_zip(zip_get_error(za)) == ZIP_ER_EXISTS) {
                *failed = names[k];
                result = EEXIST;
            } else {
                result = zip_failure(zip_get_error(za));
            }
            break;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 || zip_file_set_mtime(za, i, first, 0) != 0 ||
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
            result = zip_failure(zip_get_error(za));
        }
    }
    if (za != nullptr) {
        if (result == 0 && zip_close(za) == 0) {
            za = nullptr;
        } else {
            if (result == 0) result = zip_failure(zip_get_error(za));
            zip_discard(za);
        }
    }
    zip_error_fini(&error);
    zip_error_fini(&archive.error);
    return result;
}

// The end record alone: a zip of no entries, which libzip would not write.
int write_empty_zip(FILE* out) {
    static const unsigned char end[22] = {'P', 'K', 5, 6};
    errno = 0;
    return std::fwrite(end, 1, sizeof end, out) == sizeof end ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace

int32_t write_set_zip_at(const platform_dir* dir, const std::string& name, const platform_dir* root,
                         const std::string& shown_root, const std::vector<std::string>& names, std::string* failed) {
    failed->clear();
    for (const std::string& n : names) {
        if (!plain_name(n) || !valid_utf8(n)) {
            *failed = n;
            return EINVAL;
        }
    }
    const int err = write_through_temp(dir, name, [&](FILE* out, int fd) {
        // libzip writes in small pieces: whole blocks go to the system.
        std::setvbuf(out, nullptr, _IOFBF, size_t{1} << 20);
        return names.empty() ? write_empty_zip(out) : fill_zip(out, fd, name, shown_root, root, names, failed);
    });
    if (err != 0 && failed->empty()) *failed = name;
    return err;
}

int32_t write_set_zip(const std::string& path, const std::string& root, const std::vector<std::string>& names,
                      std::string* failed) {
    failed->clear();
    const size_t end = platform_folder_end(path.c_str());
    const std::string folder = end == 0 ? "." : path.substr(0, end);
    platform_dir dir{PLATFORM_NO_DIR};
    platform_dir root_dir{PLATFORM_NO_DIR};
    int err = platform_dir_open(folder.c_str(), &dir);
    if (err != 0) {
        *failed = path;
        return err;
    }
    err = platform_dir_open(root.c_str(), &root_dir);
    if (err != 0) {
        platform_dir_close(&dir);
        *failed = root;
        return err;
    }
    err = write_set_zip_at(&dir, path.substr(end), &root_dir, root, names, failed);
    if (err != 0 && *failed == path.substr(end)) *failed = path;
    platform_dir_close(&root_dir);
    platform_dir_close(&dir);
    return err;
}
