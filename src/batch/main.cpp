// alignex5-batch: a whole listening test in one command.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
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
const std::vector<std::string> RESERVED = {"listener",   "listener.zip", "results.json", "results.csv",
                                           "SHA256SUMS", "key.csv",      JOURNAL,        LOCK_FILE,
                                           NEXT_FOLDER,  OLD_FOLDER,     ANALYSIS_FOLDER};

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
        if (!o.blind) continue;
        const int32_t count = static_cast<int32_t>(s.files.size()) - 1 + (o.hidden_reference ? 1 : 0);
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

// The lock of OUTDIR and the folders the batch made on the way to it, let go however the
// batch ends.
struct outdir_hold {
    std::string lock_path;
    platform_file_lock lock{};
    std::vector<std::string> made;
    ~outdir_hold() {
        if (lock.held) platform_drop_lock(lock_path.c_str(), &lock);
        remove_made(made);
    }
};

// The listener's set goes to listeners on any system: its folders take the samples' names,
// which must then be names every system can hold.
void check_portable_names(const test_layout& layout, std::vector<std::string>* errors) {
    for (const sample_layout& s : layout.samples) {
        const bool control = std::any_of(s.name.begin(), s.name.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        const bool trailing = s.name.back() == '.' || s.name.back() == ' ';
        if (control || trailing || s.name.find_first_of("\\:*?\"<>|") != std::string::npos) {
            errors->push_back("sample " + shown(s.name) +
                              ": with --blind its name is a folder of the listener's set, and holds what some "
                              "system's folders may not (\\ : * ? \" < > |, a control character, or a dot or "
                              "space at its end)");
        }
    }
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
    for (const std::string& s : layout.skipped) say("skipped " + shown(s));
    if (!errors.empty()) return refuse(errors);

    const std::string testdir = absolute_path(o.testdir);
    const std::string outdir = absolute_path(o.outdir);
    outdir_hold hold;
    hold.lock_path = in_outdir(outdir, LOCK_FILE);
    int err = make_folders(outdir, &hold.made);
    if (err != 0) return refuse({"cannot make OUTDIR " + shown(o.outdir) + ": " + platform_error_text(err)});
    int64_t holder = -1;
    const int32_t locked = platform_take_lock(hold.lock_path.c_str(), &hold.lock, &holder, &err);
    if (locked == PLATFORM_LOCK_BUSY) {
        return refuse({"OUTDIR is in use by another batch" +
                       (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                       ": it holds the lock " + shown(in_outdir(o.outdir, LOCK_FILE))});
    }
    if (locked != PLATFORM_LOCK_TAKEN) {
        return refuse(
            {"cannot lock OUTDIR with " + shown(in_outdir(o.outdir, LOCK_FILE)) + ": " + platform_error_text(err)});
    }

    const outdir_record record = read_outdir_record(outdir);
    errors = record.errors;
    const outdir_scan scan = errors.empty() ? scan_outdir(outdir, record) : outdir_scan{};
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

    // From here on the batch's own temporary files go when INT, TERM or HUP ends it, and
    // what it is about to write is on record before it writes it.
    platform_guard_run_temps(true);
    struct guard_off {
        ~guard_off() { platform_guard_run_temps(false); }
    } guard;
    std::vector<std::string> journal = planned_files(runs, o, record);
    err = write_journal(outdir, journal, false);
    if (err != 0) return refuse({std::string("cannot write the journal ") + JOURNAL + ": " + platform_error_text(err)});
    std::vector<std::string> made_samples;
    for (const sample_layout& s : layout.samples) {
        err = make_folders(in_outdir(outdir, s.name), &made_samples);
        if (err != 0) {
            remove_made(made_samples);
            if (!record.stopped) platform_remove_file(in_outdir(outdir, JOURNAL).c_str());
            return refuse({"cannot make " + shown(in_outdir(o.outdir, s.name)) + ": " + platform_error_text(err)});
        }
    }
    hold.made.clear();

    // What a stopped batch left: its results still aside are brought to their places,
    // its temporary files and half-built set removed.
    std::string failed;
    if (record.publishing && (err = publish(outdir, {}, &failed)) != 0) {
        say("cannot finish the earlier batch's " + shown(failed) + ": " + platform_error_text(err));
        return EXIT_FAILED_SAMPLE;
    }
    for (const std::string& t : scan.temps) platform_remove_file(in_outdir(outdir, t).c_str());
    std::error_code ec;
    fs::remove_all(in_outdir(outdir, NEXT_FOLDER), ec);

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
    run_all(&runs, jobs, progress, digest_threads(jobs, platform_cores()));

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
    }

    // The set, its key and the results are built aside and then take their places together.
    const std::string next = in_outdir(outdir, NEXT_FOLDER);
    std::vector<std::string> made_next;
    if ((err = make_folders(next, &made_next)) != 0) {
        say("cannot make " + shown(next) + ": " + platform_error_text(err));
        return EXIT_FAILED_SAMPLE;
    }
    std::vector<key_entry> key;
    const uint64_t seed = o.blind ? (o.seed_given ? o.seed : draw_seed()) : 0;
    std::vector<std::pair<std::string, std::string>> files;  // the batch's own, in the order written
    std::map<std::string, std::string> set_files;            // path in NEXT_FOLDER: its SHA-256
    std::string set_id;
    std::string zip_sha256;
    if (o.blind) {
        err = write_listener_set(runs, next, seed, o, &key, &set_files, &set_id, &failed);
        if (err != 0) {
            say("cannot write " + shown(failed) + ": " + platform_error_text(err));
            return EXIT_FAILED_SAMPLE;
        }
        // The whole set as one file to send, its entries in name order (the map's).
        std::vector<std::string> entries;
        for (const auto& f : set_files) {
            written.push_back(f.first);
            sums[f.first] = f.second;
            entries.push_back(f.first.substr(std::string("listener/").size()));
        }
        err = write_set_zip(in_outdir(next, "listener.zip"), in_outdir(next, "listener"), entries, &failed);
        int64_t size = 0;
        if (err != 0 || !sha256_file(in_outdir(next, "listener.zip"), &zip_sha256, &size)) {
            say("cannot write listener.zip (" + shown(failed) + "): " + platform_error_text(err != 0 ? err : EIO));
            return EXIT_FAILED_SAMPLE;
        }
        written.push_back("listener.zip");
        sums["listener.zip"] = zip_sha256;
        // The key first: whatever fails after it, the set it belongs to can be told apart.
        files.emplace_back("key.csv", key_csv(key));
    }
    files.emplace_back("results.csv", results_csv(runs));
    for (const auto& f : files) written.push_back(f.first);
    written.push_back(RESULTS_JSON);
    written.push_back("SHA256SUMS");
    std::sort(written.begin(), written.end());

    batch_record results{&o, o.blind, seed, batch_date(), &runs, &key, written, set_id, zip_sha256};
    files.emplace_back(RESULTS_JSON, results_json(results));
    for (const auto& f : files) {
        err = write_whole(in_outdir(next, f.first), f.second);
        if (err != 0) {
            say("cannot write " + f.first + ": " + platform_error_text(err));
            return EXIT_FAILED_SAMPLE;
        }
        sums[f.first] = sha256_hex(f.second);
    }
    std::string sum_lines;
    for (const std::string& w : written) {
        if (w == "SHA256SUMS") continue;
        std::string hex = sums.count(w) != 0 ? sums[w] : "";
        int64_t size = 0;
        const std::string where = w.rfind("listener/", 0) == 0 ? in_outdir(next, w) : in_outdir(outdir, w);
        if (hex.empty() && !sha256_file(where, &hex, &size)) continue;
        sum_lines += sha256sums_line(hex, w);
    }
    err = write_whole(in_outdir(next, "SHA256SUMS"), sum_lines);
    if (err != 0) {
        say(std::string("cannot write SHA256SUMS: ") + platform_error_text(err));
        return EXIT_FAILED_SAMPLE;
    }

    err = write_journal(outdir, journal, true);
    if (err != 0) {
        say(std::string("cannot write the journal ") + JOURNAL + ": " + platform_error_text(err));
        return EXIT_FAILED_SAMPLE;
    }
    const std::set<std::string> now(written.begin(), written.end());
    std::vector<std::string> stale;
    for (const std::string& f : record.files) {
        if (now.count(f) == 0) stale.push_back(f);
    }
    if ((err = publish(outdir, stale, &failed)) != 0) {
        say("cannot move " + shown(failed) + " into its place: " + platform_error_text(err) +
            "; the next batch into OUTDIR finishes it");
        return EXIT_FAILED_SAMPLE;
    }
    platform_remove_file(in_outdir(outdir, JOURNAL).c_str());

    std::fputs(summary_text(runs, o.blind ? &key : nullptr, o.hidden_reference).c_str(), stdout);
    return code;
}

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, "alignex5-batch", batch, EXIT_FAILED_SAMPLE); }
