/*
 * Turns a test folder into a list of samples and checks that they fit together, without writing
 * anything. scan_test goes through the sorted entries of TESTDIR, sorts each folder's files into
 * original, compares and skipped, and then holds every sample's labels against the first one's.
 * Problems are collected as text instead of ending the scan, so one pass can report many; the
 * layout is fit for use only when `errors` is empty.
 */
#include "batch/layout.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/name_text.h"

namespace fs = std::filesystem;

std::string label_of(const std::string& file_name) {
    // The suffixes alignex5 cuts from an output's name.
    const size_t n = file_name.size();
    // A bare ".wav" would leave an empty label, which callers take to mean "not a WAV name".
    // "a.wav" is the shortest kind that passes.
    if (n <= 4) return "";
    const std::string suffix = file_name.substr(n - 4);
    if (suffix != ".wav" && suffix != ".WAV") return "";
    return file_name.substr(0, n - 4);
}

std::string shown(const std::string& name) {
    std::string s = name;
    // The masking works in place, so it is done on a copy; the real name is still needed to open
    // the file.
    if (!s.empty()) mask_control_bytes(&s[0], s.size());
    return s;
}

namespace {

// The names in a folder in byte order, or false when it cannot be read.
bool sorted_entries(const fs::path& dir, std::vector<std::string>* names) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        names->push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check. This one keeps a partly read folder from passing as complete.
    if (ec) return false;
    // Directory iteration has no set order; sorting makes samples, compares and messages come out
    // the same on every system.
    std::sort(names->begin(), names->end());
    return true;
}

// With an error code given, is_directory answers false instead of throwing, so an entry that
// cannot be examined counts as no folder.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string joined(const std::vector<std::string>& labels) {
    std::string s;
    for (const std::string& l : labels) s += (s.empty() ? "" : " ") + shown(l);
    return s.empty() ? "(none)" : s;
}

}  // namespace

test_layout scan_test(const std::string& testdir, const std::string& original_name,
                      const std::vector<std::string>& reserved) {
    test_layout t;
    std::vector<std::string> names;
    if (!is_folder(testdir) || !sorted_entries(testdir, &names)) {
        t.errors.push_back("TESTDIR " + shown(testdir) + " is not a folder that can be read");
        return t;
    }
    const fs::path root(testdir);
    for (const std::string& name : names) {
        const fs::path folder = root / name;
        // A loose file beside the sample folders is only noted, not an error.
        if (!is_folder(folder)) {
            t.skipped.push_back((root / name).string());
            continue;
        }
        sample_layout s;
        s.name = name;
        s.original = original_name;
        std::vector<std::string> files;
        if (!sorted_entries(folder, &files)) {
            t.errors.push_back("sample " + shown(name) + ": its folder cannot be read");
            continue;
        }
        bool has_original = false;
        for (const std::string& f : files) {
            // Tested before the WAV names, since the original usually has such a name and would
            // otherwise count as a compare. A folder bearing the original's name fails both tests
            // and is skipped.
            if (f == original_name && is_file(folder / f)) {
                has_original = true;
            } else if (!label_of(f).empty() && is_file(folder / f)) {
                s.compares.push_back(f);
                s.labels.push_back(label_of(f));
            } else {
                t.skipped.push_back((folder / f).string());
            }
        }
        if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) {
            t.errors.push_back("sample " + shown(name) + ": the name is taken by the batch's own files in OUTDIR");
        }
        if (!has_original) t.errors.push_back("sample " + shown(name) + ": no original " + shown(original_name));
        if (s.compares.empty()) t.errors.push_back("sample " + shown(name) + ": no compare file");
        if (static_cast<int32_t>(s.compares.size()) > MAX_COMPARES) {
            t.errors.push_back("sample " + shown(name) + ": " + std::to_string(s.compares.size()) +
                               " compare files, at most 13");
        }
        // A faulty sample is kept as well, so that its labels still take part in the comparison
        // below.
        t.samples.push_back(s);
    }
    if (t.samples.empty()) t.errors.push_back("TESTDIR " + shown(testdir) + " holds no sample folder");
    // The conditions are those of the first sample; each other one names how it differs.
    for (size_t k = 1; k < t.samples.size(); ++k) {
        const sample_layout& first = t.samples[0];
        const sample_layout& s = t.samples[k];
        // Both lists follow their sorted file names, so samples with the same file names compare
        // equal; a missing, extra or differently spelled label shows up as a difference.
        if (s.labels != first.labels) {
            t.errors.push_back("sample " + shown(s.name) + ": labels " + joined(s.labels) + " differ from sample " +
                               shown(first.name) + "'s: " + joined(first.labels));
        }
    }
    return t;
}
