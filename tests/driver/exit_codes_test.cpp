// The exit-code table agrees with itself and with the stages' statuses, and exit_code_docs
// notices a document that no longer follows it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/exit_codes.h"
#include "output/writer.h"
#include "wav_fixture.h"

namespace {

// Checks the table of exit codes from two sides. The first tests compare it with itself, with the
// lookup functions and with a handwritten list of (stage, status) pairs, built here from inclusive
// status ranges. The last two run the separate exit_code_docs program through a shell on temporary
// copies of the documents, damage one copy and look at the exit code, the printed text and the
// bytes left on disk. Each pass of those tests starts from fresh copies, so damage to one document
// never reaches the next.
std::set<std::pair<int32_t, int32_t>> statuses(int32_t stage, int32_t first, int32_t last) {
    std::set<std::pair<int32_t, int32_t>> s;
    for (int32_t status = first; status <= last; ++status) s.insert({stage, status});
    return s;
}

// A file that can't be opened gives an empty string, just as an empty file does; copy_documents
// takes either as a failure. Binary mode keeps the bytes as they are for the exact comparisons
// below.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the result is taken brings out an error that would otherwise show only in
    // the destructor, where it would be lost. A failed open also ends up as false here.
    return static_cast<bool>(out.flush());
}

struct docs_result {
    int exit_code;
    std::string out;  // stdout and stderr
};

docs_result run_docs(const std::string& mode, const std::string& root) {
    // popen hands over only stdout, so the shell joins stderr to it. The quotes keep a path with
    // spaces in one piece.
    const std::string command = std::string("'") + EXIT_CODE_DOCS_BIN + "' " + mode + " '" + root + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buffer[4096];
    // Reads to the end of the output before pclose, so the program is not cut off while it still
    // has something to print.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    // An exit code of -1 stands for a run that did not end by itself, for instance one stopped by
    // a signal, or for a pipe that could not be opened.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Relative to the root, both in the source tree and in a copy. The tests also look for these exact
// strings in the program's output.
const char* const DOCUMENTS[] = {"docs/alignex5.md", "man/alignex5.1", "web/page.js"};

// A copy of the three documents as the source tree has them.
bool copy_documents(const std::string& root) {
    // An ofstream creates files but no folders, so these come first. mkdir fails on a folder that
    // already exists, so the root has to be a new one.
    for (const char* folder : {"/docs", "/man", "/web"}) {
        if (mkdir((root + folder).c_str(), 0700) != 0) return false;
    }
    for (const char* doc : DOCUMENTS) {
        const std::string text = read_text(std::string(ALIGNEX_SOURCE_DIR) + "/" + doc);
        if (text.empty() || !write_text(root + "/" + doc, text)) return false;
    }
    return true;
}

}  // namespace

TEST(ExitCodes, EachCodeIsItsStagesBasePlusItsStatus) {
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        const exit_code_entry& e = EXIT_CODES[k];
        EXPECT_EQ(e.code, exit_code_of(e.stage, e.status))
            << "stage " << stage_name(e.stage) << ", status " << e.status;
    }
}

TEST(ExitCodes, CodesAreUniqueAndAscending) {
    // With an empty table the loop would pass without comparing anything.
    ASSERT_GT(EXIT_CODE_COUNT, 0);
    for (int32_t k = 1; k < EXIT_CODE_COUNT; ++k) {
        EXPECT_LT(EXIT_CODES[k - 1].code, EXIT_CODES[k].code) << "entry " << k;
    }
}

TEST(ExitCodes, ListsEveryStatusEachStageReturnsAndNoOther) {
    // As the stages document them: the header reader 2..7 (wav_header.h), the decoder 1..3
    // for either input (sample_decoder.h), the search 1..7 (search.h), the writer 60..64
    // (writer.h), the intake 20..22, the command line 1, the processor check 2.
    std::set<std::pair<int32_t, int32_t>> expected = {{STAGE_NONE, 0}, {STAGE_COMMAND_LINE, 1}, {STAGE_PROCESSOR, 2}};
    // Pairs, not bare statuses, because stages share numbers: status 2 occurs for the processor
    // check, the header, both decoders and the search.
    for (const auto& part : {statuses(STAGE_HEADER, 2, 7), statuses(STAGE_INTAKE, 20, 22),
                             statuses(STAGE_DECODE_ORIGINAL, 1, 3), statuses(STAGE_DECODE_COMPARE, 1, 3),
                             statuses(STAGE_SEARCH, 1, 7), statuses(STAGE_OUTPUT, 60, WRITER_READ_ERROR)}) {
        expected.insert(part.begin(), part.end());
    }
    std::set<std::pair<int32_t, int32_t>> listed;
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        // insert reports false in its second member when the pair was already there, which a plain
        // set would hide.
        EXPECT_TRUE(listed.insert({EXIT_CODES[k].stage, EXIT_CODES[k].status}).second)
            << "twice: stage " << stage_name(EXIT_CODES[k].stage) << ", status " << EXIT_CODES[k].status;
    }
    for (const auto& s : expected) {
        EXPECT_EQ(listed.count(s), 1u) << "missing: stage " << stage_name(s.first) << ", status " << s.second;
    }
    for (const auto& s : listed) {
        EXPECT_EQ(expected.count(s), 1u) << "never returned: stage " << stage_name(s.first) << ", status " << s.second;
    }
}

