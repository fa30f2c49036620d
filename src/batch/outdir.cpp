/*
 * Keeps track of which files in OUTDIR belong to the batch, and changes them so that a stop leaves
 * a state the next run can read. read_outdir_record collects the batch's own paths from
 * results.json and the journal, and scan_outdir compares the folder with that record to separate
 * leftovers and foreign entries. publish moves finished files from NEXT_FOLDER into place and then
 * clears stale ones. Work inside OUTDIR goes through open folder handles and relative names, while
 * the few functions taking plain paths deal with where OUTDIR lies and with making it. Functions
 * returning int give 0 or an errno value.
 */
#include "batch/outdir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "batch/layout.h"
#include "batch/runs.h"
#include "core/platform.h"

namespace fs = std::filesystem;

const char* const RESULTS_JSON = "results.json";
// Its mere presence marks a batch that was stopped. It lists the batch's files under "files" and
// says under "publishing" whether the move into place had begun.
const char* const JOURNAL = ".alignex5-batch.journal";
const char* const LOCK_FILE = ".alignex5-batch.lock";
// Finished files wait here under their final names until publish renames them into OUTDIR.
const char* const NEXT_FOLDER = ".alignex5-batch.next";
// The earlier listener folder is set aside under this name while the new one takes its place.
const char* const OLD_FOLDER = ".alignex5-batch.old";
// This folder and its two companions belong to alignex5-results. inside_path refuses them in
// records and scan_folder skips them, so a further folder of that tool has to be added in both
// places, and in take_paths for its message.
const char* const ANALYSIS_FOLDER = "analysis";
const char* const ANALYSIS_NEXT_FOLDER = ".alignex5-results.next";
const char* const ANALYSIS_OLD_FOLDER = ".alignex5-results.old";

int32_t entry_kind(const platform_dir* dir, const char* name) {
    platform_entry e;
    return platform_entry_at(dir, name, &e);
}

// Each text completes the sentence "OUTDIR's lock ... is", so it has to stay a noun phrase. The
// errno values are the ones that come with PLATFORM_LOCK_REFUSED.
std::string lock_refusal(int err) {
    switch (err) {
        case ELOOP:
            return "a link";
        case EISDIR:
            return "a folder";
        case EMLINK:
            return "a file with more than one name, a hard link to another file";
        case EPERM:
            return "another user's file";
        default:
            return "neither a file nor a folder";
    }
}

bool take_outdir_lock(const platform_dir* outdir, const std::string& lock_path, platform_file_lock* lock,
                      std::string* error) {
    // Stays at -1 when the holder is not known, and the message then leaves the process number
    // out.
    int64_t holder = -1;
    int err = 0;
    const int32_t locked = platform_take_lock_at(outdir, LOCK_FILE, lock, &holder, &err);
    if (locked == PLATFORM_LOCK_BUSY) {
        *error = "OUTDIR is in use by another batch or analysis" +
                 (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) + ": it holds the lock " +
                 shown(lock_path);
    } else if (locked == PLATFORM_LOCK_REFUSED) {
        *error = "OUTDIR's lock " + shown(lock_path) + " is " + lock_refusal(err) +
                 ", not a lock file of yours: it is left as it is";
    } else if (locked != PLATFORM_LOCK_TAKEN) {
        *error = "cannot lock OUTDIR with " + shown(lock_path) + ": " + platform_error_text(err);
    }
    return locked == PLATFORM_LOCK_TAKEN;
}

// Resolves links in the part of the path that exists and tidies the rest as text, so it also works
// for an OUTDIR not yet made. An empty result means failure.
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
    // Compared name by name, not as text: from /data/test, /data/test/out gives "out" and is
    // inside, while /data/test2 gives "../test2" and is not. An OUTDIR above TESTDIR gives ".."
    // and passes.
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
    // symlink_status does not follow a link, so one that leads nowhere counts as present and is
    // refused. A path with nothing there is accepted.
    if (fs::exists(fs::symlink_status(o, ec)) && !fs::is_directory(o, ec)) {
        errors->push_back("OUTDIR " + outdir + " is not a folder");
    }
}

