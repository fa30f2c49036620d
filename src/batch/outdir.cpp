#include "batch/outdir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "batch/layout.h"
#include "batch/runs.h"
#include "core/platform.h"

namespace fs = std::filesystem;

const char* const RESULTS_JSON = "results.json";
const char* const JOURNAL = ".alignex5-batch.journal";
const char* const LOCK_FILE = ".alignex5-batch.lock";
const char* const NEXT_FOLDER = ".alignex5-batch.next";
const char* const OLD_FOLDER = ".alignex5-batch.old";
const char* const ANALYSIS_FOLDER = "analysis";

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
    if (fs::exists(fs::symlink_status(o, ec)) && !fs::is_directory(o, ec)) {
        errors->push_back("OUTDIR " + outdir + " is not a folder");
    }
}

namespace {

using json = nlohmann::json;

const char* const PUBLISHED_FILES[] = {"listener.zip", "key.csv", "results.csv", "SHA256SUMS", RESULTS_JSON};

bool is_kind(const fs::path& p, fs::file_type kind) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == kind && !ec;
}

bool is_there(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A path from the batch's record that leads to a file inside OUTDIR.
bool inside_path(const std::string& p) {
    if (p.size() > 4096 || p.find('\0') != std::string::npos) return false;
#if defined(_WIN32)
    // '\\' and ':' lead elsewhere on Windows (a separator, a drive or a stream).
    if (p.find_first_of("\\:") != std::string::npos) return false;
#endif
    return plain_relative_path(p);
}

// Reads one of the batch's JSON files in OUTDIR: false when it is not there as a file.
bool read_json(const fs::path& path, json* j) {
    if (!is_kind(path, fs::file_type::regular)) return false;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    *j = json::parse(text.str(), nullptr, false);
    return true;
}

bool is_batch_file(const json& j) {
    if (j.is_discarded() || !j.is_object()) return false;
    const auto tool = j.find("tool");
    return tool != j.end() && tool->is_string() && tool->get<std::string>() == "alignex5-batch";
}

// The paths of `list` into `files`, each one checked; false when the list is not one.
bool take_paths(const json& j, const char* field, const char* file, outdir_record* r) {
    const auto list = j.find(field);
    if (list == j.end() || !list->is_array()) return false;
    for (const json& entry : *list) {
        std::string name;
        if (!entry.is_string() || !unescaped_name(entry.get<std::string>(), &name) || !inside_path(name)) {
            const std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
            r->errors.push_back(std::string("OUTDIR's ") + file + " lists " + shown(text) +
                                ", which is not a path inside OUTDIR; nothing outside it is touched");
            continue;
        }
        r->files.push_back(name);
    }
    return true;
}

// Each folder on the way to every file of `files`.
std::set<std::string> folders_of(const std::set<std::string>& files) {
    std::set<std::string> folders;
    for (const std::string& f : files) {
        for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
            folders.insert(f.substr(0, slash));
        }
    }
    return folders;
}

// The file whose temporary `name` may be: "<file>.tmp-XXXXXX" (the batch's own) or
// "<file>.XXXXXX" (the writer's); empty when it is neither.
std::string temp_owner(const std::string& name) {
    auto random_part = [](const std::string& s) {
        for (char c : s) {
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        }
        return s.size() == 6;
    };
    if (name.size() > 11 && name.compare(name.size() - 11, 5, ".tmp-") == 0 &&
        random_part(name.substr(name.size() - 6))) {
        return name.substr(0, name.size() - 11);
    }
    if (name.size() > 7 && name[name.size() - 7] == '.' && random_part(name.substr(name.size() - 6))) {
        return name.substr(0, name.size() - 7);
    }
    return "";
}

int error_of(const std::error_code& ec) { return ec.value() != 0 ? ec.value() : EIO; }

}  // namespace

outdir_record read_outdir_record(const std::string& outdir) {
    outdir_record r;
    json j;
    if (read_json(fs::path(outdir) / RESULTS_JSON, &j) &&
        (!is_batch_file(j) || !take_paths(j, "written", RESULTS_JSON, &r))) {
        r.errors.push_back(std::string("OUTDIR holds ") + RESULTS_JSON + " that no batch wrote");
    }
    if (read_json(fs::path(outdir) / JOURNAL, &j)) {
        r.stopped = true;
        const auto publishing = j.is_object() ? j.find("publishing") : j.end();
        if (!is_batch_file(j) || publishing == j.end() || !publishing->is_boolean() ||
            !take_paths(j, "files", JOURNAL, &r)) {
            r.errors.push_back(std::string("OUTDIR holds ") + JOURNAL + " that no batch wrote");
        } else {
            r.publishing = publishing->get<bool>();
        }
    }
    return r;
}

