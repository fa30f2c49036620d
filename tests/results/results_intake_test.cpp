// alignex5-results' intake, case by case: which of a listener's files count when there are
// several (the last saved; two saved at once with other answers are a conflict), and the
// ABC/HR fields that must agree as the listener's page writes them. Each case is a folder of
// results files; what is left out, and the reason, is read from analysis.json and stderr.
#include <functional>

#include "results_set.h"

namespace {

namespace fs = std::filesystem;

// The start time that an anonymous session is told by. The conflict reasons for nameless saves
// quote it, so the files made by listener("") have to carry exactly this value.
const char* const STARTED = "2027-01-02T10:00:00Z";
// The save time the other times are measured against. The cases call a file later at 10:40:00.5,
// 10:45, 10:50, 10:55 or 11:00, and two files both at SAVED are saved at the same time.
const char* const SAVED = "2027-01-02T10:40:00Z";

// One set is made for the whole suite and shared through set_. A test writes listeners' files to a
// folder of its own under the set's root, but each run puts its analysis in the same place below
// set_->out, so a test must read analysis.json and long.csv before it runs the command again.
class Intake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        set_ = new results_set();
        set_->make();
    }
    static void TearDownTestSuite() {
        delete set_;
        set_ = nullptr;
    }
    // GoogleTest does not run the body of a test after a fatal failure here, so a set that was not
    // made (its out is empty) fails each test at once, not with a trail of missing files.
    void SetUp() override { ASSERT_FALSE(set_->out.empty()); }

    // Grades are given in tenths: a64 at 30 is read back as 3.0 in long.csv, and the hidden
    // reference at 50 is 5.0. An empty `who` makes an anonymous file. Two calls with the same name
    // must give the same text, which the case of the same bytes depends on.
    static json listener(const std::string& who) {
        return set_->listener_results(
            who, set_->everywhere({{"a64", 30}, {"b96", 40}, {"c128", 45}, {"hidden reference", 50}}));
    }
    // `j` with its save at `saved` (null: no saved field) and its first comment `comment`.
    static json saved_at(json j, const json& saved, const std::string& comment = "") {
        // A json null has to take the key out: assigning it would write "saved": null, which is
        // not the same file as one with no saved field. `j` is a copy, so one base file can serve
        // several saves.
        if (saved.is_null()) {
            j.erase("saved");
        } else {
            j["saved"] = saved;
        }
        // The comment is the only answer that differs between saves otherwise alike. With equal
        // save times it is what makes a pair a conflict and not a repeat of the same answers.
        j["samples"][0]["comment"] = comment;
        return j;
    }
    // Ann's file with song1's a64 stimulus given the fields in `fields`.
    static json a64_with(const json& fields) {
        json j = listener("Ann");
        // The stimulus is found by its file name, looked up through names, so its place in the
        // list does not matter. The sample is taken by position: song1 has to be the first.
        // Stimuli with another file name stay as listener made them.
        for (json& st : j["samples"][0]["stimuli"]) {
            if (st["file"] != set_->names.at("song1").at("a64")) continue;
            for (const auto& f : fields.items()) {
                // Null means the field is taken out, which is how the cases without a
                // reference_slot or a ranked_reference are made. A field therefore cannot be set
                // to null through this helper.
                if (f.value().is_null()) {
                    st.erase(f.key());
                } else {
                    st[f.key()] = f.value();
                }
            }
        }
        return j;
    }

    // Ann's file with song1's a64 pair at 3.0 (its own slot) and 4.2 (the reference's),
    // song1 `complete` or not.
    static json unsettled(bool complete, bool ranked_reference) {
        // Slots count from 1, so reference_slot 2 is the 4.2 and the grade must be slot 1's 3.0.
        // The reference stands below 5.0, so ranked_reference true agrees with the slots and false
        // contradicts them.
        json j = a64_with(
            {{"slots", {3.0, 4.2}}, {"reference_slot", 2}, {"grade", 3.0}, {"ranked_reference", ranked_reference}});
        // This flag decides what becomes of the pair: in a complete sample the whole file is left
        // out, in one not complete the file stays and the pair merely has no grade.
        j["samples"][0]["complete"] = complete;
        return j;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the set has to
    // outlast them until TearDownTestSuite.
    static results_set* set_;
};

results_set* Intake::set_ = nullptr;

// A file of a case: its name and its text.
struct case_file {
    std::string name;
    std::string text;
};

