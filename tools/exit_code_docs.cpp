// The exit-code table (src/driver/exit_codes.cpp) in the forms its documents carry: the
// Markdown table of docs/alignex5.md, the manual's EXIT STATUS entries and the page's
// EXIT_MEANINGS.
// Each document holds its form between two marker lines, where this checks or rewrites it.
//
//   exit_code_docs markdown|man|page  prints that document's form
//   exit_code_docs --check [ROOT]     exits with 1 when a document's form differs from the table
//   exit_code_docs --fix [ROOT]       rewrites the forms that differ
//
// ROOT is the source tree, by default the one this program was built from. Exit code 2: a
// wrong command line, a table it cannot render, or a file it cannot read or write.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/exit_codes.h"

namespace {

// The manual's source lines are wrapped at this width.
constexpr size_t MAN_WIDTH = 85;

struct span {
    std::string text;
    bool name;  // a literal name, `so marked` in the table
};

// The meaning split at its name marks; false when a mark is left open.
bool parse(const char* meaning, std::vector<span>* spans) {
    spans->clear();
    std::string text;
    bool name = false;
    for (const char* p = meaning; *p; ++p) {
        if (*p != '`') {
            text += *p;
            continue;
        }
        if (!text.empty()) spans->push_back({text, name});
        text.clear();
        name = !name;
    }
    if (!text.empty()) spans->push_back({text, name});
    return !name;
}

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string replaced(std::string s, char from, const char* to) {
    std::string out;
    for (char c : s) {
        if (c == from) {
            out += to;
        } else {
            out += c;
        }
    }
    return out;
}

std::string markdown() {
    // Blank lines apart from the markers, so that no reader takes them into the table.
    std::string out = "\n| Code | Meaning |\n|---|---|\n";
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        // A bar would end the cell, even within a name.
        const std::string cell = replaced(replaced(EXIT_CODES[k].meaning, '~', " "), '|', "\\|");
        out += "| " + std::to_string(EXIT_CODES[k].code) + " | " + cell + " |\n";
    }
    return out + "\n";
}

// What the page shows: names without their marks (nor the spaces a chunk id keeps).
std::string plain(const char* meaning) {
    std::vector<span> spans;
    parse(meaning, &spans);
    std::string out;
    for (const span& s : spans) out += s.name ? trimmed(s.text) : s.text;
    return replaced(out, '~', " ");
}

std::string js_string(const std::string& s) {
    const char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    return out + quote;
}

std::string page() {
    std::string out = "    const EXIT_MEANINGS = {\n";
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        const exit_code_entry& e = EXIT_CODES[k];
        out += "        " + std::to_string(e.code) + ": " + js_string(plain(e.brief ? e.brief : e.meaning)) + ",\n";
    }
    return out + "    };\n";
}

std::string roff(const std::string& s) { return replaced(replaced(replaced(s, '\\', "\\e"), '-', "\\-"), '~', "\\ "); }

// An argument of a font request; `s` is escaped already.
std::string roff_argument(const std::string& s) {
    if (s.find(' ') == std::string::npos && s.find('"') == std::string::npos) return s;
    return "\"" + replaced(s, '"', "\\(dq") + "\"";
}

// Words as lines of at most MAN_WIDTH characters (a longer word stands alone).
void put_words(std::vector<std::string>* words, std::string* out) {
    std::string line;
    const auto put = [&]() {
        // A line that starts with a dot or an apostrophe would be read as a request.
        if (line[0] == '.' || line[0] == '\'') *out += "\\&";
        *out += line + "\n";
        line.clear();
    };
    for (const std::string& w : *words) {
        if (!line.empty() && line.size() + 1 + w.size() > MAN_WIDTH) put();
        if (!line.empty()) line += ' ';
        line += w;
    }
    if (!line.empty()) put();
    words->clear();
}

// One entry's text as a sentence, names in bold on font requests of their own.
std::string man_text(const char* meaning) {
    std::vector<span> spans;
    parse(meaning, &spans);
    if (!spans.empty() && !spans[0].name && !spans[0].text.empty()) {
        char& first = spans[0].text[0];
        if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    }
    if (spans.empty() || spans.back().name) {
        spans.push_back({".", false});
    } else {
        spans.back().text += ".";
    }
    std::string out;
    std::vector<std::string> words;
    for (size_t k = 0; k < spans.size(); ++k) {
        std::string& text = spans[k].text;
        if (!spans[k].name) {
            std::istringstream in(text);
            for (std::string w; in >> w;) words.push_back(roff(w));
            continue;
        }
        // Whatever touches the name, as a bracket or a comma, goes on its request in roman.
        std::string lead;
        if (k > 0 && !spans[k - 1].text.empty() && spans[k - 1].text.back() != ' ' && !words.empty()) {
            lead = words.back();
            words.pop_back();
        }
        std::string trail;
        if (k + 1 < spans.size() && !spans[k + 1].name) {
            std::string& next = spans[k + 1].text;
            const size_t end = std::min(next.find(' '), next.size());
            trail = roff(next.substr(0, end));
            next.erase(0, end);
        }
        put_words(&words, &out);
        const std::string name = roff_argument(roff(trimmed(text)));
        if (!lead.empty()) {
            out += ".RB " + roff_argument(lead) + " " + name + (trail.empty() ? "" : " " + roff_argument(trail)) + "\n";
        } else if (!trail.empty()) {
            out += ".BR " + name + " " + roff_argument(trail) + "\n";
        } else {
            out += ".B " + name + "\n";
        }
    }
    put_words(&words, &out);
    return out;
}

