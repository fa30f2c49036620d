/*
 * Runs the tool without arguments, checking exit code and first line.
 */
#include <gtest/gtest.h>

#include "run_tool.h"

TEST(Smoke, NoArgumentPrintsUsage) {
    tool_result r = run_tool({});
    EXPECT_EQ(r.exit_code, 0);
    // Position 0 makes rfind match only a prefix.
    EXPECT_EQ(r.out.rfind("Alignex ver.5.0.2 ()\r\n", 0), 0u);
}
