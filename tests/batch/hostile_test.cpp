// OUTDIR in states that no batch leaves there: edited records, planted links, other kinds of
// file, a held lock. Each is refused before anything is written, and nothing outside OUTDIR
// is ever touched.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_sets.h"
#include "core/platform.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// Each sample in these tests gets these two compare files, which is why the checks below look for
// a.final.wav and b.final.wav in a sample's folder, and why three samples make six entries in a
// key.
const std::vector<compare_spec> PAIR = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};

// Reads the whole file before it is opened for writing, since opening it truncates it. The stream
// is a temporary, so the file is flushed and closed when the statement ends, and a snapshot or a
// batch that follows sees the edited text. Text that does not parse throws, and the file stays as
// it was.
void edit_json(const std::string& path, const std::function<void(nlohmann::json*)>& edit) {
    nlohmann::json j = nlohmann::json::parse(text_of(path));
    edit(&j);
    std::ofstream(path, std::ios::binary) << j.dump(2);
}

TEST(HostileOutdir, EachIsRefusedAndNothingIsTouched) {
    temp_dir root("batch_hostile_");
    const std::string t = root.path + "/T";
    const std::string o = root.path + "/O";
    ASSERT_TRUE(write_sample(t, "s1", 1, PAIR));
    ASSERT_TRUE(write_sample(t, "s3", 3, PAIR));
    // Stands for everything outside OUTDIR. The planted links and paths lead here, to a file at
    // the top and to one a level deeper, so a write or a removal that follows them shows up as a
    // changed snapshot.
    fs::create_directories(root.path + "/victim/sub");
    ASSERT_TRUE(write_bytes(root.path + "/victim/keep.txt", {'k'}));
    ASSERT_TRUE(write_bytes(root.path + "/victim/sub/deep.txt", {'d'}));
    // A batch that succeeds comes first, so that O holds true records and outputs and each case
    // below differs from them by its own damage alone. T and O are relative to the working
    // directory passed last, so the lock messages say O/ where the checks use full paths.
    const batch_result first = run_batch({"-q", "--blind=5", "T", "O"}, root.path);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    fs::copy(o, root.path + "/pristine", fs::copy_options::recursive);
    // Taken once, because no case may change the inputs or the victim; the snapshot of O is taken
    // anew in each round, after the damage.
    const auto inputs = state_of(t);
    const auto victim = state_of(root.path + "/victim");

    const std::string lock = o + "/.alignex5-batch.lock";
    // Filled by the last case alone, through the lambda's reference, and looked at in the loop to
    // learn whether there is a lock to drop.
    platform_file_lock held{};
    struct hostile {
        const char* what;
        std::function<void()> damage;
        // Looked for within the error output right after the tool's name, so it may stop short of
        // the message's end. It is a string because some cases build it from the temporary
        // folder's path or this process's number.
        std::string says;
    };
    const std::vector<hostile> cases = {
        {"written leads up and out",
         [&] {
             edit_json(o + "/results.json", [](nlohmann::json* j) { (*j)["written"].push_back("../victim/keep.txt"); });
         },
         "OUTDIR's results.json lists ../victim/keep.txt, which is not a path inside OUTDIR"},
        {"written holds an absolute path",
         [&] {
             edit_json(o + "/results.json",
                       [&](nlohmann::json* j) { (*j)["written"].push_back(root.path + "/victim/keep.txt"); });
         },
         "OUTDIR's results.json lists " + root.path + "/victim/keep.txt, which is not a path inside OUTDIR"},
        {"an output replaced by a link to an input",
         [&] {
             // The name has to be freed first, as a link cannot be made over an existing file. The
             // target is an input of another sample, so an output written through the link would
             // change T.
             fs::remove(o + "/s1/a.final.wav");
             fs::create_symlink(t + "/s3/a.wav", o + "/s1/a.final.wav");
         },
         "OUTDIR holds s1/a.final.wav (a link), which no earlier batch wrote there"},
        {"a sample folder replaced by a link out of OUTDIR",
         [&] {
             fs::remove_all(o + "/s1");
             fs::create_directory_symlink(root.path + "/victim", o + "/s1");
         },
         "OUTDIR holds s1 (a link), which no earlier batch wrote there"},
        {"a FIFO where an output was",
         [&] {
             // Opening a FIFO normally waits for the other end, so a batch that opened this one to
             // read or hash it could hang instead of failing.
             fs::remove(o + "/s1/b.final.wav");
             ASSERT_EQ(mkfifo((o + "/s1/b.final.wav").c_str(), 0644), 0);
         },
         "OUTDIR holds s1/b.final.wav (neither a file nor a folder), which no earlier batch wrote there"},
        {"a folder where a file was",
         [&] {
             fs::remove(o + "/s3/alignex5.log");
             fs::create_directory(o + "/s3/alignex5.log");
         },
         "OUTDIR holds s3/alignex5.log, which no earlier batch wrote there"},
        {"results.json of another tool",
         [&] { std::ofstream(o + "/results.json", std::ios::binary) << "{\"tool\": 5}"; },
         "OUTDIR holds results.json that no batch wrote"},
        {"a journal that leads out",
         [&] {
             // The path starts inside OUTDIR and still leaves it: s1/.. is O, the next .. is the
             // temporary folder, and victim/keep.txt lies there. A look at the first part alone
             // would let it pass.
             std::ofstream(o + "/.alignex5-batch.journal", std::ios::binary)
                 << R"({"tool": "alignex5-batch", "publishing": false, "files": ["s1/../../victim/keep.txt"]})";
         },
         "OUTDIR's .alignex5-batch.journal lists s1/../../victim/keep.txt, which is not a path inside OUTDIR"},
        {"written names a file under a link in alignex5-results' folder",
         [&] {
             // These paths are relative and have no .. in them, so their form is no reason to
             // refuse them, yet the link l takes them into victim. The message shows that they are
             // refused for lying under analysis/, and names the first of the two.
             fs::create_directories(o + "/analysis");
             fs::create_directory_symlink(root.path + "/victim", o + "/analysis/l");
             edit_json(o + "/results.json", [](nlohmann::json* j) {
                 (*j)["written"].push_back("analysis/l/keep.txt");
                 (*j)["written"].push_back("analysis/l/sub/deep.txt");
             });
         },
         "OUTDIR's results.json lists analysis/l/keep.txt, which is alignex5-results' analysis: the batch never "
         "touches it"},
        {"the journal names a file under a link in alignex5-results' folder",
         [&] {
             fs::create_directories(o + "/analysis");
             fs::create_directory_symlink(root.path + "/victim", o + "/analysis/l");
             std::ofstream(o + "/.alignex5-batch.journal", std::ios::binary)
                 << R"({"tool": "alignex5-batch", "publishing": true, "files": ["analysis/l/sub/deep.txt"]})";
         },
         "OUTDIR's .alignex5-batch.journal lists analysis/l/sub/deep.txt, which is alignex5-results' analysis"},
        {"the lock a hard link to an input",
         [&] { ASSERT_EQ(link((t + "/s1/original.wav").c_str(), lock.c_str()), 0); },
         "OUTDIR's lock O/.alignex5-batch.lock is a file with more than one name"},
        {"the lock a link to a file outside", [&] { fs::create_symlink(root.path + "/victim/keep.txt", lock); },
         "OUTDIR's lock O/.alignex5-batch.lock is a link, not a lock file of yours"},
        {"the lock a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
         "OUTDIR's lock O/.alignex5-batch.lock is neither a file nor a folder"},
        {"a batch that holds the lock",
         [&] {
             // The test process takes the lock itself while the batch runs as another process, so
             // the expected message carries this process's number.
             int64_t holder = 0;
             int err = 0;
             ASSERT_EQ(platform_take_lock(lock.c_str(), &held, &holder, &err), PLATFORM_LOCK_TAKEN) << err;
         },
         "OUTDIR is in use by another batch or analysis (process " + std::to_string(getpid()) + ")"},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        // Taken after the damage, so the planted links, FIFOs and edited records are part of what
        // the refused batch has to leave as it found them.
        const auto before = state_of(o);
        const batch_result r = run_batch({"-q", "--blind=6", "T", "O"}, root.path);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("alignex5-batch: " + c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("alignex5-batch: nothing was written\n"), std::string::npos) << r.err;
        EXPECT_EQ(state_of(o), before);
        EXPECT_EQ(state_of(t), inputs);
        EXPECT_EQ(state_of(root.path + "/victim"), victim);
        // Dropped while O still exists, since the lock's path lies in it.
        if (held.held) platform_drop_lock(lock.c_str(), &held);
        // Removing the tree removes planted links themselves and does not follow them, so victim
        // survives. The copy then gives the next case, and the checks after the loop, the first
        // batch's OUTDIR again.
        fs::remove_all(o);
        fs::copy(root.path + "/pristine", o, fs::copy_options::recursive);
    }
    // And the batch's own OUTDIR is taken again as it was, an analysis of its set left alone.
    fs::create_directories(o + "/analysis");
    ASSERT_TRUE(write_bytes(o + "/analysis/analysis.json", {'{', '}'}));
    // A link under analysis/ is no reason to refuse OUTDIR by itself; in the cases above it was a
    // record that listed files there.
    fs::create_symlink(root.path + "/victim", o + "/analysis/elsewhere");
    // What an analysis stopped while it replaced its folder leaves: its own, as analysis/ is.
    fs::create_directories(o + "/.alignex5-results.next/grids");
    ASSERT_TRUE(write_bytes(o + "/.alignex5-results.next/grids/all.txt", {'g'}));
    const auto analysis = state_of(o + "/analysis");
    const auto aside = state_of(o + "/.alignex5-results.next");
    // O was restored from the batch with --blind=5, so this run replaces the listener's set and
    // the analysis no longer belongs to it. The next run repeats the 6, the set stays the same,
    // and the notice must be gone.
    const batch_result again = run_batch({"-q", "--blind=6", "T", "O"}, root.path);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(state_of(o + "/analysis"), analysis);
    EXPECT_EQ(state_of(o + "/.alignex5-results.next"), aside);
    const std::string stale_analysis = "analysis/ is of the earlier listener's set: run alignex5-results again";
    EXPECT_NE(again.out.find(stale_analysis), std::string::npos) << again.out;
    const batch_result same = run_batch({"-q", "--blind=6", "T", "O"}, root.path);
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(same.out.find(stale_analysis), std::string::npos) << "the same set: its analysis stands";
    EXPECT_EQ(state_of(root.path + "/victim"), victim);
    EXPECT_FALSE(fs::exists(lock)) << "the lock goes with the batch that held it";
}