namespace {

using json = nlohmann::json;

// publish moves these in the order given. results.json stands last so that the new record appears
// only after the files it goes with.
const char* const PUBLISHED_FILES[] = {"listener.zip", "key.csv", "results.csv", "SHA256SUMS", RESULTS_JSON};

// The folder part of `rel` and its last name.
std::pair<std::string, std::string> split_last(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A path from the batch's record that leads to a file inside OUTDIR, and not into
// alignex5-results' folder, which is not the batch's to touch.
bool inside_path(const std::string& p) {
    // JSON text can hold a zero byte, but a C string ends at one, so the path checked here and the
    // path later opened would differ.
    if (p.size() > 4096 || p.find('\0') != std::string::npos) return false;
#if defined(_WIN32)
    // '\\' and ':' lead elsewhere on Windows (a separator, a drive or a stream).
    if (p.find_first_of("\\:") != std::string::npos) return false;
#endif
    // rfind with position 0 tests only the start of the path. "analysis" and "analysis/a.csv" are
    // refused, "analysis2/a.csv" is not.
    for (const char* analysis : {ANALYSIS_FOLDER, ANALYSIS_NEXT_FOLDER, ANALYSIS_OLD_FOLDER}) {
        if (p == analysis || p.rfind(std::string(analysis) + "/", 0) == 0) return false;
    }
    return plain_relative_path(p);
}

// Reads one of the batch's JSON files in OUTDIR: false when it is not there as a file.
bool read_json(const platform_dir* dir, const char* name, json* j, std::string* bytes = nullptr) {
    bool irregular = false;
    FILE* in = platform_open_input_at(dir, name, &irregular);
    if (in == nullptr) return false;
    std::string text;
    char block[1 << 16];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) text.append(block, n);
    std::fclose(in);
    *j = json::parse(text, nullptr, false);
    if (bytes != nullptr) *bytes = text;
    // Also true for text that is not JSON: the parse then yields a discarded value, which
    // is_batch_file turns down. A damaged file is thus reported and not taken for a missing one.
    return true;
}

bool is_batch_file(const json& j) {
    // The types are tested before any value is read, since reading a string from another JSON type
    // throws.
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
        // Names are stored in escaped form, so they are turned back first and the check sees the
        // path that will really be used.
        if (!entry.is_string() || !unescaped_name(entry.get<std::string>(), &name) || !inside_path(name)) {
            const std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
            bool analysis = false;
            for (const char* a : {ANALYSIS_FOLDER, ANALYSIS_NEXT_FOLDER, ANALYSIS_OLD_FOLDER}) {
                analysis = analysis || text == a || text.rfind(std::string(a) + "/", 0) == 0;
            }
            r->errors.push_back(std::string("OUTDIR's ") + file + " lists " + shown(text) +
                                (analysis ? ", which is alignex5-results' analysis: the batch never touches it"
                                          : ", which is not a path inside OUTDIR; nothing outside it is touched"));
            // A bad entry becomes an error and never reaches r->files, but the reading goes on, so
            // one pass reports all bad entries. The result stays true, and callers must look at
            // r->errors as well.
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
        // For "a/b/c.wav" the slashes give "a" and "a/b". A file directly in OUTDIR adds nothing.
        for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
            folders.insert(f.substr(0, slash));
        }
    }
    return folders;
}

// The file whose temporary `name` may be: "<file>.tmp-XXXXXX" (the batch's own) or
// "<file>.XXXXXX" (the writer's); empty when it is neither.
std::string temp_owner(const std::string& name) {
    // Six letters or digits, the part that replaces the X's of a temporary's name.
    auto random_part = [](const std::string& s) {
        for (char c : s) {
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        }
        return s.size() == 6;
    };
    // ".tmp-" and six characters make 11, so "a.wav.tmp-Ab12Cd" gives "a.wav". The length must
    // exceed 11, or no file name would be left in front.
    if (name.size() > 11 && name.compare(name.size() - 11, 5, ".tmp-") == 0 &&
        random_part(name.substr(name.size() - 6))) {
        return name.substr(0, name.size() - 11);
    }
    // An ordinary name can fit this form too: "notes.backup" gives "notes". The result is only a
    // candidate, which scan_folder accepts only if the record holds that file.
    if (name.size() > 7 && name[name.size() - 7] == '.' && random_part(name.substr(name.size() - 6))) {
        return name.substr(0, name.size() - 7);
    }
    return "";
}

