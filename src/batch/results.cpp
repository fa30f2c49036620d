/*
 * Turns the finished runs into the results files and the closing summary. file_json decides what
 * is known about one file and gives null for the rest; results_json nests these objects by sample,
 * and results_csv flattens the same objects into rows, so both files agree on each value. key_csv
 * and summary_text work straight from the records. The functions build and return text, and leave
 * the writing to the caller.
 */
#include "batch/results.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "driver/exit_codes.h"

namespace {

using json = nlohmann::json;

const char* kind_name(int32_t kind) { return kind == WARNING_SCORE ? "score" : "range end"; }

// The value is computed before the call even when it is not known, so a caller must pass an
// expression that is harmless in that case, as gain_db does by testing the gain again.
json number_or_null(bool known, double v) { return known ? json(v) : json(nullptr); }

int32_t warning_count(const sample_run& s) {
    int32_t n = 0;
    for (int32_t k = 0; k < s.result.file_count; ++k) n += s.result.files[k].warning_count;
    return n;
}

// A failed run shows its exit code even if its log could not be written either.
std::string status_word(const sample_run& s) {
    if (s.exit_code != 0) return "exit " + std::to_string(s.exit_code);
    return s.log_error != 0 ? "no log" : "ok";
}

// Two limits decide what is filled in: `taken` means the run got as far as recording the file,
// `searched` that a compare file was also searched for its offset. With file_count 3 and searched
// 1, file 2 has a tag but a null offset, gain and score. The original at index 0 is never
// searched, so its peak depends on `summarised` instead.
json file_json(const sample_run& s, size_t k) {
    const batch_file& f = s.files[k];
    const run_result& r = s.result;
    const bool taken = static_cast<int32_t>(k) < r.file_count;
    const bool searched = k > 0 && static_cast<int32_t>(k) <= r.searched;
    const file_result& v = r.files[k];
    json warnings = json::array();
    // The test of `taken` sits in the loop condition, so a file that was not reached gets an empty
    // array here and not null.
    for (int32_t w = 0; taken && w < v.warning_count; ++w) {
        warnings.push_back({{"kind", kind_name(v.warnings[w].kind)}, {"text", v.warnings[w].text}});
    }
    json j = {
        {"label", k == 0 ? json(nullptr) : json(f.label)},
        {"role", k == 0 ? "original" : "compare"},
        {"input", f.input},
        {"size", f.size},
        {"sha256", f.sha256.empty() ? json(nullptr) : json(f.sha256)},
        {"tag", taken ? json(v.tag) : json(nullptr)},
        {"offset", searched ? json(v.offset) : json(nullptr)},
        {"gain", number_or_null(searched, v.gain)},
        {"gain_db", number_or_null(searched && v.gain > 0, searched && v.gain > 0 ? gain_decibels(v.gain) : 0)},
        {"score", number_or_null(searched, v.score)},
        {"peak", number_or_null(k == 0 ? r.summarised : searched, v.peak)},
        {"warnings", warnings},
        {"frames_claimed", taken ? json(v.frames_claimed) : json(nullptr)},
        {"frames_held", taken ? json(v.frames_held) : json(nullptr)},
        {"output", s.exit_code == 0 ? json(f.output) : json(nullptr)},
        {"output_sha256", f.output_sha256.empty() ? json(nullptr) : json(f.output_sha256)},
    };
    return j;
}

std::string csv_field(const std::string& text) {
    // Text without a comma, quote or line break goes out as it is. Otherwise it is wrapped in
    // quotes and its inner quotes are doubled: a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Null becomes an empty field. Numbers keep their JSON spelling, so the CSV shows the same digits
// as results.json.
std::string csv_value(const json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return csv_field(v.get<std::string>());
    return v.dump();
}

}  // namespace

double gain_decibels(double gain) {
    // gain = m 2^e with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m - 1) / (m + 1),
    // |s| < 0.172, whose series s + s^3/3 + s^5/5 + ... is below 1e-19 after 13 terms.
    int e = 0;
    // frexp gives m in [0.5, 1), and doubling the low part centres m on 1, which keeps s small. A
    // gain of 3 gives m = 0.75, e = 2, s = -0.142857, ln = 1.098612 and about 9.5424 dB. A gain of
    // 2 gives m = 0.5, e = 2, which becomes m = 1, e = 1, so that s is 0 and only the ln 2 part is
    // left.
    double m = std::frexp(gain, &e);
    if (m < 0.70710678118654752440) {
        m *= 2;
        --e;
    }
    const double s = (m - 1) / (m + 1);
    const double s2 = s * s;
    double sum = 1.0 / 25;
    // Horner's scheme from the smallest term up: 1/25 is the thirteenth term, and k runs from 11
    // (1/23) down to 0 (1/1). The factor 2s is applied afterwards.
    for (int k = 11; k >= 0; --k) sum = sum * s2 + 1.0 / (2 * k + 1);
    const double ln2 = 0.69314718055994530942;
    const double ln = e * ln2 + 2 * s * sum;
    // 20 / ln 10
    return ln * 8.6858896380650365530;
}

std::string batch_date() {
    std::time_t t = std::time(nullptr);
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    // The variable counts seconds since 1970 in UTC: 86400 gives 1970-01-02T00:00:00Z. An empty
    // value is treated as unset.
    if (fixed != nullptr && *fixed != '\0') t = static_cast<std::time_t>(std::strtoll(fixed, nullptr, 10));
    std::tm utc{};
#if defined(_WIN32)
    // The two systems' functions take the same arguments in opposite order.
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The options, runs and key pointers of the record are followed without a test, so all three must
// be set.
std::string results_json(const batch_record& r) {
    const batch_options& o = *r.options;
    json samples = json::array();
    for (const sample_run& s : *r.runs) {
        const run_result& v = s.result;
        json files = json::array();
        for (size_t k = 0; k < s.files.size(); ++k) files.push_back(file_json(s, k));
        // The figures for the whole sample stay null until the run has summarised; exit code,
        // stage and message are given in either case.
        samples.push_back({
            {"name", s.name},
            {"status", {{"exit_code", s.exit_code}, {"stage", stage_name(v.stage)}, {"message", s.message}}},
            {"usable_length", v.summarised ? json(v.usable_length) : json(nullptr)},
            {"global_gain", number_or_null(v.summarised, v.global_gain)},
            {"biggest_delay", v.summarised ? json(v.biggest_delay) : json(nullptr)},
            {"smallest_delay", v.summarised ? json(v.smallest_delay) : json(nullptr)},
            {"log", s.name + "/alignex5.log"},
            {"files", files},
        });
    }
    json key = json::array();
    for (const key_entry& k : *r.key) {
        key.push_back({{"sample", k.sample}, {"name", k.name}, {"label", k.label}, {"source", k.source}});
    }
    // earlier_files recognises a batch's folder by "tool" and takes its file list from "written",
    // so these two names and the tool's value must stay in step with it. The JSON library sorts an
    // object's members by name, so the order here is not the order in the file.
    const json j = {
        {"tool", "alignex5-batch"},
        {"version", ALIGNEX_VERSION},
        {"options",
         {{"original", o.original},
          {"flat", o.flat},
          {"clip", o.clip},
          {"diff", o.diff},
          {"nosse", o.nosse},
          {"raw", o.raw},
          {"blind", o.blind},
          {"hidden_reference", o.hidden_reference}}},
        {"seed", r.seeded ? json(r.seed) : json(nullptr)},
        {"date", r.date},
        {"samples", samples},
        {"key", key},
        {"written", r.written},
    };
    return j.dump(2) + "\n";
}

std::string results_csv(const std::vector<sample_run>& runs) {
    // These names serve both as the header and as the keys looked up in file_json's object. A name
    // missing there would make at() throw.
    static const char* const COLUMNS[] = {
        "label",   "role",  "input", "size",     "sha256",         "tag",         "offset", "gain",
        "gain_db", "score", "peak",  "warnings", "frames_claimed", "frames_held", "output", "output_sha256"};
    std::string csv = "sample,exit_code,stage";
    for (const char* c : COLUMNS) csv += std::string(",") + c;
    csv += "\n";
    for (const sample_run& s : runs) {
        // One row a file, with the sample's name, exit code and stage repeated on each.
        for (size_t k = 0; k < s.files.size(); ++k) {
            const json f = file_json(s, k);
            csv += csv_field(s.name) + "," + std::to_string(s.exit_code) + "," + csv_field(stage_name(s.result.stage));
            for (const char* c : COLUMNS) {
                const json& v = f.at(c);
                // Warnings are the one array among the columns; they are joined into a single
                // field such as "score: text | range end: text", which is empty when there are
                // none.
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
            csv += "\n";
        }
    }
    return csv;
}

// The header line is written even when the key is empty.
std::string key_csv(const std::vector<key_entry>& key) {
    std::string csv = "sample,name,label,source\n";
    for (const key_entry& k : key) {
        csv +=
            csv_field(k.sample) + "," + csv_field(k.name) + "," + csv_field(k.label) + "," + csv_field(k.source) + "\n";
    }
    return csv;
}

std::string summary_text(const std::vector<sample_run>& runs) {
    size_t width = 0;
    for (const sample_run& s : runs) width = std::max(width, s.name.size());
    std::string text;
    // A map, so the conditions come out sorted by label, while the warnings under each keep the
    // order of the samples.
    std::map<std::string, std::vector<std::string>> by_label;
    std::vector<std::string> failures;
    for (const sample_run& s : runs) {
        const std::string name = shown(s.name);
        char line[128];
        // The name is added outside this fixed buffer, since its length has no bound here.
        std::snprintf(line, sizeof line, "  %-8s %2d files  %d warnings\n", status_word(s).c_str(),
                      static_cast<int>(s.files.size()), warning_count(s));
        text += name + std::string(width - s.name.size(), ' ') + line;
        for (int32_t k = 1; k < s.result.file_count; ++k) {
            const file_result& f = s.result.files[k];
            for (int32_t w = 0; w < f.warning_count; ++w) {
                by_label[s.files[k].label].push_back(name + ": " + shown(f.tag) + " " + f.warnings[w].text);
            }
        }
        if (s.exit_code != 0) {
            failures.push_back(name + ": exit " + std::to_string(s.exit_code) + " (" + stage_name(s.result.stage) +
                               "): " + s.message);
        } else if (s.log_error != 0) {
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
    return text;
}
