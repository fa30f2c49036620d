// The version is the project's, set in CMakeLists.txt and given to the program's build.
// These check that the program prints it, and that the man page and the changelog name it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

const std::string VERSION = ALIGNEX_PROJECT_VERSION;

}  // namespace

TEST(Version, UsageLineNamesTheProjectVersion) {
    tool_result r = run_tool({});
    EXPECT_EQ(r.exit_code, 0);
    const std::string expected = "Alignex ver." + VERSION + " (";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
}

TEST(Version, ReferenceLineNamesTheProjectVersion) {
    temp_dir dir("alignex_version_");
    ASSERT_FALSE(dir.path.empty());
    // The line comes before the original is opened, so absent files are enough.
    tool_result r = run_tool({"absent.wav", "other.wav"}, dir.path);
    EXPECT_EQ(r.exit_code, 12);
    const std::string expected = "alignex v." + VERSION + "  /  original reference file:absent.wav\r\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

TEST(Version, ManPageNamesTheProjectVersion) {
    std::ifstream in(ALIGNEX_MAN_PAGE);
    ASSERT_TRUE(in.good()) << ALIGNEX_MAN_PAGE;
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    const std::string title = text.substr(0, text.find('\n'));
    EXPECT_EQ(title.rfind(".TH ALIGNEX5 1 ", 0), 0u) << title;
    EXPECT_NE(title.find("\"alignex5 " + VERSION + "\""), std::string::npos) << title;
    EXPECT_NE(text.find("alignex v." + VERSION + "  /  original reference file:"), std::string::npos);
}

TEST(Version, ChangelogStartsWithAnEntryForTheProjectVersion) {
    std::ifstream in(ALIGNEX_CHANGELOG);
    ASSERT_TRUE(in.good()) << ALIGNEX_CHANGELOG;
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("alignex5 (" + VERSION + ") ", 0), 0u) << first;
}
