/*
 * Checks how much WAL a replication slot may hold back before it is worth a warning, and the
 * wording of that warning. The threshold is read from an environment variable; the report then
 * combines it with the retained bytes and the server's own cap setting. The result carries a flag,
 * a text for people and four ordered fields for machines, which must agree with one another.
 */
#include "core/logbased/slot_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using quarry::testing::ScopedEnv;

constexpr uint64_t kWalGiB = uint64_t{1} << 30;

// Suffixes are binary, case is ignored and blanks are trimmed. A value that cannot be read, such
// as "1.5G", falls back to 4 GiB like an unset one, while "0" is kept as zero.
TEST(SlotWalWarn, ThresholdFromEnvironment) {
    const struct {
        const char* value;
        uint64_t want;
    } cases[] = {{nullptr, 4 * kWalGiB},  {"1K", 1024}, {"1G", kWalGiB}, {"1.5G", 4 * kWalGiB}, {"", 4 * kWalGiB},
                 {" 512 m ", 512u << 20}, {"0", 0}};
    for (const auto& c : cases) {
        ScopedEnv env("QUARRY_SLOT_WAL_WARN", c.value);
        EXPECT_EQ(slot_wal_warn(), c.want) << (c.value ? c.value : "unset");
    }
}

TEST(SlotWalReport, EventNoteAndWarningTexts) {
    const std::string lead = "slot s is holding 6.0 GB of WAL on the source";
    const std::string body =
        ". That WAL cannot be freed until this drain confirms it, so a schedule that stops holds the source's disk "
        "hostage.";
    const std::string unlimited =
        " max_slot_wal_keep_size is unlimited on this server: set it to bound the damage (an over-cap slot is "
        "invalidated instead, which quarry reports as slot-is-GONE and recovers from with a fresh bootstrap).";
    const std::string growing = " and growing past four times the warning threshold";
    // Reaching the threshold exactly already warns. The growing clause needs more than four times
    // it: 6 GiB passes 4 x 1 GiB. A cap that is -1, empty or unknown counts as unlimited. In the
    // last row, four times the threshold would wrap to just below the retained value in 64 bits
    // and add the clause by mistake.
    const struct {
        uint64_t retained, warn_at;
        std::optional<std::string> keep;
        bool warning;
        std::string text;
    } cases[] = {
        {6 * kWalGiB, 4 * kWalGiB, "10GB", true, lead + body},
        {6 * kWalGiB, 4 * kWalGiB, "-1", true, lead + body + unlimited},
        {6 * kWalGiB, 4 * kWalGiB, " -1\n", true, lead + body + unlimited},
        {6 * kWalGiB, 4 * kWalGiB, "", true, lead + body + unlimited},
        {6 * kWalGiB, 4 * kWalGiB, std::nullopt, true, lead + body + unlimited},
        {6 * kWalGiB, kWalGiB, "10GB", true, lead + growing + body},
        {6 * kWalGiB, kWalGiB, "-1", true, lead + growing + body + unlimited},
        {4 * kWalGiB, 4 * kWalGiB, "10GB", true, "slot s is holding 4.0 GB of WAL on the source" + body},
        {150u << 20, 4 * kWalGiB, std::nullopt, false, "slot s retains 150 MB of WAL"},
        {0, 4 * kWalGiB, std::nullopt, false, "slot s retains 0 KB of WAL"},
        {UINT64_MAX, UINT64_MAX / 2, "1MB", true, "slot s is holding 17179869184.0 GB of WAL on the source" + body},
    };
    for (const auto& c : cases) {
        const WalReport r = wal_report("s", c.retained, c.warn_at, c.keep);
        EXPECT_EQ(r.warning, c.warning) << c.retained;
        EXPECT_EQ(r.text, c.text) << c.retained;
        ASSERT_EQ(r.fields.size(), 4u);
        EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"slot", "s"}));
        EXPECT_EQ(r.fields[1], (std::pair<std::string, std::string>{"retained_bytes", std::to_string(c.retained)}));
        EXPECT_EQ(r.fields[2], (std::pair<std::string, std::string>{"warn_at_bytes", std::to_string(c.warn_at)}));
        EXPECT_EQ(r.fields[3].first, "over_threshold");
        EXPECT_EQ(r.fields[3].second, c.warning ? "true" : "false");
    }
    // The fields keep exact bytes, while the text rounds to a unit.
    EXPECT_EQ(wal_report("s", 6 * kWalGiB, 4 * kWalGiB, "-1").fields[1].second, "6442450944");
}

}  // namespace
}  // namespace quarry::logbased::run
