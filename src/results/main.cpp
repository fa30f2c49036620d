// alignex5-results: from the listeners' results files to the test's answer.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/layout.h"
#include "batch/outdir.h"
#include "batch/program.h"
#include "core/platform.h"
#include "results/analysis.h"
#include "results/intake.h"
#include "results/options.h"
#include "results/page.h"
#include "results/report.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_LEFT_OUT = 1;
constexpr int EXIT_USAGE = 2;

// The analysis is built in NEXT_ANALYSIS and then takes the name ANALYSIS_FOLDER whole, the
// earlier one waiting in OLD_ANALYSIS meanwhile: a reader never finds one run's json beside
// another's grids. Only a stopped run leaves them; the next one finishes or removes them.
const char* const NEXT_ANALYSIS = ANALYSIS_NEXT_FOLDER;
const char* const OLD_ANALYSIS = ANALYSIS_OLD_FOLDER;
const char* const GRIDS = "grids";

void say(const std::string& line) { std::fprintf(stderr, "alignex5-results: %s\n", line.c_str()); }

// For the tests of a stopped run: ALIGNEX5_RESULTS_STOP=SIGNAL:N (INT, TERM or HUP) raises
// that signal at the N-th point where the run may be stopped while it writes: inside each
// file (its temporary there), after it, and between the steps that publish the analysis.
// Nothing otherwise.
void stop_point() {
    static const char* const wanted = std::getenv("ALIGNEX5_RESULTS_STOP");
    if (wanted == nullptr) return;
    const char* colon = std::strchr(wanted, ':');
    static long reached = 0;
    if (colon == nullptr || ++reached != std::strtol(colon + 1, nullptr, 10)) return;
    const std::string name(wanted, colon);
    int sig = SIGINT;
    if (name == "TERM") sig = SIGTERM;
#if defined(SIGHUP)
    if (name == "HUP") sig = SIGHUP;
#endif
    std::raise(sig);
}

// OUTDIR's handle and the lock it shares with alignex5-batch, let go however the run ends.
struct outdir_hold {
    held_dir dir;
    platform_file_lock lock{};
    ~outdir_hold() {
        if (lock.held) platform_drop_lock_at(&dir.d, LOCK_FILE, &lock);
    }
};

struct guard_run_temps {
    guard_run_temps() { platform_guard_run_temps(true); }
    guard_run_temps(const guard_run_temps&) = delete;
    guard_run_temps& operator=(const guard_run_temps&) = delete;
    ~guard_run_temps() { platform_guard_run_temps(false); }
};

// One file of the analysis: in analysis/ or in analysis/grids/.
struct output {
    bool in_grids;
    std::string name;
    std::string bytes;
};

std::string rel_of(const output& o) { return o.in_grids ? std::string(GRIDS) + "/" + o.name : o.name; }

// What the entry `name` of `dir` is, when it is there and not the kind `want` that is written
// there; empty otherwise.
std::string wrong_kind(const platform_dir* dir, const std::string& name, int32_t want) {
    const int32_t kind = entry_kind(dir, name.c_str());
    if (kind == PLATFORM_ENTRY_MISSING || kind == want) return "";
    switch (kind) {
        case PLATFORM_ENTRY_LINK:
            return "a link";
        case PLATFORM_ENTRY_FILE:
            return "a file";
        case PLATFORM_ENTRY_FOLDER:
            return "a folder";
        case PLATFORM_ENTRY_OTHER:
            return "neither a file nor a folder";
        default:
            return "of a kind the system cannot tell";
    }
}

// What stands where this run writes and does not belong there: at analysis, at the names
// written in it and in analysis/grids, and at the folders a stopped run leaves, anything
// but what this program makes there. Nothing would be written through it (the earlier
// analysis is only moved aside and removed, a link as itself), but no run of this program
// leaves a link or a FIFO there: someone planted it, and the user is told before anything
// is touched. Relative paths, each with its kind.
std::vector<std::string> misplaced(const platform_dir* outdir, const std::vector<output>& outputs) {
    std::vector<std::string> found;
    auto fits = [&](const platform_dir* dir, const std::string& prefix, const std::string& name, int32_t want) {
        const std::string why = wrong_kind(dir, name, want);
        if (!why.empty()) found.push_back(prefix + name + " (" + why + ")");
        return why.empty();
    };
    auto opened = [&](const platform_dir* dir, const std::string& prefix, const char* name, platform_dir* out) {
        const int err = platform_dir_open_beneath(dir, name, out);
        if (err != 0 && err != ENOENT) found.push_back(prefix + name + " (a folder that cannot be read)");
        return err == 0;
    };
    fits(outdir, "", NEXT_ANALYSIS, PLATFORM_ENTRY_FOLDER);
    fits(outdir, "", OLD_ANALYSIS, PLATFORM_ENTRY_FOLDER);
    held_dir analysis;
    if (!fits(outdir, "", ANALYSIS_FOLDER, PLATFORM_ENTRY_FOLDER) ||
        !opened(outdir, "", ANALYSIS_FOLDER, &analysis.d)) {
        return found;
    }
    const std::string in_analysis = std::string(ANALYSIS_FOLDER) + "/";
    for (const output& o : outputs) {
        if (!o.in_grids) fits(&analysis.d, in_analysis, o.name, PLATFORM_ENTRY_FILE);
    }
    held_dir grids;
    if (!fits(&analysis.d, in_analysis, GRIDS, PLATFORM_ENTRY_FOLDER) ||
        !opened(&analysis.d, in_analysis, GRIDS, &grids.d)) {
        return found;
    }
    for (const output& o : outputs) {
        if (o.in_grids) fits(&grids.d, in_analysis + GRIDS + "/", o.name, PLATFORM_ENTRY_FILE);
    }
    return found;
}