// An indent of 1 is the usual layout of these cases. The case of another layout sets dump(1)
// against dump(4): the values are equal and the bytes are not, so only a comparison of the parsed
// answers can match them.
std::string text_of_json(const json& j) { return j.dump(1); }

// Runs the command once for each case and checks its verdict in two places, analysis.json and
// stderr. A file named in left_out must be unused with exactly that reason; a file not named there
// must be used, so a case with an empty left_out proves that its files are accepted.
TEST_F(Intake, EachCaseLeavesOutTheFilesItShouldWithTheReason) {
    // The anonymous saves are made from this one file and so share its start, which makes them
    // saves of one session. saved_at works on a copy and leaves this one as it is.
    json anonymous = listener("");
    const std::string a64 = set_->names.at("song1").at("a64");
    const std::string in_a64 = "sample \"song1\", " + a64 + ": ";
    json format_whole = listener("Ann");
    // A floating 1.0 is written to the file as 1.0, not 1, so the case shows that the format is
    // compared as a number: 1.0 passes, while the text "1" and the number 1.5 do not.
    format_whole["format"] = 1.0;
    json format_text = listener("Ann");
    format_text["format"] = "1";
    json format_half = listener("Ann");
    format_half["format"] = 1.5;
    // This file is saved at 11:00, after the SAVED of the file it is paired with. If the start did
    // not tell the sessions apart, the earlier file would be superseded; both being used shows
    // that 10:00 and 10:30 are two listeners.
    json other_start = saved_at(anonymous, "2027-01-02T11:00:00Z", "another session");
    other_start["started"] = "2027-01-02T10:30:00Z";
    // `a` and `b` are the grades of slots 1 and 2 as the message prints them, with one decimal.
    // With both slots at 1.0 and ranked_reference false, the file also breaks the rule on
    // ranked_reference, yet this is the reason expected, so the check of the two slots has to come
    // first.
    const auto both_below_complete = [](const std::string& a, const std::string& b) {
        return "both its slots are below 5.0 (" + a + " and " + b +
               ") in a sample marked complete, which the page marks so only with one slot of each pair at 5.0";
    };

    struct intake_case {
        const char* what;
        std::vector<case_file> files;
        // file name: the reason it is left out, "{dir}" standing for the case's folder
        std::map<std::string, std::string> left_out;
    };
    // The half second case cannot be met by comparing text: in "10:40:00.5Z" the point sorts
    // before the Z of "10:40:00Z", which would make the later save the earlier. With three saves
    // at 10:40, 10:50 and 10:45, both losers must name the 10:50 file, not the next one after
    // them. In the ABC/HR cases the other fields are mostly kept in agreement, so that the reason
    // points to the one at fault: slots 4.3 and 5.0 with reference_slot 1 agree with
    // ranked_reference true, and only the grade 4.3 is wrong.
    const std::vector<intake_case> cases = {
        // One listener's saves: the last saved counts, whatever the order of the names.
        {"a later save, named first",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), "2027-01-02T10:55:00Z", "second"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "first"))}},
         {{"2-ann.json", "superseded by {dir}/1-ann.json, saved later"}}},
        {"a later save, named last",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "first"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), "2027-01-02T10:55:00Z", "second"))}},
         {{"1-ann.json", "superseded by {dir}/2-ann.json, saved later"}}},
        {"three saves",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "first"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), "2027-01-02T10:50:00Z", "third"))},
          {"3-ann.json", text_of_json(saved_at(listener("Ann"), "2027-01-02T10:45:00Z", "second"))}},
         {{"1-ann.json", "superseded by {dir}/2-ann.json, saved later"},
          {"3-ann.json", "superseded by {dir}/2-ann.json, saved later"}}},
        {"a fraction of a second later",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), "2027-01-02T10:40:00.5Z", "second"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "first"))}},
         {{"2-ann.json", "superseded by {dir}/1-ann.json, saved later"}}},
        {"a save that says not when is the earlier",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), nullptr, "first"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "second"))}},
         {{"1-ann.json", "superseded by {dir}/2-ann.json, saved later"}}},
        {"two anonymous saves of one session",
         {{"1-anon.json", text_of_json(saved_at(anonymous, "2027-01-02T10:50:00Z", "second"))},
          {"2-anon.json", text_of_json(saved_at(anonymous, SAVED, "first"))}},
         {{"2-anon.json", "superseded by {dir}/1-anon.json, saved later"}}},
        {"anonymous saves of two sessions are two listeners",
         {{"1-anon.json", text_of_json(saved_at(anonymous, SAVED, "first"))},
          {"2-anon.json", text_of_json(other_start)}},
         {}},
        // Saved at the same time: the same bytes, the same answers, or a conflict.
        {"the same bytes",
         {{"1-ann.json", text_of_json(listener("Ann"))}, {"2-ann.json", text_of_json(listener("Ann"))}},
         {{"2-ann.json", "the same bytes as {dir}/1-ann.json"}}},
        {"the same answers in another layout",
         {{"1-ann.json", listener("Ann").dump(1)}, {"2-ann.json", listener("Ann").dump(4)}},
         {{"2-ann.json", "the same answers as {dir}/1-ann.json, saved at the same time"}}},
        {"saved at the same time with other answers",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "first"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), SAVED, "second"))}},
         {{"1-ann.json", "a conflict with {dir}/2-ann.json: listener \"Ann\" saved both at " + std::string(SAVED) +
                             ", with other answers"},
          {"2-ann.json", "a conflict with {dir}/1-ann.json: listener \"Ann\" saved both at " + std::string(SAVED) +
                             ", with other answers"}}},
        {"an anonymous session saved twice at once",
         {{"1-anon.json", text_of_json(saved_at(anonymous, SAVED, "first"))},
          {"2-anon.json", text_of_json(saved_at(anonymous, SAVED, "second"))}},
         {{"1-anon.json", "a conflict with {dir}/2-anon.json: the anonymous listener who started at " +
                              std::string(STARTED) + " saved both at " + SAVED + ", with other answers"},
          {"2-anon.json", "a conflict with {dir}/1-anon.json: the anonymous listener who started at " +
                              std::string(STARTED) + " saved both at " + SAVED + ", with other answers"}}},
        {"neither says when",
         {{"1-ann.json", text_of_json(saved_at(listener("Ann"), nullptr, "first"))},
          {"2-ann.json", text_of_json(saved_at(listener("Ann"), nullptr, "second"))}},
         {{"1-ann.json",
           "a conflict with {dir}/2-ann.json: listener \"Ann\" again, and neither says when it was "
           "saved (saved), with other answers"},
          {"2-ann.json",
           "a conflict with {dir}/1-ann.json: listener \"Ann\" again, and neither says when it was "
           "saved (saved), with other answers"}}},
        // The ABC/HR fields of a stimulus, as the page writes them, agree.
        {"every slot 1.0, ranked_reference false",
         {{"1-ann.json",
           text_of_json(
               a64_with({{"slots", {1.0, 1.0}}, {"reference_slot", 1}, {"grade", 1.0}, {"ranked_reference", false}}))}},
         {{"1-ann.json", in_a64 + both_below_complete("1.0", "1.0")}}},
        // Both slots below 5.0: a pair the listener has not settled, which the page never
        // lets into a complete sample; in one not complete it is no grade, its fields still
        // checked.
        {"both slots below 5.0 in a complete sample, as the page would write them",
         {{"1-ann.json", text_of_json(unsettled(true, true))}},
         {{"1-ann.json", in_a64 + both_below_complete("3.0", "4.2")}}},
        {"both slots below 5.0 in a sample not complete", {{"1-ann.json", text_of_json(unsettled(false, true))}}, {}},
        {"both slots below 5.0 in a sample not complete, ranked_reference false",
         {{"1-ann.json", text_of_json(unsettled(false, false))}},
         {{"1-ann.json", in_a64 + "its ranked_reference is false, but its reference slot, 2, is at 4.2"}}},
        {"grade 1.0 against slots 4.3 and 5.0",
         {{"1-ann.json",
           text_of_json(
               a64_with({{"slots", {4.3, 5.0}}, {"reference_slot", 2}, {"grade", 1.0}, {"ranked_reference", false}}))}},
         {{"1-ann.json",
           in_a64 + "its grade 1.0 is not that of its slot 1, 4.3, the one that is not its reference_slot"}}},
        {"the grade of the reference's slot",
         {{"1-ann.json",
           text_of_json(
               a64_with({{"slots", {4.3, 5.0}}, {"reference_slot", 1}, {"grade", 4.3}, {"ranked_reference", true}}))}},
         {{"1-ann.json",
           in_a64 + "its grade 4.3 is not that of its slot 2, 5.0, the one that is not its reference_slot"}}},
        {"ranked_reference true, the reference at 5.0",
         {{"1-ann.json",
           text_of_json(
               a64_with({{"slots", {4.0, 5.0}}, {"reference_slot", 2}, {"grade", 4.0}, {"ranked_reference", true}}))}},
         {{"1-ann.json", in_a64 + "its ranked_reference is true, but its reference slot, 2, is at 5.0"}}},
        {"ranked_reference false, the reference lowered",
         {{"1-ann.json",
           text_of_json(
               a64_with({{"slots", {5.0, 4.6}}, {"reference_slot", 2}, {"grade", 5.0}, {"ranked_reference", false}}))}},
         {{"1-ann.json", in_a64 + "its ranked_reference is false, but its reference slot, 2, is at 4.6"}}},
        {"a third slot",
         {{"1-ann.json", text_of_json(a64_with({{"slots", {3.0, 5.0, 5.0}}}))}},
         {{"1-ann.json", in_a64 + "its slots are not a list of two grades"}}},
        {"reference_slot 3",
         {{"1-ann.json", text_of_json(a64_with({{"reference_slot", 3}}))}},
         {{"1-ann.json", in_a64 + "its reference_slot 3 is not one of its slots"}}},
        {"no reference_slot",
         {{"1-ann.json", text_of_json(a64_with({{"reference_slot", nullptr}}))}},
         {{"1-ann.json", in_a64 + "it has a grade but no reference_slot, which the page writes with it"}}},
        {"no ranked_reference",
         {{"1-ann.json", text_of_json(a64_with({{"ranked_reference", nullptr}}))}},
         {{"1-ann.json", in_a64 + "it has a grade but no ranked_reference, which the page writes with it"}}},
        {"the reference lowered, as the page writes it",
         {{"1-ann.json",
           text_of_json(
               a64_with({{"slots", {5.0, 4.2}}, {"reference_slot", 2}, {"grade", 5.0}, {"ranked_reference", true}}))}},
         {}},
        // The format: 1.0 is 1.
        {"format 1.0", {{"1-ann.json", text_of_json(format_whole)}}, {}},
        {"format \"1\"", {{"1-ann.json", text_of_json(format_text)}}, {{"1-ann.json", "results format \"1\", not 1"}}},
        {"format 1.5", {{"1-ann.json", text_of_json(format_half)}}, {{"1-ann.json", "results format 1.5, not 1"}}},
    };
    int n = 0;
    for (const intake_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The number goes up before it is used, so the first case gets intake-1. A folder for each
        // case keeps one case's files out of the next one's inputs.
        const std::string dir = set_->root->path + "/intake-" + std::to_string(++n);
        // A file left by an earlier run would be read as one more input and upset the count below.
        // remove_all does not mind a folder that is not there.
        fs::remove_all(dir);
        // Bob's file in every case: something is always used.
        write_text(dir + "/0-bob.json", listener("Bob").dump(1));
        for (const case_file& f : c.files) write_text(dir + "/" + f.name, f.text);
        const results_run r = run_results({"-q", set_->out, dir});
        // Exit code 1 says that a file was left out, not that the analysis failed: analysis.json
        // is still written from the files that remain, and is read next.
        EXPECT_EQ(r.exit_code, c.left_out.empty() ? 0 : 1) << r.err;
        const json a = json::parse(text_of(set_->out + "/analysis/analysis.json"));
        // The one more is Bob's file. Files left out are listed among the inputs too, so the count
        // does not depend on the verdicts. A mismatch ends the whole test, not only this case.
        ASSERT_EQ(a["inputs"].size(), c.files.size() + 1);
        for (const json& in : a["inputs"]) {
            // The input is given with its path; the bare name is the key of left_out.
            const std::string name = fs::path(in["file"].get<std::string>()).filename().string();
            const auto out = c.left_out.find(name);
            // Bob's file takes this branch in each case, and so does the save that supersedes the
            // others. The reason is printed on failure, to show why a file expected to count did
            // not.
            if (out == c.left_out.end()) {
                EXPECT_TRUE(in["used"].get<bool>()) << name << ": " << in["reason"];
                continue;
            }
            std::string reason = out->second;
            // Each pass replaces one "{dir}", 5 characters long, and searches again from the
            // start; it ends because the folder's path does not contain "{dir}" itself. In the
            // first case "superseded by {dir}/1-ann.json, saved later" comes to name that file in
            // intake-1.
            for (size_t at; (at = reason.find("{dir}")) != std::string::npos;) reason.replace(at, 5, dir);
            EXPECT_FALSE(in["used"].get<bool>()) << name;
            EXPECT_EQ(in["reason"], reason) << name;
            // The stderr line must carry the same reason as analysis.json, between the file's path
            // and "; left out". A change of wording in the command has to reach both.
            EXPECT_NE(r.err.find("alignex5-results: " + dir + "/" + name + ": " + reason + "; left out\n"),
                      std::string::npos)
                << r.err;
        }
        // One line for each file left out and nothing else: this catches a repeated message or a
        // stray warning, which the search for single lines above would miss. With nothing left
        // out, stderr must be empty.
        EXPECT_EQ(static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n')), c.left_out.size()) << r.err;
    }
}

