#include "results/intake.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "batch/digest.h"
#include "batch/layout.h"
#include "batch/outdir.h"
#include "core/platform.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

bool is_hex_id(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string in_quotes(const std::string& text) { return "\"" + shown(text) + "\""; }

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A whole number in [low, high] as JSON holds it (1 or 1.0), into `v`.
bool whole_number(const json& j, int64_t low, int64_t high, int64_t* v) {
    if (!j.is_number()) return false;
    const double d = j.get<double>();
    if (!(d >= static_cast<double>(low) && d <= static_cast<double>(high)) || d != std::floor(d)) return false;
    *v = static_cast<int64_t>(d);
    return true;
}

// A grade of the scale, 1.0 to 5.0 in steps of 0.1, as tenths.
bool grade_tenths(const json& j, int32_t* tenths) {
    if (!j.is_number()) return false;
    const double g = j.get<double>() * 10;
    const double r = std::round(g);
    if (!(r >= 10 && r <= 50) || std::fabs(g - r) > 1e-6) return false;
    *tenths = static_cast<int32_t>(r);
    return true;
}

std::string tenths_text(int32_t t) { return std::to_string(t / 10) + "." + std::to_string(t % 10); }

// Reads one ABC/HR stimulus; false with `why` for a value the page never writes. The page
// writes its four fields from the pair's two grades: `slots` the two, `reference_slot` 1 or
// 2, `grade` the other slot's, and `ranked_reference` whether the reference's slot is below
// 5.0. Fields that disagree were not written by the page, and nothing in them can be trusted.
// Both slots below 5.0 is a pair the listener has not settled yet: the page holds the sample
// back until one of them is at 5.0 again, so it is no grade in a sample not complete and a
// sign of another writer in one that is.
bool abchr_stimulus(const json& s, bool complete, stimulus_result* r, std::string* why) {
    const json* grade = s.contains("grade") ? &s["grade"] : nullptr;
    if (grade == nullptr || grade->is_null()) return true;  // not graded
    if (!grade_tenths(*grade, &r->tenths)) {
        *why = "grade " + grade->dump() + " is not one of 1.0 to 5.0 in steps of 0.1";
        return false;
    }
    r->graded = true;
    for (const char* field : {"slots", "reference_slot", "ranked_reference"}) {
        if (!s.contains(field)) {
            *why = std::string("it has a grade but no ") + field + ", which the page writes with it";
            return false;
        }
    }
    if (!s["slots"].is_array() || s["slots"].size() != 2) {
        *why = "its slots are not a list of two grades";
        return false;
    }
    int32_t slots[2] = {0, 0};
    for (size_t i = 0; i < 2; ++i) {
        if (!grade_tenths(s["slots"][i], &slots[i])) {
            *why = "slot grade " + s["slots"][i].dump() + " is not one of 1.0 to 5.0 in steps of 0.1";
            return false;
        }
    }
    int64_t reference_slot = 0;
    if (!whole_number(s["reference_slot"], 1, 2, &reference_slot)) {
        *why = "its reference_slot " + s["reference_slot"].dump() + " is not one of its slots";
        return false;
    }
    if (!s["ranked_reference"].is_boolean()) {
        *why = "its ranked_reference is not true or false";
        return false;
    }
    r->ranked_reference = s["ranked_reference"].get<bool>();
    const int32_t reference = slots[reference_slot - 1];
    const int32_t coded = slots[2 - reference_slot];
    const bool unsettled = slots[0] < 50 && slots[1] < 50;
    if (unsettled && complete) {
        *why = "both its slots are below 5.0 (" + tenths_text(slots[0]) + " and " + tenths_text(slots[1]) +
               ") in a sample marked complete, which the page marks so only with one slot of each pair at 5.0";
        return false;
    }
    if (r->tenths != coded) {
        *why = "its grade " + tenths_text(r->tenths) + " is not that of its slot " +
               std::to_string(3 - reference_slot) + ", " + tenths_text(coded) +
               ", the one that is not its reference_slot";
        return false;
    }
    if (r->ranked_reference != (reference < 50)) {
        *why = std::string("its ranked_reference is ") + (r->ranked_reference ? "true" : "false") +
               ", but its reference slot, " + std::to_string(reference_slot) + ", is at " + tenths_text(reference);
        return false;
    }
    r->reference_tenths = reference;
    // A sample left unfinished shows the pairs not reached yet at 5.0 on every slot, never
    // played: not graded. One played and left at 5.0 was heard as transparent.
    bool played = false;
    if (s.contains("plays") && s["plays"].is_array()) {
        for (const json& p : s["plays"]) played = played || (p.is_number() && p.get<double>() > 0);
    }
    if (!complete && !played && slots[0] == 50 && slots[1] == 50) r->graded = false;
    if (unsettled) r->graded = false;
    return true;
}

// A count or a time as the page writes it: a whole number from 0, or seconds from 0.
bool seconds_value(const json& j, double* v) {
    if (!j.is_number()) return false;
    *v = j.get<double>();
    return std::isfinite(*v) && *v >= 0;
}

// Reads one MUSHRA stimulus; false with `why` for a value the page never writes. The page
// lets the listener on only once every signal has been played, so a signal never played
// in a sample marked complete was not written by it; in one not complete, a signal never
// played has its slider where it started, which is no score.
bool mushra_stimulus(const json& s, bool complete, stimulus_result* r, std::string* why) {
    for (const char* field : {"score", "plays", "seconds_heard"}) {
        if (!s.contains(field)) {
            *why = std::string("it has no ") + field + ", which the page writes for every signal";
            return false;
        }
    }
    int64_t score = 0;
    if (!whole_number(s["score"], 0, 100, &score)) {
        *why = "its score " + s["score"].dump() + " is not a whole number from 0 to 100";
        return false;
    }
    int64_t plays = 0;
    if (!whole_number(s["plays"], 0, 1000000000, &plays)) {
        *why = "its plays " + s["plays"].dump() + " is not a count";
        return false;
    }
    if (!seconds_value(s["seconds_heard"], &r->seconds_heard)) {
        *why = "its seconds_heard " + s["seconds_heard"].dump() + " is not a time in seconds from 0";
        return false;
    }
    if (plays == 0 && r->seconds_heard > 0) {
        *why = "it was heard for " + s["seconds_heard"].dump() + " s (seconds_heard) but never played (plays 0)";
        return false;
    }
    if (plays == 0 && complete) {
        *why =
            "it was never played (plays 0) in a sample marked complete, which the page marks so only once every "
            "signal was played";
        return false;
    }
    r->tenths = static_cast<int32_t>(score) * 10;
    r->plays = static_cast<int32_t>(plays);
    r->graded = plays > 0;
    return true;
}

// The top-level fields of a MUSHRA results file: what the page's audio ran at and the
// training's time. Empty, or why the file is left out.
std::string mushra_session(const json& j, listener_file* f) {
    if (!j.contains("context_rate") || !j["context_rate"].is_number() || !(j["context_rate"].get<double>() > 0)) {
        return "its context_rate " + (j.contains("context_rate") ? j["context_rate"].dump() : std::string("(none)")) +
               " is not a rate in Hz, which the page writes from its audio context";
    }
    f->context_rate = j["context_rate"].get<double>();
    if (j.contains("device_rate") && !j["device_rate"].is_null()) {
        if (!j["device_rate"].is_number() || !(j["device_rate"].get<double>() > 0))
            return "its device_rate " + j["device_rate"].dump() + " is not a rate in Hz or null";
        f->device_rate = j["device_rate"].get<double>();
    }
    if (j.contains("output_latency") && !j["output_latency"].is_null()) {
        if (!seconds_value(j["output_latency"], &f->output_latency))
            return "its output_latency " + j["output_latency"].dump() + " is not a time in seconds from 0 or null";
    }
    // null: the set asked for no training round.
    if (!j.contains("trained_seconds") ||
        (!j["trained_seconds"].is_null() && !seconds_value(j["trained_seconds"], &f->trained_seconds))) {
        return "its trained_seconds " +
               (j.contains("trained_seconds") ? j["trained_seconds"].dump() : std::string("(none)")) +
               " is not a time in seconds from 0 or null, which the page writes for every MUSHRA test";
    }
    return "";
}

bool abx_stimulus(const json& s, stimulus_result* r, std::string* why) {
    int64_t correct = -1;
    int64_t total = -1;
    if (s.contains("total") && !whole_number(s["total"], 0, 1000000, &total)) {
        *why = "its total " + s["total"].dump() + " is not a count";
        return false;
    }
    if (s.contains("correct") && !whole_number(s["correct"], 0, std::max<int64_t>(total, 1000000), &correct)) {
        *why = "its correct " + s["correct"].dump() + " is not a count";
        return false;
    }
    if (s.contains("trials")) {
        if (!s["trials"].is_array()) {
            *why = "its trials are not a list";
            return false;
        }
        int64_t right = 0;
        for (const json& t : s["trials"]) {
            const bool ok = t.is_object() && t.contains("x") && t.contains("answer") && t["x"].is_string() &&
                            t["answer"].is_string();
            const std::string x = ok ? t["x"].get<std::string>() : "";
            const std::string a = ok ? t["answer"].get<std::string>() : "";
            if (!ok || (x != "A" && x != "B") || (a != "A" && a != "B")) {
                *why = "a trial is not {\"x\": \"A\" or \"B\", \"answer\": \"A\" or \"B\"}";
                return false;
            }
            right += x == a ? 1 : 0;
        }
        const int64_t n = static_cast<int64_t>(s["trials"].size());
        if ((correct >= 0 && correct != right) || (total >= 0 && total != n)) {
            *why = "its correct and total are not those of its trials";
            return false;
        }
        correct = right;
        total = n;
    }
    if (correct < 0 || total < 0) return true;  // not begun
    if (correct > total) {
        *why = "more correct than trials";
        return false;
    }
    r->correct = static_cast<int32_t>(correct);
    r->total = static_cast<int32_t>(total);
    r->graded = total > 0;
    return true;
}

// Checks a parsed results file against the key; empty, or why the file is left out.
std::string check_results(const json& j, const test_key& key, listener_file* f) {
    if (!j.is_object() || !j.contains("format") || !j.contains("samples") || !j.contains("test_id")) {
        return "not a listener's results file (no format, test_id and samples)";
    }
    int64_t format = 0;
    if (!whole_number(j["format"], 1, 1, &format)) return "results format " + j["format"].dump() + ", not 1";
    if (!j["test_id"].is_string() || j["test_id"].get<std::string>() != key.test_id) {
        return "results of another test (its test_id is " + j["test_id"].dump() + ", the set's " + key.test_id + ")";
    }
    if (!j.contains("method") || !j["method"].is_string() ||
        (j["method"] != "abchr" && j["method"] != "abx" && j["method"] != "mushra")) {
        return "its method is not \"abchr\", \"abx\" or \"mushra\"";
    }
    f->method = j["method"].get<std::string>();
    if (!key.method.empty() && f->method != key.method) {
        return "results of " + std::string(f->method == "mushra" ? "a " : "an ") + f->method + " test; the set's is " +
               key.method;
    }
    const bool mushra = f->method == "mushra";
    if (mushra) {
        const std::string why = mushra_session(j, f);
        if (!why.empty()) return why;
    }
    if (j.contains("listener") && !j["listener"].is_null()) {
        if (!j["listener"].is_string()) return "its listener is not a name";
        f->listener = j["listener"].get<std::string>();
    }
    if (j.contains("started") && j["started"].is_string()) f->started = j["started"].get<std::string>();
    if (j.contains("saved") && j["saved"].is_string()) f->saved = j["saved"].get<std::string>();
    if (!j["samples"].is_array()) return "its samples are not a list";
    std::set<std::string> seen;
    for (const json& s : j["samples"]) {
        if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) return "a sample without a name";
        sample_result r;
        r.name = s["name"].get<std::string>();
        const auto known = key.labels.find(r.name);
        if (known == key.labels.end()) return "sample " + in_quotes(r.name) + " is not in the set";
        if (!seen.insert(r.name).second) return "sample " + in_quotes(r.name) + " twice";
        if (s.contains("complete") && !s["complete"].is_boolean())
            return "sample " + in_quotes(r.name) + ": complete is not true or false";
        r.complete = s.value("complete", false);
        if (s.contains("comment") && s["comment"].is_string()) r.comment = s["comment"].get<std::string>();
        if (s.contains("seconds") && s["seconds"].is_number()) {
            r.seconds = s["seconds"].get<double>();
            r.has_seconds = true;
        }
        if (s.contains("rate") && s["rate"].is_number()) r.rate = s["rate"].get<double>();
        if (mushra) {
            int64_t plays = 0;
            if (!s.contains("reference_plays") || !whole_number(s["reference_plays"], 0, 1000000000, &plays)) {
                return "sample " + in_quotes(r.name) + ": its reference_plays " +
                       (s.contains("reference_plays") ? s["reference_plays"].dump() : std::string("(none)")) +
                       " is not a count";
            }
            r.reference_plays = static_cast<int32_t>(plays);
        }
        if (s.contains("stimuli") && !s["stimuli"].is_array())
            return "sample " + in_quotes(r.name) + ": stimuli are not a list";
        std::set<std::string> files;
        for (const json& st : s.value("stimuli", json::array())) {
            if (!st.is_object() || !st.contains("file") || !st["file"].is_string()) {
                return "sample " + in_quotes(r.name) + ": a stimulus without a file";
            }
            stimulus_result v;
            v.file = st["file"].get<std::string>();
            const auto label = known->second.find(v.file);
            if (label == known->second.end()) {
                return "sample " + in_quotes(r.name) + " has no file " + in_quotes(v.file) + " in the set";
            }
            if (!files.insert(v.file).second)
                return "sample " + in_quotes(r.name) + ": file " + in_quotes(v.file) + " twice";
            v.label = label->second;
            std::string why;
            const bool ok = f->method == "abx" ? abx_stimulus(st, &v, &why)
                            : mushra           ? mushra_stimulus(st, r.complete, &v, &why)
                                               : abchr_stimulus(st, r.complete, &v, &why);
            if (!ok) return "sample " + in_quotes(r.name) + ", " + shown(v.file) + ": " + why;
            r.stimuli.push_back(v);
        }
        f->samples.push_back(r);
    }
    return "";
}

}  // namespace