outdir_scan scan_outdir(const std::string& outdir, const outdir_record& record) {
    outdir_scan scan;
    std::set<std::string> files(record.files.begin(), record.files.end());
    files.insert({RESULTS_JSON, JOURNAL, LOCK_FILE});
    const std::set<std::string> folders = folders_of(files);
    std::error_code ec;
    if (!fs::is_directory(outdir, ec)) return scan;
    fs::recursive_directory_iterator it(outdir, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(outdir).generic_string();
        std::error_code kind_ec;
        const fs::file_type kind = it->symlink_status(kind_ec).type();
        const bool folder = kind == fs::file_type::directory;
        if (folder && rel == ANALYSIS_FOLDER) {
            it.disable_recursion_pending();
            continue;
        }
        std::string why;
        if (kind == fs::file_type::symlink) {
            why = " (a link)";
        } else if (folder) {
            if (folders.count(rel) != 0) continue;
        } else if (kind == fs::file_type::regular) {
            if (files.count(rel) != 0) continue;
            if (record.stopped && files.count(temp_owner(rel)) != 0) {
                scan.temps.push_back(rel);
                continue;
            }
        } else {
            why = " (neither a file nor a folder)";
        }
        scan.foreign.push_back(rel + why);
        // What a foreign folder holds is foreign with it; naming the folder is enough.
        if (folder) it.disable_recursion_pending();
    }
    if (ec) scan.foreign.push_back("(OUTDIR cannot be read to the end)");
    std::sort(scan.foreign.begin(), scan.foreign.end());
    return scan;
}

int write_journal(const std::string& outdir, const std::vector<std::string>& files, bool publishing) {
    json names = json::array();
    const std::set<std::string> sorted(files.begin(), files.end());
    for (const std::string& f : sorted) names.push_back(escaped_name(f));
    const json j = {
        {"tool", "alignex5-batch"}, {"version", ALIGNEX_VERSION}, {"publishing", publishing}, {"files", names}};
    return write_whole((fs::path(outdir) / JOURNAL).string(), j.dump(1) + "\n");
}

int make_folders(const std::string& folder, std::vector<std::string>* made) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !is_there(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code ec;
        if (!fs::create_directory(*it, ec) && ec) return error_of(ec);
        made->push_back(it->string());
    }
    return 0;
}

void remove_made(const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::error_code ec;
        if (is_kind(*it, fs::file_type::directory) && fs::is_empty(*it, ec) && !ec) fs::remove(*it, ec);
    }
}

int publish(const std::string& outdir, const std::vector<std::string>& stale, std::string* failed) {
    const fs::path out(outdir);
    const fs::path next = out / NEXT_FOLDER;
    const fs::path old = out / OLD_FOLDER;
    std::error_code ec;
    auto step = [&](const fs::path& what) {
        *failed = what.string();
        return error_of(ec);
    };
    if (is_kind(next / "listener", fs::file_type::directory)) {
        // The earlier key goes before its set: a stop in between leaves no key that
        // disagrees with the set beside it, and the new key waits in NEXT_FOLDER.
        for (const char* f : {"key.csv", RESULTS_JSON}) {
            if (is_there(next / f) && is_there(out / f) && platform_remove_file((out / f).string().c_str()) != 0) {
                ec.assign(errno, std::generic_category());
                return step(out / f);
            }
        }
        stop_point("publish");
        if (is_there(out / "listener")) {
            fs::remove_all(old, ec);
            if (!ec) fs::rename(out / "listener", old, ec);
            if (ec) return step(out / "listener");
            stop_point("publish");
        }
        fs::rename(next / "listener", out / "listener", ec);
        if (ec) return step(out / "listener");
        stop_point("publish");
    }
    for (const char* f : PUBLISHED_FILES) {
        if (!is_there(next / f)) continue;
        fs::rename(next / f, out / f, ec);
        if (ec) return step(out / f);
        stop_point("publish");
    }
    fs::remove_all(old, ec);
    if (ec) return step(old);
    if (is_there(next)) fs::remove(next, ec);
    if (ec) return step(next);

    const std::set<std::string> files(stale.begin(), stale.end());
    for (const std::string& f : files) {
        if (is_kind(out / f, fs::file_type::regular)) platform_remove_file((out / f).string().c_str());
    }
    const std::set<std::string> folders = folders_of(files);
    // Deepest first; a folder still in use is not empty, and stays.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (is_kind(out / *it, fs::file_type::directory) && fs::is_empty(out / *it, ec) && !ec)
            fs::remove(out / *it, ec);
        ec.clear();
    }
    return 0;
}

int write_through_temp(const std::string& path, const std::function<int(FILE* out, int fd)>& fill) {
    std::string temp = path + ".tmp-XXXXXX";
    errno = 0;
    const int fd = platform_make_run_temp(&temp[0]);
    if (fd < 0) return errno != 0 ? errno : EIO;
    errno = 0;
    FILE* out = platform_fdopen_write(fd);
    if (out == nullptr) {
        const int err = errno;
        platform_close_fd(fd);
        platform_remove_run_temp(temp.c_str());
        return err != 0 ? err : EIO;
    }
    int err = fill(out, fd);
    auto system_err = [] { return errno != 0 ? errno : EIO; };
    errno = 0;
    if (err == 0 && std::fflush(out) != 0) err = system_err();
    if (err == 0) err = platform_sync_fd(fd);
    errno = 0;
    if (std::fclose(out) != 0 && err == 0) err = system_err();
    errno = 0;
    if (err == 0 && platform_commit_run_temp(temp.c_str(), path.c_str()) != 0) err = system_err();
    if (err != 0) platform_remove_run_temp(temp.c_str());
    return err;
}

int write_whole(const std::string& path, const std::string& bytes) {
    return write_through_temp(path, [&](FILE* out, int) {
        if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) return 0;
        return errno != 0 ? errno : EIO;
    });
}

int copy_whole(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return errno != 0 ? errno : EIO;
    const int err = write_through_temp(to, [&](FILE* out, int) {
        char block[1 << 16];
        size_t n = 0;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
            if (std::fwrite(block, 1, n, out) != n) return errno != 0 ? errno : EIO;
        }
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
