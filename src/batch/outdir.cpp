/*
 * Settles whether an output folder may be used, tells an earlier batch's files from everything
 * else in it, and writes files so that a name appears only once its bytes are complete. Places are
 * compared through absolute_path, so that different spellings of one folder meet. The list
 * earlier_files reads from the results file is what foreign_entries measures the folder against.
 * write_whole and copy_whole each pass a byte-writing callback to write_through_temp, and failures
 * come back as errno values.
 */
#include "batch/outdir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "core/platform.h"

namespace fs = std::filesystem;

const char* const RESULTS_JSON = "results.json";

// Symbolic links are resolved in the part of the path that exists; the rest is only tidied by its
// text.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return "";
    return p.lexically_normal().string();
}

void check_outdir_place(const std::string& testdir, const std::string& outdir, std::vector<std::string>* errors) {
    const std::string t = absolute_path(testdir);
    const std::string o = absolute_path(outdir);
    if (t.empty() || o.empty()) {
        errors->push_back("OUTDIR: the system cannot tell where " + outdir + " is");
        return;
    }
    // From /t, the folder /t/out gives "out" and lies inside, while /o gives "../o" and does not.
    // An empty result means that no relative path exists, so it is not inside either.
    const fs::path rel = fs::path(o).lexically_relative(t);
    if (rel == ".") {
        errors->push_back("OUTDIR is TESTDIR");
        return;
    }
    if (!rel.empty() && *rel.begin() != "..") {
        errors->push_back("OUTDIR lies inside TESTDIR");
        return;
    }
    std::error_code ec;
    // symlink_status does not follow a link, so one that points nowhere still counts as present
    // and is refused. A path where nothing exists yet passes.
    if (fs::exists(fs::symlink_status(o, ec)) && !fs::is_directory(o, ec)) {
        errors->push_back("OUTDIR " + outdir + " is not a folder");
    }
}

std::vector<std::string> earlier_files(const std::string& outdir) {
    std::vector<std::string> files;
    std::ifstream in(fs::path(outdir) / RESULTS_JSON, std::ios::binary);
    if (!in) return files;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // turns into an empty list.
    const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("tool", "") != "alignex5-batch") return files;
    const auto written = j.find("written");
    if (written == j.end() || !written->is_array()) return files;
    for (const nlohmann::json& f : *written) {
        if (f.is_string()) files.push_back(f.get<std::string>());
    }
    return files;
}

std::vector<std::string> foreign_entries(const std::string& outdir, const std::vector<std::string>& earlier) {
    std::vector<std::string> foreign;
    std::set<std::string> files(earlier.begin(), earlier.end());
    std::set<std::string> folders;
    // Each folder above a listed file counts as the batch's own: "a/b/c.wav" adds "a" and "a/b".
    for (const std::string& f : earlier) {
        for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
            folders.insert(f.substr(0, slash));
        }
    }
    std::error_code ec;
    if (!fs::is_directory(outdir, ec)) return foreign;
    fs::recursive_directory_iterator it(outdir, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(outdir).generic_string();
        std::error_code kind;
        // is_directory follows links, hence the second test: a link to a folder is judged as a
        // file, by its own name.
        const bool folder = it->is_directory(kind) && !it->is_symlink(kind);
        if (folder ? folders.count(rel) == 0 : files.count(rel) == 0) {
            foreign.push_back(rel);
            // What a foreign folder holds is foreign with it; naming the folder is enough.
            if (folder) it.disable_recursion_pending();
        }
    }
    // A listing that broke off must not look like one that found nothing foreign, so the failure
    // becomes an entry itself.
    if (ec) foreign.push_back("(OUTDIR cannot be read to the end)");
    std::sort(foreign.begin(), foreign.end());
    return foreign;
}

namespace {

// The temporary file, the writing, the sync and the rename of write_whole and copy_whole;
// `fill` writes the bytes and returns 0 or an errno value.
template <typename Fill>
int write_through_temp(const std::string& path, Fill fill) {
    // The name is filled in place and used again for the rename and the removal. Being beside the
    // target keeps the rename within one folder.
    std::string temp = path + ".tmp-XXXXXX";
    const int fd = platform_make_temp(&temp[0]);
    if (fd < 0) return errno != 0 ? errno : EIO;
    FILE* out = platform_fdopen_write(fd);
    if (out == nullptr) {
        // errno is saved before the cleanup calls can change it. Until a FILE owns the descriptor,
        // it has to be closed by hand.
        const int err = errno;
        platform_close_fd(fd);
        platform_remove_file(temp.c_str());
        return err != 0 ? err : EIO;
    }
    int err = fill(out);
    // The order matters: flushing hands the C library's buffer to the system, the sync then covers
    // those bytes, and the rename comes after the close. The first error is the one kept, and
    // fclose runs in each case.
    if (err == 0 && std::fflush(out) != 0) err = errno != 0 ? errno : EIO;
    if (err == 0) err = platform_sync_fd(fd);
    if (std::fclose(out) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err == 0 && platform_replace_file(temp.c_str(), path.c_str()) != 0) err = errno != 0 ? errno : EIO;
    if (err != 0) platform_remove_file(temp.c_str());
    return err;
}

}  // namespace

int write_whole(const std::string& path, const std::string& bytes) {
    return write_through_temp(path, [&](FILE* out) {
        if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) return 0;
        return errno != 0 ? errno : EIO;
    });
}

int copy_whole(const std::string& from, const std::string& to) {
    // The source is opened first, so a missing one fails before a temporary file is made.
    FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return errno != 0 ? errno : EIO;
    const int err = write_through_temp(to, [&](FILE* out) {
        char block[1 << 16];
        size_t n = 0;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
            if (std::fwrite(block, 1, n, out) != n) return errno != 0 ? errno : EIO;
        }
        // fread gives 0 both at the end and on an error; only ferror tells them apart and keeps a
        // short copy from taking the name.
        return std::ferror(in) ? EIO : 0;
    });
    std::fclose(in);
    return err;
}

std::string path_between(const std::string& from, const std::string& to) {
    const fs::path rel = fs::path(to).lexically_relative(from);
    if (rel.empty()) return to;
    return rel.generic_string();
}
