/*
 * Reads a test folder into a list of samples and checks whether their names can be used. scan_test
 * takes each subfolder as a sample and gathers what is wrong in the layout's errors rather than
 * stopping at the first problem, so one run can show several. A file's label, its name without the
 * suffix, is what ties a condition together across samples. check_portable_names then looks at the
 * sample names again, as folders on other systems. The text helpers split in two: shown is for
 * messages, while escaped_name and unescaped_name carry any bytes through text and back.
 */
#include "batch/layout.h"

#include <unicase.h>
#include <uninorm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/name_text.h"

namespace fs = std::filesystem;

std::string label_of(const std::string& file_name) {
    // The suffixes alignex5 cuts from an output's name.
    const size_t n = file_name.size();
    // An empty label means "not a compare file" to scan_test. The name ".wav" alone has nothing
    // left to be a label, and a mixed suffix such as "a.Wav" does not count either.
    if (n <= 4) return "";
    const std::string suffix = file_name.substr(n - 4);
    if (suffix != ".wav" && suffix != ".WAV") return "";
    return file_name.substr(0, n - 4);
}

// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// unchanged. Names that need full Unicode folding go through caseless_name.
std::string folded_case(const std::string& name) {
    std::string s = name;
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string shown(const std::string& name) {
    std::string s = name;
    // The mask works in place on a copy, so the real name stays usable for opening files.
    if (!s.empty()) mask_control_bytes(&s[0], s.size());
    return s;
}

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0: no overlong forms, no surrogates,
// nothing above U+10FFFF.
size_t utf8_length(const std::string& s, size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return 1;
    size_t n = 0;
    // These limits hold for the second byte alone; later ones take the full range 80 to BF. E0 80
    // would begin an overlong form, ED A0 a surrogate and F4 90 a value above U+10FFFF. C0 and C1
    // are refused as first bytes because they could only begin overlong forms.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the bytes after it must not be
    // read.
    if (at + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[at + k]);
        if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF)) return 0;
    }
    return n;
}

// Lower case only, which is what escaped_name writes; an escape with upper-case digits is
// therefore refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool valid_utf8(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        const size_t n = utf8_length(s, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

bool plain_relative_path(const std::string& path) {
    size_t begin = 0;
    for (;;) {
        const size_t end = path.find('/', begin);
        const std::string part = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty part covers several cases at once: the empty path, a slash at the start or end,
        // and a double slash. "a/b" passes, "/a", "a/" and "a/../b" do not. A backslash is not
        // taken as a separator.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        begin = end + 1;
    }
}

std::string escaped_name(const std::string& name) {
    // Most plain names come back as they are. Valid UTF-8 with a backslash still has to be
    // escaped, or its text could be read back as an escape.
    if (name.find('\\') == std::string::npos && valid_utf8(name)) return name;
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (size_t at = 0; at < name.size();) {
        const size_t n = name[at] == '\\' ? 1 : utf8_length(name, at);
        if (name[at] == '\\') {
            text += "\\\\";
        } else if (n == 0) {
            const unsigned char c = static_cast<unsigned char>(name[at]);
            text += std::string("\\x") + HEX[c >> 4] + HEX[c & 15];
        } else {
            text.append(name, at, n);
        }
        // After a bad byte it moves on by one only, so a valid character right behind it is still
        // kept. The lone byte E9 becomes \xe9, whereas a name that spells out \xe9 becomes \\xe9,
        // so the two stay apart.
        at += n == 0 ? 1 : n;
    }
    return text;
}