bool test_id_from_sums(const std::string& sums, std::string* id) {
    std::string wav_lines;
    size_t at = 0;
    while (at < sums.size()) {
        const size_t end = sums.find('\n', at);
        if (end == std::string::npos) return false;
        const std::string line = sums.substr(at, end - at + 1);
        at = end + 1;
        const size_t start = line[0] == '\\' ? 1 : 0;
        if (line.size() < start + 67 || !is_hex_id(line.substr(start, 64)) || line.compare(start + 64, 2, "  ") != 0) {
            return false;
        }
        if (ends_with(line, ".wav\n")) wav_lines += line;
    }
    if (wav_lines.empty()) return false;
    *id = sha256_hex(wav_lines);
    return true;
}

namespace {

// The rest of `in`, which it closes; false on a read error.
bool read_all(FILE* in, std::string* bytes) {
    bytes->clear();
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes->append(buffer, n);
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    return ok;
}

// The longest name of a folder entry, most file systems' NAME_MAX: a sample folder's name is one.
constexpr size_t LONGEST_NAME = 255;

// Why an entry of the key is not one the batch writes; empty when it is one. Names in the
// batch's JSON are escaped (escaped_name), and are checked as the names they stand for.
std::string bad_key_entry(const std::string& sample_text, const std::string& file_text) {
    std::string sample;
    if (!unescaped_name(sample_text, &sample)) {
        return "the key's sample " + in_quotes(sample_text) + " is not a name as the batch writes it";
    }
    const std::string why = not_a_sample_name(sample);
    if (!why.empty())
        return "the key's sample " + in_quotes(sample_text) + " is not the name of a sample folder (" + why + ")";
    std::string file;
    if (!unescaped_name(file_text, &file) || !neutral_file_name(file)) {
        return "the key's file " + in_quotes(file_text) + " of sample " + in_quotes(sample_text) +
               " is not a name of the listener's set (A.wav, B.wav, ... or reference.wav)";
    }
    return "";
}

}  // namespace

