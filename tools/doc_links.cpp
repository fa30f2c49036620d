// Checks the manual's links: every relative link of README.md and docs/*.md leads to a file
// that the installed manual carries as well (README.md, a page of docs/, or a file named
// with --carry), and every #anchor to a heading of the page it names. The manual is
// installed as the source tree holds it, so a link that holds here holds there too; one to
// a source file would not.
//
//   doc_links [ROOT] [--carry PATH]...
//
// ROOT is the source tree, by default the one this program was built from; each PATH is
// relative to it. Each broken link is named on stderr with its file and line. Exit code 0:
// every link holds; 1: one does not; 2: a wrong command line or a page it cannot read.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct link {
    std::string target;
    size_t line;  // counted from 1
};

struct page {
    std::vector<link> links;
    std::set<std::string> anchors;
};

bool read_file(const fs::path& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A fence opens or closes a code block: ``` or ~~~ after at most three spaces.
bool is_fence(const std::string& line) {
    const size_t at = line.find_first_not_of(' ');
    return at != std::string::npos && at <= 3 && (line.compare(at, 3, "```") == 0 || line.compare(at, 3, "~~~") == 0);
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Where the code span opened by the run of backticks at `at` ends (just past its closing
// run), or npos when no run of the same length closes it: then the run is plain text.
size_t code_span_end(const std::string& text, size_t at) {
    size_t run = 0;
    while (at + run < text.size() && text[at + run] == '`') ++run;
    for (size_t k = text.find('`', at + run); k != std::string::npos; k = text.find('`', k)) {
        size_t close = 0;
        while (k + close < text.size() && text[k + close] == '`') ++close;
        if (close == run) return k + close;
        k += close;
    }
    return std::string::npos;
}

// The target of an inline link or image whose "](" is at `at`: up to the matching ")",
// without an angle-bracketed form's brackets or a title.
std::string target_at(const std::string& text, size_t at) {
    size_t k = at + 2;
    if (k < text.size() && text[k] == '<') {
        const size_t end = text.find('>', k);
        return end == std::string::npos ? "" : text.substr(k + 1, end - k - 1);
    }
    int depth = 0;
    std::string target;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '(') ++depth;
        if (c == ')' && depth-- == 0) break;
        if (c == ' ' || c == '\n') break;
        target += c;
    }
    return target;
}

// GitHub's anchor of a heading: its text without the marks of code spans and links, in
// lower case, spaces as '-', other punctuation dropped; letters beyond ASCII are kept.
std::string anchor_of(const std::string& heading) {
    std::string text;
    for (size_t k = 0; k < heading.size(); ++k) {
        if (heading[k] == ']' && k + 1 < heading.size() && heading[k + 1] == '(') {
            const size_t end = heading.find(')', k);
            if (end != std::string::npos) k = end;
            continue;
        }
        text += heading[k];
    }
    std::string anchor;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') {
            anchor += static_cast<char>(u - 'A' + 'a');
        } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' || u >= 0x80) {
            anchor += c;
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

// An ATX heading's text, or false when the line is none.
bool heading_text(const std::string& line, std::string* text) {
    size_t level = 0;
    while (level < line.size() && line[level] == '#') ++level;
    if (level == 0 || level > 6 || (level < line.size() && line[level] != ' ')) return false;
    std::string t = level < line.size() ? line.substr(level + 1) : "";
    // A closing run of #s is no part of the text.
    const size_t last = t.find_last_not_of(" #");
    t = last == std::string::npos ? "" : t.substr(0, last + 1);
    const size_t first = t.find_first_not_of(' ');
    *text = first == std::string::npos ? "" : t.substr(first);
    return true;
}

page parse(const std::string& text) {
    page p;
    std::map<std::string, int> seen;  // a repeated heading's anchor gets -1, -2, ...
    const std::vector<std::string> lines = lines_of(text);
    bool in_fence = false;
    // Paragraphs are scanned whole, since a code span may run over a line end.
    std::string block;
    std::vector<size_t> block_lines;  // the line of each character of `block`
    const auto scan_block = [&]() {
        for (size_t k = 0; k < block.size(); ++k) {
            if (block[k] == '`') {
                const size_t end = code_span_end(block, k);
                if (end != std::string::npos) {
                    k = end - 1;
                    continue;
                }
                while (k + 1 < block.size() && block[k + 1] == '`') ++k;
                continue;
            }
            if (block[k] == ']' && k + 1 < block.size() && block[k + 1] == '(') {
                p.links.push_back({target_at(block, k), block_lines[k]});
            }
        }
        block.clear();
        block_lines.clear();
    };
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (is_fence(line)) {
            scan_block();
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) continue;
        if (is_blank(line)) {
            scan_block();
            continue;
        }
        std::string heading;
        if (heading_text(line, &heading)) {
            std::string anchor = anchor_of(heading);
            const int times = seen[anchor]++;
            if (times > 0) anchor += "-" + std::to_string(times);
            p.anchors.insert(anchor);
        }
        block += line + "\n";
        block_lines.insert(block_lines.end(), line.size() + 1, n + 1);
    }
    scan_block();
    return p;
}

