// alignex5-results on an OUTDIR in states that no run of its own leaves there: a key edited
// to lead out of it, links and FIFOs where it writes, its lock held, two runs at once, runs
// stopped by a signal wherever they write. Nothing outside OUTDIR is ever touched, a refusal
// writes nothing, a stopped run leaves no temporary file, and the next run leaves exactly
// what a lone run does.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "core/platform.h"
#include "results/intake.h"
#include "results_set.h"

namespace fs = std::filesystem;

namespace {

using tree = std::map<std::string, std::string>;

// The entries of `state` below its folder `folder`, relative to it; `there` tells whether
// the folder itself is.
tree below(const tree& state, const std::string& folder, bool* there = nullptr) {
    // The slash in the prefix keeps a sibling such as "analysis2/x" out when the folder is
    // "analysis". For "analysis/grids/song1.txt" the cut is at 8 + 1, which leaves
    // "grids/song1.txt".
    tree part;
    for (const auto& e : state) {
        if (e.first.rfind(folder + "/", 0) == 0) part[e.first.substr(folder.size() + 1)] = e.second;
    }
    // An empty folder and a missing one both give an empty part. Only the folder's own entry in
    // the state tells them apart.
    if (there != nullptr) *there = state.count(folder) != 0;
    return part;
}

// The temporary files of write_whole ("<name>.tmp-XXXXXX"), wherever they are.
std::vector<std::string> temporaries(const tree& state) {
    // Only the last component of a path is looked at, so a file is not counted because of the name
    // of a folder above it.
    std::vector<std::string> found;
    for (const auto& e : state) {
        if (fs::path(e.first).filename().string().find(".tmp-") != std::string::npos) found.push_back(e.first);
    }
    return found;
}

// The position of a listener here is the index of the same listener's grades in GRADES, so the two
// lists must keep the same length and order.
const std::vector<std::string> LISTENERS = {"Ann", "Bob", "Cy"};
// Grades are in tenths: 45 stands for 4.5.
const std::map<std::string, int32_t> GRADES[] = {
    {{"a64", 30}, {"b96", 40}, {"c128", 45}, {"hidden reference", 50}},
    {{"a64", 25}, {"b96", 38}, {"c128", 47}, {"hidden reference", 50}},
    {{"a64", 35}, {"b96", 35}, {"c128", 42}, {"hidden reference", 49}},
};

// The suite makes one batch and records the trees that undisturbed runs leave. The tests then
// disturb OUTDIR and compare it with those trees, calling restore() first because they share the
// one folder.
class HostileResults : public ::testing::Test {
  protected:
    // The order matters: the untouched copy comes before the first run, B's trees before A runs
    // over them, and a restore before A runs alone. A failed assertion returns from here early and
    // leaves the later pointers null, which SetUp checks.
    static void SetUpTestSuite() {
        set_ = new results_set();
        set_->make();
        for (size_t k = 0; k < LISTENERS.size(); ++k) {
            write_text(returned() + "/" + LISTENERS[k] + ".json",
                       set_->listener_results(LISTENERS[k], set_->everywhere(GRADES[k])).dump(1));
        }
        // restore() copies this back, so it has to be taken while OUTDIR holds no analysis yet.
        fs::copy(out(), pristine(), fs::copy_options::recursive);
        // What a lone run leaves: B's analysis (two listeners) on the batch's OUTDIR, then A's
        // (all three) over it, and A's on the batch's OUTDIR alone.
        const results_run b = run_results(run_b());
        ASSERT_EQ(b.exit_code, 0) << b.err;
        analysis_b_ = new tree(below(state_of(out()), "analysis"));
        // The whole of OUTDIR, where analysis_b_ is only what lies below analysis/, with paths
        // relative to that folder.
        with_b_ = new tree(state_of(out()));
        const results_run a = run_results(run_a());
        ASSERT_EQ(a.exit_code, 0) << a.err;
        analysis_a_ = new tree(below(state_of(out()), "analysis"));
        a_over_b_ = new tree(state_of(out()));
        // Tests tell whose analysis is in place by comparing with these two trees. Were they
        // equal, a run that changed nothing would pass for one that replaced B's analysis.
        ASSERT_NE(*analysis_a_, *analysis_b_);
        ASSERT_TRUE(analysis_a_->count("grids/song1.txt") != 0 && analysis_a_->count("analysis.json") != 0);
        restore(false);
        ASSERT_EQ(run_results(run_a()).exit_code, 0);
        a_alone_ = new tree(state_of(out()));
        // TESTDIR after three runs; later checks hold it to this state. It is the last pointer
        // set, so a non-null inputs_ means that the setup got to its end.
        inputs_ = new tree(state_of(set_->root->path + "/T"));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also serves after a setup that stopped
        // part of the way.
        for (tree* t : {analysis_a_, analysis_b_, with_b_, a_over_b_, a_alone_, inputs_}) delete t;
        delete set_;
        set_ = nullptr;
    }
    // The victim stands for files outside OUTDIR. It is made anew for each test, not for each case
    // within one, so what a case adds to it stays until the test ends.
    void SetUp() override {
        ASSERT_NE(set_, nullptr);
        ASSERT_NE(inputs_, nullptr);
        fs::remove_all(victim());
        fs::create_directories(victim() + "/sub");
        write_text(victim() + "/keep.txt", "the victim's own\n");
        write_text(victim() + "/sub/inner.txt", "deeper\n");
    }