std::string not_a_sample_name(const std::string& name) {
    if (name.empty()) return "it is empty";
    if (name == "." || name == "..") return "it names a folder itself or the one above";
    if (name.size() > LONGEST_NAME) return "it is longer than " + std::to_string(LONGEST_NAME) + " bytes";
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        // An absolute path begins with one: '/', or on Windows '\\' or a drive's ':'.
        if (c == '/' || c == '\\') return "it holds a folder separator";
#if defined(_WIN32)
        if (c == ':') return "it holds a drive's or a stream's ':'";
#endif
        if (u < 0x20 || u == 0x7f) return "it holds a control character";
    }
    return "";
}

bool neutral_file_name(const std::string& name) {
    if (name == "reference.wav") return true;
    return name.size() == 5 && name[0] >= 'A' && name[0] <= 'Z' && name.compare(1, 4, ".wav") == 0;
}

bool read_file(const std::string& path, std::string* bytes) {
    bool irregular = false;
    FILE* in = platform_open_input(path.c_str(), &irregular);
    return in != nullptr && read_all(in, bytes);
}

int32_t read_key(const platform_dir* outdir, const std::string& outdir_name, test_key* key, std::string* error) {
    *key = test_key{};
    const std::string path = (fs::path(outdir_name) / RESULTS_JSON).string();
    std::string bytes;
    bool irregular = false;
    FILE* in = platform_open_input_at(outdir, RESULTS_JSON, &irregular);
    if (in == nullptr || !read_all(in, &bytes)) {
        *error = shown(path) + (irregular ? " is not a file (a link, a folder, ...)" : " cannot be read") +
                 ": OUTDIR must be the output folder of alignex5-batch --blind";
        return 2;
    }
    key->sha256 = sha256_hex(bytes);
    const json j = json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("tool", json()) != "alignex5-batch") {
        *error = shown(path) + " is not the results file of alignex5-batch";
        return 2;
    }
    const json options = j.value("options", json::object());
    const bool blind = options.is_object() && options.contains("blind") && options["blind"] == true;
    if (!blind || !j.contains("key") || !j["key"].is_array() || j["key"].empty()) {
        *error = shown(path) + " is of a batch without --blind: there is no key to a listener's set";
        return 2;
    }
    for (const json& k : j["key"]) {
        if (!k.is_object() || !k.contains("sample") || !k.contains("name") || !k.contains("label") ||
            !k["sample"].is_string() || !k["name"].is_string() || !k["label"].is_string()) {
            *error = shown(path) + ": an entry of its key lacks sample, name or label";
            return 2;
        }
        const std::string sample = k["sample"].get<std::string>();
        const std::string bad = bad_key_entry(sample, k["name"].get<std::string>());
        if (!bad.empty()) {
            *error = shown(path) + ": " + bad;
            return 2;
        }
        if (key->labels.count(sample) == 0) key->samples.push_back(sample);
        key->labels[sample][k["name"].get<std::string>()] = k["label"].get<std::string>();
    }
    // The length of each sample as the listener's set holds it: what a listener had to hear.
    if (j.contains("samples") && j["samples"].is_array()) {
        for (const json& s : j["samples"]) {
            int64_t frames = 0;
            if (s.is_object() && s.contains("name") && s["name"].is_string() && s.contains("usable_length") &&
                whole_number(s["usable_length"], 1, INT64_C(1) << 40, &frames) &&
                key->labels.count(s["name"].get<std::string>()) != 0) {
                key->frames[s["name"].get<std::string>()] = frames;
            }
        }
    }
    if (j.contains("method") && j["method"].is_string()) key->method = j["method"].get<std::string>();
    if (!key->method.empty() && key->method != "abchr" && key->method != "abx" && key->method != "mushra") {
        *error = shown(path) + ": method " + in_quotes(key->method) + " is not abchr, abx or mushra";
        return 2;
    }
    if (j.contains("test_id") && j["test_id"].is_string()) {
        key->test_id = j["test_id"].get<std::string>();
        if (!is_hex_id(key->test_id)) {
            *error = shown(path) + ": test_id is not 64 lower-case hex digits";
            return 2;
        }
        return 0;
    }
    // Batches from before the id was written: it follows from the listener's sums.
    const std::string sums_path = (fs::path(outdir_name) / "listener" / "SHA256SUMS").string();
    std::string sums;
    FILE* sums_in = open_beneath(outdir, "listener/SHA256SUMS", &irregular);
    if (sums_in == nullptr || !read_all(sums_in, &sums) || !test_id_from_sums(sums, &key->test_id)) {
        *error = shown(sums_path) + " cannot be read as the listener's sums, and " + shown(path) + " names no test_id";
        return 2;
    }
    return 0;
}

