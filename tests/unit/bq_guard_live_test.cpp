// The BigQuery guard against the local BigQuery peer
// (tests/support/bqpeer.py): the listing of a table's objects, markers, the
// claims read and collected, the sweep of a run's objects.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bq_peer.h"
#include "core/common/naming.h"
#include "core/sink/bq/guard.h"
#include "core/sink/bq/lease.h"
#include "error_text.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::error_of;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class LiveBqGuard : public LiveBq {};

// Fills a dataset with enough names to need a second page, and mixes in names the listing must
// leave out.
TEST_F(LiveBqGuard, ListsAcrossPagesAndClassifiesLoaderNumbers) {
    const BqConn conn = fresh();
    BqGuard guard(conn);
    const std::string table = "orders";
    std::vector<std::string> names;
    for (int i = 0; i < 1100; ++i) {
        // A different token for each i keeps the names unique, although the loader number added
        // below repeats every seven.
        const std::string tok = naming::base36(static_cast<uint64_t>(i), 16);
        names.push_back(naming::artifact_ident_tok(table, naming::Artifact::Staging, kNameLimit, tok) + "_" +
                        std::to_string(i % 7));
    }
    const std::string lock =
        naming::artifact_ident_tok(table, naming::Artifact::Lock, kNameLimit, std::string(16, 'z'));
    // Has the form of a numbered staging name but ends in a letter, so it must not be listed.
    const std::string lettered =
        naming::artifact_ident_tok(table, naming::Artifact::Staging, kNameLimit, std::string(16, 'y')) + "_x";
    names.push_back(lock);
    names.push_back(lettered);
    for (int i = 0; i < 50; ++i) names.push_back("other_" + std::to_string(i));
    (void)peer.call("POST", "/_peer/tables", {{"dataset", conn.dataset}, {"names", names}});

    const auto kinds = guard.scan_kinds();
    // Comes after the setup, so that the two log entries expected below are the listing's own
    // requests.
    peer.reset();
    const auto listed = guard.list(table, kinds, cancel);
    // 1100 staging objects and the lock. The lettered name and the 50 other tables are left out.
    ASSERT_EQ(listed.size(), 1101u);
    std::map<std::string, std::string> by_handle;
    for (const auto& l : listed) by_handle[l.handle] = l.name;
    EXPECT_EQ(by_handle.at(lock), lock);
    EXPECT_EQ(by_handle.count(lettered), 0u);
    // names[3] ends in _3, and dropping those two characters gives the logical name. The handle
    // keeps the number, since it names the table that really exists. One digit is enough because i
    // % 7 stays below ten.
    EXPECT_EQ(by_handle.at(names[3]), names[3].substr(0, names[3].size() - 2));
    const auto log = peer.log();
    ASSERT_EQ(log.size(), 2u);  // one stem, two pages
    EXPECT_NE(log[1].find("&pageToken="), std::string::npos);

    // Hits just the request for the second page. The first page has been read by then, and the
    // listing must fail rather than return that part as if it were complete.
    peer.fault({{"faults", {{{"contains", "pageToken="}, {"status", 500}, {"body", "boom"}}}}});
    const Error e = error_of([&] { (void)guard.list(table, kinds, cancel); });
    EXPECT_NE(e.message().find("500 Internal Server Error"), std::string::npos) << e.message();
}

TEST_F(LiveBqGuard, MarkerCreatesAMissingDataset) {
    const std::string ds = fresh_dataset();
    const BqConn conn = BqConn::parse(url_of(ds, "&location=EU"), cancel);
    BqGuard guard(conn);
    guard.create_marker("t__marker__quarry_lock", cancel);
    // Creating a marker that is already there must succeed, as must the second drop below, so
    // either step can be repeated.
    guard.create_marker("t__marker__quarry_lock", cancel);
    const auto t = conn.table_get("t__marker__quarry_lock", cancel);
    ASSERT_TRUE(t);
    // The marker is an ordinary table with the lock's schema.
    EXPECT_EQ((*t)["schema"]["fields"], lock_schema_fields());
    guard.drop_object("t__marker__quarry_lock", cancel);
    guard.drop_object("t__marker__quarry_lock", cancel);
    EXPECT_FALSE(conn.table_get("t__marker__quarry_lock", cancel));
}