// The names are sorted so that scans and removals do not depend on the file system's order. When
// *err is set, the list may be incomplete.
std::vector<std::string> entries_of(const platform_dir* dir, int* err) {
    std::vector<std::string> names;
    *err = platform_dir_list(
        dir, [](void* user, const char* name) { static_cast<std::vector<std::string>*>(user)->push_back(name); },
        &names);
    std::sort(names.begin(), names.end());
    return names;
}

// Shared by all levels of one scan. The sets and the result belong to scan_outdir, which must
// outlive the recursion.
struct scan_state {
    const std::set<std::string>* files;
    const std::set<std::string>* folders;
    bool stopped;
    outdir_scan* scan;
    // Set when some folder's listing failed. scan_outdir turns it into an entry of the foreign
    // list.
    bool unread = false;
};

// Sorts each entry into known, temporary or foreign. `prefix` is empty at the top and otherwise
// ends in a slash, so that prefix and name together match the paths in the record.
void scan_folder(const platform_dir* dir, const std::string& prefix, scan_state* st) {
    int err = 0;
    const std::vector<std::string> names = entries_of(dir, &err);
    if (err != 0) st->unread = true;
    for (const std::string& name : names) {
        const std::string rel = prefix + name;
        // alignex5-results' own: not the batch's to read, list or touch.
        if (rel == ANALYSIS_FOLDER || rel == ANALYSIS_NEXT_FOLDER || rel == ANALYSIS_OLD_FOLDER) continue;
        platform_entry e;
        const int32_t kind = platform_entry_at(dir, name.c_str(), &e);
        std::string why;
        // A link is foreign even under a name the record lists, and it is not followed.
        if (kind == PLATFORM_ENTRY_LINK) {
            why = " (a link)";
        } else if (kind == PLATFORM_ENTRY_FOLDER) {
            // Only folders on the way to a recorded file are entered. Others fall through to the
            // foreign list as a whole.
            if (st->folders->count(rel) != 0) {
                platform_dir sub{PLATFORM_NO_DIR};
                if (platform_dir_open_beneath(dir, name.c_str(), &sub) != 0) {
                    st->scan->foreign.push_back(rel + " (a folder that cannot be read)");
                    continue;
                }
                scan_folder(&sub, rel + "/", st);
                platform_dir_close(&sub);
                continue;
            }
        } else if (kind == PLATFORM_ENTRY_FILE) {
            if (st->files->count(rel) != 0) continue;
            // Leftover temporaries are expected only after a stopped batch. Without a journal the
            // same name counts as foreign.
            if (st->stopped && st->files->count(temp_owner(rel)) != 0) {
                st->scan->temps.push_back(rel);
                continue;
            }
        } else if (kind == PLATFORM_ENTRY_MISSING) {
            continue;  // gone since the listing
        } else {
            why = " (neither a file nor a folder)";
        }
        // What a foreign folder holds is foreign with it; naming the folder is enough.
        st->scan->foreign.push_back(rel + why);
    }
}

}  // namespace

// Makes each missing folder of `rel` in turn and leaves a handle on the last one in *out, which
// the caller must close. With an empty `rel` that is a new handle on `dir` itself. After a failure
// *out holds no folder, though folders already made stay.
int make_folder_beneath(const platform_dir* dir, const std::string& rel, platform_dir* out) {
    out->handle = PLATFORM_NO_DIR;
    platform_dir at{PLATFORM_NO_DIR};
    // Opens a handle of its own on `dir`, because the loop closes each parent after stepping down
    // and must not close the caller's.
    int err = platform_dir_open_beneath(dir, "", &at);
    if (err != 0) return err;
    size_t begin = 0;
    while (err == 0 && begin < rel.size()) {
        size_t end = rel.find('/', begin);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(begin, end - begin);
        begin = end + 1;
        err = platform_dir_make(&at, part.c_str());
        // Something of that name is already there, which is fine if it is a folder. The open that
        // follows decides that.
        if (err == EEXIST) err = 0;
        platform_dir next{PLATFORM_NO_DIR};
        if (err == 0) err = platform_dir_open_beneath(&at, part.c_str(), &next);
        platform_dir_close(&at);
        at = next;
    }
    if (err != 0) {
        platform_dir_close(&at);
        return err;
    }
    *out = at;
    return 0;
}