bool unescaped_name(const std::string& text, std::string* name) {
    name->clear();
    // Each branch leaves at on the last character it used, and the loop steps past it. A backslash
    // with anything but another backslash or x and two digits fails, and name then holds the part
    // decoded so far.
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            *name += text[at];
        } else if (at + 1 < text.size() && text[at + 1] == '\\') {
            *name += '\\';
            ++at;
        } else if (at + 3 < text.size() && text[at + 1] == 'x' && hex_digit(text[at + 2]) >= 0 &&
                   hex_digit(text[at + 3]) >= 0) {
            *name += static_cast<char>(hex_digit(text[at + 2]) * 16 + hex_digit(text[at + 3]));
            at += 3;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

// The names in a folder in byte order, or false when it cannot be read.
bool sorted_entries(const fs::path& dir, std::vector<std::string>* names) {
    // The error code forms are used so that an unreadable folder gives false and no exception. On
    // failure names may already hold some entries.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        names->push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end one, so the loop stops without seeing the
    // error; this check catches it.
    if (ec) return false;
    // The system lists a folder in no fixed order. Sorting makes the result repeatable and lets
    // scan_test compare label lists position by position.
    std::sort(names->begin(), names->end());
    return true;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    // Links are followed, and an entry that cannot be examined counts as no folder.
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The labels of `from` that `in` does not hold, in their order.
std::vector<std::string> missing_from(const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::vector<std::string> missing;
    for (const std::string& l : from) {
        if (std::find(in.begin(), in.end(), l) == in.end()) missing.push_back(l);
    }
    return missing;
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
            // The original is tested first, as its name would usually pass for a compare file too.
            // A folder named like a WAV file fails is_file and ends up among the skipped entries.
            if (f == original_name && is_file(folder / f)) {
                has_original = true;
            } else if (!label_of(f).empty() && is_file(folder / f)) {
                s.compares.push_back(f);
                s.labels.push_back(label_of(f));
            } else {
                t.skipped.push_back((folder / f).string());
            }
        }
        // This and the checks below do not leave the loop, so one sample can collect several
        // errors.
        if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) {
            t.errors.push_back("sample " + shown(name) + ": the name is taken by the batch's own files in OUTDIR");
        }
        if (!has_original) t.errors.push_back("sample " + shown(name) + ": no original " + shown(original_name));
        if (s.compares.empty()) t.errors.push_back("sample " + shown(name) + ": no compare file");
        // Outputs whose names differ in case alone are one file where case is ignored.
        std::map<std::string, std::string> folded = {{folded_case(label_of(original_name)), original_name}};
        // The map starts with the original, so a compare file can clash with it as well. emplace
        // keeps the earlier entry and reports false, which gives the message both names. take.wav
        // and take.WAV clash too, since they share the label take.
        for (const std::string& f : s.compares) {
            const auto taken = folded.emplace(folded_case(label_of(f)), f);
            if (!taken.second) {
                t.errors.push_back("sample " + shown(name) + ": " + shown(taken.first->second) + " and " + shown(f) +
                                   " differ only in case, and so would their outputs");
            }
        }
        if (static_cast<int32_t>(s.compares.size()) > MAX_COMPARES) {
            t.errors.push_back("sample " + shown(name) + ": " + std::to_string(s.compares.size()) +
                               " compare files, at most 13");
        }
        // A sample with errors is kept as well, so that the comparison below also covers it; a
        // caller has to look at errors before using samples.
        t.samples.push_back(s);
    }
    if (t.samples.empty()) t.errors.push_back("TESTDIR " + shown(testdir) + " holds no sample folder");
    // The conditions are those of the first sample; each other one names how it differs.
    for (size_t k = 1; k < t.samples.size(); ++k) {
        const sample_layout& first = t.samples[0];
        const sample_layout& s = t.samples[k];
        // The order counts here, not only the set of labels.
        if (s.labels == first.labels) continue;
        const std::vector<std::string> lacks = missing_from(first.labels, s.labels);
        const std::vector<std::string> has = missing_from(s.labels, first.labels);
        std::string how;
        if (!lacks.empty()) how = "lacks " + joined(lacks);
        if (!has.empty()) how += (how.empty() ? "has " : " and has ") + joined(has);
        // Sorting by file name makes this possible: a.WAV comes before a.WB.wav, but a.wav comes
        // after it, so the labels a and a.WB change places with the suffix's case.
        if (how.empty()) how = "has its labels in another order (" + joined(s.labels) + ")";
        t.errors.push_back("sample " + shown(s.name) + " " + how + ", unlike sample " + shown(first.name));
    }
    return t;
}