// Finishes or clears what a stopped run left. Stopped between moving the earlier analysis
// aside and giving the new one its name, it leaves both aside, the new one whole (it is
// moved only once written): the new one takes the name, or, when it is gone, the earlier
// one its own again. Whatever else is aside goes. 0, or the errno value with `failed`.
int finish_stopped(const platform_dir* outdir, std::string* failed) {
    int err = 0;
    if (entry_kind(outdir, ANALYSIS_FOLDER) == PLATFORM_ENTRY_MISSING &&
        entry_kind(outdir, OLD_ANALYSIS) == PLATFORM_ENTRY_FOLDER) {
        const char* from = entry_kind(outdir, NEXT_ANALYSIS) == PLATFORM_ENTRY_FOLDER ? NEXT_ANALYSIS : OLD_ANALYSIS;
        if ((err = platform_rename_at(outdir, from, outdir, ANALYSIS_FOLDER)) != 0) {
            *failed = from;
            return err;
        }
    }
    for (const char* aside : {NEXT_ANALYSIS, OLD_ANALYSIS}) {
        if ((err = remove_tree(outdir, aside)) != 0) {
            *failed = aside;
            return err;
        }
    }
    return 0;
}

// Writes every file of the analysis into NEXT_ANALYSIS, each one whole, through a temporary
// file that INT, TERM and HUP remove. 0, or the errno value with `failed` naming the file
// or folder (relative to analysis/, "" for the folder itself).
int build(const platform_dir* outdir, const std::vector<output>& outputs, bool with_grids, std::string* failed) {
    held_dir next;
    held_dir grids;
    *failed = "";
    int err = platform_dir_make(outdir, NEXT_ANALYSIS);
    if (err == 0) err = platform_dir_open_beneath(outdir, NEXT_ANALYSIS, &next.d);
    if (err == 0 && with_grids) {
        *failed = GRIDS;
        err = platform_dir_make(&next.d, GRIDS);
        if (err == 0) err = platform_dir_open_beneath(&next.d, GRIDS, &grids.d);
    }
    if (err != 0) return err;
    for (const output& o : outputs) {
        *failed = rel_of(o);
        err = write_through_temp(o.in_grids ? &grids.d : &next.d, o.name, [&o](FILE* out, int) {
            if (!o.bytes.empty() && std::fwrite(o.bytes.data(), 1, o.bytes.size(), out) != o.bytes.size()) {
                return errno != 0 ? errno : EIO;
            }
            stop_point();
            return 0;
        });
        if (err != 0) return err;
        stop_point();
    }
    // The grids folder's own entry, as each file's, on the disk before the folder is published.
    platform_dir_sync(&next.d);
    return 0;
}

// Gives the built analysis the name analysis: the earlier one moved aside first, removed
// last, so that each step a stop comes between is finished by the next run. 0, or the errno
// value with `failed` naming the entry that could not be moved or removed.
int publish_analysis(const platform_dir* outdir, std::string* failed) {
    const bool earlier = entry_kind(outdir, ANALYSIS_FOLDER) != PLATFORM_ENTRY_MISSING;
    int err = 0;
    if (earlier) {
        if ((err = platform_rename_at(outdir, ANALYSIS_FOLDER, outdir, OLD_ANALYSIS)) != 0) {
            *failed = ANALYSIS_FOLDER;
            return err;
        }
        stop_point();
    }
    if ((err = platform_rename_at(outdir, NEXT_ANALYSIS, outdir, ANALYSIS_FOLDER)) != 0) {
        *failed = NEXT_ANALYSIS;
        if (earlier) platform_rename_at(outdir, OLD_ANALYSIS, outdir, ANALYSIS_FOLDER);
        return err;
    }
    stop_point();
    platform_dir_sync(outdir);
    if ((err = remove_tree(outdir, OLD_ANALYSIS)) != 0) {
        *failed = OLD_ANALYSIS;
        return err;
    }
    return 0;
}

int refuse(const std::vector<std::string>& errors) {
    for (const std::string& e : errors) say(e);
    say("nothing was written");
    return EXIT_USAGE;
}