// Runs `at` with the folder that holds `rel` and the last name in it. The handle is valid only
// during the call. A result of 0 says just that the folder could be opened, so `at` has to pass
// its own outcome back through what it captures.
int at_folder_of(const platform_dir* dir, const std::string& rel,
                 const std::function<void(const platform_dir* folder, const char* name)>& at) {
    const auto parts = split_last(rel);
    platform_dir folder{PLATFORM_NO_DIR};
    const int err = platform_dir_open_beneath(dir, parts.first.c_str(), &folder);
    if (err != 0) return err;
    at(&folder, parts.second.c_str());
    // Closing the folder may change errno, and open_beneath's caller needs the value left by the
    // failed open.
    const int e = errno;
    platform_dir_close(&folder);
    errno = e;
    return 0;
}

FILE* open_beneath(const platform_dir* dir, const std::string& rel, bool* irregular) {
    *irregular = false;
    FILE* in = nullptr;
    const int err = at_folder_of(dir, rel, [&](const platform_dir* folder, const char* name) {
        in = platform_open_input_at(folder, name, irregular);
    });
    // The folder on the way could not be opened. A link or a non-folder there counts as irregular,
    // like an odd file at the end of the path; other errors only set errno.
    if (err != 0) {
        *irregular = err == ELOOP || err == ENOTDIR;
        errno = err;
    }
    return in;
}

// Links, folders and missing names are left alone. Failures are not reported, so this suits
// clearing up, not steps that must succeed.
void remove_file_beneath(const platform_dir* dir, const std::string& rel) {
    at_folder_of(dir, rel, [](const platform_dir* folder, const char* name) {
        if (entry_kind(folder, name) == PLATFORM_ENTRY_FILE) platform_remove_at(folder, name);
    });
}

// Removes a file, a link or a whole folder. A missing name is success, so a removal that was
// interrupted can simply be repeated.
int remove_tree(const platform_dir* dir, const std::string& name) {
    const int32_t kind = entry_kind(dir, name.c_str());
    if (kind == PLATFORM_ENTRY_MISSING) return 0;
    // A link lands here and is removed itself, so what it leads to stays untouched.
    if (kind != PLATFORM_ENTRY_FOLDER) return platform_remove_at(dir, name.c_str());
    platform_dir sub{PLATFORM_NO_DIR};
    int err = platform_dir_open_beneath(dir, name.c_str(), &sub);
    if (err != 0) return err;
    const std::vector<std::string> names = entries_of(&sub, &err);
    for (const std::string& n : names) {
        // After the first error, including one from the listing, nothing more is removed and the
        // folder itself stays.
        if (err == 0) err = remove_tree(&sub, n);
    }
    platform_dir_close(&sub);
    return err != 0 ? err : platform_remove_folder_at(dir, name.c_str());
}

