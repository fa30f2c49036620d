// Each sample's log and outputs are byte for byte what alignex5 prints and writes when run
// in OUTDIR/sample/ on the same files, given as paths from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_sets.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

struct sample_case {
    const char* name;
    uint32_t seed;
    std::vector<compare_spec> compares;
    int code;  // alignex5's exit code for it
};

const std::vector<sample_case> SAMPLES = {
    {"good", 1, {{"a.wav", 37, 0.8, 'f'}, {"b.wav", -23, 1.25, 'I'}}, 0},
    {"mono", 2, {{"a.wav", 11, 1.0, 'm'}, {"b.wav", 5, 0.9, 'i'}}, 15},
    // At the end of the offset range: a warning.
    {"late", 3, {{"a.wav", 8819, 1.0, 'i'}, {"b.wav", -300, 0.7, 'f'}}, 0},
};

// alignex5's options for the batch's, as the batch gives them.
std::vector<std::string> program_options(const std::vector<std::string>& batch_options) {
    std::vector<std::string> args;
    bool raw = false;
    for (const std::string& o : batch_options) raw = raw || o == "--raw";
    if (!raw) args.push_back("-wav");
    for (const char* o : {"flat", "clip", "diff", "nosse"}) {
        for (const std::string& b : batch_options) {
            if (b == std::string("--") + o) args.push_back(std::string("-") + o);
        }
    }
    return args;
}

TEST(SameBytes, EachSampleIsAlignex5RunInItsFolder) {
    temp_dir root("batch_same_");
    const std::string testdir = root.path + "/T";
    for (const sample_case& s : SAMPLES) ASSERT_TRUE(write_sample(testdir, s.name, s.seed, s.compares));
    const auto inputs = tree_of(testdir);

    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"--diff", "--clip"}, {"--raw", "--flat", "--nosse"}};
    for (const std::vector<std::string>& options : option_sets) {
        std::string what;
        for (const std::string& o : options) what += o + " ";
        SCOPED_TRACE("options: " + what);
        fs::remove_all(root.path + "/O");
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-q", "T", "O"});
        const batch_result b = run_batch(args, root.path);
        EXPECT_EQ(b.exit_code, 1) << b.out << b.err;  // the mono sample fails
        EXPECT_EQ(tree_of(testdir), inputs) << "TESTDIR was changed";

        // alignex5 on copies of the same files, in a folder of the same shape.
        temp_dir mirror("batch_mirror_");
        fs::copy(testdir, mirror.path + "/T", fs::copy_options::recursive);
        for (const sample_case& s : SAMPLES) {
            SCOPED_TRACE(s.name);
            const std::string here = mirror.path + "/O/" + s.name;
            fs::create_directories(here);
            std::vector<std::string> program = program_options(options);
            const std::string from = std::string("../../T/") + s.name + "/";
            program.push_back(from + "original.wav");
            for (const compare_spec& c : s.compares) program.push_back(from + c.name);
            const tool_result t = run_tool(program, here);
            ASSERT_EQ(t.exit_code, s.code) << t.out;

            const std::string out = root.path + "/O/" + s.name;
            EXPECT_EQ(text_of(out + "/alignex5.log"), t.out);
            std::vector<std::string> expected = {"alignex5.log"};
            if (s.code == 0) {
                // What alignex5 wrote beside the inputs, and only that.
                for (const auto& f : tree_of(mirror.path + "/T/" + s.name)) {
                    if (inputs.count(std::string(s.name) + "/" + f.first) != 0) continue;
                    expected.push_back(f.first);
                    EXPECT_EQ(read_bytes(out + "/" + f.first), f.second) << f.first;
                }
                EXPECT_EQ(expected.size(), 4u);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in(out), expected);
        }

        // The results say the same: the failure with its code and message, the warning.
        const nlohmann::json r = nlohmann::json::parse(text_of(root.path + "/O/results.json"));
        ASSERT_EQ(r["samples"].size(), 3u);
        const nlohmann::json& good = r["samples"][0];
        const nlohmann::json& late = r["samples"][1];
        const nlohmann::json& mono = r["samples"][2];
        EXPECT_EQ(good["name"], "good");
        EXPECT_EQ(good["status"]["exit_code"], 0);
        EXPECT_EQ(good["files"][1]["offset"], 37);
        EXPECT_EQ(good["files"][2]["offset"], -23);
        EXPECT_EQ(good["files"][1]["label"], "a");
        EXPECT_EQ(good["files"][1]["input"], "../../T/good/a.wav");
        EXPECT_EQ(mono["status"]["exit_code"], 15);
        EXPECT_EQ(mono["status"]["stage"], "header");
        EXPECT_NE(mono["status"]["message"].get<std::string>(), "");
        EXPECT_NE(text_of(root.path + "/O/mono/alignex5.log").find(mono["status"]["message"].get<std::string>()),
                  std::string::npos);
        EXPECT_EQ(mono["files"][1]["output"], nullptr);
        ASSERT_EQ(late["files"][1]["warnings"].size(), 1u);
        EXPECT_EQ(late["files"][1]["warnings"][0]["kind"], "range end");

        // stdout: a line a sample, the warning under its label, then the failure.
        EXPECT_NE(b.out.find("good  ok        3 files  0 warnings\n"), std::string::npos) << b.out;
        EXPECT_NE(b.out.find("late  ok        3 files  1 warning\n"), std::string::npos) << b.out;
        EXPECT_NE(b.out.find("mono  exit 15   3 files  0 warnings\n"), std::string::npos) << b.out;
        const size_t warnings = b.out.find("Warnings:\na\n  late: ");
        const size_t failures = b.out.find("Failures:\n  mono: exit 15 (header): ");
        EXPECT_NE(warnings, std::string::npos) << b.out;
        EXPECT_NE(failures, std::string::npos) << b.out;
        EXPECT_LT(warnings, failures);
        // SHA256SUMS checks out with sha256sum itself.
        EXPECT_EQ(std::system(("cd '" + root.path + "/O' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);
    }
}

// Thirteen compare files and options: more than alignex5 takes on one command line, and
// the batch runs them.
TEST(SameBytes, ThirteenCompareFilesWithOptionsRun) {
    temp_dir root("batch_thirteen_");
    std::vector<compare_spec> compares;
    for (int k = 0; k < 13; ++k) compares.push_back({"c" + std::to_string(10 + k) + ".wav", 3 * k - 9, 0.9, 'i'});
    ASSERT_TRUE(write_sample(root.path + "/T", "s", 4, compares));
    std::vector<std::string> program = {"-wav", "-flat", "T/s/original.wav"};
    for (const compare_spec& c : compares) program.push_back("T/s/" + c.name);
    EXPECT_EQ(run_tool(program, root.path).exit_code, 1) << "alignex5 itself takes no more than 14 arguments";

    const batch_result b = run_batch({"-q", "--flat", "T", "O"}, root.path);
    ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
    EXPECT_EQ(names_in(root.path + "/O/s").size(), 15u);
    const std::string log = text_of(root.path + "/O/s/alignex5.log");
    EXPECT_EQ(log.rfind("-wav, setting to wav output. \r\n-flat, using the flat filter", 0), 0u) << log;
    EXPECT_NE(log.find("13>c22.wav"), std::string::npos) << log;
}

}  // namespace