// A target's path part with its %XX escapes decoded.
std::string decoded(const std::string& s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '%' && k + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[k + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16));
            k += 2;
        } else {
            out += s[k];
        }
    }
    return out;
}

bool has_scheme(const std::string& target) {
    const size_t colon = target.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t k = 0; k < colon; ++k) {
        const char c = target[k];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// `path` relative to the tree with "." and ".." taken out, or empty when it leaves the tree.
std::string within_tree(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        const std::string s = part.string();
        if (s == "." || s.empty()) continue;
        if (s == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
            continue;
        }
        parts.push_back(s);
    }
    std::string out;
    for (const std::string& s : parts) out += (out.empty() ? "" : "/") + s;
    return out;
}

int check(const fs::path& root, const std::set<std::string>& carried) {
    std::vector<std::string> pages = {"README.md"};
    std::error_code ec;
    std::vector<std::string> docs;
    for (const auto& entry : fs::directory_iterator(root / "docs", ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            docs.push_back("docs/" + entry.path().filename().string());
    }
    std::sort(docs.begin(), docs.end());
    pages.insert(pages.end(), docs.begin(), docs.end());

    std::map<std::string, page> parsed;
    for (const std::string& name : pages) {
        std::string text;
        if (!read_file(root / name, &text)) {
            std::fprintf(stderr, "doc_links: cannot read %s\n", (root / name).string().c_str());
            return 2;
        }
        parsed[name] = parse(text);
    }
    std::set<std::string> manual(pages.begin(), pages.end());
    manual.insert(carried.begin(), carried.end());

    int broken = 0;
    size_t count = 0;
    for (const std::string& name : pages) {
        for (const link& l : parsed[name].links) {
            ++count;
            const auto say = [&](const std::string& why) {
                std::fprintf(stderr, "%s:%zu: %s: %s\n", name.c_str(), l.line, l.target.c_str(), why.c_str());
                broken = 1;
            };
            if (l.target.empty()) {
                say("an empty link");
                continue;
            }
            if (has_scheme(l.target)) continue;
            const size_t hash = l.target.find('#');
            const std::string path = decoded(l.target.substr(0, hash));
            const std::string anchor = hash == std::string::npos ? "" : l.target.substr(hash + 1);
            std::string file = name;
            if (!path.empty()) {
                if (path[0] == '/') {
                    say("an absolute path, which holds in no installed copy");
                    continue;
                }
                file = within_tree(fs::path(name).parent_path() / path);
                if (file.empty()) {
                    say("leads out of the source tree");
                    continue;
                }
                if (!fs::is_regular_file(root / file, ec)) {
                    say("no such file");
                    continue;
                }
                if (manual.count(file) == 0) {
                    say("not a file of the installed manual (README.md, docs/*.md or one carried with it)");
                    continue;
                }
            }
            if (anchor.empty()) continue;
            const auto target_page = parsed.find(file);
            if (target_page == parsed.end()) {
                say("an anchor in a file that is not a page");
            } else if (target_page->second.anchors.count(anchor) == 0) {
                say("no heading of " + file + " has the anchor #" + anchor);
            }
        }
    }
    if (broken == 0) std::printf("doc_links: %zu links of %zu pages hold\n", count, pages.size());
    return broken;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = ALIGNEX_SOURCE_DIR;
    std::set<std::string> carried;
    bool root_given = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--carry" && k + 1 < argc) {
            carried.insert(within_tree(fs::path(argv[++k])));
        } else if (!arg.empty() && arg[0] != '-' && !root_given) {
            root = arg;
            root_given = true;
        } else {
            std::fprintf(stderr, "usage: doc_links [SOURCE_TREE] [--carry PATH]...\n");
            return 2;
        }
    }
    return check(fs::path(root), carried);
}