// Both files add to the same list: results.json names what a finished batch wrote, and the journal
// what a stopped one may have. Neither being there gives an empty record without errors.
outdir_record read_outdir_record(const platform_dir* outdir) {
    outdir_record r;
    json j;
    std::string text;
    if (read_json(outdir, RESULTS_JSON, &j, &text)) {
        if (!is_batch_file(j) || !take_paths(j, "written", RESULTS_JSON, &r)) {
            r.errors.push_back(std::string("OUTDIR holds ") + RESULTS_JSON + " that no batch wrote");
        } else {
            r.results_text = text;
            const auto id = j.find("test_id");
            if (id != j.end() && id->is_string()) r.test_id = id->get<std::string>();
        }
    }
    if (read_json(outdir, JOURNAL, &j)) {
        // Set before the contents are judged, so even a damaged journal counts as a sign of a
        // stopped batch.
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

outdir_scan scan_outdir(const platform_dir* outdir, const outdir_record& record) {
    outdir_scan scan;
    std::set<std::string> files(record.files.begin(), record.files.end());
    // The batch's own bookkeeping files count as known whether or not a record lists them, so they
    // are not reported as foreign.
    files.insert({RESULTS_JSON, JOURNAL, LOCK_FILE});
    const std::set<std::string> folders = folders_of(files);
    scan_state st{&files, &folders, record.stopped, &scan};
    scan_folder(outdir, "", &st);
    // An incomplete listing could hide foreign files. Adding an entry keeps an empty list from
    // being taken to mean that nothing foreign is there.
    if (st.unread) scan.foreign.push_back("(OUTDIR cannot be read to the end)");
    std::sort(scan.foreign.begin(), scan.foreign.end());
    return scan;
}

int write_journal(const platform_dir* outdir, const std::vector<std::string>& files, bool publishing) {
    json names = json::array();
    // The set sorts the names and drops duplicates, so the same files give the same journal
    // whatever order they came in.
    const std::set<std::string> sorted(files.begin(), files.end());
    for (const std::string& f : sorted) names.push_back(escaped_name(f));
    const json j = {
        {"tool", "alignex5-batch"}, {"version", ALIGNEX_VERSION}, {"publishing", publishing}, {"files", names}};
    // Written through a temporary, so a stop during the update leaves the earlier journal or the
    // new one, not half of either.
    return write_whole(outdir, JOURNAL, j.dump(1) + "\n");
}

namespace {

bool path_is_there(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A failure without a code becomes EIO, because 0 would read as success.
int error_of(const std::error_code& ec) { return ec.value() != 0 ? ec.value() : EIO; }

}  // namespace

// Adds the folders it made to `made`, outermost first, also when a later one fails, so that
// remove_made can undo them.
int make_folders(const std::string& folder, std::vector<std::string>* made) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !path_is_there(p); p = p.parent_path()) {
        missing.push_back(p);
        // A root is its own parent. Without this the loop would not end when the root itself is
        // missing, such as an absent drive.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code ec;
        // A false result without an error means the folder is already there. That happens for
        // "a/b/", whose parent is "a/b": the second call finds the folder just made.
        if (!fs::create_directory(*it, ec) && ec) return error_of(ec);
        made->push_back(it->string());
    }
    return 0;
}

void remove_made(const std::vector<std::string>& made) {
    // Backwards, so inner folders go before those that hold them. Only real folders that are still
    // empty are removed, so one that has received files stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::error_code ec;
        if (fs::symlink_status(*it, ec).type() == fs::file_type::directory && fs::is_empty(*it, ec) && !ec)
            fs::remove(*it, ec);
    }
}

// Can be run again after a stop: what was already moved is missing from NEXT_FOLDER and is
// skipped. On failure *failed names the step.
int publish(const platform_dir* outdir, const std::vector<std::string>& stale, std::string* failed) {
    const std::string next = NEXT_FOLDER;
    platform_dir next_dir{PLATFORM_NO_DIR};
    const bool has_next = platform_dir_open_beneath(outdir, NEXT_FOLDER, &next_dir) == 0;
    struct closer {
        platform_dir* d;
        ~closer() { platform_dir_close(d); }
    } close_next{&next_dir};
    auto step = [&](const std::string& what, int err) {
        *failed = what;
        return err != 0 ? err : EIO;
    };
    int err = 0;
    if (has_next && entry_kind(&next_dir, "listener") == PLATFORM_ENTRY_FOLDER) {
        // The earlier key goes before its set: a stop in between leaves no key that
        // disagrees with the set beside it, and the new key waits in NEXT_FOLDER.
        for (const char* f : {"key.csv", RESULTS_JSON}) {
            // The old file goes only if a new one waits to replace it.
            if (entry_kind(&next_dir, f) != PLATFORM_ENTRY_MISSING && entry_kind(outdir, f) != PLATFORM_ENTRY_MISSING &&
                (err = platform_remove_at(outdir, f)) != 0) {
                return step(f, err);
            }
        }
        stop_point("publish");
        if (entry_kind(outdir, "listener") != PLATFORM_ENTRY_MISSING) {
            // A leftover from an earlier stop is cleared first, since a folder cannot be renamed
            // onto one that holds files.
            err = remove_tree(outdir, OLD_FOLDER);
            if (err == 0) err = platform_rename_at(outdir, "listener", outdir, OLD_FOLDER);
            if (err != 0) return step("listener", err);
            stop_point("publish");
        }
        if ((err = platform_rename_at(&next_dir, "listener", outdir, "listener")) != 0) return step("listener", err);
        stop_point("publish");
    }
    for (const char* f : PUBLISHED_FILES) {
        if (!has_next || entry_kind(&next_dir, f) == PLATFORM_ENTRY_MISSING) continue;
        if ((err = platform_rename_at(&next_dir, f, outdir, f)) != 0) return step(f, err);
        stop_point("publish");
    }
    // The earlier set is deleted only now, after the new files are all in place.
    if ((err = remove_tree(outdir, OLD_FOLDER)) != 0) return step(OLD_FOLDER, err);
    if ((err = remove_tree(outdir, NEXT_FOLDER)) != 0) return step(next, err);
    // Asks for the renames to reach the disk before the stale files are removed.
    platform_dir_sync(outdir);

    // Each stale file is removed from its own folder's handle, and only as a regular file.
    const std::set<std::string> files(stale.begin(), stale.end());
    for (const std::string& f : files) remove_file_beneath(outdir, f);
    const std::set<std::string> folders = folders_of(files);
    // Deepest first; a folder still in use is not empty, and stays.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        at_folder_of(outdir, *it,
                     [](const platform_dir* folder, const char* name) { platform_remove_folder_at(folder, name); });
    }
    return 0;
}