std::vector<listener_file> results_paths(const std::vector<std::string>& args) {
    std::vector<listener_file> files;
    for (const std::string& a : args) {
        std::error_code ec;
        if (!fs::is_directory(a, ec)) {
            listener_file f;
            f.path = a;
            files.push_back(f);
            continue;
        }
        std::vector<std::string> names;
        fs::directory_iterator it(a, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code kind;
            if (ends_with(name, ".json") && !fs::is_directory(it->path(), kind)) names.push_back(name);
        }
        if (ec) {
            listener_file f;
            f.path = a;
            f.reason = "a folder that cannot be read";
            files.push_back(f);
            continue;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            listener_file f;
            f.path = (fs::path(a) / n).string();
            files.push_back(f);
        }
    }
    return files;
}

namespace {

// `saved` as the page writes it, ISO 8601 in UTC to the second (a fraction of a second is
// taken too), as text that sorts as the times do; empty when it is not such a time.
std::string time_order(const std::string& t) {
    const char* shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() < 20 || t.back() != 'Z') return "";
    for (size_t i = 0; i < 19; ++i) {
        const bool digit = t[i] >= '0' && t[i] <= '9';
        if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return "";
    }
    std::string fraction;
    if (t.size() > 20) {
        if (t[19] != '.' || t.size() == 21) return "";
        fraction = t.substr(20, t.size() - 21);
        for (char c : fraction) {
            if (c < '0' || c > '9') return "";
        }
    }
    fraction.resize(12, '0');
    return t.substr(0, 19) + "." + fraction.substr(0, 12);
}