int results(int argc, char** argv) {
    results_options o;
    std::string error;
    const int32_t parsed = parse_results_options(argc, argv, &o, &error);
    if (parsed == RESULTS_DONE) return 0;
    if (parsed == RESULTS_USAGE) {
        say(error);
        std::fputs("Try 'alignex5-results --help'.\n", stderr);
        return EXIT_USAGE;
    }
    // OUTDIR as the user names it, links followed; everything in it is reached from this
    // handle, never through a link.
    outdir_hold hold;
    const platform_dir* outdir = &hold.dir.d;
    int err = platform_dir_open(o.outdir.c_str(), &hold.dir.d);
    if (err != 0) {
        return refuse({"OUTDIR " + shown(o.outdir) + " cannot be opened as a folder (" + platform_error_text(err) +
                       "): OUTDIR must be the output folder of alignex5-batch --blind"});
    }
    // The batch's lock, held to the end: no batch and no other analysis writes OUTDIR
    // meanwhile. A folder that no batch wrote gets no lock file of its own.
    const std::string lock_path = (fs::path(o.outdir) / LOCK_FILE).string();
    if (entry_kind(outdir, RESULTS_JSON) != PLATFORM_ENTRY_MISSING ||
        entry_kind(outdir, LOCK_FILE) != PLATFORM_ENTRY_MISSING) {
        std::string lock_error;
        if (!take_outdir_lock(outdir, lock_path, &hold.lock, &lock_error)) return refuse({lock_error});
    }
    test_key key;
    if (read_key(outdir, o.outdir, &key, &error) != 0) return refuse({error});
    std::vector<listener_file> files = results_paths(o.results);
    take_in(&files, &key);
    int code = 0;
    bool any = false;
    for (const listener_file& f : files) {
        any = any || f.used;
        if (f.used) continue;
        say(shown(f.path) + ": " + f.reason + "; left out");
        code = EXIT_LEFT_OUT;
    }
    if (!any) {
        say("no usable results file: nothing was written");
        return EXIT_USAGE;
    }
    const analysis a = analyse(key, files, o.analysis);

    std::vector<output> outputs;
    outputs.push_back({false, "analysis.json", analysis_json(a, key, {key.sha256, &files})});
    outputs.push_back({false, "analysis.csv", analysis_csv(a)});
    const bool with_grids = a.method != "abx";
    if (with_grids) {
        outputs.push_back({false, "long.csv", long_csv(a)});
        const std::vector<std::string> names = grid_names(a.samples);
        for (size_t i = 0; i < a.samples.size(); ++i) {
            // The key's names were checked as the names they stand for: one entry each.
            std::string file;
            if (!unescaped_name(names[i], &file)) file = names[i];
            outputs.push_back({true, file, grid_text(a.samples[i], a.method == "mushra")});
        }
        outputs.push_back({true, "all.txt", grid_text(a.all, a.method == "mushra")});
    }
    outputs.push_back({false, "analysis.html", analysis_html(a, key, files)});

    std::vector<std::string> errors;
    for (const std::string& m : misplaced(outdir, outputs)) {
        errors.push_back("OUTDIR holds " + shown(m) + ", which alignex5-results did not write there");
    }
    if (!errors.empty()) return refuse(errors);

    const fs::path shown_analysis = fs::path(o.outdir) / ANALYSIS_FOLDER;
    std::string failed;
    {
        // From here on a stop by INT, TERM or HUP leaves no temporary file; what else it
        // leaves, the next run finishes or removes.
        guard_run_temps guard;
        if ((err = finish_stopped(outdir, &failed)) != 0) {
            say("cannot finish what a stopped alignex5-results left in OUTDIR, " + shown(failed) + ": " +
                platform_error_text(err));
            return EXIT_LEFT_OUT;
        }
        if ((err = build(outdir, outputs, with_grids, &failed)) != 0) {
            remove_tree(outdir, NEXT_ANALYSIS);
            const fs::path what = failed.empty() ? shown_analysis : shown_analysis / failed;
            say("cannot write " + shown(what.string()) + ": " + platform_error_text(err) +
                "; the earlier analysis is left as it was");
            return EXIT_LEFT_OUT;
        }
        if ((err = publish_analysis(outdir, &failed)) != 0) {
            if (failed != OLD_ANALYSIS) remove_tree(outdir, NEXT_ANALYSIS);
            const std::string what = shown((fs::path(o.outdir) / failed).string());
            say(failed == OLD_ANALYSIS ? "the analysis is written, but the earlier one in " + what +
                                             " cannot be removed: " + platform_error_text(err)
                                       : "cannot move " + what + " to publish the analysis: " +
                                             platform_error_text(err) + "; the earlier analysis is left as it was");
            return EXIT_LEFT_OUT;
        }
    }
    if (!o.quiet) std::fputs(summary_text(a, files).c_str(), stdout);
    return code;
}

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, "alignex5-results", results, EXIT_LEFT_OUT); }
