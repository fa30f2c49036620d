#ifndef ALIGNEX_BATCH_LAYOUT_H
#define ALIGNEX_BATCH_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

// A test folder: one folder per sample, each with its original and its compare files.
struct sample_layout {
    std::string name;
    std::string original;               // the original's file name
    std::vector<std::string> compares;  // file names, in byte order
    std::vector<std::string> labels;    // each compare file's name without .wav
};

struct test_layout {
    std::vector<sample_layout> samples;  // in byte order of their names
    std::vector<std::string> skipped;    // what is neither a sample nor one of its files, as TESTDIR/...
    std::vector<std::string> errors;     // every layout error, each one line
};

// The most compare files a run takes beside its original.
constexpr int32_t MAX_COMPARES = 13;

// Reads the layout of `testdir`. `reserved` are the names a sample may not have, since the
// batch writes its own files under them in OUTDIR.
test_layout scan_test(const std::string& testdir, const std::string& original_name,
                      const std::vector<std::string>& reserved);

// The label of a compare file name, or empty when the name is not that of a WAV file.
std::string label_of(const std::string& file_name);

// With --blind the samples' names are the folders of the listener's set, which goes to any
// system: adds to `errors` each name that some system's folders cannot hold (a character
// Windows refuses, a dot or space at the end, a name Windows keeps for a device), that is
// not valid UTF-8, or that is one folder with another sample's where case and Unicode
// normalisation are ignored.
void check_portable_names(const test_layout& layout, std::vector<std::string>* errors);

// Whether `s` is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s);

// ASCII letters in lower case: what a folder that ignores case takes as one name.
std::string folded_case(const std::string& name);

// A name as it may be printed: control characters shown as '?'.
std::string shown(const std::string& name);

// A path that stays inside the folder it is read from: relative, '/' between its parts,
// each a name (not empty, "." or "..").
bool plain_relative_path(const std::string& path);

// A name as the batch's files for programs hold it (JSON must be UTF-8): its bytes when they
// are valid UTF-8 and hold no backslash; otherwise each backslash doubled and each byte
// outside a valid UTF-8 sequence as \x and two lower-case hex digits.
std::string escaped_name(const std::string& name);
// The name back from escaped_name's text; false when the text is not one it gives.
bool unescaped_name(const std::string& text, std::string* name);

#endif