// Who a file's saves belong to, as its messages name them.
std::string session_text(const listener_file& f) {
    return f.listener.empty() ? "the anonymous listener who started at " + shown(f.started)
                              : "listener " + in_quotes(f.listener);
}

void leave_out(listener_file* f, const std::string& reason) {
    f->used = false;
    f->reason = reason;
    f->samples.clear();
}

}  // namespace

void take_in(std::vector<listener_file>* files, test_key* key) {
    for (listener_file& f : *files) {
        if (!f.reason.empty()) continue;
        std::string bytes;
        if (!read_file(f.path, &bytes)) {
            f.reason = "cannot be read";
            continue;
        }
        f.sha256 = sha256_hex(bytes);
        const json j = json::parse(bytes, nullptr, false);
        if (j.is_discarded()) {
            f.reason = "not JSON";
            continue;
        }
        f.reason = check_results(j, *key, &f);
        if (!f.reason.empty()) {
            f.samples.clear();
            continue;
        }
        f.content_sha256 = sha256_hex(j.dump());
        f.used = true;
        if (key->method.empty()) key->method = f.method;
    }
    // The first of two files with the same bytes stays.
    std::map<std::string, std::string> by_bytes;
    for (listener_file& f : *files) {
        if (!f.used) continue;
        const auto same = by_bytes.find(f.sha256);
        if (same == by_bytes.end()) {
            by_bytes[f.sha256] = f.path;
        } else {
            leave_out(&f, "the same bytes as " + shown(same->second));
        }
    }
    // A listener who saves again saves everything answered so far: the last save holds the
    // answers, whichever file name sorts first. A name is a listener; without one, the
    // start of the test tells one session of the page from another.
    std::map<std::string, std::vector<listener_file*>> sessions;
    std::vector<std::string> order;
    for (listener_file& f : *files) {
        if (!f.used) continue;
        std::string who;
        if (!f.listener.empty()) {
            who = "name:" + f.listener;
        } else if (!f.started.empty()) {
            who = "started:" + f.started;
        } else {
            continue;
        }
        if (sessions.count(who) == 0) order.push_back(who);
        sessions[who].push_back(&f);
    }
    for (const std::string& who : order) {
        const std::vector<listener_file*>& saves = sessions[who];
        if (saves.size() < 2) continue;
        // A file whose saved cannot be read counts as saved before any that names a time.
        std::string latest;
        for (const listener_file* f : saves) latest = std::max(latest, time_order(f->saved));
        std::vector<listener_file*> last;
        for (listener_file* f : saves) {
            if (time_order(f->saved) == latest) last.push_back(f);
        }
        for (listener_file* f : saves) {
            if (time_order(f->saved) != latest) leave_out(f, "superseded by " + shown(last[0]->path) + ", saved later");
        }
        // Saved at the same time: the same answers in another layout are one save; other
        // answers cannot both be the listener's last, and neither is taken.
        std::vector<listener_file*> distinct;
        for (listener_file* f : last) {
            const auto same = std::find_if(distinct.begin(), distinct.end(), [&](const listener_file* d) {
                return d->content_sha256 == f->content_sha256;
            });
            if (same == distinct.end()) {
                distinct.push_back(f);
            } else {
                leave_out(f, "the same answers as " + shown((*same)->path) + ", saved at the same time");
            }
        }
        if (distinct.size() < 2) continue;
        for (size_t i = 0; i < distinct.size(); ++i) {
            const listener_file* other = distinct[i == 0 ? 1 : 0];
            const std::string when = latest.empty() ? " again, and neither says when it was saved (saved)"
                                                    : " saved both at " + shown(distinct[i]->saved);
            leave_out(distinct[i], "a conflict with " + shown(other->path) + ": " + session_text(*distinct[i]) + when +
                                       ", with other answers");
        }
    }
}
