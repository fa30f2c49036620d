// alignex5-batch: a whole listening test in one command.
#include <algorithm>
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
#include "batch/results.h"
#include "batch/runs.h"
#include "core/platform.h"
#include "core/platform_threads.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_FAILED_SAMPLE = 1;
constexpr int EXIT_USAGE = 2;

// The names in OUTDIR the batch writes itself; no sample may have one.
const std::vector<std::string> RESERVED = {"listener", "results.json", "results.csv", "SHA256SUMS", "key.csv"};

void say(const std::string& line) { std::fprintf(stderr, "alignex5-batch: %s\n", line.c_str()); }

// The checks that come before anything is written: every error found is named.
std::vector<std::string> check_all(const batch_options& o, test_layout* layout, std::vector<std::string>* earlier) {
    *layout = scan_test(o.testdir, o.original, RESERVED);
    std::vector<std::string> errors = layout->errors;
    check_outdir_place(o.testdir, o.outdir, &errors);
    *earlier = earlier_files(o.outdir);
    for (const std::string& f : foreign_entries(o.outdir, *earlier)) {
        errors.push_back("OUTDIR holds " + shown(f) + ", which no earlier batch wrote there");
    }
    return errors;
}

// Removes what the earlier batch wrote and this one did not, then the folders left empty.
void remove_stale(const std::string& outdir, const std::vector<std::string>& earlier,
                  const std::vector<std::string>& written) {
    const std::set<std::string> now(written.begin(), written.end());
    std::set<std::string> folders;
    for (const std::string& f : earlier) {
        if (now.count(f) != 0) continue;
        platform_remove_file((fs::path(outdir) / f).string().c_str());
        for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
            folders.insert(f.substr(0, slash));
        }
    }
    // Deepest first; a folder still in use is not empty, and stays.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::error_code ec;
        if (fs::is_empty(fs::path(outdir) / *it, ec) && !ec) fs::remove(fs::path(outdir) / *it, ec);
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

    test_layout layout;
    std::vector<std::string> earlier;
    const std::vector<std::string> errors = check_all(o, &layout, &earlier);
    for (const std::string& s : layout.skipped) say("skipped " + shown(s));
    if (!errors.empty()) {
        for (const std::string& e : errors) say(e);
        say("nothing was written");
        return EXIT_USAGE;
    }

    const std::string testdir = absolute_path(o.testdir);
    const std::string outdir = absolute_path(o.outdir);
    std::error_code ec;
    fs::create_directories(outdir, ec);
    for (const sample_layout& s : layout.samples) {
        if (!ec) fs::create_directories(fs::path(outdir) / s.name, ec);
    }
    // Each run is given its inputs as seen from its folder in OUTDIR, so that its log is
    // the report of alignex5 run there. Every sample folder lies one level below OUTDIR,
    // so from the first one the same names reach every sample's inputs.
    const std::string between = path_between(outdir, testdir);
    const bool relative = !fs::path(between).is_absolute();
    const std::string root = relative ? "../" + between : between;
    if (!ec && relative) fs::current_path(fs::path(outdir) / layout.samples[0].name, ec);
    if (ec) {
        say("cannot use " + shown(o.outdir) + ": " + ec.message());
        return EXIT_USAGE;
    }

    std::vector<sample_run> runs = plan_runs(layout.samples, testdir, root, outdir, run_option_args(o), o.raw);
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

    std::vector<key_entry> key;
    const uint64_t seed = o.blind ? (o.seed_given ? o.seed : draw_seed()) : 0;
    std::vector<std::pair<std::string, std::string>> files;  // the batch's own, in the order written
    if (o.blind) {
        std::string failed;
        const int err = write_listener_set(runs, outdir, seed, o.hidden_reference, &key, &written, &failed);
        if (err != 0) {
            say("cannot write " + shown(failed) + ": " + platform_error_text(err));
            return EXIT_FAILED_SAMPLE;
        }
        files.emplace_back("key.csv", key_csv(key));
    }
    files.emplace_back("results.csv", results_csv(runs));
    for (const auto& f : files) written.push_back(f.first);
    written.push_back(RESULTS_JSON);
    written.push_back("SHA256SUMS");
    std::sort(written.begin(), written.end());

    batch_record record{&o, o.blind, seed, batch_date(), &runs, &key, written};
    files.emplace_back(RESULTS_JSON, results_json(record));
    for (const auto& f : files) {
        const int err = write_whole((fs::path(outdir) / f.first).string(), f.second);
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
        if (hex.empty() && !sha256_file((fs::path(outdir) / w).string(), &hex, &size)) continue;
        sum_lines += sha256sums_line(hex, w);
    }
    const int err = write_whole((fs::path(outdir) / "SHA256SUMS").string(), sum_lines);
    if (err != 0) {
        say(std::string("cannot write SHA256SUMS: ") + platform_error_text(err));
        return EXIT_FAILED_SAMPLE;
    }
    remove_stale(outdir, earlier, written);

    std::fputs(summary_text(runs).c_str(), stdout);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    platform_utf8_args(&argc, &argv);
    // What the batch prints is the same bytes on every system, as alignex5's report is.
    platform_set_binary_stdout();
    platform_set_binary_stderr();
    // Allocation failures are the one exception the standard containers throw here.
    try {
        return batch(argc, argv);
    } catch (...) {
        say("out of memory");
        return EXIT_FAILED_SAMPLE;
    }
}
