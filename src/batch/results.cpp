/*
 * Turns a batch's finished runs into its reports: a JSON document, a CSV table with a row a file,
 * the CSV key of the blind set, and the text shown to the user. The values of a file are chosen in
 * file_json and those of an anchor in anchor_json; results_json and results_csv both build on
 * these two, so the reports agree. What a run did not get far enough to measure is null in JSON
 * and an empty field in CSV, which keeps it apart from a measured 0. Warnings are worked out anew
 * from the run's result wherever they are needed. The functions return text and leave the runs
 * unchanged.
 */
#include "batch/results.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "driver/exit_codes.h"

namespace {

using json = nlohmann::json;

// Any kind other than WARNING_SCORE is reported as "range end", so a new kind of warning needs its
// own case here.
const char* kind_name(int32_t kind) { return kind == WARNING_SCORE ? "score" : "range end"; }

// `v` is evaluated before `known` is looked at, so an expression that has no meaning without a
// measurement must guard itself, as gain_db in file_json does.
json number_or_null(bool known, double v) { return known ? json(v) : json(nullptr); }

// A warning as all the reports take it. `text` is held raw: the JSON escapes it and the summary
// passes it through shown() as they print it.
struct file_warning {
    std::string kind;
    std::string text;
};

// The run's warnings of a file, and one of the batch's own when its data chunk claims more
// frames than the file holds: the outputs are then shorter than the header promised.
std::vector<file_warning> warnings_of(const sample_run& s, size_t k) {
    std::vector<file_warning> all;
    // `k` counts as `s.files` does, 0 being the original. A run that stopped early has taken fewer
    // files than it was given, and for those past `file_count` there is nothing to report.
    if (static_cast<int32_t>(k) >= s.result.file_count) return all;
    const file_result& v = s.result.files[k];
    for (int32_t w = 0; w < v.warning_count; ++w) all.push_back({kind_name(v.warnings[w].kind), v.warnings[w].text});
    if (v.frames_claimed > v.frames_held) {
        all.push_back({"cut short", "the data chunk claims " + std::to_string(v.frames_claimed) +
                                        " frames, the file holds " + std::to_string(v.frames_held) +
                                        ": it is cut short"});
    }
    return all;
}

// An anchor's warning: its low-pass overshoots where the original comes near full scale.
std::vector<file_warning> anchor_warnings(const sample_anchor& a) {
    // make_sample_anchors stores the clip count even when the anchor then fails, so `made` has to
    // be asked as well as `clips`.
    if (!a.made || a.clips == 0) return {};
    return {{"clip", "Clipped " + std::to_string(a.clips) +
                         " times: the low-pass overshoots where the original comes near full scale; limited to 16 "
                         "bits as alignex5 limits its outputs"}};
}

// Counts through the same two functions that list the warnings, so that the number on a sample's
// line matches the warnings printed below it.
int32_t warning_count(const sample_run& s) {
    int32_t n = 0;
    for (size_t k = 0; k < s.files.size(); ++k) n += static_cast<int32_t>(warnings_of(s, k).size());
    for (const sample_anchor& a : s.anchors) n += static_cast<int32_t>(anchor_warnings(a).size());
    return n;
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A name as the files for programs hold it.
json name_json(const std::string& name) { return json(escaped_name(name)); }

// A failed run outranks an unwritten log: "no log" appears only when the run itself ended with 0.
std::string status_word(const sample_run& s) {
    if (s.exit_code != 0) return "exit " + std::to_string(s.exit_code);
    return s.log_error != 0 ? "no log" : "ok";
}

json warnings_json(const std::vector<file_warning>& all) {
    json warnings = json::array();
    for (const file_warning& w : all) warnings.push_back({{"kind", w.kind}, {"text", escaped_name(w.text)}});
    return warnings;
}

// The entry of input `k`, with the original at 0. The keys are also the column names results_csv
// looks up, so one renamed or dropped here must change there too.
json file_json(const sample_run& s, size_t k) {
    const batch_file& f = s.files[k];
    const run_result& r = s.result;
    const bool taken = static_cast<int32_t>(k) < r.file_count;
    // The original is what the others are searched against, so it has no offset, gain or score,
    // and the compares count from 1. With `searched` at 2, files 1 and 2 have these values while 0
    // and 3 give null.
    const bool searched = k > 0 && static_cast<int32_t>(k) <= r.searched;
    // This is bound, and its numbers read, even for a file the run never took, so `files` must
    // have an element for each input. `taken` and `searched` decide whether what it holds is
    // reported.
    const file_result& v = r.files[k];
    json j = {
        {"label", k == 0 ? json(nullptr) : name_json(f.label)},
        {"role", k == 0 ? "original" : "compare"},
        {"input", name_json(f.input)},
        {"size", f.size >= 0 ? json(f.size) : json(nullptr)},
        {"sha256", f.sha256.empty() ? json(nullptr) : json(f.sha256)},
        {"tag", taken ? name_json(v.tag) : json(nullptr)},
        {"offset", searched ? json(v.offset) : json(nullptr)},
        {"gain", number_or_null(searched, v.gain)},
        {"gain_db", number_or_null(searched && v.gain > 0, searched && v.gain > 0 ? gain_decibels(v.gain) : 0)},
        {"score", number_or_null(searched, v.score)},
        {"peak", number_or_null(k == 0 ? r.summarised : searched, v.peak)},
        {"warnings", warnings_json(warnings_of(s, k))},
        {"frames_claimed", taken ? json(v.frames_claimed) : json(nullptr)},
        {"frames_held", taken ? json(v.frames_held) : json(nullptr)},
        {"output", s.exit_code == 0 ? name_json(f.output) : json(nullptr)},
        {"output_sha256", f.output_sha256.empty() ? json(nullptr) : json(f.output_sha256)},
    };
    return j;
}

// Holds fewer keys than file_json, since an anchor has no input, offset or gain of its own.
// results_csv fills the missing ones with null.
json anchor_json(const sample_anchor& a) {
    const std::string note = anchor_note(a);
    return {
        {"label", a.label},
        {"role", "anchor"},
        {"taps", a.made ? json(a.taps) : json(nullptr)},
        {"clips", a.made ? json(a.clips) : json(nullptr)},
        {"warnings", warnings_json(anchor_warnings(a))},
        {"note", note.empty() ? json(nullptr) : json(note)},
        {"output", a.made ? json(a.output) : json(nullptr)},
        {"output_sha256", a.made ? json(a.output_sha256) : json(nullptr)},
    };
}

// Strings are taken out of the JSON value first, since dump() would put JSON's quotes and escapes
// around them. Numbers keep the very digits that results.json shows.
std::string csv_value(const json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return csv_field(v.get<std::string>());
    return v.dump();
}

}  // namespace

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    // Each quote inside becomes two: the five characters x,"y" turn into "x,""y""" with the outer
    // pair added.
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

double gain_decibels(double gain) {
    // gain = m 2^e with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m - 1) / (m + 1),
    // |s| < 0.172, whose series s + s^3/3 + s^5/5 + ... is below 1e-19 after 13 terms.
    int e = 0;
    // frexp gives a fraction in [1/2, 1). One below sqrt(1/2) is doubled and the exponent lowered
    // by one, which leaves the product as it was and keeps `m` near 1, where the series converges
    // fast. A gain of 1 comes as 0.5 and exponent 1, becomes 1 and 0, and so gives exactly 0 dB.
    double m = std::frexp(gain, &e);
    if (m < 0.70710678118654752440) {
        m *= 2;
        --e;
    }
    const double s = (m - 1) / (m + 1);
    const double s2 = s * s;
    // Horner's scheme from the smallest term up: it starts with the coefficient 1/25, and the loop
    // adds 1/23 down to 1, which makes the 13 terms. The factor `s` left out of each is multiplied
    // in below.
    double sum = 1.0 / 25;
    for (int k = 11; k >= 0; --k) sum = sum * s2 + 1.0 / (2 * k + 1);
    const double ln2 = 0.69314718055994530942;
    // For a gain of 2, `e` is 1 and `s` is 0, so this is ln 2 alone and the result is about 6.0206
    // dB.
    const double ln = e * ln2 + 2 * s * sum;
    // 20 / ln 10
    return ln * 8.6858896380650365530;
}

std::string batch_date() {
    std::time_t t = std::time(nullptr);
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    // The variable counts seconds since 1970 in UTC; set but empty, it counts as unset. A value of
    // 0 gives 1970-01-01T00:00:00Z.
    if (fixed != nullptr && *fixed != '\0') t = static_cast<std::time_t>(std::strtoll(fixed, nullptr, 10));
    std::tm utc{};
#if defined(_WIN32)
    // The two systems' functions take their arguments in opposite order, the result first here and
    // the time first below.
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// `options`, `runs` and `key` are all read without a check, so they must point to something even
// when no blind set was written; an empty key then gives an empty list.
std::string results_json(const batch_record& r) {
    const batch_options& o = *r.options;
    json samples = json::array();
    for (const sample_run& s : *r.runs) {
        const run_result& v = s.result;
        json files = json::array();
        for (size_t k = 0; k < s.files.size(); ++k) files.push_back(file_json(s, k));
        json sample = {
            {"name", name_json(s.name)},
            {"status", {{"exit_code", s.exit_code}, {"stage", stage_name(v.stage)}, {"message", name_json(s.message)}}},
            {"usable_length", v.summarised ? json(v.usable_length) : json(nullptr)},
            {"global_gain", number_or_null(v.summarised, v.global_gain)},
            {"biggest_delay", v.summarised ? json(v.biggest_delay) : json(nullptr)},
            {"smallest_delay", v.summarised ? json(v.smallest_delay) : json(nullptr)},
            {"log", name_json(s.name + "/alignex5.log")},
            {"files", files},
        };
        // Only a MUSHRA set has anchors: the results of the others keep their bytes.
        if (!s.anchors.empty()) {
            json anchors = json::array();
            for (const sample_anchor& a : s.anchors) anchors.push_back(anchor_json(a));
            sample["anchors"] = anchors;
        }
        samples.push_back(sample);
    }
    // `name` is the neutral name a listener sees, and is written as it is; the other three come
    // from the user's files and are escaped.
    json key = json::array();
    for (const key_entry& k : *r.key) {
        key.push_back({{"sample", name_json(k.sample)},
                       {"name", k.name},
                       {"label", name_json(k.label)},
                       {"source", name_json(k.source)}});
    }
    // These are the paths by which the next batch knows what in OUTDIR is its predecessor's to
    // replace.
    json written = json::array();
    for (const std::string& w : r.written) written.push_back(name_json(w));
    // A json object keeps its keys sorted, so the order in the file is alphabetical whatever the
    // order here, and equal results give equal bytes.
    json j = {
        {"tool", "alignex5-batch"},
        {"version", ALIGNEX_VERSION},
        {"options",
         {{"original", name_json(o.original)},
          {"flat", o.flat},
          {"clip", o.clip},
          {"diff", o.diff},
          {"nosse", o.nosse},
          {"raw", o.raw},
          {"blind", o.blind},
          {"hidden_reference", o.hidden_reference}}},
        {"seed", r.seeded ? json(r.seed) : json(nullptr)},
        {"test_id", r.test_id.empty() ? json(nullptr) : json(r.test_id)},
        {"method", r.seeded ? json(o.method) : json(nullptr)},
        {"trials", r.seeded && o.method == "abx" ? json(o.abx_trials) : json(nullptr)},
        {"listener_zip",
         r.zip_sha256.empty() ? json(nullptr) : json({{"name", "listener.zip"}, {"sha256", r.zip_sha256}})},
        {"date", r.date},
        {"samples", samples},
        {"key", key},
        {"written", written},
    };
    // As the set's test.json says them.
    if (r.seeded && (mushra(o) || !o.switch_mode.empty())) j["switch"] = switch_of(o);
    // A MUSHRA set gives `training` even when it is false; other sets name it only when it is on.
    if (r.seeded && (mushra(o) || o.training)) j["training"] = o.training;
    return j.dump(2) + "\n";
}

// A row for each input of each sample, failed samples included, with the sample's name, exit code,
// stage and message repeated on every row.
std::string results_csv(const std::vector<sample_run>& runs) {
    static const char* const COLUMNS[] = {
        "label",   "role",  "input", "size",     "sha256",         "tag",         "offset", "gain",
        "gain_db", "score", "peak",  "warnings", "frames_claimed", "frames_held", "output", "output_sha256"};
    std::string csv = "sample,exit_code,stage";
    for (const char* c : COLUMNS) csv += std::string(",") + c;
    csv += ",message\n";
    for (const sample_run& s : runs) {
        std::vector<json> rows;
        for (size_t k = 0; k < s.files.size(); ++k) rows.push_back(file_json(s, k));
        // A MUSHRA set's anchors, each a file of its sample: what an input has, they have not.
        for (const sample_anchor& a : s.anchors) {
            const json anchor = anchor_json(a);
            json row;
            // Gives the anchor each column, so that at() below finds them all: it throws on a key
            // that is not there.
            for (const char* c : COLUMNS) row[c] = anchor.contains(c) ? anchor[c] : json(nullptr);
            rows.push_back(row);
        }
        for (const json& f : rows) {
            csv += csv_field(escaped_name(s.name)) + "," + std::to_string(s.exit_code) + "," +
                   csv_field(stage_name(s.result.stage));
            for (const char* c : COLUMNS) {
                const json& v = f.at(c);
                // `warnings` is the one column that holds a list. It becomes a single field, such
                // as "score: ... | cut short: ...", which is quoted if a text in it needs that.
                if (std::string(c) == "warnings") {
                    std::string joined;
                    for (const json& w : v) {
                        joined += (joined.empty() ? "" : " | ") + w.at("kind").get<std::string>() + ": " +
                                  w.at("text").get<std::string>();
                    }
                    csv += "," + csv_field(joined);
                } else {
                    csv += "," + csv_value(v);
                }
            }
            csv += "," + csv_field(escaped_name(s.message)) + "\n";
        }
    }
    return csv;
}

std::string key_csv(const std::vector<key_entry>& key) {
    std::string csv = "sample,name,label,source\n";
    for (const key_entry& k : key) {
        csv += csv_field(escaped_name(k.sample)) + "," + csv_field(k.name) + "," + csv_field(escaped_name(k.label)) +
               "," + csv_field(escaped_name(k.source)) + "\n";
    }
    return csv;
}

std::string summary_text(const std::vector<sample_run>& runs, const std::vector<key_entry>* key,
                         bool hidden_reference) {
    // Measured on the raw names, as the padding below is, so that the subtraction there cannot
    // fall below zero.
    size_t width = 0;
    for (const sample_run& s : runs) width = std::max(width, s.name.size());
    std::string text;
    // Warnings are gathered by condition over all samples, so that one condition's trouble stands
    // together; the map sorts the conditions by label.
    std::map<std::string, std::vector<std::string>> by_label;
    std::vector<std::string> failures;
    std::vector<std::string> failed_names;
    std::set<std::string> warned;  // sample/file name of the inputs with warnings
    std::vector<std::string> notes;
    for (const sample_run& s : runs) {
        const std::string name = shown(s.name);
        const int32_t warnings = warning_count(s);
        char line[160];
        std::snprintf(line, sizeof line, "  %-8s %2d files  %d %s\n", status_word(s).c_str(),
                      static_cast<int>(s.files.size()), static_cast<int>(warnings),
                      warnings == 1 ? "warning" : "warnings");
        text += name + std::string(width - s.name.size(), ' ') + line;
        for (size_t k = 0; k < s.files.size(); ++k) {
            const std::string tag =
                static_cast<int32_t>(k) < s.result.file_count ? shown(s.result.files[k].tag) + " " : "";
            for (const file_warning& w : warnings_of(s, k)) {
                by_label[k == 0 ? "original" : s.files[k].label].push_back(name + ": " + tag + shown(w.text));
                warned.insert(s.name + "/" + s.files[k].name);
            }
        }
        for (const sample_anchor& a : s.anchors) {
            for (const file_warning& w : anchor_warnings(a)) by_label[a.label].push_back(name + ": " + w.text);
            if (!anchor_note(a).empty()) notes.push_back(name + ": " + anchor_note(a));
        }
        if (s.exit_code != 0) {
            std::string message = s.message;
            // Indents the later lines of a message, so that they stand under their sample's
            // failure. The search goes on from behind the line end just handled, and the inserted
            // spaces hold none.
            for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1)) {
                message.insert(at + 1, "    ");
            }
            failures.push_back(name + ": exit " + std::to_string(s.exit_code) + " (" + stage_name(s.result.stage) +
                               "): " + message);
            failed_names.push_back(name);
        } else if (s.log_error != 0) {
            // A run whose log is missing still has its outputs, so it is listed here but not among
            // `failed_names`, and its sample counts as part of the listener's set below.
            failures.push_back(name + ": its log could not be written");
        }
    }
    if (!by_label.empty()) text += "Warnings:\n";
    for (const auto& l : by_label) {
        text += shown(l.first) + "\n";
        for (const std::string& w : l.second) text += "  " + w + "\n";
    }
    if (!failures.empty()) text += "Failures:\n";
    for (const std::string& f : failures) text += "  " + f + "\n";
    if (!notes.empty()) text += "Notes:\n";
    for (const std::string& n : notes) text += "  " + n + "\n";
    if (key == nullptr) return text;