namespace {

// The names Windows keeps for its devices: no file or folder there may have one, in any
// case, whatever extension follows (nul.txt is the device NUL), spaces before the dot
// ignored. COM and LPT take a digit 1 to 9 or a superscript one, two or three.
bool windows_device_name(const std::string& name) {
    // Cut at the first dot, not the last: "nul.tar.gz" gives "nul". Without a dot the whole name
    // is taken.
    std::string base = folded_case(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    if (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0) return false;
    // The text has at least three characters here, or the comparisons above would have failed.
    // "COM1.txt" leaves "1" and is refused, while "com", "com0" and "com10" pass. The superscripts
    // are compared as their two UTF-8 bytes.
    const std::string number = base.substr(3);
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

// A UTF-8 name as systems that ignore case and Unicode normalisation take it (Windows,
// macOS, FAT): full case folding of its canonical decomposition, decomposed again, so that
// "Café" with a precomposed é, "Cafe" + U+0301 and "CAFÉ" give the same text.
bool caseless_name(const std::string& name, std::string* folded) {
    size_t length = 0;
    // With no buffer given, libunistring allocates the result, which is why it is freed here once
    // copied. The length is needed because the result has no terminator.
    uint8_t* text =
        u8_casefold(reinterpret_cast<const uint8_t*>(name.data()), name.size(), nullptr, UNINORM_NFD, nullptr, &length);
    if (text == nullptr) return false;
    folded->assign(reinterpret_cast<const char*>(text), length);
    std::free(text);
    return true;
}

}  // namespace

void check_portable_names(const test_layout& layout, std::vector<std::string>* errors) {
    const std::string folder = ": with --blind its name is a folder of the listener's set, and ";
    std::map<std::string, std::string> first_of;  // a caseless name: the first sample that has it
    for (const sample_layout& s : layout.samples) {
        const std::string says = "sample " + shown(s.name) + folder;
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // non-ASCII name would count as holding a control character.
        const bool control = std::any_of(s.name.begin(), s.name.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        // back() needs a name that is not empty, which holds for names scan_test takes from a
        // folder's entries.
        const bool trailing = s.name.back() == '.' || s.name.back() == ' ';
        if (control || trailing || s.name.find_first_of("\\:*?\"<>|") != std::string::npos) {
            errors->push_back(says +
                              "holds what some system's folders may not (\\ : * ? \" < > |, a control character, "
                              "or a dot or space at its end)");
        }
        if (windows_device_name(s.name)) {
            errors->push_back(says +
                              "is one that Windows keeps for a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to "
                              "LPT9, in any case, with or without an extension)");
        }
        // The set's own files stand beside the sample folders in listener/.
        for (const char* own : {"listen.html", "README.txt", "test.json", "SHA256SUMS"}) {
            // A folder "readme.txt" clashes with README.txt on a system that ignores case, so both
            // sides are folded.
            if (folded_case(s.name) == folded_case(own)) {
                errors->push_back(says + "is taken by the set's own " + own + " beside the sample folders");
            }
        }
        // The page reads the set's names as UTF-8, and the zip says its names are.
        if (!valid_utf8(s.name)) {
            errors->push_back(says + "is not valid UTF-8, which the listener's page cannot read");
            // Case folding needs valid UTF-8, so such a name takes no part in the comparison with
            // other samples.
            continue;
        }
        std::string caseless;
        if (!caseless_name(s.name, &caseless)) continue;
        // The first sample with a folded name stays in the map, so a second and a third clash are
        // both reported against it. If folding itself fails, this check is left out for that
        // sample.
        const auto taken = first_of.emplace(caseless, s.name);
        if (!taken.second) {
            errors->push_back(says + "differs from sample " + shown(taken.first->second) +
                              " only in case or Unicode normalisation: where names are compared so (Windows, "
                              "macOS, a FAT drive) the two are one folder");
        }
    }
}