TEST_F(LiveBqGuard, LeasesAreReadAndClaimedByTheRowsCondition) {
    const BqConn conn = fresh();
    BqGuard guard(conn);
    // A missing table reads as no lease and not as an error, so a first run needs no setup.
    EXPECT_EQ(guard.lease_get("ds.t", "tok", cancel), std::nullopt);  // no lease table yet
    {
        const BqConn nowhere = BqConn::parse(url_of(fresh_dataset()), cancel);
        EXPECT_EQ(LeaseTable::of(nowhere).read(nowhere, "ds.t", "tok", cancel), std::nullopt);  // no dataset either
    }
    // Built by hand instead of by opening a lease, so that the test can choose expiry times,
    // including past ones.
    const std::string lease = conn.fq("_quarry_lease");
    (void)conn.query("CREATE TABLE " + lease + " (dest_key STRING, token STRING, expires_at TIMESTAMP, collected BOOL)",
                     cancel);
    // Holds a quote and a backslash, so a query that puts the key in unescaped would break or
    // match the wrong row.
    const std::string quoted_key = "d.it's \\ key";
    // The expiry is counted from the server's clock; negative seconds give a lease that has
    // already lapsed.
    auto add_row = [&](const std::string& key, const std::string& token, int secs) {
        (void)conn.query("INSERT INTO " + lease + " VALUES ('" + sql_str(key) + "', '" + sql_str(token) +
                             "', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " + std::to_string(secs) +
                             " SECOND), FALSE)",
                         cancel);
    };
    // A fence is a table for one token with a single row, here not yet claimed and with a count of
    // 0.
    auto add_fence = [&](const std::string& token) {
        (void)conn.query("CREATE TABLE " + fence_fq(conn, token) + " (claimed BOOL, n INT64)", cancel);
        (void)conn.query("INSERT INTO " + fence_fq(conn, token) + " VALUES (FALSE, 0)", cancel);
    };
    add_row(quoted_key, "lapsed", -5);
    // This is quoted_key with its backslash removed, which leaves two spaces. If the escaping lost
    // the backslash, the claim would hit this row instead.
    add_row("d.it's  key", "lapsed", -5);  // a near-identical key that must stay untouched
    add_fence("lapsed");
    add_row(quoted_key, "renewed", 600);
    add_fence("renewed");

    const auto before = guard.lease_get(quoted_key, "lapsed", cancel);
    ASSERT_TRUE(before);
    EXPECT_LT(before->secs_left, 0);
    EXPECT_FALSE(before->collected);

    // Starts the count of SQL runs afresh for the check of the fence update.
    peer.reset();
    // The lease ran out five seconds before it was added, so the claim succeeds. It marks the
    // fence as claimed, deletes the fence table and sets collected on the lease row, which itself
    // stays.
    EXPECT_EQ(guard.lease_claim(quoted_key, "lapsed", cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(peer.sql_runs("UPDATE " + fence_fq(conn, "lapsed") + " SET claimed = TRUE WHERE TRUE;"), 1);
    EXPECT_FALSE(conn.table_get("_quarry_fencelapsed", cancel));
    EXPECT_TRUE(guard.lease_get(quoted_key, "lapsed", cancel)->collected);
    EXPECT_FALSE(guard.lease_get("d.it's  key", "lapsed", cancel)->collected);

    // With about 600 seconds left the lease is still held, so the claim must change nothing: the
    // row stays uncollected and the fence stays in place.
    EXPECT_EQ(guard.lease_claim(quoted_key, "renewed", cancel), guard::ClaimOutcome::Busy);
    const auto renewed = guard.lease_get(quoted_key, "renewed", cancel);
    // Leaves 100 seconds of slack for the time the test itself takes.
    EXPECT_GT(renewed->secs_left, 500);
    EXPECT_FALSE(renewed->collected);
    EXPECT_TRUE(conn.table_get("_quarry_fencerenewed", cancel));

    // Collected already and its fence gone: taken again, the missing fence ignored.
    EXPECT_EQ(guard.lease_claim(quoted_key, "lapsed", cancel), guard::ClaimOutcome::Taken);
    // No row has this token, which is reported apart from a lease that is still held.
    EXPECT_EQ(guard.lease_claim(quoted_key, "none", cancel), guard::ClaimOutcome::Absent);

    // Closing deletes the lease row, where a claim just marks it. The last check shows that the
    // other key's row survives.
    guard.lease_close(quoted_key, "renewed", cancel);
    EXPECT_EQ(guard.lease_get(quoted_key, "renewed", cancel), std::nullopt);
    EXPECT_TRUE(guard.lease_get("d.it's  key", "lapsed", cancel));
}

TEST_F(LiveBqGuard, SweepDeletesWhatExists) {
    const BqConn conn = fresh();
    BqGuard guard(conn);
    const std::string tok(16, 'q');
    const std::string cdc = naming::artifact_ident_tok("t", naming::Artifact::Cdc, kNameLimit, tok);
    // Just this one object of the run is created, so the sweep cannot count on finding a full set.
    conn.table_create(cdc, Json::array(), cancel);
    // The sweep gets the table and token, not the object's name, so it must arrive at the same
    // name as the one built above.
    guard.sweep_run("t", tok, cancel);
    EXPECT_FALSE(conn.table_get(cdc, cancel));
}

}  // namespace
}  // namespace quarry::sink::bigquery
