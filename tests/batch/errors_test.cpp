// Usage and layout errors, the refusals of OUTDIR and the exit codes: every error is named
// before anything is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "batch_sets.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// Two compare files with different delays, scales and codings, giving the labels a and b. Samples
// built from it agree in their labels, so a test that uses it gets a label error only where it
// adds a sample with other files.
const std::vector<compare_spec> PAIR = {{"a.wav", 10, 0.9, 'i'}, {"b.wav", -10, 1.1, 'f'}};

TEST(Usage, OptionsAndTheirErrors) {
    const batch_result help = run_batch({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test, and the
    // option list after the first line may change freely.
    EXPECT_EQ(help.out.rfind("Usage: alignex5-batch [options] TESTDIR OUTDIR\n", 0), 0u) << help.out;
    const batch_result version = run_batch({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "alignex5-batch " ALIGNEX_TEST_VERSION "\n");

    temp_dir root("batch_usage_");
    // A valid TESTDIR, so that the cases below are refused for their arguments and not for a
    // missing or faulty folder.
    ASSERT_TRUE(write_sample(root.path + "/T", "s", 1, PAIR));
    // Several rows hold options that are accepted elsewhere and are refused here for their
    // company: --method or --hidden-reference without --blind, --raw or --diff with it, a trial
    // count without abx. The last row names a file that does exist below T, but as a path instead
    // of a plain name.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"T"},
        {"T", "O", "extra"},
        {"--bogus", "T", "O"},
        {"-j", "0", "T", "O"},
        {"-j", "x", "T", "O"},
        {"--blind=seven", "T", "O"},
        {"--blind", "--raw", "T", "O"},
        {"--blind", "--diff", "T", "O"},
        {"--hidden-reference", "T", "O"},
        {"--method", "abx", "T", "O"},
        {"--blind", "--method", "mushra", "--anchors", "9", "T", "O"},
        {"--blind", "--method", "mushra", "--abx-trials", "20", "T", "O"},
        {"--blind", "--abx-trials", "20", "T", "O"},
        {"--blind", "--method", "abx", "--abx-trials", "4", "T", "O"},
        {"--blind", "--method", "abx", "--abx-trials", "101", "T", "O"},
        {"--original", "s/original.wav", "T", "O"},
    };
    for (const std::vector<std::string>& args : refused) {
        std::string what;
        for (const std::string& a : args) what += a + " ";
        SCOPED_TRACE(what);
        const batch_result r = run_batch(args, root.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("alignex5-batch: "), std::string::npos) << r.err;
        // The cases share one root, so a run that did make O would also fail this check in each
        // later case.
        EXPECT_FALSE(fs::exists(root.path + "/O"));
    }
}

// Every layout error at once, the skipped entries named, and OUTDIR never made.
TEST(Layout, AllErrorsAreReportedTogetherAndNothingIsWritten) {
    temp_dir root("batch_layout_");
    const std::string t = root.path + "/T";
    // First of the sample names in byte order, and the one whose labels the others are measured
    // against: the message for other-labels below says "unlike sample fine".
    ASSERT_TRUE(write_sample(t, "fine", 1, PAIR));
    // The empty last argument makes write_sample leave out the original and write the compare
    // files alone.
    ASSERT_TRUE(write_sample(t, "no-original", 2, PAIR, ""));
    ASSERT_TRUE(write_sample(t, "other-labels", 3, {{"a.wav", 10, 0.9, 'i'}, {"c.wav", 3, 1.0, 'i'}}));
    std::vector<compare_spec> fourteen;
    // k runs from 0 to 13, which gives 14 files, one above the 13 that the message allows.
    for (int k = 0; k < 14; ++k) fourteen.push_back({"x" + std::to_string(k) + ".wav", k, 1.0, 'i'});
    ASSERT_TRUE(write_sample(t, "too-many", 4, fourteen));
    // The run below has no --blind and so would write no listener folder, yet the name is refused
    // all the same.
    ASSERT_TRUE(write_sample(t, "listener", 5, PAIR));
    ASSERT_TRUE(write_sample(t, "lonely", 6, {}));
    // Two clashes in one sample: a compare file with another compare file, and a compare file with
    // the original. Both need a filesystem that keeps names differing only in case apart.
    ASSERT_TRUE(
        write_sample(t, "twins", 7, {{"a.wav", 1, 1.0, 'i'}, {"a.WAV", 2, 1.0, 'i'}, {"ORIGINAL.wav", 3, 1.0, 'i'}}));
    ASSERT_TRUE(write_bytes(t + "/notes.txt", {'x'}));
    ASSERT_TRUE(write_bytes(t + "/fine/cover.jpg", {'x'}));

    const batch_result r = run_batch({"T", "O"}, root.path);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    for (const char* says : {
             "sample no-original: no original original.wav",
             "sample other-labels lacks b and has c, unlike sample fine",
             "sample twins: a.WAV and a.wav differ only in case, and so would their outputs",
             "sample twins: original.wav and ORIGINAL.wav differ only in case, and so would their outputs",
             "sample too-many: 14 compare files, at most 13",
             "sample listener: the name is taken by the batch's own files in OUTDIR",
             "sample lonely: no compare file",
             "skipped T/notes.txt",
             "skipped T/fine/cover.jpg",
             "nothing was written",
         }) {
        // The prefix and the newline pin both ends of the message, so a longer text on the same
        // line would fail. The order of the lines is left open.
        EXPECT_NE(r.err.find(std::string("alignex5-batch: ") + says + "\n"), std::string::npos) << says << "\n"
                                                                                                << r.err;
    }
    EXPECT_FALSE(fs::exists(root.path + "/O"));
    EXPECT_EQ(r.out, "");
}

// --original names another original; the first sample's labels are the conditions.
TEST(Layout, AnotherOriginalName) {
    temp_dir root("batch_original_");
    ASSERT_TRUE(write_sample(root.path + "/T", "s", 1, PAIR, "ref.WAV"));
    const batch_result r = run_batch({"-q", "--original", "ref.WAV", "T", "O"}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The output takes the stem of the original's name and a lower-case extension: ref.WAV becomes
    // ref.final.wav.
    EXPECT_EQ(names_in(root.path + "/O/s"),
              (std::vector<std::string>{"a.final.wav", "alignex5.log", "b.final.wav", "ref.final.wav"}));
}

// With --blind the samples' names are the folders of the listener's set, which goes to any
// system: a name that some system cannot hold, or that is one folder with another there, is
// a layout error, one line for each, before anything is written. Without --blind the same
// test runs: its outputs stay where the test is.
TEST(Layout, NamesThatCannotTravelInTheListenersSetAreRefusedWithBlind) {
    const std::string nfc = "Caf\xc3\xa9";    // é precomposed
    const std::string nfd = "Cafe\xcc\x81";   // e and U+0301 COMBINING ACUTE ACCENT
    const std::string upper = "CAF\xc3\x89";  // É precomposed
    // Goes between two sample names. The error names the later sample in byte order first and the
    // earlier one after it: "Song" sorts before "song", so the line is about song. Likewise nfd
    // comes before nfc, since its fourth byte is 'e' (0x65) against 0xC3.
    const std::string twin = ": with --blind its name is a folder of the listener's set, and differs from sample ";
    const std::string device =
        ": with --blind its name is a folder of the listener's set, and is one that Windows "
        "keeps for a device";
    struct refused {
        std::vector<std::string> samples;
        std::string says;  // the error line, after "alignex5-batch: sample "
    };
    // The third pair differs in case and in normalisation at once, so folding only one of them
    // would miss it. The device rows show that case, an extension and a superscript digit make no
    // difference to the match.
    const std::vector<refused> cases = {
        {{"Song", "song"}, "song" + twin + "Song only in case or Unicode normalisation"},
        {{nfc, nfd}, nfc + twin + nfd + " only in case or Unicode normalisation"},
        {{upper, "cafe\xcc\x81"}, "cafe\xcc\x81" + twin + upper + " only in case or Unicode normalisation"},
        {{"bad\xff"},
         "bad\xff: with --blind its name is a folder of the listener's set, and is not valid UTF-8, which the "
         "listener's page cannot read"},
        {{"CON"}, "CON" + device},
        {{"nul.txt"}, "nul.txt" + device},
        {{"Com1.x"}, "Com1.x" + device},
        {{"LPT9"}, "LPT9" + device},
        {{"lpt\xc2\xb2 .wav"}, "lpt\xc2\xb2 .wav" + device},  // LPT², spaces before the dot ignored
        {{"Test.json"},
         "Test.json: with --blind its name is a folder of the listener's set, and is taken by the set's own test.json "
         "beside the sample folders"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.says);
        // A fresh folder for each case, so that names of one case cannot clash with those of
        // another.
        temp_dir root("batch_names_");
        for (size_t k = 0; k < c.samples.size(); ++k) {
            ASSERT_TRUE(write_sample(root.path + "/T", c.samples[k], static_cast<uint32_t>(k + 1), PAIR));
        }
        // Where the filesystem folds a pair into one name, the second write_sample lands in the
        // first one's folder and one entry is left. The clash cannot then arise, so the case is
        // passed over.
        if (names_in(root.path + "/T").size() != c.samples.size()) {
            std::printf("this filesystem holds %s as one name: not run\n", c.says.c_str());
            continue;
        }
        const batch_result r = run_batch({"-q", "--blind=1", "T", "O"}, root.path);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("alignex5-batch: sample " + c.says), std::string::npos) << r.err;
        size_t lines = 0;
        // Each of the expected messages holds this phrase once, so counting it counts the error
        // lines. Starting again at at + 1 steps past the match just found.
        for (size_t at = r.err.find("with --blind"); at != std::string::npos; at = r.err.find("with --blind", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << "one error for the name, or the pair: " << r.err;
        EXPECT_FALSE(fs::exists(root.path + "/O")) << "nothing is written";

        // The refused run made no O, so this one starts from the same state and differs only in
        // lacking --blind.
        const batch_result plain = run_batch({"-q", "T", "O"}, root.path);
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
        for (const std::string& s : c.samples) {
            EXPECT_TRUE(fs::exists(root.path + "/O/" + s + "/a.final.wav")) << s;
        }
    }
}

// Names that are near those refused, or not ASCII but alone, stay names of a listener's set.
TEST(Layout, NamesNearTheRefusedOnesTravel) {
    temp_dir root("batch_names_ok_");
    // Each of the first three begins with a device name but goes on with more letters or digits,
    // so a check by prefix would wrongly refuse them. The last has no twin here to clash with.
    const std::vector<std::string> samples = {"CONSOLE", "COM10", "nullable", "Caf\xc3\xa9"};
    for (size_t k = 0; k < samples.size(); ++k) {
        ASSERT_TRUE(write_sample(root.path + "/T", samples[k], static_cast<uint32_t>(k + 1), PAIR));
    }
    const batch_result r = run_batch({"-q", "--blind=1", "T", "O"}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("with --blind"), std::string::npos) << r.err;
    for (const std::string& s : samples) {
        EXPECT_TRUE(fs::exists(root.path + "/O/listener/" + s + "/reference.wav")) << s;
    }
}

// The steps build on each other: apart from the one remove_all, each run meets the O that the step
// before it left, so their order matters.
TEST(Outdir, RefusalsAndReruns) {
    temp_dir root("batch_outdir_");
    ASSERT_TRUE(write_sample(root.path + "/T", "s", 1, PAIR));
    ASSERT_TRUE(write_sample(root.path + "/T", "u", 2, PAIR));
    // Paths and bytes of the inputs, compared after each refusal to show that no input file was
    // changed, added or lost.
    const auto inputs = tree_of(root.path + "/T");
    struct refusal {
        const char* outdir;
        const char* says;
    };
    // The third spelling resolves to T, so comparing the arguments as text would not catch it.
    // T/s/out does not exist yet and must still be seen to lie inside.
    for (const refusal& c : {refusal{"T", "OUTDIR is TESTDIR"}, refusal{"T/s/out", "OUTDIR lies inside TESTDIR"},
                             refusal{"./T/../T/", "OUTDIR is TESTDIR"}}) {
        SCOPED_TRACE(c.outdir);
        const batch_result r = run_batch({"-q", "T", c.outdir}, root.path);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(tree_of(root.path + "/T"), inputs);
    }

    // A folder of the user's: refused, and left as it was.
    fs::create_directories(root.path + "/O/mine");
    ASSERT_TRUE(write_bytes(root.path + "/O/mine/notes.txt", {'n'}));
    ASSERT_TRUE(write_bytes(root.path + "/O/todo.txt", {'t'}));
    batch_result r = run_batch({"-q", "T", "O"}, root.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("OUTDIR holds mine, which no earlier batch wrote there"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("OUTDIR holds todo.txt, which no earlier batch wrote there"), std::string::npos) << r.err;
    EXPECT_EQ(tree_of(root.path + "/O").size(), 2u);
    fs::remove_all(root.path + "/O");

    // A rerun replaces what the earlier one wrote, and removes what it does not write again.
    r = run_batch({"-q", "--blind=3", "T", "O"}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Makes sure there is a listener's set for the next run to remove; without it the listing
    // below would prove nothing.
    EXPECT_TRUE(fs::exists(root.path + "/O/listener/s/A.wav"));
    r = run_batch({"-q", "--raw", "T", "O"}, root.path);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The exact listing shows that listener, listener.zip and key.csv are gone, since a run
    // without --blind does not write them.
    EXPECT_EQ(names_in(root.path + "/O"),
              (std::vector<std::string>{"SHA256SUMS", "results.csv", "results.json", "s", "u"}));
    EXPECT_EQ(names_in(root.path + "/O/s"),
              (std::vector<std::string>{"a.raw", "alignex5.log", "b.raw", "original.raw"}));
    const nlohmann::json results = nlohmann::json::parse(text_of(root.path + "/O/results.json"));
    // Three files at the top of O and four in each of the two sample folders: 3 + 2 * 4 = 11. The
    // folders themselves are not counted.
    EXPECT_EQ(results["written"].size(), 11u);
    EXPECT_EQ(std::system(("cd '" + root.path + "/O' && sha256sum -c --quiet SHA256SUMS").c_str()), 0);

    // A sample that fails on the rerun keeps no outputs of the earlier batch.
    ASSERT_TRUE(write_sample(root.path + "/T2", "s", 1, PAIR));
    // The mono a.wav is refused by the run itself and not by the layout check, so the batch goes
    // ahead and ends with 1 instead of 2.
    ASSERT_TRUE(write_sample(root.path + "/T2", "u", 2, {{"a.wav", 10, 0.9, 'm'}, {"b.wav", -10, 1.1, 'f'}}));
    r = run_batch({"-q", "--raw", "T2", "O"}, root.path);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The four files of the earlier run are replaced by the log alone. There is no b.raw either,
    // though b.wav is the same kind of file as before: one refused compare file fails its whole
    // sample.
    EXPECT_EQ(names_in(root.path + "/O/u"), (std::vector<std::string>{"alignex5.log"}));

    // Something of the user's added since: refused again.
    ASSERT_TRUE(write_bytes(root.path + "/O/s/extra.wav", {'e'}));
    r = run_batch({"-q", "T", "O"}, root.path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("OUTDIR holds s/extra.wav"), std::string::npos) << r.err;
    // This run was not given --raw, so had it gone ahead it would have removed original.raw as an
    // output it does not write again.
    EXPECT_TRUE(fs::exists(root.path + "/O/s/original.raw")) << "a refused run changes nothing";
}

}  // namespace