// A MUSHRA set's files: each field the page writes, checked, and the file left out with the
// field named.
class MushraIntake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        set_ = new results_set();
        set_->make_mushra();
    }
    static void TearDownTestSuite() {
        delete set_;
        set_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(set_->out.empty()); }

    // MUSHRA scores are whole numbers from 0 to 100, not tenths of a grade. The file must be
    // acceptable as it stands, since each case changes a little of it and blames the outcome on
    // that change.
    static json listener(const std::string& who) {
        return set_->mushra_results(who, set_->scored_everywhere({{"hidden reference", 100},
                                                                  {"anchor7", 50},
                                                                  {"anchor3.5", 20},
                                                                  {"a64", 40},
                                                                  {"b96", 60},
                                                                  {"c128", 80}}));
    }
    // Ann's file with the top-level fields in `top` and song1's a64 signal given the fields in
    // `fields` (null: the field taken out), song1 `complete` or not.
    // Ann's file from a set that asked for no training round.
    static json without_training() {
        json j = listener("Ann");
        // The null is set directly because ann_with would take the field out instead, and the two
        // differ: a null trained_seconds is accepted as a set without training, while a missing
        // one leaves the file out.
        j["trained_seconds"] = nullptr;
        return j;
    }

    // The fields in `top` go in first and `complete` is set after them, for the first sample
    // alone. The flag matters to a signal with plays 0: in a sample not complete it is accepted,
    // in a complete one it leaves the file out.
    static json ann_with(const json& top, const json& fields = json::object(), bool complete = true) {
        json j = listener("Ann");
        // Takes the object by pointer so that the same rule, null erases and anything else is set,
        // serves both the file's top level and a single signal.
        const auto put = [](json* o, const json& f) {
            for (const auto& e : f.items()) {
                if (e.value().is_null()) {
                    o->erase(e.key());
                } else {
                    (*o)[e.key()] = e.value();
                }
            }
        };
        put(&j, top);
        j["samples"][0]["complete"] = complete;
        for (json& st : j["samples"][0]["stimuli"]) {
            if (st["file"] == set_->names.at("song1").at("a64")) put(&st, fields);
        }
        return j;
    }

    static results_set* set_;
};