std::string man() {
    std::string out;
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        out += ".TP\n.B " + std::to_string(EXIT_CODES[k].code) + "\n" + man_text(EXIT_CODES[k].meaning);
    }
    return out;
}

struct document {
    const char* path;   // within the source tree
    const char* begin;  // the whole lines just before and just after the table's form
    const char* end;
    std::string (*render)();
};

const document DOCUMENTS[] = {
    {"docs/alignex5.md", "<!-- The exit codes: made from src/driver/exit_codes.cpp by exit_code_docs --fix. -->",
     "<!-- The end of the exit codes. -->", markdown},
    {"man/alignex5.1", ".\\\" The exit codes: made from src/driver/exit_codes.cpp by exit_code_docs --fix.",
     ".\\\" The end of the exit codes.", man},
    {"web/page.js", "    // The program's exit codes: made from src/driver/exit_codes.cpp by exit_code_docs --fix.",
     "    // The end of the exit codes.", page},
};

// Where the whole line `line` starts in `text` at or after `from`, or npos.
size_t line_at(const std::string& text, const std::string& line, size_t from) {
    for (size_t at = text.find(line, from); at != std::string::npos; at = text.find(line, at + 1)) {
        const size_t after = at + line.size();
        if ((at == 0 || text[at - 1] == '\n') && (after == text.size() || text[after] == '\n')) return at;
    }
    return std::string::npos;
}

// `text` with the table's form between the document's markers; false (and why) when the
// markers are missing, doubled or out of order.
bool spliced(const std::string& text, const document& doc, std::string* result, std::string* why) {
    const size_t begin = line_at(text, doc.begin, 0);
    if (begin == std::string::npos || line_at(text, doc.begin, begin + 1) != std::string::npos) {
        *why = std::string("needs the line \"") + doc.begin + "\" once";
        return false;
    }
    const size_t inside = text.find('\n', begin);
    const size_t end = inside == std::string::npos ? std::string::npos : line_at(text, doc.end, inside + 1);
    if (end == std::string::npos) {
        *why = std::string("needs the line \"") + doc.end + "\" after \"" + doc.begin + "\"";
        return false;
    }
    *result = text.substr(0, inside + 1) + doc.render() + text.substr(end);
    return true;
}

// The first line at which `a` and `b` differ, counted from 1, and that line of each.
size_t first_difference(const std::string& a, const std::string& b, std::string* line_a, std::string* line_b) {
    size_t line = 1;
    size_t from = 0;
    for (size_t at = 0; at < a.size() && at < b.size() && a[at] == b[at]; ++at) {
        if (a[at] == '\n') {
            ++line;
            from = at + 1;
        }
    }
    *line_a = a.substr(from, a.find('\n', from) - from);
    *line_b = b.substr(from, b.find('\n', from) - from);
    return line;
}

bool read_file(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

// Replaced whole or not at all: written beside it, then renamed over it.
bool write_file(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".exit_code_docs";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

int check_or_fix(const std::string& root, bool fix) {
    int result = 0;
    for (const document& doc : DOCUMENTS) {
        const std::string path = root + "/" + doc.path;
        std::string text;
        if (!read_file(path, &text)) {
            std::fprintf(stderr, "exit_code_docs: cannot read %s\n", path.c_str());
            return 2;
        }
        std::string expected;
        std::string why;
        if (!spliced(text, doc, &expected, &why)) {
            std::fprintf(stderr, "exit_code_docs: %s %s\n", path.c_str(), why.c_str());
            result = 1;
            continue;
        }
        if (expected == text) continue;
        if (fix) {
            if (!write_file(path, expected)) {
                std::fprintf(stderr, "exit_code_docs: cannot write %s\n", path.c_str());
                return 2;
            }
            std::printf("exit_code_docs: rewrote the exit codes in %s\n", path.c_str());
            continue;
        }
        std::string found_line;
        std::string expected_line;
        const size_t line = first_difference(text, expected, &found_line, &expected_line);
        std::fprintf(stderr,
                     "exit_code_docs: %s differs from src/driver/exit_codes.cpp from line %zu on:\n"
                     "  found:    %s\n  expected: %s\n",
                     path.c_str(), line, found_line.c_str(), expected_line.c_str());
        result = 1;
    }
    if (result != 0 && !fix) std::fprintf(stderr, "exit_code_docs --fix rewrites the exit codes from the table\n");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<span> spans;
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        if (!parse(EXIT_CODES[k].meaning, &spans) || (EXIT_CODES[k].brief && !parse(EXIT_CODES[k].brief, &spans))) {
            std::fprintf(stderr, "exit_code_docs: the meaning of %d leaves a ` open\n", EXIT_CODES[k].code);
            return 2;
        }
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if (argc == 2 && (command == "markdown" || command == "man" || command == "page")) {
        const std::string form = command == "markdown" ? markdown() : command == "man" ? man() : page();
        std::fwrite(form.data(), 1, form.size(), stdout);
        return 0;
    }
    if ((command == "--check" || command == "--fix") && argc <= 3) {
        return check_or_fix(argc == 3 ? argv[2] : ALIGNEX_SOURCE_DIR, command == "--fix");
    }
    std::fprintf(stderr,
                 "usage: exit_code_docs markdown|man|page\n       exit_code_docs --check|--fix [SOURCE_TREE]\n");
    return 2;
}