    static std::string out() { return set_->out; }
    static std::string victim() { return set_->root->path + "/victim"; }
    static std::string returned() { return set_->root->path + "/returned"; }
    static std::string pristine() { return set_->root->path + "/pristine"; }
    // A is given the folder and so takes all three listeners' files; B names two of them. That
    // difference in input is what makes their analyses differ.
    static std::vector<std::string> run_a() { return {"-q", out(), returned()}; }
    static std::vector<std::string> run_b() {
        return {"-q", out(), returned() + "/Ann.json", returned() + "/Bob.json"};
    }

    // OUTDIR as the batch left it, and with B's analysis when `with_b`.
    static void restore(bool with_b) {
        // remove_all removes a symbolic link itself and does not follow it, so clearing away a
        // planted link leaves the victim's files alone.
        fs::remove_all(out());
        fs::copy(pristine(), out(), fs::copy_options::recursive);
        if (with_b) {
            // A failed assertion returns from restore() only; the calling test goes on.
            ASSERT_EQ(run_results(run_b()).exit_code, 0);
        }
    }

    // Runs alignex5-results with `args`, expects the refusal `says`, and nothing changed in
    // OUTDIR, TESTDIR or the victim.
    static void expect_refused(const std::vector<std::string>& args, const std::string& says) {
        // Taken after the caller has planted or tampered, so the comparisons below also require
        // the planted thing itself to be left as it was.
        const tree before = state_of(out());
        const tree victim_before = state_of(victim());
        const results_run r = run_results(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        // `says` need only be the start of the message after the program's name, as find() lets
        // more text follow it.
        EXPECT_NE(r.err.find("alignex5-results: " + says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("alignex5-results: nothing was written\n"), std::string::npos) << r.err;
        EXPECT_EQ(state_of(out()), before);
        EXPECT_EQ(state_of(victim()), victim_before);
        EXPECT_EQ(state_of(set_->root->path + "/T"), *inputs_);
    }

    // The suite owns this and the trees below through plain pointers, made in SetUpTestSuite and
    // deleted in TearDownTestSuite.
    static results_set* set_;
    static tree* analysis_a_;
    static tree* analysis_b_;
    static tree* with_b_;
    // OUTDIR after A ran where B's analysis stood: the expected end of a rerun that began from
    // restore(true).
    static tree* a_over_b_;
    // OUTDIR after A ran on the batch's output with no earlier analysis: the expected end of a
    // rerun that began from restore(false).
    static tree* a_alone_;
    static tree* inputs_;
};

results_set* HostileResults::set_ = nullptr;
tree* HostileResults::analysis_a_ = nullptr;
tree* HostileResults::analysis_b_ = nullptr;
tree* HostileResults::with_b_ = nullptr;
tree* HostileResults::a_over_b_ = nullptr;
tree* HostileResults::a_alone_ = nullptr;
tree* HostileResults::inputs_ = nullptr;

TEST(KeyNames, OnlyTheNamesTheBatchWritesAreTaken) {
    // Exactly at the limit: 255 bytes are taken, and the same name with one more "x" is refused
    // below.
    const std::string longest(255, 'x');
    // Bytes above 0x7f are accepted, as in the UTF-8 "café", and so is "...", since only one or
    // two dots alone name a folder.
    for (const std::string& name : {std::string("song1"), std::string("caf\xc3\xa9"), std::string("all"), longest,
                                    std::string("a b.c"), std::string("...")}) {
        EXPECT_EQ(not_a_sample_name(name), "") << name;
    }
    // Each name comes with the exact reason expected. The name with a NUL is built with its
    // length, 3, because a plain literal would end at the NUL and give just "a", a good name.
    const std::pair<std::string, std::string> refused[] = {
        {"", "it is empty"},
        {".", "it names a folder itself or the one above"},
        {"..", "it names a folder itself or the one above"},
        {longest + "x", "it is longer than 255 bytes"},
        {"a/b", "it holds a folder separator"},
        {"/abs", "it holds a folder separator"},
        {"a\\b", "it holds a folder separator"},
        {std::string("a\0b", 3), "it holds a control character"},
        {"a\nb", "it holds a control character"},
        {"a\x7f", "it holds a control character"},
    };
    for (const auto& r : refused) EXPECT_EQ(not_a_sample_name(r.first), r.second) << r.first;
    for (const char* name : {"A.wav", "N.wav", "Z.wav", "reference.wav"}) EXPECT_TRUE(neutral_file_name(name)) << name;
    // "[" comes right after "Z" in ASCII, so it tests the upper end of the letter range. The
    // others test lower case, a second letter, a changed or cut extension, a path and the empty
    // name.
    for (const char* name : {"a.wav", "AA.wav", "[.wav", "A.WAV", "A.wa", "../A.wav", "reference.WAV", ""}) {
        EXPECT_FALSE(neutral_file_name(name)) << name;
    }
}

TEST_F(HostileResults, AKeyThatLeadsOutIsRefused) {
    // The key's song1 renamed, or one of its files, and the listeners' files to match, so
    // that the analysis would write a grid of that name if it took it.
    struct tampering {
        const char* what;
        std::string sample;  // as results.json holds it; empty: song1 as it is
        std::string file;    // the first file of song1; empty: as it is
        std::string says;
    };
    const std::string key = out() + "/results.json: ";
    // The message shows the name as the key spells it, so the escaped case is quoted with its
    // "\x2f" still in it although the reason given is the separator it stands for.
    auto outside = [&](const std::string& text) {
        return key + "the key's sample \"" + text +
               "\" is not the name of a sample folder (it holds a folder separator)";
    };
    // A grid's file is the sample's name with ".txt" added, so this name would lead to the
    // victim's keep.txt.
    const std::string absolute = victim() + "/keep";
    // Three steps up from analysis/grids lead to the folder that holds OUTDIR. An expected message
    // quotes the name as it is printed, so the newline in "bad\nname" appears there as "?".
    const std::vector<tampering> cases = {
        {"up and out", "../../../victim/climbed", "", outside("../../../victim/climbed")},
        {"an absolute path onto a victim's file", absolute, "", outside(absolute)},
        {"a path", "a/b", "", outside("a/b")},
        {"the folder above", "..", "",
         key +
             "the key's sample \"..\" is not the name of a sample folder (it names a folder itself or the one above)"},
        {"escaped separators", "..\\x2f..\\x2f..\\x2fvictim\\x2fclimbed", "",
         outside("..\\x2f..\\x2f..\\x2fvictim\\x2fclimbed")},
        {"an escape the batch never writes", "song\\q", "",
         key + "the key's sample \"song\\q\" is not a name as the batch writes it"},
        {"a control character", "bad\nname", "",
         key + "the key's sample \"bad?name\" is not the name of a sample folder (it holds a control character)"},
        {"too long", std::string(256, 'x'), "",
         key + "the key's sample \"" + std::string(256, 'x') +
             "\" is not the name of a sample folder (it is longer than 255 bytes)"},
        {"a file name that leads out", "", "../../victim/keep.txt",
         key + "the key's file \"../../victim/keep.txt\" of sample \"song1\" is not a name of the listener's set"},
    };
    const std::string tampered = set_->root->path + "/tampered";
    for (const tampering& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case edits a fresh key; otherwise the edits of the case before would still be in
        // it.
        restore(false);
        json results = json::parse(text_of(out() + "/results.json"));
        std::string renamed;  // song1's first file as the key had it
        for (json& k : results["key"]) {
            if (k["sample"] != "song1") continue;
            // `renamed` is also the flag that the change is done: once it holds the old name,
            // song1's later files keep theirs.
            if (!c.file.empty() && renamed.empty()) {
                renamed = k["name"].get<std::string>();
                k["name"] = c.file;
            }
            // Unlike the file name, the sample's name changes in every entry of song1, so the key
            // stays consistent with itself.
            if (!c.sample.empty()) k["sample"] = c.sample;
        }
        write_text(out() + "/results.json", results.dump(2));
        fs::remove_all(tampered);
        for (size_t k = 0; k < LISTENERS.size(); ++k) {
            json l = set_->listener_results(LISTENERS[k], set_->everywhere(GRADES[k]));
            for (json& s : l["samples"]) {
                if (s["name"] != "song1") continue;
                if (!c.sample.empty()) s["name"] = c.sample;
                for (json& st : s["stimuli"]) {
                    // Only the stimulus whose name was replaced in the key is changed, so the
                    // listeners' files still agree with the key and the bad name is what is left
                    // to refuse.
                    if (!c.file.empty() && st["file"] == renamed) st["file"] = c.file;
                }
            }
            write_text(tampered + "/" + LISTENERS[k] + ".json", l.dump(1));
        }
        expect_refused({out(), tampered}, c.says);
        EXPECT_FALSE(fs::exists(victim() + "/climbed.txt"));
        // Beside the victim, in a place that the trees compared by expect_refused() do not cover.
        EXPECT_FALSE(fs::exists(set_->root->path + "/climbed.txt"));
    }
}

TEST_F(HostileResults, WhatIsPlantedWhereItWritesIsRefused) {
    const std::string a = out() + "/analysis";
    const std::string lock = out() + "/.alignex5-batch.lock";
    // `plant` runs on an OUTDIR that already holds B's analysis, so it first removes whatever has
    // the name it needs. An assertion that fails inside it ends only the lambda.
    struct planting {
        const char* what;
        std::function<void()> plant;
        std::string says;
    };
    auto holds = [](const std::string& what) {
        return "OUTDIR holds " + what + ", which alignex5-results did not write there";
    };
    // The lambdas hold `a` and `lock` by reference, so both must outlive this list.
    const std::vector<planting> cases = {
        {"a link at analysis to the victim",
         [&] {
             fs::remove_all(a);
             fs::create_directory_symlink(victim(), a);
         },
         holds("analysis (a link)")},
        {"a link at analysis/grids to the victim",
         [&] {
             fs::remove_all(a + "/grids");
             fs::create_directory_symlink(victim(), a + "/grids");
         },
         holds("analysis/grids (a link)")},
        {"a FIFO at analysis/analysis.json",
         [&] {
             fs::remove(a + "/analysis.json");
             // Opening a FIFO waits until its other end is opened too, so a run that simply opened
             // this one could hang instead of refusing.
             ASSERT_EQ(mkfifo((a + "/analysis.json").c_str(), 0644), 0);
         },
         holds("analysis/analysis.json (neither a file nor a folder)")},
        {"a link at a grid to a victim's file",
         [&] {
             fs::remove(a + "/grids/song2.txt");
             fs::create_symlink(victim() + "/keep.txt", a + "/grids/song2.txt");
         },
         holds("analysis/grids/song2.txt (a link)")},
        {"a folder at analysis/analysis.csv",
         [&] {
             fs::remove(a + "/analysis.csv");
             fs::create_directory(a + "/analysis.csv");
         },
         holds("analysis/analysis.csv (a folder)")},
        {"a file at analysis",
         [&] {
             fs::remove_all(a);
             write_text(a, "not a folder");
         },
         holds("analysis (a file)")},
        {"a link where the analysis is built",
         [&] { fs::create_directory_symlink(victim(), out() + "/.alignex5-results.next"); },
         holds(".alignex5-results.next (a link)")},
        {"a link where the earlier analysis waits",
         [&] { fs::create_directory_symlink(victim() + "/sub", out() + "/.alignex5-results.old"); },
         holds(".alignex5-results.old (a link)")},
        {"a link at the lock", [&] { fs::create_symlink(victim() + "/keep.txt", lock); },
         "OUTDIR's lock " + lock + " is a link, not a lock file of yours"},
        {"a hard link at the lock to a victim's file",
         [&] { ASSERT_EQ(link((victim() + "/keep.txt").c_str(), lock.c_str()), 0); },
         "OUTDIR's lock " + lock + " is a file with more than one name"},
        {"results.json a link to a key elsewhere",
         [&] {
             // The copy has to come before the removal, which deletes the original. The key behind
             // the link is therefore the genuine one, and being a link is the only ground for
             // refusal.
             fs::copy_file(out() + "/results.json", victim() + "/results.json");
             fs::remove(out() + "/results.json");
             fs::create_symlink(victim() + "/results.json", out() + "/results.json");
         },
         out() + "/results.json is not a file"},
    };
    for (const planting& c : cases) {
        SCOPED_TRACE(c.what);
        restore(true);
        c.plant();
        // The refusal is checked after planting, over B's finished analysis, so a run that cleared
        // the old files before looking would be caught.
        expect_refused(run_a(), c.says);
    }
}

TEST_F(HostileResults, AHeldLockIsNamedAsBusy) {
    restore(true);
    // `ready` brings the child's answer that it has the lock; `hold` keeps the child alive until
    // the parent closes its end.
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds OUTDIR's lock, as a batch does, until the test closes its end of `hold`.
        close(ready[0]);
        // The child must drop its own copy of the writing end. While that is open, its read below
        // would never see end of file, and the waitpid further down would not return.
        close(hold[1]);
        platform_dir dir{PLATFORM_NO_DIR};
        platform_file_lock lock{};
        int64_t holder = 0;
        int err = 0;
        const bool taken =
            platform_dir_open(out().c_str(), &dir) == 0 &&
            platform_take_lock_at(&dir, ".alignex5-batch.lock", &lock, &holder, &err) == PLATFORM_LOCK_TAKEN;
        char c = taken ? 'y' : 'n';
        // After the answer the child waits in read(), which returns 0 once the parent closes
        // `hold`. _exit leaves without running the exit handlers or flushing the output buffers
        // inherited from the test.
        if (write(ready[1], &c, 1) != 1 || read(hold[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    // With the parent's copy closed, a child that dies before answering makes the read below
    // return 0 and fail the test, not wait for ever.
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    expect_refused(run_a(), "OUTDIR is in use by another batch or analysis (process " + std::to_string(child) +
                                "): it holds the lock " + out() + "/.alignex5-batch.lock");
    // Ends the child's read. The child exits without releasing the lock, and waiting for it makes
    // sure it is gone before the next run meets the lock file.
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    // The lock its holder left behind, the process gone, is taken over and removed.
    ASSERT_TRUE(fs::exists(out() + "/.alignex5-batch.lock"));
    const results_run r = run_results(run_a());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state_of(out()), *a_over_b_);
}

TEST_F(HostileResults, TwoRunsAtOnceLeaveOneRunsAnalysis) {
    // Restored once, not in each round: later rounds start from the analysis that the round before
    // left.
    restore(true);
    int busy = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        // Which starts first alternates; each run is A's or B's.
        const bool a_first = round % 2 == 0;
        // start_results does not wait for the run, so the second is started while the first may
        // still be working.
        const started_results first = start_results(a_first ? run_a() : run_b());
        const started_results second = start_results(a_first ? run_b() : run_a());
        const results_run r1 = wait_results(first);
        const results_run r2 = wait_results(second);
        // Results go back from order of starting to A and B, since the checks below depend on
        // whose run it was.
        const results_run& ra = a_first ? r1 : r2;
        const results_run& rb = a_first ? r2 : r1;
        for (const results_run* r : {&ra, &rb}) {
            if (r->exit_code == 2) {
                ++busy;
                // The holder's id is named once the holder has written it.
                EXPECT_NE(r->err.find("alignex5-results: OUTDIR is in use by another batch or analysis"),
                          std::string::npos)
                    << r->err;
            } else {
                EXPECT_EQ(r->exit_code, 0) << r->err;
            }
        }
        // A refusal is fine for one of them, but if both were refused nobody would have held the
        // lock for a whole run.
        EXPECT_TRUE(ra.exit_code == 0 || rb.exit_code == 0) << "one of two runs that overlap goes ahead";
        const tree state = state_of(out());
        const tree analysis = below(state, "analysis");
        // One run's files, whole: a lone run's, of a run that succeeded.
        const bool is_a = analysis == *analysis_a_;
        const bool is_b = analysis == *analysis_b_;
        // The exit code counts too, because the analysis may date from an earlier round. If A is
        // refused and B succeeds, A's old files still in place are a failure.
        EXPECT_TRUE((is_a && ra.exit_code == 0) || (is_b && rb.exit_code == 0));
        // Nothing else changed, nothing left aside or locked.
        tree rest = state;
        tree expected = *with_b_;
        for (tree* t : {&rest, &expected}) {
            // Drops analysis and everything below it from both trees, along with any other top
            // name that begins so. erase() returns the next entry, which keeps the iterator valid.
            for (auto it = t->begin(); it != t->end();) it = it->first.rfind("analysis", 0) == 0 ? t->erase(it) : ++it;
        }
        EXPECT_EQ(rest, expected);
        if (HasFailure()) return;
    }
    // Printed and not checked, as how many of the 16 times 2 runs meet a held lock depends on
    // timing.
    std::printf("runs refused as busy: %d of 32\n", busy);
}

TEST_F(HostileResults, WhatARunKilledOutrightLeftGoes) {
    // SIGKILL leaves what no handler removes: temporary files, from this program or from one
    // that wrote analysis/ in place, and the folder the analysis was being built in.
    const std::string a = out() + "/analysis";
    const std::string next = out() + "/.alignex5-results.next";
    // Each function turns a restored OUTDIR with B's analysis into one such state. The rerun must
    // then give A's tree exactly, so a single leftover fails the comparison.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"temporaries in analysis/",
         [&] {
             write_text(a + "/analysis.json.tmp-AbC123", "{\"format\": ");
             write_text(a + "/grids/song1.txt.tmp-x1Y2z3", "a64 b96");
         }},
        {"a half-built analysis with a temporary",
         [&] {
             write_text(next + "/analysis.json", "{}");
             write_text(next + "/grids/song1.txt.tmp-Q9w8E7", "a64");
         }},
        {"both analyses aside, between the two renames",
         [&] {
             // After the rename there is no analysis/, only the two folders aside. Both hold B's
             // files here, so a rerun that merely put one of them back would not match A's tree.
             fs::rename(a, out() + "/.alignex5-results.old");
             fs::copy(out() + "/.alignex5-results.old", next, fs::copy_options::recursive);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        restore(true);
        c.second();
        const results_run r = run_results(run_a());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(state_of(out()), *a_over_b_);
    }
}

TEST_F(HostileResults, AStoppedRunLeavesNoTemporaryAndTheNextFinishes) {
    // `signals` and `names` run in parallel: the name goes to the program in its environment, the
    // number is compared with how the run ended.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const char* names[] = {"INT", "TERM", "HUP"};
    // Checks OUTDIR after a run that `start` had made was stopped (or ran to its end): no
    // temporary file, the analysis either the earlier one or the new one whole (or, between
    // the two steps that swap them, both aside), then a rerun that leaves a lone run's files.
    auto check_then_rerun = [&](bool with_b) {
        const tree state = state_of(out());
        EXPECT_EQ(temporaries(state), std::vector<std::string>());
        bool there = false;
        const tree analysis = below(state, "analysis", &there);
        // What counts as untouched depends on the start: B's analysis when there was one, no
        // analysis folder at all when there was none.
        const bool earlier = with_b ? there && analysis == *analysis_b_ : !there;
        // B's analysis must be whole in .old and A's whole in .next; a partly built one in either
        // place does not pass.
        const bool swapping = !there && below(state, ".alignex5-results.old") == *analysis_b_ &&
                              below(state, ".alignex5-results.next") == *analysis_a_;
        EXPECT_TRUE(earlier || (there && analysis == *analysis_a_) || (with_b && swapping));
        EXPECT_EQ(state_of(victim()), (tree{{"keep.txt", "file " + sha256_hex("the victim's own\n")},
                                            {"sub", "folder"},
                                            {"sub/inner.txt", "file " + sha256_hex("deeper\n")}}));
        EXPECT_EQ(state_of(set_->root->path + "/T"), *inputs_);
        const results_run again = run_results(run_a());
        EXPECT_EQ(again.exit_code, 0) << again.err;
        // The rerun is held to the same tree wherever the stopped run got to, so no trace of the
        // stop may remain, in the folders aside or elsewhere.
        EXPECT_EQ(state_of(out()), with_b ? *a_over_b_ : *a_alone_);
    };
    int stopped = 0;
    for (const bool with_b : {true, false}) {
        for (int k = 0; k < 3; ++k) {
            // Every point of the run in turn, until the run gets past the last one.
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(names[k]) + " at point " + std::to_string(n) + (with_b ? ", over B" : ""));
                // Keeps the loop from running without end if the program is stopped at every n.
                ASSERT_LT(n, 64) << "the run never got past its stop points";
                restore(with_b);
                // For example "TERM:3" asks for SIGTERM at the third stop point. Raising n by one
                // each time moves the stop through the run.
                const results_run r =
                    run_results(run_a(), {"ALIGNEX5_RESULTS_STOP=" + std::string(names[k]) + ":" + std::to_string(n)});
                // No signal ended the run, so n lies beyond its last stop point and this signal's
                // turn is over. With n above 15, at least points 1 to 15 did stop a run.
                if (r.signal == 0) {
                    EXPECT_EQ(r.exit_code, 0) << r.err;
                    EXPECT_GT(n, 15) << "fewer stop points than the run's 7 files and 2 renames";
                    check_then_rerun(with_b);
                    break;
                }
                EXPECT_EQ(r.signal, signals[k]);
                ++stopped;
                check_then_rerun(with_b);
                if (HasFailure()) return;
            }
        }
    }
    // And signals from outside, at whatever the run is doing after increasing delays.
    for (int delay_us = 0; delay_us <= 60000; delay_us += 4000) {
        SCOPED_TRACE("a signal after " + std::to_string(delay_us) + " us");
        restore(true);
        // Takes the signals in turn: 0 us gives INT, 4000 TERM, 8000 HUP, 12000 INT again, through
        // 16 delays up to 60000 us.
        const int k = (delay_us / 4000) % 3;
        const started_results s = start_results(run_a());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(s.pid, signals[k]);
        const results_run r = wait_results(s);
        // Both ends are right, as the signal may come when the run is already over.
        // check_then_rerun accepts the earlier analysis as well as the new one.
        EXPECT_TRUE(r.signal == signals[k] || r.exit_code == 0) << r.err;
        check_then_rerun(true);
        if (HasFailure()) return;
    }
    // Counts only the stops at chosen points, not the timed signals, whose effect depends on the
    // machine's speed.
    EXPECT_GT(stopped, 0);
}

}  // namespace