// A sample folder swapped while the batch runs, at a fixed point of a batch of one job:
// before its run opens it, or while its run holds it (removed, or moved aside within
// OUTDIR). The sample fails, named; the others are published; nothing outside OUTDIR changes.
TEST(HostileOutdir, ASampleFolderSwappedForALinkFailsThatSampleAlone) {
    temp_dir root("batch_swapped_");
    const std::string t = root.path + "/T";
    const std::string o = root.path + "/O";
    for (const char* s : {"s1", "s3", "s4"}) ASSERT_TRUE(write_sample(t, s, 7, PAIR));
    fs::create_directories(root.path + "/victim/sub");
    // Named like the log in a sample's folder, so a run that wrote its log through the link would
    // overwrite this file and change the snapshot.
    ASSERT_TRUE(write_bytes(root.path + "/victim/alignex5.log", {'v'}));
    ASSERT_TRUE(write_bytes(root.path + "/victim/sub/deep.txt", {'d'}));
    const auto inputs = state_of(t);
    const auto victim = state_of(root.path + "/victim");
    struct swap {
        const char* what;
        const char* pause;  // the point at which s4 is swapped
        bool moved_aside;   // the real folder kept under another name in OUTDIR, else removed
        // Looked for in the standard output. The second text stops after "is", so that case does
        // not fix how the message describes what was found there.
        const char* says;
    };
    const swap swaps[] = {
        {"before its run opens it", "run:2", false, "s4: exit 61 (output): its folder s4 in OUTDIR is a link now"},
        {"removed while its run holds it", "sample:3", false, "s4: exit 61 (output): its folder s4 in OUTDIR is"},
        {"moved aside while its run holds it", "sample:3", true,
         "s4: exit 61 (output): its folder s4 in OUTDIR is a link now"},
    };
    for (const swap& w : swaps) {
        SCOPED_TRACE(w.what);
        fs::remove_all(o);
        // The batch inherits this from the test's environment, so it is cleared as soon as the run
        // is over, or later batches would get it too.
        ASSERT_EQ(setenv("ALIGNEX5_BATCH_PAUSE", w.pause, 1), 0);
        run_options options;
        options.cwd = root.path;
        int stops = 0;
        // Runs in the test while the batch is stopped. The count is checked afterwards, so a pause
        // point that was never reached cannot pass for a swap that was handled.
        options.when_stopped = [&] {
            ++stops;
            // Either way the name s4 becomes free for the link. Moved aside, the real folder and
            // its files still exist in OUTDIR under another name; removed, they have no name left.
            if (w.moved_aside) {
                fs::rename(o + "/s4", o + "/aside");
            } else {
                fs::remove_all(o + "/s4");
            }
            fs::create_directory_symlink(root.path + "/victim", o + "/s4");
        };
        const batch_result r = run_batch({"-q", "-j", "1", "--blind=3", "T", "O"}, options);
        unsetenv("ALIGNEX5_BATCH_PAUSE");
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(w.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("listener set: 2 of 3 samples (s4 failed)"), std::string::npos) << r.out;
        EXPECT_EQ(state_of(root.path + "/victim"), victim);
        EXPECT_EQ(state_of(t), inputs);
        const nlohmann::json results = nlohmann::json::parse(text_of(o + "/results.json"));
        // With a start of 0, rfind matches at the beginning only: "s4/a.final.wav" gives 0, while
        // "s3/a.final.wav" gives npos. So no output of the failed sample may be recorded as
        // written.
        for (const auto& f : results["written"]) EXPECT_NE(f.get<std::string>().rfind("s4/", 0), 0u) << f;
        EXPECT_TRUE(fs::exists(o + "/listener/s3/reference.wav"));
        EXPECT_FALSE(fs::exists(o + "/listener/s4"));
    }
}