    // The set's files whose inputs had warnings, by their neutral names.
    std::vector<std::string> flagged;
    for (const sample_run& s : runs) {
        // A failed sample is not counted in the set, so it has no files there to flag.
        if (s.exit_code != 0) continue;
        for (const key_entry& k : *key) {
            if (k.sample != s.name) continue;
            // The hidden reference is the original under a neutral name, so it takes the
            // original's warnings. Any other entry is looked up among the compares by its label;
            // an anchor's is not found there and leaves `source` null, to be judged by its own
            // warnings.
            const batch_file* source = k.label == "hidden reference" ? &s.files[0] : nullptr;
            for (size_t f = 1; source == nullptr && f < s.files.size(); ++f) {
                if (s.files[f].label == k.label) source = &s.files[f];
            }
            bool anchor_warned = false;
            for (const sample_anchor& a : s.anchors) anchor_warned |= a.label == k.label && !anchor_warnings(a).empty();
            if ((source != nullptr && warned.count(s.name + "/" + source->name) != 0) || anchor_warned) {
                flagged.push_back(shown(s.name) + "/" + k.name);
            }
        }
        // The open reference has no entry in the key, so it is looked at separately, once for each
        // sample.
        if (warned.count(s.name + "/" + s.files[0].name) != 0) flagged.push_back(shown(s.name) + "/reference.wav");
    }
    // With five samples of which s3 failed and one file flagged, the line begins "listener set: 4
    // of 5 samples (s3 failed), 1 file with warnings in it: ".
    std::string set = "listener set: " + std::to_string(runs.size() - failed_names.size()) + " of " +
                      counted(runs.size(), "sample", "samples");
    if (!failed_names.empty()) {
        set += " (";
        for (size_t k = 0; k < failed_names.size(); ++k) set += (k == 0 ? "" : ", ") + failed_names[k];
        set += " failed)";
    }
    set += ", " + counted(flagged.size(), "file", "files") + " with warnings in it";
    for (size_t k = 0; k < flagged.size(); ++k) set += (k == 0 ? ": " : ", ") + flagged[k];
    text += set + "; the key is in key.csv and results.json: keep them from listeners\n";
    if (hidden_reference) {
        text +=
            "hidden reference: listener/SHA256SUMS gives it the same digest as reference.wav, so a listener who "
            "reads the sums can find it\n";
    }
    return text;
}