results_set* MushraIntake::set_ = nullptr;

// Each case is Ann's file with a change in one respect, run beside an untouched file of Bob's. An
// empty reason means that it must be used; otherwise the reason must match word for word, in
// analysis.json and on stderr.
TEST_F(MushraIntake, EachFieldThePageWritesIsChecked) {
    const std::string a64 = set_->names.at("song1").at("a64");
    const std::string in_a64 = "sample \"song1\", " + a64 + ": ";
    json no_reference_plays = listener("Ann");
    // reference_plays belongs to the sample and not to a signal, so it is out of ann_with's reach,
    // and the reason expected names the sample without a stimulus file.
    no_reference_plays["samples"][0].erase("reference_plays");
    json abchr = listener("Ann");
    // Only the method is changed; the samples keep their MUSHRA fields. The reason must therefore
    // come from comparing the method with the set's, not from a field that an ABC/HR file would
    // lack.
    abchr["method"] = "abchr";
    const json nothing = json::object();
    struct mushra_case {
        const char* what;
        json file;
        std::string reason;  // empty: used
    };
    // The bad values sit just past their limits where they can: -1 below a score of 0, 100.5 both
    // above 100 and not whole. The signal heard for 3.5 s with plays 0 is put in a sample not
    // complete, so the rule about complete samples cannot be what rejects it; the signal with 0
    // plays and 0 seconds in a complete sample meets that rule alone.
    const std::vector<mushra_case> cases = {
        {"as the page writes it", listener("Ann"), ""},
        {"device_rate and output_latency null", ann_with({{"device_rate", nullptr}, {"output_latency", nullptr}}), ""},
        {"the device's rate given", ann_with({{"device_rate", 48000}}), ""},
        {"no training in the set: trained_seconds null", without_training(), ""},
        {"a signal never played in a sample not complete",
         ann_with(nothing, {{"plays", 0}, {"seconds_heard", 0}}, false), ""},
        {"a score of 100.5", ann_with(nothing, {{"score", 100.5}}),
         in_a64 + "its score 100.5 is not a whole number from 0 to 100"},
        {"a score of -1", ann_with(nothing, {{"score", -1}}),
         in_a64 + "its score -1 is not a whole number from 0 to 100"},
        {"a score as text", ann_with(nothing, {{"score", "80"}}),
         in_a64 + "its score \"80\" is not a whole number from 0 to 100"},
        {"no score", ann_with(nothing, {{"score", nullptr}}),
         in_a64 + "it has no score, which the page writes for every signal"},
        {"no plays", ann_with(nothing, {{"plays", nullptr}}),
         in_a64 + "it has no plays, which the page writes for every signal"},
        {"no seconds_heard", ann_with(nothing, {{"seconds_heard", nullptr}}),
         in_a64 + "it has no seconds_heard, which the page writes for every signal"},
        {"plays -1", ann_with(nothing, {{"plays", -1}}), in_a64 + "its plays -1 is not a count"},
        {"seconds_heard -2", ann_with(nothing, {{"seconds_heard", -2}}),
         in_a64 + "its seconds_heard -2 is not a time in seconds from 0"},
        {"heard but never played", ann_with(nothing, {{"plays", 0}, {"seconds_heard", 3.5}}, false),
         in_a64 + "it was heard for 3.5 s (seconds_heard) but never played (plays 0)"},
        {"never played in a sample marked complete", ann_with(nothing, {{"plays", 0}, {"seconds_heard", 0}}),
         in_a64 + "it was never played (plays 0) in a sample marked complete, which the page marks so only once every "
                  "signal was played"},
        {"no reference_plays", no_reference_plays, "sample \"song1\": its reference_plays (none) is not a count"},
        {"no trained_seconds", ann_with({{"trained_seconds", nullptr}}),
         "its trained_seconds (none) is not a time in seconds from 0 or null, which the page writes for every MUSHRA "
         "test"},
        {"trained_seconds as text", ann_with({{"trained_seconds", "95"}}),
         "its trained_seconds \"95\" is not a time in seconds from 0 or null, which the page writes for every MUSHRA "
         "test"},
        {"trained_seconds -1", ann_with({{"trained_seconds", -1}}),
         "its trained_seconds -1 is not a time in seconds from 0 or null, which the page writes for every MUSHRA test"},
        {"context_rate 0", ann_with({{"context_rate", 0}}),
         "its context_rate 0 is not a rate in Hz, which the page writes from its audio context"},
        {"no context_rate", ann_with({{"context_rate", nullptr}}),
         "its context_rate (none) is not a rate in Hz, which the page writes from its audio context"},
        {"device_rate as text", ann_with({{"device_rate", "48000"}}),
         "its device_rate \"48000\" is not a rate in Hz or null"},
        {"output_latency below 0", ann_with({{"output_latency", -0.1}}),
         "its output_latency -0.1 is not a time in seconds from 0 or null"},
        {"an ABC/HR file", abchr, "results of an abchr test; the set's is mushra"},
    };
    int n = 0;
    for (const mushra_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = set_->root->path + "/mushra-intake-" + std::to_string(++n);
        fs::remove_all(dir);
        // The leading digits fix the order of the inputs: Bob's file is expected at index 0 and
        // Ann's at index 1 below.
        write_text(dir + "/0-bob.json", listener("Bob").dump(1));
        write_text(dir + "/1-ann.json", c.file.dump(1));
        const results_run r = run_results({"-q", set_->out, dir});
        EXPECT_EQ(r.exit_code, c.reason.empty() ? 0 : 1) << r.err;
        const json a = json::parse(text_of(set_->out + "/analysis/analysis.json"));
        // This must hold before the indexing that follows: reading past the end of a const json
        // array is undefined, so a short list has to stop the test here.
        ASSERT_EQ(a["inputs"].size(), 2u);
        EXPECT_TRUE(a["inputs"][0]["used"].get<bool>()) << a["inputs"][0]["reason"];
        EXPECT_EQ(a["inputs"][1]["used"].get<bool>(), c.reason.empty());
        // A file that is used has no reason to compare and no line on stderr to look for.
        if (c.reason.empty()) continue;
        EXPECT_EQ(a["inputs"][1]["reason"], c.reason);
        EXPECT_NE(r.err.find("alignex5-results: " + dir + "/1-ann.json: " + c.reason + "; left out\n"),
                  std::string::npos)
            << r.err;
    }
}

