#ifndef ALIGNEX_TESTS_RESULTS_SET_H
#define ALIGNEX_TESTS_RESULTS_SET_H

// A listener's set from alignex5-batch --blind (three samples of three conditions and a
// hidden reference), results files written as the listener's page writes them, and the
// built alignex5-results run on them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "batch/digest.h"
#include "../batch/batch_sets.h"
#include "run_tool.h"

using json = nlohmann::json;

struct results_run {
    int exit_code = -1;  // -1 when it did not exit (a signal ended it)
    std::string out;
    std::string err;
    int signal = 0;  // the signal that ended it, if one did
};

// The built alignex5-results, started and not yet waited for.
struct started_results {
    pid_t pid = -1;
    std::string out_name;
    std::string err_name;
};

// Starts the built alignex5-results with `args` and the variables `env` ("NAME=value") added,
// stdin closed, stdout and stderr kept; INT, TERM and HUP at their defaults, and a run that
// hangs ended by SIGALRM after two minutes.
inline started_results start_results(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    started_results s;
    char out_name[] = "/tmp/alignex5_results_out_XXXXXX";
    char err_name[] = "/tmp/alignex5_results_err_XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    s.out_name = out_name;
    s.err_name = err_name;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ALIGNEX5_RESULTS_BIN));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    s.pid = fork();
    if (s.pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        alarm(120);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    return s;
}

