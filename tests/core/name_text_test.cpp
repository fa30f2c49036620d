// Names as they are printed: control characters, one '?' per byte, everything else as given.
#include "core/name_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct name_case {
    const char* what;
    std::string name;
    std::string shown;
};

const name_case CASES[] = {
    {"plain ASCII", "take 1.wav", "take 1.wav"},
    {"newline and carriage return", "a\nb\r.wav", "a?b?.wav"},
    {"an escape sequence", "\x1b[2Jx.wav", "?[2Jx.wav"},
    {"tab and DEL", "\t\x7f.wav", "??.wav"},
    {"UTF-8 letters stay", "m\xc3\xbcsik \xe9\x9f\xb3.wav", "m\xc3\xbcsik \xe9\x9f\xb3.wav"},
    {"C1 controls as UTF-8, both bytes",
     "a\xc2\x9b"
     "1m\xc2\x85.wav",
     "a??1m??.wav"},
    {"the character just past C1 stays", "\xc2\xa0.wav", "\xc2\xa0.wav"},
    {"a lone C2 at the end stays", "a\xc2", "a\xc2"},
    {"a stray C1 byte without its lead stays", "a\x9b.wav", "a\x9b.wav"},
};

TEST(NameText, ControlCharactersAreShownAsQuestionMarks) {
    for (const name_case& c : CASES) {
        SCOPED_TRACE(c.what);
        std::string masked = c.name;
        mask_control_bytes(&masked[0], masked.size());
        EXPECT_EQ(masked, c.shown);

        testing::internal::CaptureStdout();
        print_named("<", c.name.c_str(), ">\r\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "<" + c.shown + ">\r\n");
    }
}

// Only the given bytes are looked at: a C1 character cut after its lead byte is left as it is.
TEST(NameText, MaskingStopsAtTheGivenLength) {
    std::string s = "ab\xc2\x9b";
    mask_control_bytes(&s[0], 3);
    EXPECT_EQ(s, "ab\xc2\x9b");
    mask_control_bytes(&s[0], 4);
    EXPECT_EQ(s, "ab??");
}

}  // namespace