// The file that stays is the one whose answers are used: its comment, its grades.
TEST_F(Intake, TheLastSaveIsTheOneAnalysed) {
    // The later save is named first, so neither taking the last name nor taking the last file read
    // would give the right answers.
    const std::string dir = set_->root->path + "/last-save";
    fs::remove_all(dir);
    // Only a64 differs in grade from listener("Ann"), 2.0 against 3.0, so the grid below shows
    // which save was analysed.
    json later = set_->listener_results(
        "Ann", set_->everywhere({{"a64", 20}, {"b96", 40}, {"c128", 45}, {"hidden reference", 50}}));
    write_text(dir + "/1-ann.json", saved_at(later, "2027-01-02T11:00:00Z", "the last word").dump(1));
    write_text(dir + "/2-ann.json", saved_at(listener("Ann"), SAVED, "a first go").dump(1));
    const results_run r = run_results({"-q", set_->out, dir});
    // The earlier save is left out, hence 1, although the analysis itself succeeds.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const json a = json::parse(text_of(set_->out + "/analysis/analysis.json"));
    // Two files, one listener: Ann must not be counted once for each save.
    EXPECT_EQ(a["listeners"], json::array({"Ann"}));
    EXPECT_EQ(a["comments"][0]["comment"], "the last word");
    // The 2.0 under a64 is the later save's; the superseded one would give 3.0, and a mean of the
    // two 2.5. The hidden reference has no column in the grid.
    EXPECT_EQ(text_of(set_->out + "/analysis/grids/song1.txt"), "a64 b96 c128\n2.0 4.0 4.5\n");
}