TEST(ExitCodes, EntryOfFindsEachCodeAndNoOther) {
    // Compares addresses, so the lookup has to return the table's own entry and not an equal one
    // elsewhere.
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) EXPECT_EQ(exit_code_entry_of(EXIT_CODES[k].code), &EXIT_CODES[k]);
    // None of these codes may be in the table; a new entry that takes one has to be removed from
    // this list.
    for (int32_t code : {-1, 3, 11, 18, 23, 30, 34, 50, 58, 65, 255})
        EXPECT_EQ(exit_code_entry_of(code), nullptr) << code;
}

TEST(ExitCodes, MeaningsReadAsTableCells) {
    // The documents add the capital and the full stop, and render what the marks enclose.
    for (int32_t k = 0; k < EXIT_CODE_COUNT; ++k) {
        ASSERT_NE(EXIT_CODES[k].meaning, nullptr) << EXIT_CODES[k].code;
        std::vector<std::string> texts = {EXIT_CODES[k].meaning};
        // The brief text is optional and null where an entry has none.
        if (EXIT_CODES[k].brief) texts.push_back(EXIT_CODES[k].brief);
        for (const std::string& s : texts) {
            // Has to stop the test, since s[0] and s.back() below need at least one character.
            ASSERT_FALSE(s.empty()) << EXIT_CODES[k].code;
            EXPECT_TRUE(s[0] >= 'a' && s[0] <= 'z') << EXIT_CODES[k].code << ": " << s;
            EXPECT_NE(s.back(), '.') << EXIT_CODES[k].code << ": " << s;
            EXPECT_NE(s.back(), ' ') << EXIT_CODES[k].code << ": " << s;
            // Backticks come in pairs, one to open and one to close: "a `b` c" has 2 and passes,
            // "a `b c" has 1 and fails.
            size_t marks = 0;
            for (char c : s) marks += c == '`';
            EXPECT_EQ(marks % 2, 0u) << EXIT_CODES[k].code << ": " << s;
        }
    }
}

TEST(ExitCodeDocs, NoticesAChangedEntryInEachDocumentAndRestoresIt) {
    for (const char* doc : DOCUMENTS) {
        temp_dir dir("alignex_exit_docs_");
        // With an empty path the copies would go to "/docs", "/man" and "/web" at the root of the
        // file system.
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(copy_documents(dir.path));
        // The untouched copies have to pass first, so that the failure further down can come only
        // from the edit.
        docs_result clean = run_docs("--check", dir.path);
        ASSERT_EQ(clean.exit_code, 0) << clean.out;

        const std::string path = dir.path + "/" + doc;
        const std::string original = read_text(path);
        std::string changed = original;
        // The search starts at the marker, so it finds the words in the filled part and not in
        // earlier prose. Without a marker the inner find gives npos, the outer one then finds
        // nothing, and the assertion stops the test. The table's wording has to keep "14
        // arguments" for this to work.
        const size_t at = changed.find("14 arguments", changed.find("by exit_code_docs --fix"));
        ASSERT_NE(at, std::string::npos) << doc;
        changed.replace(at, 2, "15");
        ASSERT_TRUE(write_text(path, changed));

        docs_result check = run_docs("--check", dir.path);
        EXPECT_EQ(check.exit_code, 1) << doc;
        EXPECT_NE(check.out.find(doc), std::string::npos) << check.out;
        EXPECT_NE(check.out.find("15 arguments"), std::string::npos) << check.out;

        docs_result fix = run_docs("--fix", dir.path);
        EXPECT_EQ(fix.exit_code, 0) << fix.out;
        // Byte for byte, so the repair may not alter anything else in the document either.
        EXPECT_EQ(read_text(path), original) << doc;
        EXPECT_EQ(run_docs("--check", dir.path).exit_code, 0) << doc;
    }
}

TEST(ExitCodeDocs, RefusesADocumentWithoutItsMarkers) {
    for (const char* doc : DOCUMENTS) {
        temp_dir dir("alignex_exit_docs_");
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(copy_documents(dir.path));
        const std::string path = dir.path + "/" + doc;
        std::string text = read_text(path);
        // The opening marker names the program that fills the part.
        const size_t at = text.find("by exit_code_docs --fix");
        ASSERT_NE(at, std::string::npos) << doc;
        // If the marker is on the first line, rfind gives npos, and adding 1 wraps it to 0, the
        // start of the text.
        const size_t line = text.rfind('\n', at) + 1;
        // Takes out the whole line with its newline. In "ab\nXX\ncd" with the marker at 3, line is
        // 3 and the newline is at 5, so 5 + 1 - 3 = 3 characters go and "ab\ncd" is left.
        text.erase(line, text.find('\n', at) + 1 - line);
        ASSERT_TRUE(write_text(path, text));

        docs_result check = run_docs("--check", dir.path);
        EXPECT_EQ(check.exit_code, 1) << doc;
        EXPECT_NE(check.out.find(doc), std::string::npos) << check.out;
        EXPECT_NE(run_docs("--fix", dir.path).exit_code, 0) << doc;
        // Compared with the text as damaged above: a refused --fix must not have written to the
        // document.
        EXPECT_EQ(read_text(path), text) << doc;
    }
}
