// One run as a library call: its report to the caller's sink and nowhere else, its outputs
// into the caller's folder under the caller's names with every rule that holds beside the
// inputs, its results as the values the printed table shows, and its observers called.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/exit_codes.h"
#include "run_jobs.h"
#include "run_tool.h"
#include "wav_fixture.h"

namespace {

constexpr int32_t FRAMES = 20000;

class RunCall : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(write_job_inputs(dir_.path, FRAMES)); }
    std::string at(const std::string& name) const { return dir_.path + "/" + name; }
    temp_dir dir_{"run_call_"};
};

// The report a run gives its sink is byte for byte what the program prints, and nothing
// of it reaches stdout.
TEST_F(RunCall, TheReportGoesToTheSinkAsTheProgramPrintsIt) {
    const std::vector<std::string> args = {"-wav", "orig.wav", "c1.wav", "c2.wav", "-bogus"};
    const tool_result program = run_tool(args, dir_.path);
    ASSERT_EQ(program.exit_code, 0) << program.out;
    std::vector<std::string> plain;
    for (const std::string& a : args) plain.push_back(a);

    testing::internal::CaptureStdout();
    std::vector<std::string> copy = {"alignex5"};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    report_sink sink;
    report_init(&sink, nullptr);
    run_request request{};
    request.report = &sink;
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path);
    const int code = alignex_run(static_cast<int>(copy.size()), argv.data(), &request, nullptr);
    std::filesystem::current_path(here);
    const std::string on_stdout = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(on_stdout, "");
    ASSERT_NE(sink.text, nullptr);
    EXPECT_EQ(std::string(sink.text, sink.length), program.out);
    report_release(&sink);
}

// Every value of the table and the summary, and the warnings, as data; and for a failed
// run its code, stage and the file it concerns.
TEST_F(RunCall, ResultsAreTheValuesOfTheTable) {
    // c1 at the end of the range gives a warning: delayed by 8819 frames.
    const std::vector<double> music = music_signal(FRAMES, 1);
    ASSERT_TRUE(write_wav(at("late.wav"), stereo16(to_int16(delayed(music, 8819, 1.0, FRAMES + 8819, 5)))));
    const job_outcome o = run_job(dir_.path, {"orig.wav", "c1.wav", "c2.wav", "late.wav"});
    ASSERT_EQ(o.exit_code, 0) << o.report;
    const run_result& r = o.result;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stage, STAGE_NONE);
    EXPECT_EQ(r.file, -1);
    EXPECT_EQ(r.file_count, 4);
    EXPECT_EQ(r.searched, 3);
    EXPECT_EQ(r.files[1].offset, 37);
    EXPECT_NEAR(r.files[1].gain, 1.25, 1e-3);
    EXPECT_EQ(r.files[2].offset, -23);
    EXPECT_EQ(r.files[3].offset, 8819);
    ASSERT_EQ(r.files[3].warning_count, 1);
    EXPECT_EQ(r.files[3].warnings[0].kind, WARNING_RANGE_END);
    EXPECT_EQ(r.files[1].warning_count, 0);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const file_result& f = r.files[k];
        char row[256];
        std::snprintf(row, sizeof row, "%s  %8d  %9f %9f %9f %9f\r\n", f.tag, f.offset, f.gain, 20 * std::log10(f.gain),
                      f.score, f.peak);
        EXPECT_NE(o.report.find(row), std::string::npos) << row << o.report;
        for (int w = 0; w < f.warning_count; ++w) {
            EXPECT_NE(o.report.find(std::string(f.tag) + " " + f.warnings[w].text + "\r\n"), std::string::npos);
        }
        EXPECT_EQ(f.frames_held, k == 3 ? FRAMES + 8819 : FRAMES);
        EXPECT_EQ(f.frames_claimed, f.frames_held);
    }
    ASSERT_TRUE(r.summarised);
    EXPECT_EQ(r.biggest_delay, 8819);
    EXPECT_EQ(r.smallest_delay, -23);
    char summary[256];
    std::snprintf(summary, sizeof summary, "usable length    : %d\r\n", r.usable_length);
    EXPECT_NE(o.report.find(summary), std::string::npos);
    std::snprintf(summary, sizeof summary, "global gain      : %f\r\n", r.global_gain);
    EXPECT_NE(o.report.find(summary), std::string::npos);
    std::snprintf(summary, sizeof summary, "original max amp : %f\r\n", r.files[0].peak);
    EXPECT_NE(o.report.find(summary), std::string::npos);

    struct failure {
        std::vector<std::string> args;
        int code;
        int32_t stage;
        int32_t file;
    };
    const failure failures[] = {
        {{"orig.wav", "c1.wav", "silent.wav"}, 56, STAGE_SEARCH, 2},
        {{"orig.wav", "c1.wav", "missing.wav"}, 12, STAGE_HEADER, 2},
        {{"orig.wav", "orig.wav"}, 61, STAGE_OUTPUT, 1},
        {{"-bogus"}, 0, STAGE_NONE, -1},
    };
    for (const failure& t : failures) {
        SCOPED_TRACE(t.args.back());
        const job_outcome f = run_job(dir_.path, t.args);
        EXPECT_EQ(f.exit_code, t.code) << f.report;
        EXPECT_EQ(f.result.exit_code, t.code);
        EXPECT_EQ(f.result.stage, t.stage);
        EXPECT_EQ(f.result.file, t.file);
    }
}

