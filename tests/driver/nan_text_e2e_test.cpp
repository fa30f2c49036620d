// A value that is not a number prints as "nan" whichever decoder, search path or earlier
// file produced it: the sign and payload of a NaN are not something the arithmetic
// defines, and the block decoder, the per-frame decoder and the two search paths each
// leave other bits in it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "run_tool.h"
#include "wav_fixture.h"

namespace {

constexpr int32_t FRAMES = 30000;
const std::string COLLAPSED = "ERROR: Compare wav file is collapsed. nan \r\n";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every NaN the run printed is the bare word: no sign before it, no payload after it.
void expect_plain_nan_text(const std::string& out) {
    EXPECT_EQ(out.find("-nan"), std::string::npos) << out.substr(0, 3000);
    EXPECT_EQ(out.find("nan("), std::string::npos);
    EXPECT_EQ(out.find("NaN"), std::string::npos);
    EXPECT_EQ(out.find("NAN"), std::string::npos);
}

// The original; `nan.wav`, the original with +NaN in the left channel of frame 8816 and
// -NaN in the right channel of frame 8817, which the weighting filter carries into every
// later sample; `budget.wav`, 100 frames longer, with 12 NaN values of either sign past
// the run's length: they use up the run's NaN reports, so that `nan.wav` is decoded by the
// block decoder when it comes after it and by the per-frame one when it comes alone.
struct nan_files {
    temp_dir dir{"nan_text_"};

    nan_files() {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> music = to_float(music_signal(FRAMES, 21));
        EXPECT_TRUE(write_wav(dir.path + "/o.wav", stereo_float(music)));

        std::vector<float> with_nan = music;
        with_nan[2 * 8816] = std::copysign(nan, 1.0f);
        with_nan[2 * 8817 + 1] = std::copysign(nan, -1.0f);
        EXPECT_TRUE(write_wav(dir.path + "/nan.wav", stereo_float(with_nan)));

        std::vector<float> longer = to_float(music_signal(FRAMES + 100, 21));
        for (int32_t k = 0; k < 12; ++k) {
            longer[2 * static_cast<size_t>(FRAMES + 10 + 7 * k) + (k & 1)] =
                std::copysign(nan, k % 3 == 0 ? -1.0f : 1.0f);
        }
        EXPECT_TRUE(write_wav(dir.path + "/budget.wav", stereo_float(longer)));
    }
};

TEST(NanText, TheCollapsedMessageIsTheSameAfterTheReportsAreSpent) {
    nan_files f;
    struct run_case {
        std::vector<std::string> args;
        size_t input_reports;   // "The float wav file is corrupted" lines
        size_t output_reports;  // "ERROR(n): cap1=..." lines
    };
    // Alone, nan.wav has the reports: its two NaN inputs and the outputs from frame 8816 on,
    // 12 in all. After budget.wav, whose 12 NaN inputs take them all, it has none.
    const run_case runs[] = {
        {{"o.wav", "nan.wav"}, 2, 10},
        {{"o.wav", "nan.wav", "-nosse"}, 2, 10},
        {{"o.wav", "budget.wav", "nan.wav"}, 12, 0},
        {{"o.wav", "budget.wav", "nan.wav", "-nosse"}, 12, 0},
    };
    for (const run_case& c : runs) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        const tool_result r = run_tool(c.args, f.dir.path);
        EXPECT_EQ(r.exit_code, 55);
        EXPECT_TRUE(ends_with(r.out, COLLAPSED)) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
        expect_plain_nan_text(r.out);
        EXPECT_EQ(count_of(r.out, "The float wav file is corrupted, nan found. \r\n"), c.input_reports);
        EXPECT_EQ(count_of(r.out, ": cap1=nan ptr="), c.output_reports);
        // Each output report shows ten entries of both filter histories, the newest NaN.
        EXPECT_EQ(count_of(r.out, "iir_l_right[0]=nan, "), c.output_reports);
    }
}

}  // namespace
