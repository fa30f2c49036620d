// alignex5-results: from the listeners' results files to the test's answer.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "batch/digest.h"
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

void say(const std::string& line) { std::fprintf(stderr, "alignex5-results: %s\n", line.c_str()); }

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
    test_key key;
    if (read_key(o.outdir, &key, &error) != 0) {
        say(error);
        say("nothing was written");
        return EXIT_USAGE;
    }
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

    std::string key_sha256;
    int64_t size = 0;
    if (!sha256_file((fs::path(o.outdir) / "results.json").string(), &key_sha256, &size)) {
        say("cannot read " + shown(o.outdir) + "/results.json again");
        return EXIT_LEFT_OUT;
    }
    const fs::path out = fs::path(o.outdir) / "analysis";
    std::vector<std::pair<fs::path, std::string>> written;
    written.emplace_back(out / "analysis.json", analysis_json(a, key, {key_sha256, &files}));
    written.emplace_back(out / "analysis.csv", analysis_csv(a));
    if (a.method != "abx") {
        const std::vector<std::string> names = grid_names(a.samples);
        for (size_t i = 0; i < a.samples.size(); ++i) {
            std::string file;
            if (!unescaped_name(names[i], &file)) file = names[i];
            written.emplace_back(out / "grids" / file, grid_text(a.samples[i]));
        }
        written.emplace_back(out / "grids" / "all.txt", grid_text(a.all));
    }
    written.emplace_back(out / "analysis.html", analysis_html(a, key, files));
    std::error_code ec;
    fs::create_directories(a.method != "abx" ? out / "grids" : out, ec);
    if (ec) {
        say("cannot make " + shown(out.string()) + ": " + ec.message());
        return EXIT_LEFT_OUT;
    }
    for (const auto& w : written) {
        const int err = write_whole(w.first.string(), w.second);
        if (err != 0) {
            say("cannot write " + shown(w.first.string()) + ": " + platform_error_text(err));
            return EXIT_LEFT_OUT;
        }
    }
    if (!o.quiet) std::fputs(summary_text(a, files).c_str(), stdout);
    return code;
}

}  // namespace

int main(int argc, char** argv) { return run_program(argc, argv, "alignex5-results", results, EXIT_LEFT_OUT); }