inline results_run wait_results(const started_results& s) {
    results_run r;
    int status = 0;
    if (s.pid > 0 && waitpid(s.pid, &status, 0) == s.pid) {
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    r.out = text_of(s.out_name);
    r.err = text_of(s.err_name);
    unlink(s.out_name.c_str());
    unlink(s.err_name.c_str());
    return r;
}

// Runs the built alignex5-results to its end.
inline results_run run_results(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return wait_results(start_results(args, env));
}

inline void write_text(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// What a listener did with one stimulus.
struct graded {
    int32_t tenths = 50;     // the stimulus's grade, times ten
    bool ranked = false;     // the hidden reference's slot graded at `tenths`, the other left at 5.0
    bool untouched = false;  // still at 5.0 / 5.0, never played
};

// What a MUSHRA listener did with one signal: its score, and how often it was played (0:
// never, its slider where it started).
struct scored {
    int32_t score = 100;
    int32_t plays = 2;
};

// The set, made once for all the tests of a file: OUTDIR `out` under `root`.
struct results_set {
    std::unique_ptr<temp_dir> root;
    std::string out;
    std::string test_id;
    std::vector<std::string> samples{"song1", "song2", "song3"};
    // sample: label: neutral name
    std::map<std::string, std::map<std::string, std::string>> names;

    void make() {
        root = std::make_unique<temp_dir>("alignex5_results_");
        const std::vector<compare_spec> compares = {
            {"a64.wav", 40, 0.9, 'i'}, {"b96.wav", -25, 1.1, 'i'}, {"c128.wav", 0, 1.0, 'i'}};
        uint32_t seed = 1;
        for (const std::string& s : samples) ASSERT_TRUE(write_sample(root->path + "/T", s, seed++, compares));
        out = root->path + "/O";
        const batch_result b = run_batch({"-q", "--blind=9", "--hidden-reference", "T", "O"}, root->path);
        ASSERT_EQ(b.exit_code, 0) << b.err;
        const json results = json::parse(text_of(out + "/results.json"));
        for (const json& k : results["key"]) names[k["sample"]][k["label"]] = k["name"];
        // The set's id as the listener's page computes it, from the sums of the .wav files.
        std::string lines;
        std::istringstream sums(text_of(out + "/listener/SHA256SUMS"));
        for (std::string line; std::getline(sums, line);) {
            if (line.size() > 4 && line.compare(line.size() - 4, 4, ".wav") == 0) lines += line + "\n";
        }
        test_id = sha256_hex(lines);
    }

    // A results file as the page writes it: every stimulus of each sample given in `grades`
    // (sample: label: what the listener did), `complete` for the samples not in `unfinished`.
    json listener_results(const std::string& listener,
                          const std::map<std::string, std::map<std::string, graded>>& grades,
                          const std::vector<std::string>& unfinished = {}) const {
        json samples_json = json::array();
        for (const auto& s : grades) {
            json stimuli = json::array();
            const bool complete = std::find(unfinished.begin(), unfinished.end(), s.first) == unfinished.end();
            int slot = 0;
            for (const auto& g : s.second) {
                // As the page writes a complete sample: one slot of each pair at 5.0.
                const double lowered = g.second.untouched ? 5.0 : g.second.tenths / 10.0;
                const double grade = g.second.ranked ? 5.0 : lowered;
                const double reference = g.second.ranked ? lowered : 5.0;
                // The hidden reference's slot alternates between first and second.
                const bool first = (slot++ % 2) == 0;
                stimuli.push_back({{"file", names.at(s.first).at(g.first)},
                                   {"slots", first ? json::array({reference, grade}) : json::array({grade, reference})},
                                   {"reference_slot", first ? 1 : 2},
                                   {"grade", grade},
                                   {"ranked_reference", g.second.ranked},
                                   {"plays", g.second.untouched ? json::array({0, 0}) : json::array({2, 1})}});
            }
            samples_json.push_back({{"name", s.first},
                                    {"complete", complete},
                                    {"comment", listener == "Ann" ? "pre-echo on " + s.first : ""},
                                    {"seconds", 120.5},
                                    {"stimuli", stimuli}});
        }
        return {{"format", 1},
                {"test_id", test_id},
                {"method", "abchr"},
                {"listener", listener},
                {"page_version", "5.0.2"},
                {"user_agent", "test"},
                {"context_rate", 44100},
                {"started", "2027-01-02T10:00:00Z"},
                {"saved", "2027-01-02T10:40:00Z"},
                {"samples", samples_json}};
    }

    // The set as a MUSHRA batch's: results.json says method "mushra", and each sample's key
    // holds the two anchors under the next neutral names, as alignex5-batch --method mushra
    // writes them beside the hidden reference and the compare files; the samples in
    // `without_mid` get anchor3.5 alone, as at a rate too low for a 7 kHz low-pass.
    void make_mushra(const std::vector<std::string>& without_mid = {}) {
        make();
        json results = json::parse(text_of(out + "/results.json"));
        results["method"] = "mushra";
        for (const std::string& s : samples) {
            char next = 'A';
            for (const auto& n : names[s]) next = std::max<char>(next, static_cast<char>(n.second[0] + 1));
            std::vector<std::string> anchors = {"anchor3.5"};
            if (std::find(without_mid.begin(), without_mid.end(), s) == without_mid.end()) anchors.push_back("anchor7");
            for (const std::string& label : anchors) {
                const std::string name = std::string(1, next++) + ".wav";
                results["key"].push_back({{"sample", s}, {"name", name}, {"label", label}});
                names[s][label] = name;
            }
        }
        write_text(out + "/results.json", results.dump(2));
    }

    // A MUSHRA results file as the page writes it: every signal of each sample given in
    // `scores` (sample: label: what the listener did), `complete` for the samples not in
    // `unfinished`, the page's audio at `context_rate` and the files at 44100 Hz.
    json mushra_results(const std::string& listener, const std::map<std::string, std::map<std::string, scored>>& scores,
                        const std::vector<std::string>& unfinished = {}, double context_rate = 44100) const {
        json samples_json = json::array();
        for (const auto& s : scores) {
            json stimuli = json::array();
            for (const auto& g : s.second) {
                stimuli.push_back({{"file", names.at(s.first).at(g.first)},
                                   {"score", g.second.score},
                                   {"plays", g.second.plays},
                                   {"seconds_heard", g.second.plays * 4.5}});
            }
            const bool complete = std::find(unfinished.begin(), unfinished.end(), s.first) == unfinished.end();
            samples_json.push_back({{"name", s.first},
                                    {"complete", complete},
                                    {"comment", ""},
                                    {"seconds", 140.0},
                                    {"rate", 44100},
                                    {"reference_plays", 3},
                                    {"stimuli", stimuli}});
        }
        return {{"format", 1},
                {"test_id", test_id},
                {"method", "mushra"},
                {"listener", listener},
                {"page_version", "5.0.2"},
                {"user_agent", "test"},
                {"context_rate", context_rate},
                {"device_rate", nullptr},
                {"output_latency", 0.01},
                {"trained_seconds", 95.5},
                {"started", "2027-01-02T10:00:00Z"},
                {"saved", "2027-01-02T10:40:00Z"},
                {"samples", samples_json}};
    }

    // The same scores in every sample, by label (a label a sample lacks is left out there).
    std::map<std::string, std::map<std::string, scored>> scored_everywhere(
        const std::map<std::string, int32_t>& by_label) const {
        std::map<std::string, std::map<std::string, scored>> g;
        for (const std::string& s : samples) {
            for (const auto& l : by_label) {
                if (names.at(s).count(l.first) != 0) g[s][l.first].score = l.second;
            }
        }
        return g;
    }

    // The same grades of every sample, by label.
    std::map<std::string, std::map<std::string, graded>> everywhere(
        const std::map<std::string, int32_t>& by_label) const {
        std::map<std::string, std::map<std::string, graded>> g;
        for (const std::string& s : samples) {
            for (const auto& l : by_label) g[s][l.first].tenths = l.second;
        }
        return g;
    }
};

#endif