// A disk that fills while the listener's set is written: every sample's line and the
// summary still come out, the set's failure last; the results record what was written, so
// that once there is room the next batch takes OUTDIR as its own and writes the set.
TEST(HostileOutdir, ADiskFullWhileTheSetIsWrittenKeepsTheResults) {
    temp_dir root("batch_full_");
    const std::string t = root.path + "/T";
    const std::string o = root.path + "/O";
    for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(write_sample(t, s, 9, PAIR));
    struct filling {
        const char* what;
        bool earlier_set;
    };
    for (const filling f : {filling{"into an empty OUTDIR", false}, filling{"over an earlier set", true}}) {
        SCOPED_TRACE(f.what);
        fs::remove_all(o);
        std::map<std::string, std::string> before;
        if (f.earlier_set) {
            ASSERT_EQ(run_batch({"-q", "--blind=4", "T", "O"}, root.path).exit_code, 0);
            before = state_of(o + "/listener");
            // The key lies beside listener/, not in it, so it is added to the same map and one
            // comparison covers the set and its key.
            before["key.csv"] = text_of(o + "/key.csv");
        }
        // Set only after the earlier set has been written, so that batch runs undisturbed.
        ASSERT_EQ(setenv("ALIGNEX5_BATCH_FULL", "listener:5", 1), 0);
        const batch_result r = run_batch({"-q", "--blind=5", "T", "O"}, root.path);
        unsetenv("ALIGNEX5_BATCH_FULL");
        EXPECT_EQ(r.exit_code, 1);
        for (const char* s : {"s1  ok", "s2  ok", "s3  ok"}) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
        // The output ends in a newline, so the search starts one character before it and finds the
        // end of the line above. For "a\nb\n" it starts at 2, finds 1 and gives "b\n". With a
        // single line nothing is found, npos + 1 wraps to 0, and the whole text is taken.
        const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
        EXPECT_EQ(last.rfind("alignex5-batch: cannot write listener/s2/", 0), 0u) << r.err;
        EXPECT_NE(last.find("No space left on device; the listener's set was not written"), std::string::npos) << r.err;
        const nlohmann::json results = nlohmann::json::parse(text_of(o + "/results.json"));
        std::vector<std::string> written;
        for (const auto& w : results["written"]) written.push_back(w.get<std::string>());
        for (const char* w : {"s1/a.final.wav", "s2/b.final.wav", "s3/alignex5.log", "results.csv"}) {
            EXPECT_NE(std::find(written.begin(), written.end(), w), written.end()) << w;
        }
        if (f.earlier_set) {
            std::map<std::string, std::string> after = state_of(o + "/listener");
            after["key.csv"] = text_of(o + "/key.csv");
            EXPECT_EQ(after, before) << "the earlier set and its key stay";
            // Three samples with two compare files each.
            EXPECT_EQ(results["key"].size(), 6u) << "and so does its key in the results";
        } else {
            EXPECT_FALSE(fs::exists(o + "/listener"));
            EXPECT_FALSE(fs::exists(o + "/key.csv"));
        }
        // The same command without the simulated full disk: it has to accept the records the
        // failed batch left and complete the set.
        const batch_result again = run_batch({"-q", "--blind=5", "T", "O"}, root.path);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_TRUE(fs::exists(o + "/listener/s2/A.wav"));
    }
}

