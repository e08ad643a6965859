#include "core/logbased/sizing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using testing::ScopedEnv;
constexpr uint64_t kOneMiB = 1048576;
constexpr std::optional<uint64_t> kNone = std::nullopt;

TEST(RunSizing, FollowSecs) {
    const struct {
        const char* value;
        std::optional<uint64_t> want;
    } cases[] = {{nullptr, kNone}, {"", kNone}, {"abc", kNone}, {" 5", kNone},   {"0", kNone},
                 {"5", 5},         {"+5", 5},   {"5s", kNone},  {"\xff", kNone}, {"-5", kNone}};
    for (const auto& c : cases) {
        ScopedEnv env("QUARRY_FOLLOW_SECS", c.value);
        EXPECT_EQ(follow_secs(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(RunSizing, WindowMaxSecs) {
    const struct {
        const char* value;
        uint64_t want;
    } cases[] = {{nullptr, 3600},
                 {"4", 3600},
                 {"0", 3600},
                 {"5", 5},
                 {"86400", 86400},
                 {"1m", 3600},
                 {"+6", 6},
                 {"99999999999999999999", 3600},
                 {"18446744073709551615", UINT64_MAX}};
    for (const auto& c : cases) {
        ScopedEnv env("QUARRY_WINDOW_MAX_SECS", c.value);
        EXPECT_EQ(window_max_secs(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(RunSizing, WindowOverrideAndFullBudget) {
    const struct {
        const char* value;
        std::optional<uint64_t> want;
    } cases[] = {{nullptr, kNone},     {"0", kOneMiB},    {"1048575", kOneMiB},
                 {"1048577", 1048577}, {"64M", kNone}, {"10737418240", 10737418240ULL},
                 {" 1048577", kNone}};
    ScopedEnv budget("QUARRY_MEM_BUDGET", nullptr);
    for (const auto& c : cases) {
        ScopedEnv env("QUARRY_CDC_WINDOW_BYTES", c.value);
        EXPECT_EQ(env_window_override(), c.want) << (c.value ? c.value : "(unset)");
        if (c.want) {
            EXPECT_EQ(cdc_full_window_budget(), *c.want);
        }
    }
    // Without the variable the budget follows the memory limit.
    ScopedEnv unset("QUARRY_CDC_WINDOW_BYTES", "64M");
    ScopedEnv mem("QUARRY_MEM_BUDGET", "1G");
    EXPECT_EQ(cdc_full_window_budget(), 131072000u);
}

TEST(RunSizing, FullBudgetFromMemory) {
    const struct {
        std::optional<uint64_t> mem;
        uint64_t want;
    } cases[] = {{kNone, 256 * kOneMiB},
                 {1024 * kOneMiB, 131072000},
                 {2048 * kOneMiB, 253 * kOneMiB},
                 {4096 * kOneMiB, 256 * kOneMiB},
                 {512 * kOneMiB, 61 * kOneMiB},
                 {32 * kOneMiB, 2 * kOneMiB},
                 {0, 2 * kOneMiB},
                 {25165824, 2097152},
                 {2172649472ULL, 268435456}};
    for (const auto& c : cases) EXPECT_EQ(full_window_budget_for(c.mem), c.want) << c.mem.value_or(0);
}

TEST(RunSizing, BqApplyLanes) {
    const struct {
        std::optional<uint64_t> mem;
        size_t want;
    } memory[] = {{kNone, 8},      {192 * kOneMiB, 8}, {150 * kOneMiB, 4}, {120 * kOneMiB, 2},
                  {108 * kOneMiB, 1}, {0, 1},          {512 * kOneMiB, 8}};
    for (const auto& c : memory) EXPECT_EQ(bq_lanes_for(c.mem), c.want) << c.mem.value_or(0);

    ScopedEnv budget("QUARRY_MEM_BUDGET", "150M");
    const struct {
        const char* value;
        size_t want;
    } vars[] = {{"0", 1}, {"1", 1},    {"63", 63}, {"64", 64}, {"65", 64}, {"99999999999999999999", 4},
                {"x", 4}, {nullptr, 4}};
    for (const auto& c : vars) {
        ScopedEnv env("QUARRY_BQ_APPLY_LANES", c.value);
        EXPECT_EQ(bq_apply_lanes(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(RunSizing, HumanBytes) {
    const struct {
        uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 KB"},
        {1023, "1 KB"},
        {1600, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {157286400, "150 MB"},
        {1073741823, "1024 MB"},
        {1073741824, "1.0 GB"},
        {4294967296ULL, "4.0 GB"},
        {1610612736, "1.5 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(human_bytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace quarry::logbased::run
