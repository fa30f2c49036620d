// The count of cores alignex5-batch runs samples on by default: the processors of the
// process's affinity, lowered by a CPU quota.
#include "core/platform_threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(PlatformCores, UnderAQuotaAreTheQuotaOverThePeriodRoundedUp) {
    struct row {
        const char* text;
        int32_t cores;
        int32_t want;
    };
    const row rows[] = {
        {"max 100000", 8, 8},
        {"max 100000\n", 8, 8},
        {"200000 100000", 8, 2},
        {"200000 100000\n", 8, 2},
        {"150000 100000", 8, 2},
        {"100001 100000", 8, 2},
        {"100000 100000", 8, 1},
        {"50000 100000", 8, 1},
        {"1000 100000", 8, 1},
        {"1600000 100000", 8, 8},  // more than there are: the affinity's count
        {"250000 50000", 4, 4},
        {"-1 100000", 8, 8},  // cgroup v1's "no quota"
        {"300000 100000", 1, 1},
        // Any other form leaves the count alone.
        {"", 8, 8},
        {"max", 8, 8},
        {"200000", 8, 8},
        {"200000 0", 8, 8},
        {"0 100000", 8, 8},
        {"200000 100000 5", 8, 8},
        {"200000  100000", 8, 8},
        {" 200000 100000", 8, 8},
        {"2e5 100000", 8, 8},
        {"-2 100000", 8, 8},
        {"maximum 100000", 8, 8},
        {"200000 100000x", 8, 8},
        {"9999999999999999999 100000", 8, 8},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cores_under_quota(r.text, r.cores), r.want) << '"' << r.text << "\" of " << r.cores << " cores";
    }
    EXPECT_EQ(cores_under_quota(nullptr, 3), 3);
}

constexpr const char* ONE_CORE_ENV = "ALIGNEX_TEST_ONE_CORE";

// taskset gives a program's process one processor: platform_cores then counts that one. The
// test runs itself under taskset, on the first processor it may use itself.
TEST(PlatformCores, AreTheProcessorsTasksetLeaves) {
    if (std::getenv(ONE_CORE_ENV) != nullptr) {
        EXPECT_EQ(platform_cores(), 1);
        return;
    }
    std::string taskset;
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        if (taskset.empty() && access((std::string(folder) + "taskset").c_str(), X_OK) == 0) {
            taskset = std::string(folder) + "taskset";
        }
    }
    if (taskset.empty()) GTEST_SKIP() << "no taskset";
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    EXPECT_GE(platform_cores(), 1);
    EXPECT_LE(platform_cores(), CPU_COUNT(&mine));

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string cpu = std::to_string(first);
    // Named before taskset runs, whose own program /proc/self/exe would be then.
    std::vector<char> self(4096);
    const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(len, 0);
    self[static_cast<size_t>(len)] = '\0';
    const pid_t pid = fork();
    if (pid == 0) {
        setenv(ONE_CORE_ENV, "1", 1);
        execl(taskset.c_str(), "taskset", "-c", cpu.c_str(), self.data(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "under taskset -c " << cpu << ", platform_cores() was not 1";
}

}  // namespace
