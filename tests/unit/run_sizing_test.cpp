// Window budgets and apply lanes per destination kind (the sizing of its
// scheme record), read through the cgroup readers from a laid-out file tree
// and through the environment.
#include "core/logbased/run_sizing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/logbased/change_store.h"
#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr std::string_view kAllKinds[] = {"postgres", "clickhouse", "mysql", "iceberg", "bigquery"};

// The sizing of a kind's scheme record.
Sizing of(std::string_view scheme) { return sizing_of(scheme).value(); }

// A cgroup version 2 tree in a temporary folder with the given limits at
// the process's own group.
class LimitTree {
public:
    LimitTree(std::optional<uint64_t> mem, std::optional<double> cores) {
        root_ = fs::temp_directory_path() /
                ("quarry-run-sizing-" + std::to_string(::getpid()) + "-" + std::to_string(seq_++));
        fs::remove_all(root_);
        put("proc/self/cgroup", "0::/app\n");
        put("proc/self/mountinfo", "24 30 0:21 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
        put("sys/fs/cgroup/app/memory.max", mem ? std::to_string(*mem) : "max");
        put("sys/fs/cgroup/app/cpu.max",
            cores ? std::to_string(static_cast<uint64_t>(*cores * 100000)) + " 100000" : "max 100000");
    }
    LimitTree(const LimitTree&) = delete;
    LimitTree& operator=(const LimitTree&) = delete;
    ~LimitTree() { fs::remove_all(root_); }
    [[nodiscard]] std::string root() const { return root_.string(); }

private:
    void put(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    static inline int seq_ = 0;
    fs::path root_;
};

TEST(RunWindowBytes, PerKindFromTheMemoryLimit) {
    ScopedEnv window("QUARRY_CDC_WINDOW_BYTES", nullptr);
    ScopedEnv budget("QUARRY_MEM_BUDGET", nullptr);
    const struct {
        std::optional<uint64_t> mem;
        uint64_t bq, others;
    } cases[] = {
        {std::nullopt, 256 * kMiB, 24 * kMiB},
        {512 * kMiB, 61 * kMiB, 24 * kMiB},
        {128 * kMiB, 13 * kMiB, 13 * kMiB / 2},
        {32 * kMiB, 2 * kMiB, kMiB},
        {8 * kMiB, 2 * kMiB, kMiB},  // below the 24 MiB held back
        {64 * kGiB, 256 * kMiB, 24 * kMiB},
    };
    for (const auto& c : cases) {
        const LimitTree tree(c.mem, std::nullopt);
        for (std::string_view kind : kAllKinds) {
            const uint64_t want = kind == "bigquery" ? c.bq : c.others;
            EXPECT_EQ(window_bytes(of(kind), tree.root()), want) << "kind " << kind << " mem " << c.mem.value_or(0);
            EXPECT_EQ(window_bytes_for(of(kind).window, c.mem), want);
        }
    }
}

TEST(RunWindowBytes, OverrideForEveryKind) {
    ScopedEnv budget("QUARRY_MEM_BUDGET", nullptr);
    const LimitTree tree(512 * kMiB, std::nullopt);
    const struct {
        const char* value;
        std::optional<uint64_t> want;  // none: the memory rule
    } cases[] = {{"1000", kMiB},        {"+40000000", 40000000},    {"0", kMiB},
                 {"64M", std::nullopt}, {" 4000000", std::nullopt}, {"-1", std::nullopt}};
    for (const auto& c : cases) {
        ScopedEnv window("QUARRY_CDC_WINDOW_BYTES", c.value);
        for (std::string_view kind : kAllKinds) {
            EXPECT_EQ(window_bytes(of(kind), tree.root()),
                      c.want.value_or(window_bytes_for(of(kind).window, 512 * kMiB)))
                << c.value << " kind " << kind;
        }
    }
    // QUARRY_MEM_BUDGET is a limit like any other.
    ScopedEnv window("QUARRY_CDC_WINDOW_BYTES", nullptr);
    ScopedEnv mem("QUARRY_MEM_BUDGET", "128M");
    EXPECT_EQ(window_bytes(of("bigquery"), tree.root()), 13 * kMiB);
    EXPECT_EQ(window_bytes(of("postgres"), tree.root()), 13 * kMiB / 2);
}

TEST(RunApplyLanes, PerKindFromTheLimits) {
    ScopedEnv lanes("QUARRY_CDC_APPLY_LANES", nullptr);
    ScopedEnv bq("QUARRY_BQ_APPLY_LANES", nullptr);
    ScopedEnv budget("QUARRY_MEM_BUDGET", nullptr);
    const struct {
        std::optional<uint64_t> mem;
        std::optional<double> cores;
        size_t ch;
    } cases[] = {
        {std::nullopt, std::nullopt, 16},
        {kGiB, 0.25, 8},      // 4 by CPU, raised to 8
        {kGiB, 0.75, 12},     // 16 × 0.75
        {kGiB, 0.78125, 13},  // 12.5 rounds away from zero
        {100 * kMiB, 2, 1},   // 4 MiB past the 96 held back
        {160 * kMiB, 2, 3},
        {96 * kMiB, std::nullopt, 1},
        {8 * kGiB, 4, 16},
        {std::nullopt, 0.5, 8},
    };
    for (const auto& c : cases) {
        const LimitTree tree(c.mem, c.cores);
        EXPECT_EQ(apply_lanes(of("clickhouse"), tree.root()), c.ch)
            << "mem " << c.mem.value_or(0) << " cores " << c.cores.value_or(0);
        EXPECT_EQ(ch_lanes_for(c.mem, c.cores), c.ch);
        for (std::string_view kind : {"postgres", "mysql", "iceberg"})
            EXPECT_EQ(apply_lanes(of(kind), tree.root()), 1u) << kind;
    }
    // NaN and negative products count as no CPU lanes, raised to 8.
    EXPECT_EQ(ch_lanes_for(std::nullopt, -1.0), 8u);
    EXPECT_EQ(ch_lanes_for(std::nullopt, std::nan("")), 8u);
    // BigQuery keeps its own rule: 8 without a limit, one per 12 MiB past 96.
    ScopedEnv mem("QUARRY_MEM_BUDGET", "156M");
    EXPECT_EQ(apply_lanes(of("bigquery")), 5u);
}

TEST(RunApplyLanes, OverrideForEveryKind) {
    ScopedEnv budget("QUARRY_MEM_BUDGET", "100M");
    const struct {
        const char* value;
        std::optional<size_t> want;  // none: each kind's own rule
    } cases[] = {{"0", 1},
                 {"+8", 8},
                 {"100", 64},
                 {"64", 64},
                 {"3", 3},
                 {" 4", std::nullopt},
                 {"-1", std::nullopt},
                 {"4x", std::nullopt},
                 {"", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    const LimitTree tree(std::nullopt, 4);
    for (const auto& c : cases) {
        ScopedEnv lanes("QUARRY_CDC_APPLY_LANES", c.value);
        EXPECT_EQ(env_apply_lanes(), c.want) << '"' << c.value << '"';
        // At 100 MiB every kind's own rule gives one lane.
        for (std::string_view kind : kAllKinds) {
            EXPECT_EQ(apply_lanes(of(kind), tree.root()), c.want.value_or(1)) << '"' << c.value << "\" kind " << kind;
        }
    }
}

}  // namespace
}  // namespace quarry::logbased::run
