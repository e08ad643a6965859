// The runtime choice of a call and the CPU quota it reads, over fixture
// trees of cgroup files.

#include "core/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/pipeline/cgroup.h"

namespace quarry {
namespace {

namespace fs = std::filesystem;

class QuotaTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("quarry-quota-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void put(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string root() const { return root_.string(); }
    fs::path root_;
};

constexpr const char* kV2 = "sys/fs/cgroup/cpu.max";
constexpr const char* kV1Quota = "sys/fs/cgroup/cpu/cpu.cfs_quota_us";
constexpr const char* kV1Period = "sys/fs/cgroup/cpu/cpu.cfs_period_us";

TEST_F(QuotaTree, VersionTwoQuota) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"50000 100000\n", 0.5},
        {"150000 100000", 1.5},
        {"  60000\t100000  extra fields\n", 0.6},
        {"max 100000\n", std::nullopt},
        {"50000\n", std::nullopt},
        {"50000 0\n", std::nullopt},
        {"abc 100000\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        put(kV2, c.text);
        EXPECT_EQ(pipeline::cpu_quota_cores(root()), c.want) << c.text;
    }
}

TEST_F(QuotaTree, VersionOneWhenVersionTwoSaysNothing) {
    put(kV1Quota, "150000\n");
    put(kV1Period, "100000\n");
    EXPECT_EQ(pipeline::cpu_quota_cores(root()), 1.5);
    put(kV2, "max 100000\n");  // no quota there: version 1 still answers
    EXPECT_EQ(pipeline::cpu_quota_cores(root()), 1.5);
    put(kV1Quota, "-1\n");
    EXPECT_EQ(pipeline::cpu_quota_cores(root()), std::nullopt);
    put(kV1Quota, "x\n");
    EXPECT_EQ(pipeline::cpu_quota_cores(root()), std::nullopt);
    put(kV1Quota, "50000");
    fs::remove(root_ / kV1Period);
    EXPECT_EQ(pipeline::cpu_quota_cores(root()), std::nullopt);
    EXPECT_EQ(pipeline::cpu_quota_cores(root() + "/nothing-here"), std::nullopt);
}

TEST_F(QuotaTree, SmallLogBasedCallsRunOnOneThread) {
    struct Case {
        const char* cpu_max;  // nullptr: no file at all
        Runtime want;
    };
    const std::vector<Case> cases = {
        {"50000 100000", Runtime::SingleThread},
        {"60000 100000", Runtime::SingleThread},
        {"70000 100000", Runtime::Shared},
        {"max 100000", Runtime::SingleThread},
        {nullptr, Runtime::SingleThread},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_ / "sys");
        if (c.cpu_max != nullptr) put(kV2, c.cpu_max);
        EXPECT_EQ(choose_runtime(Mode::LogBased, root()), c.want) << (c.cpu_max ? c.cpu_max : "no files");
        // Bulk modes never look at the quota.
        for (Mode mode : {Mode::Replace, Mode::Append, Mode::Merge}) {
            EXPECT_EQ(choose_runtime(mode, root()), Runtime::Shared);
        }
    }
}

}  // namespace
}  // namespace quarry
