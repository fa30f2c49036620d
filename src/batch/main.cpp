// alignex5-batch: a whole listening test in one command.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#else
#include <io.h>
#define isatty _isatty
#endif

#include "batch/blind.h"
#include "batch/digest.h"
#include "batch/layout.h"
#include "batch/options.h"
#include "batch/outdir.h"
#include "batch/program.h"
#include "batch/results.h"
#include "batch/runs.h"
#include "batch/set_zip.h"
#include "core/platform.h"
#include "core/platform_threads.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_FAILED_SAMPLE = 1;
constexpr int EXIT_USAGE = 2;

// The names in OUTDIR the batch writes itself; no sample may have one.
const std::vector<std::string> RESERVED = {
    "listener", "listener.zip", "results.json", "results.csv",   "SHA256SUMS",         "key.csv",          JOURNAL,
    LOCK_FILE,  NEXT_FOLDER,    OLD_FOLDER,     ANALYSIS_FOLDER, ANALYSIS_NEXT_FOLDER, ANALYSIS_OLD_FOLDER};

void say(const std::string& line) { std::fprintf(stderr, "alignex5-batch: %s\n", line.c_str()); }

int refuse(const std::vector<std::string>& errors) {
    for (const std::string& e : errors) say(e);
    say("nothing was written");
    return EXIT_USAGE;
}

std::string in_outdir(const std::string& outdir, const std::string& rel) { return (fs::path(outdir) / rel).string(); }

// Every file this batch may write, relative to OUTDIR: so that a batch stopped at any
// point leaves nothing the next one would take for the user's.
std::vector<std::string> planned_files(const std::vector<sample_run>& runs, const batch_options& o,
                                       const outdir_record& record) {
    std::vector<std::string> files = record.files;
    const std::string next = std::string(NEXT_FOLDER) + "/";
    for (const sample_run& s : runs) {
        files.push_back(s.name + "/alignex5.log");
        for (const batch_file& f : s.files) files.push_back(s.name + "/" + f.output);
        for (const sample_anchor& a : s.anchors) files.push_back(s.name + "/" + a.output);
        if (!o.blind) continue;
        const int32_t count =
            static_cast<int32_t>(s.files.size() - 1 + s.anchors.size()) + (with_hidden_reference(o) ? 1 : 0);
        std::vector<std::string> names = {"reference.wav"};
        for (int32_t i = 0; i < count; ++i) names.push_back(neutral_name(i));
        for (const std::string& n : names) {
            files.push_back("listener/" + s.name + "/" + n);
            files.push_back(next + "listener/" + s.name + "/" + n);
        }
    }
    std::vector<std::string> own = {"results.csv", RESULTS_JSON, "SHA256SUMS"};
    if (o.blind) {
        own.insert(own.end(), {"key.csv", "listener.zip", "listener/listen.html", "listener/README.txt",
                               "listener/test.json", "listener/SHA256SUMS"});
    }
    for (const std::string& f : own) {
        files.push_back(f);
        files.push_back(next + f);
    }
    // The earlier set waits aside while the new one takes its name.
    for (const std::string& f : record.files) {
        if (f.rfind("listener/", 0) == 0) files.push_back(std::string(OLD_FOLDER) + "/" + f.substr(9));
    }
    return files;
}

// OUTDIR's handle, its lock and the folders the batch made on the way to it, let go however
// the batch ends.
struct outdir_hold {
    platform_dir dir{PLATFORM_NO_DIR};
    platform_file_lock lock{};
    std::vector<std::string> made;
    ~outdir_hold() {
        if (lock.held) platform_drop_lock_at(&dir, LOCK_FILE, &lock);
        platform_dir_close(&dir);
        remove_made(made);
    }
};

// The SHA-256 of the file `rel` beneath `dir`, reached from its folder's handle.
bool sha256_beneath(const platform_dir* dir, const std::string& rel, std::string* hex, int64_t* size) {
    bool read = false;
    at_folder_of(dir, rel,
                 [&](const platform_dir* folder, const char* name) { read = sha256_file_at(folder, name, hex, size); });
    return read;
}