// A caller's folder and names: the outputs go there and nowhere else, each under its given
// name or, without one, the program's; a refusal there is what it would be beside the
// inputs, before anything is written.
TEST_F(RunCall, OutputsGoToTheCallersFolderUnderItsNames) {
    const std::string folder = at("set");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const job_outcome beside = run_job(dir_.path, {"-wav", "orig.wav", "c1.wav", "c2.wav"});
    ASSERT_EQ(beside.exit_code, 0) << beside.report;
    for (const char* f : {"orig.final.wav", "c1.final.wav", "c2.final.wav"}) std::filesystem::remove(at(f));

    run_request request{};
    request.output_folder = folder.c_str();
    request.output_names[0] = "A.wav";
    request.output_names[2] = "sample 2.wav";
    const job_outcome o = run_job(dir_.path, {"-wav", "orig.wav", "c1.wav", "c2.wav"}, request);
    ASSERT_EQ(o.exit_code, 0) << o.report;
    EXPECT_EQ(o.report, beside.report);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"A.wav", "c1.final.wav", "sample 2.wav"}));
    EXPECT_EQ(read_bytes(folder + "/A.wav"), beside.files.at("orig.final.wav"));
    EXPECT_EQ(read_bytes(folder + "/c1.final.wav"), beside.files.at("c1.final.wav"));
    EXPECT_EQ(read_bytes(folder + "/sample 2.wav"), beside.files.at("c2.final.wav"));
    EXPECT_EQ(o.files.count("orig.final.wav"), 0u) << "nothing beside the inputs";

    struct refusal {
        const char* what;
        const char* first;
        const char* second;
        const char* says;
    };
    const refusal refusals[] = {
        {"two outputs of one name", "x.wav", "x.wav", "Output path " /* the folder's */},
        {"names that differ only in case", "take.wav", "Take.wav", "differ only in case"},
        {"an input's name", "../orig.wav", nullptr, "is not available"},
        {"an empty name", "", nullptr, "is not available"},
    };
    for (const refusal& t : refusals) {
        SCOPED_TRACE(t.what);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        run_request r{};
        r.output_folder = folder.c_str();
        r.output_names[0] = t.first;
        r.output_names[1] = t.second;
        const job_outcome f = run_job(dir_.path, {"orig.wav", "c1.wav"}, r);
        EXPECT_EQ(f.exit_code, 61) << f.report;
        EXPECT_NE(f.report.find(t.says), std::string::npos) << f.report;
        EXPECT_TRUE(names_in(folder).empty()) << "the run wrote before it was refused";
        EXPECT_EQ(read_bytes(at("orig.wav")), beside.files.at("orig.wav"));
    }
}