// A pair left with both slots below 5.0 in a sample not complete is not graded: the block
// is left out as not graded, with the pair's condition named, and long.csv has no grade of it.
TEST_F(Intake, APairNotSettledInASampleNotCompleteIsNoGrade) {
    // The pair is at 3.0 and 4.2 with ranked_reference true, so its fields agree and the file
    // passes intake. What is tested here is what the analysis then does with the block.
    const std::string dir = set_->root->path + "/unsettled";
    fs::remove_all(dir);
    write_text(dir + "/1-ann.json", unsettled(false, true).dump(1));
    write_text(dir + "/2-bob.json", listener("Bob").dump(1));
    const results_run r = run_results({"-q", set_->out, dir});
    // Dropping a block is not leaving out a file, so the exit code stays 0, unlike in the intake
    // cases with a rejected file.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json a = json::parse(text_of(set_->out + "/analysis/analysis.json"));
    // Exactly one block may be screened: Ann's song1. Her other samples and Bob's file must not be
    // drawn in.
    ASSERT_EQ(a["screened"].size(), 1u) << a["screened"];
    EXPECT_EQ(a["screened"][0]["listener"], "Ann");
    EXPECT_EQ(a["screened"][0]["sample"], "song1");
    EXPECT_EQ(a["screened"][0]["rule"], "not_graded");
    EXPECT_EQ(a["screened"][0]["reason"], "sample not finished: no grade for a64");
    const std::string rows = text_of(set_->out + "/analysis/long.csv");
    // The newline in front ties the search to the start of a row. An unsettled pair gets no row at
    // all, not one with an empty grade or with the 3.0 its file carries.
    EXPECT_EQ(rows.find("\nAnn,song1,a64,"), std::string::npos) << rows;
    // The settled pairs of the same block do get rows, with their grades, but marked 0 for not
    // used and with the rule that dropped the block.
    EXPECT_NE(rows.find("\nAnn,song1,b96,4.0,0,not_graded\n"), std::string::npos) << rows;
    // Ann's a64 in song2 still counts, with a 1 and no reason: one unfinished sample does not cost
    // her the others.
    EXPECT_NE(rows.find("\nAnn,song2,a64,3.0,1,\n"), std::string::npos) << rows;
}

}  // namespace
