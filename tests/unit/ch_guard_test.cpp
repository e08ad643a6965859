// The ClickHouse claim rows and peer-guard store: how a lease answer is read,
// and the store's fixed parts. Against the peer in ch_guard_live_test.cpp.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/net/clickhouse.h"
#include "core/sink/ch/guard.h"
#include "core/sink/ch/lease.h"
#include "platform/cancel.h"

namespace quarry::sink {
namespace {

using guard::ClaimState;
using naming::Artifact;

clickhouse::ChConn conn_of(const std::string& url) {
    clickhouse::ConnConfig c;
    c.wait = [](std::chrono::milliseconds, const platform::CancelToken&) {};
    return clickhouse::ChConn::parse(url, c);
}

TEST(ChLease, AnswersAreReadLenientlyNeverAsErrors) {
    const std::vector<std::pair<const char*, std::optional<ClaimState>>> cases = {
        {"120\t0\t3\n", ClaimState{120, false}},
        {"  -5\t1\t1  ", ClaimState{-5, true}},
        {"+7\t+1\t+2", ClaimState{7, true}},
        {"0\t0\t1", ClaimState{0, false}},
        {"-9223372036854775808\t0\t1", ClaimState{INT64_MIN, false}},
        {"9223372036854775807\t0\t1", ClaimState{INT64_MAX, false}},
        // Seconds that do not read count as lapsed.
        {"9223372036854775808\t0\t1", ClaimState{0, false}},
        {"soon\t0\t1", ClaimState{0, false}},
        {"1.5\t0\t1", ClaimState{0, false}},
        {"\t0\t1", std::nullopt},  // trimmed first: two fields remain
        // A collected flag that does not read means not collected.
        {"30\t256\t1", ClaimState{30, false}},
        {"30\tyes\t1", ClaimState{30, false}},
        {"30\t-1\t1", ClaimState{30, false}},
        {"30\t 2 \t1", ClaimState{30, true}},
        // Without a readable row count there is no claim.
        {"-1797232996\t0\t0\n", std::nullopt},
        {"30\t0", std::nullopt},
        {"30", std::nullopt},
        {"", std::nullopt},
        {"30\t0\tmany", std::nullopt},
        {"30\t0\t18446744073709551616", std::nullopt},
        {"30\t0\t18446744073709551615", ClaimState{30, false}},
        {"30\t0\t1\textra", ClaimState{30, false}},
    };
    for (const auto& [answer, want] : cases) EXPECT_EQ(claim_of_answer(answer), want) << answer;
}

TEST(ChGuard, LabelsLimitsAndKinds) {
    const auto analytics = conn_of("clickhouse://127.0.0.1:1/analytics");
    const auto bare = conn_of("clickhouse://127.0.0.1:1");
    ChGuard g(analytics, std::nullopt, 300);
    EXPECT_EQ(g.limit(), 1024u);
    EXPECT_EQ(g.dest_label("events"), "analytics.events");
    EXPECT_EQ(g.dest_label("events"), ch_lease_key(analytics, "events"));
    EXPECT_EQ(ChGuard(bare, std::nullopt, 300).dest_label("events"), "default.events");
    EXPECT_EQ(g.scan_kinds(), (std::vector<Artifact>{Artifact::Lock, Artifact::Staging, Artifact::New}));
    EXPECT_EQ(g.spelling(Artifact::Lock), Artifact::Lock);
    // No kinds, no query: the server at port 1 is never asked.
    const platform::CancelToken cancel;
    EXPECT_TRUE(g.list("events", {}, cancel).empty());
}

}  // namespace
}  // namespace quarry::sink