// The same on a real disk that fills: a small tmpfs, where the system lets this process make one.
TEST(HostileOutdir, ARealDiskThatFillsKeepsTheResults) {
    temp_dir root("batch_tmpfs_");
    const std::string t = root.path + "/T";
    const std::string disk = root.path + "/disk";
    for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(write_sample(t, s, 11, PAIR));
    fs::create_directories(disk);
    // The samples' outputs fit; their copies in the set do not.
    uintmax_t inputs = 0;
    for (const auto& e : fs::recursive_directory_iterator(t)) inputs += e.is_regular_file() ? e.file_size() : 0;
    // One and a half times the inputs, rounded down to a multiple of 4096. Inputs of 100000 bytes
    // give 150000, then 36 whole blocks, so size=147456. Multiplying before dividing keeps the
    // half.
    const std::string size = "size=" + std::to_string(inputs * 3 / 2 / 4096 * 4096);
    if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs can be made here: " << std::strerror(errno);
    }
    // Only OUTDIR is on the small disk; the inputs stay outside it and take none of its room.
    const batch_result r = run_batch({"-q", "--blind=5", "T", "disk/O"}, root.path);
    const bool results = fs::exists(disk + "/O/results.json");
    const nlohmann::json j = results ? nlohmann::json::parse(text_of(disk + "/O/results.json")) : nlohmann::json();
    // What the checks need has been read by now, and the assertions come after this, so that a
    // failed one cannot return from the test with the disk still mounted.
    umount(disk.c_str());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Only a line for each sample is asked for here, not its "ok" as in the simulated case.
    for (const char* s : {"s1 ", "s2 ", "s3 "}) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("No space left on device; the listener's set was not written\n"), std::string::npos) << r.err;
    // Without the file j is null and has no samples to count, so the test stops here and shows the
    // batch's errors.
    ASSERT_TRUE(results) << r.err;
    EXPECT_EQ(j["samples"].size(), 3u);
}

}  // namespace
