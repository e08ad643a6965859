// The replica identity a binlog dump presents, and its follow time.

#include "core/logbased/binlog_follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/logbased/sizing.h"

namespace quarry::logbased::myrun {
namespace {

TEST(BinlogFollow, ReplicaServerIds) {
    // The high part comes from the key alone, the low 16 bits from the phase.
    EXPECT_EQ(replica_server_id("", 0, 0, 0), 0x411C0000u);
    EXPECT_EQ(replica_server_id("", 1, 2, 4), 0x411C0007u);
    EXPECT_EQ(replica_server_id("abc", 0, 0, 0), 0x5A470000u);  // FNV-1a("abc") = 0x1A47E90B
    EXPECT_EQ(replica_server_id("abc", 0x12345, 0x10000, 999'999'999),
              0x5A470000u | ((0x12345u ^ 0x10000u ^ 999'999'999u) & 0xFFFFu));
    for (uint32_t i = 0; i < 2000; ++i) {
        const std::string key = "mysql://h:3306/db::t" + std::to_string(i) + "\x1e" + "other";
        const uint32_t id = replica_server_id(key, i, 4'000'000 - i, i * 7919);
        EXPECT_GE(id, 0x40000000u);
        EXPECT_LE(id, 0x7FFFFFFFu);
        EXPECT_EQ(id & 0xFFFF0000u, replica_server_id(key, 0, 0, 0));
    }
}

TEST(BinlogFollow, AFollowTimeTheClockCannotHoldHasNoEnd) {
    EXPECT_FALSE(run::deadline_after(UINT64_MAX).has_value());
    EXPECT_FALSE(run::deadline_after(uint64_t{1} << 62).has_value());
    const auto soon = run::deadline_after(5);
    ASSERT_TRUE(soon.has_value());
    EXPECT_GT(*soon, std::chrono::steady_clock::now() + std::chrono::seconds(4));
}

}  // namespace
}  // namespace quarry::logbased::myrun