// Writes `name` by way of a temporary in the same folder, which takes the final name only once it
// is complete. `fill` returns 0 or an errno value and must leave `out` open, as it is closed here.
int write_through_temp(const platform_dir* dir, const std::string& name,
                       const std::function<int(FILE* out, int fd)>& fill) {
    // The X's are replaced in place. temp_owner recognises this form after a stop, so the two must
    // change together.
    std::string temp = name + ".tmp-XXXXXX";
    errno = 0;
    const int fd = platform_make_run_temp_at(dir, &temp[0]);
    if (fd < 0) return errno != 0 ? errno : EIO;
    errno = 0;
    FILE* out = platform_fdopen_write(fd);
    if (out == nullptr) {
        const int err = errno;
        // The descriptor belongs to `out` only once the stream exists; until then it has to be
        // closed here.
        platform_close_fd(fd);
        platform_remove_run_temp_at(dir, temp.c_str());
        return err != 0 ? err : EIO;
    }
    int err = fill(out, fd);
    auto system_err = [] { return errno != 0 ? errno : EIO; };
    errno = 0;
    // The stream's own buffer must be flushed first, or the sync would miss bytes still held in
    // memory.
    if (err == 0 && std::fflush(out) != 0) err = system_err();
    if (err == 0) err = platform_sync_fd(fd);
    errno = 0;
    // Closed even after an error, but an error found earlier is kept. A failed close also keeps
    // the file from being committed.
    if (std::fclose(out) != 0 && err == 0) err = system_err();
    if (err == 0) err = platform_commit_run_temp_at(dir, temp.c_str(), name.c_str());
    if (err != 0) platform_remove_run_temp_at(dir, temp.c_str());
    return err;
}

int write_whole(const platform_dir* dir, const std::string& name, const std::string& bytes) {
    return write_through_temp(dir, name, [&](FILE* out, int) {
        // An empty text writes nothing and still makes an empty file.
        if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) return 0;
        return errno != 0 ? errno : EIO;
    });
}

int copy_whole(const platform_dir* from_dir, const std::string& from, const platform_dir* dir, const std::string& to) {
    bool irregular = false;
    // The source is opened before the temporary is made, so a missing source leaves nothing behind
    // and an existing target unchanged.
    FILE* in = platform_open_input_at(from_dir, from.c_str(), &irregular);
    if (in == nullptr) return errno != 0 ? errno : EIO;
    const int err = write_through_temp(dir, to, [&](FILE* out, int) {
        char block[1 << 16];
        size_t n = 0;
        while ((n = std::fread(block, 1, sizeof block, in)) > 0) {
            if (std::fwrite(block, 1, n, out) != n) return errno != 0 ? errno : EIO;
        }
        // fread returns 0 both at the end and on an error. Without this test a copy cut short
        // would be committed as complete.
        return std::ferror(in) ? EIO : 0;
    });
    std::fclose(in);
    return err;
}

// Works on the text of the paths alone: from "a/b" to "a/c/d" gives "../c/d", and equal paths give
// ".". When no relative path exists, as between an absolute and a relative one, `to` comes back
// unchanged. The relative result uses forward slashes on every system.
std::string path_between(const std::string& from, const std::string& to) {
    const fs::path rel = fs::path(to).lexically_relative(from);
    if (rel.empty()) return to;
    return rel.generic_string();
}