// The earlier batch's set as its results.json describes it, kept in the new results when
// this batch could not write its own: the earlier set and key stay where they are.
std::string with_earlier_set(const std::string& results, const std::string& earlier) {
    nlohmann::json now = nlohmann::json::parse(results, nullptr, false);
    const nlohmann::json before = nlohmann::json::parse(earlier, nullptr, false);
    if (now.is_discarded() || !before.is_object()) return results;
    for (const char* field : {"seed", "test_id", "method", "trials", "switch", "training", "listener_zip", "key"}) {
        if (before.contains(field)) now[field] = before[field];
    }
    return now.dump(2) + "\n";
}

int batch(int argc, char** argv) {
    batch_options o;
    std::string error;
    const int32_t parsed = parse_batch_options(argc, argv, &o, &error);
    if (parsed == PARSE_DONE) return 0;
    if (parsed == PARSE_USAGE) {
        say(error);
        std::fputs("Try 'alignex5-batch --help'.\n", stderr);
        return EXIT_USAGE;
    }

    // The checks that need nothing written come first; every error found is named.
    const test_layout layout = scan_test(o.testdir, o.original, RESERVED);
    std::vector<std::string> errors = layout.errors;
    check_outdir_place(o.testdir, o.outdir, &errors);
    if (o.blind) check_portable_names(layout, &errors);
    if (mushra(o)) check_mushra_layout(layout, o, &errors);
    for (const std::string& s : layout.skipped) say("skipped " + shown(s));
    if (!errors.empty()) return refuse(errors);

    const std::string testdir = absolute_path(o.testdir);
    const std::string outdir = absolute_path(o.outdir);
    outdir_hold hold;
    const std::string lock_path = in_outdir(o.outdir, LOCK_FILE);
    int err = make_folders(outdir, &hold.made);
    if (err == 0) err = platform_dir_open(outdir.c_str(), &hold.dir);
    if (err != 0) return refuse({"cannot make OUTDIR " + shown(o.outdir) + ": " + platform_error_text(err)});
    const platform_dir* out = &hold.dir;
    std::string lock_error;
    if (!take_outdir_lock(out, lock_path, &hold.lock, &lock_error)) return refuse({lock_error});

    const outdir_record record = read_outdir_record(out);
    errors = record.errors;
    const outdir_scan scan = errors.empty() ? scan_outdir(out, record) : outdir_scan{};
    for (const std::string& f : scan.foreign)
        errors.push_back("OUTDIR holds " + shown(f) + ", which no earlier batch wrote there");
    if (!errors.empty()) return refuse(errors);

    // Each run is given its inputs as seen from its folder in OUTDIR, so that its log is
    // the report of alignex5 run there. Every sample folder lies one level below OUTDIR,
    // so from the first one the same names reach every sample's inputs.
    const std::string between = path_between(outdir, testdir);
    const bool relative = !fs::path(between).is_absolute();
    const std::string root = relative ? "../" + between : between;
    std::vector<sample_run> runs = plan_runs(layout.samples, testdir, root, outdir, run_option_args(o), o.raw);
    plan_anchors(&runs, o.anchors);

    // From here on the batch's own temporary files go when INT, TERM or HUP ends it, and
    // what it is about to write is on record before it writes it.
    platform_guard_run_temps(true);
    struct guard_off {
        ~guard_off() { platform_guard_run_temps(false); }
    } guard;
    std::vector<std::string> journal = planned_files(runs, o, record);
    err = write_journal(out, journal, false);
    if (err != 0) return refuse({std::string("cannot write the journal ") + JOURNAL + ": " + platform_error_text(err)});
    std::vector<std::string> made_samples;
    for (const sample_layout& s : layout.samples) {
        err = platform_dir_make(out, s.name.c_str());
        if (err == 0) made_samples.push_back(s.name);
        platform_dir folder{PLATFORM_NO_DIR};
        if (err == 0 || err == EEXIST) err = platform_dir_open_beneath(out, s.name.c_str(), &folder);
        platform_dir_close(&folder);
        if (err != 0) {
            for (const std::string& m : made_samples) platform_remove_folder_at(out, m.c_str());
            if (!record.stopped) platform_remove_at(out, JOURNAL);
            return refuse({"cannot make " + shown(in_outdir(o.outdir, s.name)) + ": " + platform_error_text(err)});
        }
    }
    hold.made.clear();

    // What a stopped batch left: its results still aside are brought to their places,
    // its temporary files and half-built set removed.
    std::string failed;
    if (record.publishing && (err = publish(out, {}, &failed)) != 0) {
        say("cannot finish the earlier batch's " + shown(failed) + ": " + platform_error_text(err));
        return EXIT_FAILED_SAMPLE;
    }
    for (const std::string& t : scan.temps) remove_file_beneath(out, t);
    remove_tree(out, NEXT_FOLDER);

    std::error_code ec;
    if (relative) fs::current_path(fs::path(outdir) / layout.samples[0].name, ec);
    if (ec) {
        say("cannot use " + shown(o.outdir) + ": " + ec.message());
        return EXIT_FAILED_SAMPLE;
    }

    int64_t largest = 0;
    for (const sample_run& s : runs) largest = std::max(largest, sample_memory(s));
    std::string why;
    const int32_t jobs = choose_jobs(o.jobs, platform_cores(), platform_available_memory(), largest,
                                     static_cast<int32_t>(runs.size()), &why);
    if (o.progress != 0) say("samples run " + why);
    const bool progress = o.progress == 1 || (o.progress == -1 && isatty(2));
    run_all(&runs, out, jobs, progress, digest_threads(jobs, platform_cores()));

    int code = 0;
    std::vector<std::string> written;
    std::map<std::string, std::string> sums;  // path in OUTDIR: its SHA-256, where known
    for (const sample_run& s : runs) {
        if (s.exit_code != 0 || s.log_error != 0) code = EXIT_FAILED_SAMPLE;
        if (s.log_error == 0) {
            written.push_back(s.name + "/alignex5.log");
            sums[written.back()] = sha256_hex(s.log);
        }
        for (const batch_file& f : s.files) {
            if (s.exit_code != 0) continue;
            written.push_back(s.name + "/" + f.output);
            sums[written.back()] = f.output_sha256;
        }
        for (const sample_anchor& a : s.anchors) {
            if (!a.made) continue;
            written.push_back(s.name + "/" + a.output);
            sums[written.back()] = a.output_sha256;
        }
    }

    // The set, its key and the results are built aside and then take their places together.
    platform_dir next{PLATFORM_NO_DIR};
    struct next_closer {
        platform_dir* d;
        ~next_closer() { platform_dir_close(d); }
    } close_next{&next};
    if ((err = make_folder_beneath(out, NEXT_FOLDER, &next)) != 0) {
        std::fputs(summary_text(runs, nullptr, with_hidden_reference(o)).c_str(), stdout);
        std::fflush(stdout);
        say("cannot make " + shown(in_outdir(o.outdir, NEXT_FOLDER)) + ": " + platform_error_text(err) +
            "; nothing of the batch's own was written");
        return EXIT_FAILED_SAMPLE;
    }
    std::vector<key_entry> key;
    const uint64_t seed = o.blind ? (o.seed_given ? o.seed : draw_seed()) : 0;
    std::vector<std::pair<std::string, std::string>> files;  // the batch's own, in the order written
    std::map<std::string, std::string> set_files;            // path in NEXT_FOLDER: its SHA-256
    std::string set_id;
    std::string zip_sha256;
    // A set that cannot be written is no reason to lose the rest: the samples' results are
    // published and reported, the set's failure said last.
    std::string set_failure;
    // A set of no sample would go to listeners with nothing to hear in it.
    const bool none_ok = std::none_of(runs.begin(), runs.end(), [](const sample_run& s) { return s.exit_code == 0; });
    if (o.blind) {
        err = none_ok ? 0 : write_listener_set(runs, out, &next, seed, o, &key, &set_files, &set_id, &failed);
        if (none_ok) set_failure = "no sample succeeded";
        if (err != 0) set_failure = "cannot write " + shown(failed) + ": " + platform_error_text(err);
        // The whole set as one file to send, its entries in name order (the map's).
        std::vector<std::string> entries;
        for (const auto& f : set_files) entries.push_back(f.first.substr(std::string("listener/").size()));
        platform_dir listener{PLATFORM_NO_DIR};
        if (set_failure.empty() && (err = platform_dir_open_beneath(&next, "listener", &listener)) == 0) {
            err = write_set_zip_at(&next, "listener.zip", &listener, "listener", entries, &failed);
        }
        platform_dir_close(&listener);
        int64_t size = 0;
        if (set_failure.empty() && (err != 0 || !sha256_file_at(&next, "listener.zip", &zip_sha256, &size))) {
            set_failure =
                "cannot write listener.zip (" + shown(failed) + "): " + platform_error_text(err != 0 ? err : EIO);
        }
        if (set_failure.empty()) {
            for (const auto& f : set_files) {
                written.push_back(f.first);
                sums[f.first] = f.second;
            }
            written.push_back("listener.zip");
            sums["listener.zip"] = zip_sha256;
            // The key first: whatever fails after it, the set it belongs to can be told apart.
            files.emplace_back("key.csv", key_csv(key));
        } else {
            // The earlier set and its key, if any, stay as they were, and on record.
            remove_tree(&next, "listener");
            remove_tree(&next, "listener.zip");
            key.clear();
            set_id.clear();
            zip_sha256.clear();
            for (const std::string& f : record.files) {
                if (f == "key.csv" || f == "listener.zip" || f.rfind("listener/", 0) == 0) written.push_back(f);
            }
        }
    }
    const bool set_written = o.blind && set_failure.empty();
    files.emplace_back("results.csv", results_csv(runs));
    for (const auto& f : files) written.push_back(f.first);
    written.push_back(RESULTS_JSON);
    written.push_back("SHA256SUMS");
    std::sort(written.begin(), written.end());
    written.erase(std::unique(written.begin(), written.end()), written.end());

    batch_record results{&o, set_written, seed, batch_date(), &runs, &key, written, set_id, zip_sha256};
    std::string results_text = results_json(results);
    if (o.blind && !set_written && !record.results_text.empty()) {
        results_text = with_earlier_set(results_text, record.results_text);
    }
    files.emplace_back(RESULTS_JSON, results_text);
    auto fail_after_runs = [&](const std::string& line) {
        std::fputs(summary_text(runs, nullptr, with_hidden_reference(o)).c_str(), stdout);
        std::fflush(stdout);
        if (!set_failure.empty()) say(set_failure);
        say(line);
        return EXIT_FAILED_SAMPLE;
    };
    for (const auto& f : files) {
        err = write_whole(&next, f.first, f.second);
        if (err != 0) return fail_after_runs("cannot write " + f.first + ": " + platform_error_text(err));
        sums[f.first] = sha256_hex(f.second);
    }
    std::string sum_lines;
    for (const std::string& w : written) {
        if (w == "SHA256SUMS") continue;
        std::string hex = sums.count(w) != 0 ? sums[w] : "";
        int64_t size = 0;
        // Read where it is now: the set still aside, everything else in its place.
        const bool aside = set_written && w.rfind("listener/", 0) == 0;
        if (hex.empty() && !sha256_beneath(aside ? &next : out, w, &hex, &size)) continue;
        sum_lines += sha256sums_line(hex, w);
    }
    err = write_whole(&next, "SHA256SUMS", sum_lines);
    if (err != 0) return fail_after_runs(std::string("cannot write SHA256SUMS: ") + platform_error_text(err));

    err = write_journal(out, journal, true);
    if (err != 0) {
        return fail_after_runs(std::string("cannot write the journal ") + JOURNAL + ": " + platform_error_text(err));
    }
    const std::set<std::string> now(written.begin(), written.end());
    std::vector<std::string> stale;
    for (const std::string& f : record.files) {
        if (now.count(f) == 0) stale.push_back(f);
    }
    if ((err = publish(out, stale, &failed)) != 0) {
        return fail_after_runs("cannot move " + shown(failed) + " into its place: " + platform_error_text(err) +
                               "; the next batch into OUTDIR finishes it");
    }
    platform_remove_at(out, JOURNAL);
    platform_dir_sync(out);

    std::fputs(summary_text(runs, set_written ? &key : nullptr, with_hidden_reference(o)).c_str(), stdout);
    if (o.blind && none_ok) std::fputs("listener set: none written, since no sample succeeded\n", stdout);
    // alignex5-results' analysis is of the set it was run on.
    platform_entry analysis;
    if (set_written && platform_entry_at(out, ANALYSIS_FOLDER, &analysis) == PLATFORM_ENTRY_FOLDER &&
        record.test_id != set_id) {
        std::fputs("analysis/ is of the earlier listener's set: run alignex5-results again for this one\n", stdout);
    }
    std::fflush(stdout);
    if (!set_failure.empty()) {
        say(set_failure + "; the listener's set was not written" +
            (record.results_text.empty() ? std::string() : ", the earlier one and its key stay as they were"));
        return EXIT_FAILED_SAMPLE;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, "alignex5-batch", batch, EXIT_FAILED_SAMPLE); }