struct watched {
    std::vector<int32_t> started;
    std::vector<int32_t> searched;
    std::vector<int32_t> window_lengths;
    bool plans_seen = true;
    int32_t outputs_code = -1;
    int outputs_calls = 0;
};

// The observers see each search start, each search that succeeded with its window and the
// run's plans, and the writer's end with its code; a run that fails before the writer
// never calls the last.
TEST_F(RunCall, ObserversSeeEverySearchAndTheWritersEnd) {
    run_request request{};
    watched w;
    request.observers.user = &w;
    request.observers.search_starting = [](void* user, int32_t index) {
        static_cast<watched*>(user)->started.push_back(index);
    };
    request.observers.search_done = [](void* user, search_view* view) {
        watched* me = static_cast<watched*>(user);
        me->searched.push_back(view->compare->index);
        me->window_lengths.push_back(view->window.n);
        me->plans_seen = me->plans_seen && view->plans != nullptr && view->plans->size[0] != 0;
        EXPECT_EQ(view->window.x, view->original->samples);
        EXPECT_EQ(view->window.y, view->compare->samples);
    };
    request.observers.outputs_written = [](void* user, int32_t code) {
        watched* me = static_cast<watched*>(user);
        me->outputs_code = code;
        ++me->outputs_calls;
    };
    const job_outcome o = run_job(dir_.path, {"orig.wav", "c1.wav", "c2.wav"}, request);
    ASSERT_EQ(o.exit_code, 0) << o.report;
    EXPECT_EQ(w.started, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(w.searched, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(w.window_lengths, (std::vector<int32_t>{FRAMES - 13230, FRAMES - 13230}));
    EXPECT_TRUE(w.plans_seen);
    EXPECT_EQ(w.outputs_calls, 1);
    EXPECT_EQ(w.outputs_code, 0);

    watched failing;
    request.observers.user = &failing;
    const job_outcome f = run_job(dir_.path, {"orig.wav", "c1.wav", "silent.wav"}, request);
    EXPECT_EQ(f.exit_code, 56);
    EXPECT_EQ(failing.started, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(failing.searched, (std::vector<int32_t>{1}));
    EXPECT_EQ(failing.outputs_calls, 0);
}

// The program counts options among its 14 arguments; a caller may count the files alone,
// and then 14 files run with options, while a 15th is still too many.
TEST_F(RunCall, ACallerMayCountFilesAloneTowardTheLimit) {
    const std::string folder = at("set");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    struct limit_case {
        int32_t files;
        bool files_only;
        int code;
        const char* says;
    };
    const limit_case cases[] = {
        {14, false, 1, "Too many lossy files : wav_num:16.\r\n"},
        {14, true, 0, "original reference file:"},
        {15, true, 1, "Too many lossy files : wav_num:15.\r\n"},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + (c.files_only ? " files, counted alone" : " files and options"));
        std::vector<std::string> args = {"-wav", "-flat", "orig.wav"};
        for (int32_t k = 1; k < c.files; ++k) args.push_back(k % 2 != 0 ? "c1.wav" : "c2.wav");
        std::vector<std::string> names;
        for (int32_t k = 0; k < c.files; ++k) names.push_back("out" + std::to_string(k) + ".wav");
        run_request request{};
        request.output_folder = folder.c_str();
        for (int32_t k = 0; k < c.files && k < MAX_WAV_NUM; ++k) request.output_names[k] = names[k].c_str();
        request.files_only_limit = c.files_only;
        const job_outcome o = run_job(dir_.path, args, request);
        EXPECT_EQ(o.exit_code, c.code) << o.report;
        EXPECT_NE(o.report.find(c.says), std::string::npos) << o.report;
        EXPECT_EQ(names_in(folder).size(), c.code == 0 ? 14u : 0u);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
}

}  // namespace
