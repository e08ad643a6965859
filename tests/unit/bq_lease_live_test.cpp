// A BigQuery run's claims and the unit scripts that write under them,
// against the local BigQuery peer (tests/support/bqpeer.py): the opening,
// renewal and close of the claims, fenced scripts committed together or not
// at all, and DDL run only while every claim holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bq_peer.h"
#include "core/coord/lease.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/sink/bq/guard.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/state_table.h"
#include "error_text.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::error_of;

TEST_F(LiveBqLease, OpeningCreatesWhatIsMissingAndReplacesItsOwnRows) {
    // No dataset yet: the opening creates it, the lease table and the fence.
    const BqConn conn = BqConn::parse(url_of(fresh_dataset(), "&location=EU"), cancel);
    const std::string tok = "0123456789abcdef";
    const std::vector<std::string> keys = {"d.s.a", "d.s.it's"};
    LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
    const auto lease = conn.table_get("_quarry_lease", cancel);
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)["schema"]["fields"], LeaseTable::fields());
    const std::string fence = fence_fq(conn, tok), lease_fq = conn.fq("_quarry_lease");
    EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence), (std::vector<std::vector<std::string>>{{"false", "0"}}));
    EXPECT_EQ(rows(conn,
                   "SELECT dest_key, collected, TIMESTAMP_DIFF(expires_at, CURRENT_TIMESTAMP(), SECOND) > 500 "
                   "FROM " +
                       lease_fq + " ORDER BY dest_key"),
              (std::vector<std::vector<std::string>>{{"d.s.a", "false", "true"}, {"d.s.it's", "false", "true"}}));

    // A fenced script counts in the fence; a second opening keeps the fence
    // and its count and replaces only this run's rows.
    logbased::dest_bq::run_fenced(conn, tok, keys, std::vector<std::vector<std::string>>{{"SELECT 1;"}}, cancel);
    (void)conn.query("INSERT INTO " + lease_fq + " VALUES ('d.s.a', 'another1234567ab', CURRENT_TIMESTAMP(), FALSE)",
                     cancel);
    LeaseTable::of(conn).open(conn, std::vector<std::string>{"d.s.c"}, tok, 600, cancel);
    EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence), (std::vector<std::vector<std::string>>{{"false", "1"}}));
    EXPECT_EQ(rows(conn, "SELECT dest_key, token FROM " + lease_fq + " ORDER BY token"),
              (std::vector<std::vector<std::string>>{{"d.s.c", tok}, {"d.s.a", "another1234567ab"}}));
    EXPECT_EQ(LeaseTable::of(conn).unclaimed(conn, tok, cancel), std::vector<std::string>{"d.s.c"});
    EXPECT_EQ(LeaseTable::of(conn).renew(conn, tok, 900, cancel), 1u);
    EXPECT_EQ(rows(conn, "SELECT TIMESTAMP_DIFF(expires_at, CURRENT_TIMESTAMP(), SECOND) > 800 FROM " + lease_fq +
                             " WHERE token = '" + tok + "'"),
              (std::vector<std::vector<std::string>>{{"true"}}));

    // A failing opening script takes the fence it may have made with it.
    peer.fault({{"job_errors", {{{"reason", "invalidQuery"}, {"message", "opening refused"}}}}});
    const Error e = error_of([&] { LeaseTable::of(conn).open(conn, keys, tok, 600, cancel); });
    EXPECT_NE(e.message().find("opening refused"), std::string::npos) << e.message();
    EXPECT_FALSE(conn.table_get("_quarry_fence" + tok, cancel));

    LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
    close_run(conn, tok, cancel);
    EXPECT_FALSE(conn.table_get("_quarry_fence" + tok, cancel));
    close_run(conn, tok, cancel);  // gone already: no error
}

// BigQuery commits each statement of the opening script on its own: one that
// fails leaves those before it. A transient failure re-runs the whole script,
// which must then end with the one fence row and the run's rows; a lasting
// one must leave neither the fence nor a row of the run.
TEST_F(LiveBqLease, AnOpeningThatFailsHalfwayLeavesNothingOrEndsWhole) {
    struct Case {
        const char* what;
        const char* statement;  // the failing statement's text holds this
        const char* reason;
        bool opens;
    };
    const Case cases[] = {
        {"transient, at the lease rows", "(dest_key, token, expires_at, collected)", "backendError", true},
        {"transient, at the deletion of the run's rows", "DELETE FROM", "backendError", true},
        {"lasting, at the lease rows", "(dest_key, token, expires_at, collected)", "invalidQuery", false},
        {"lasting, at the deletion of the run's rows", "DELETE FROM", "invalidQuery", false},
        {"lasting, at the fence row", "(claimed, n)", "invalidQuery", false},
    };
    for (const Case& c : cases) {
        const BqConn conn = fresh();
        const std::string tok = "0a1b2c3d4e5f6a7b";
        const std::vector<std::string> keys = {"d.s.a", "d.s.b"};
        LeaseTable::of(conn).open(conn, std::vector<std::string>{"d.s.warm"}, "ffffffffffffffff", 600, cancel);
        peer.fault({{"statement_errors", {{{"contains", c.statement},
                                           {"reason", c.reason},
                                           {"message", std::string(c.reason) + " fault"}}}}});
        const std::string fence = fence_fq(conn, tok), lease_fq = conn.fq("_quarry_lease");
        const auto run_rows = [&] {
            return rows(conn, "SELECT dest_key, collected FROM " + lease_fq + " WHERE token = '" + tok +
                                  "' ORDER BY dest_key");
        };
        if (c.opens) {
            LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
            const std::string script = LeaseTable::of(conn).open_script(fence, tok, keys, 600);
            EXPECT_EQ(peer.state()["sql_runs"][script], 2) << c.what;  // the failed run, then the whole again
            EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence),
                      (std::vector<std::vector<std::string>>{{"false", "0"}}))
                << c.what;
            EXPECT_EQ(run_rows(), (std::vector<std::vector<std::string>>{{"d.s.a", "false"}, {"d.s.b", "false"}}))
                << c.what;
        } else {
            const Error e = error_of([&] { LeaseTable::of(conn).open(conn, keys, tok, 600, cancel); });
            EXPECT_NE(e.message().find("invalidQuery fault"), std::string::npos) << c.what << ": " << e.message();
            EXPECT_FALSE(conn.table_get("_quarry_fence" + tok, cancel)) << c.what;
            EXPECT_TRUE(run_rows().empty()) << c.what;
            // Nothing is left that the next opening trips over.
            LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
            EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence),
                      (std::vector<std::vector<std::string>>{{"false", "0"}}))
                << c.what;
        }
        // Another run's rows are never touched.
        EXPECT_EQ(rows(conn, "SELECT dest_key FROM " + lease_fq + " WHERE token = 'ffffffffffffffff'"),
                  (std::vector<std::vector<std::string>>{{"d.s.warm"}}))
            << c.what;
        peer.reset();
    }
}

TEST_F(LiveBqLease, ClosesCommitTogetherAndStopOnceTheClaimIsCollected) {
    const BqConn conn = fresh();
    const std::string tok = "fedcba9876543210";
    const std::vector<std::string> keys = {"d.s.t1", "d.s.t2"};
    // Expiring at once, so that a peer guard may collect the claims.
    LeaseTable::of(conn).open(conn, keys, tok, 0, cancel);
    (void)conn.table_create("_quarry_state", StateTable::fields(), cancel);
    for (const char* t : {"t1", "t2"}) (void)conn.query("CREATE TABLE " + conn.fq(t) + " (v INT64)", cancel);
    const auto written = [&] {
        return rows(conn, "SELECT dest_table, watermark FROM " + conn.state_fq() + " ORDER BY dest_table, watermark");
    };

    peer.reset();
    close(conn, tok, keys, {"s.t1", "d.s.t2"}, 1);
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);  // both tables and both state rows in one script
    EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"t1", "101"}, {"t2", "101"}}));

    // Claimed but not yet deleted: the fenced script raises the marker.
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = TRUE WHERE TRUE", cancel);
    Error e = error_of([&] { close(conn, tok, keys, {"t1"}, 2); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = FALSE WHERE TRUE", cancel);

    // A peer guard collects one claim and deletes the fence table: the next
    // close is refused the same way and writes nothing.
    BqGuard guard(conn);
    EXPECT_EQ(guard.lease_claim("d.s.t1", tok, cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(LeaseTable::of(conn).unclaimed(conn, tok, cancel), std::vector<std::string>{"d.s.t2"});
    e = error_of([&] { close(conn, tok, keys, {"t1", "t2"}, 3); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"t1", "101"}, {"t2", "101"}}));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));
}

// More than one script: the jobs of one session's transaction, so a failure
// in any of them commits none, and no job runs after it.
TEST_F(LiveBqLease, AFailureInAnyScriptOfAUnitCommitsNoneOfThem) {
    const BqConn conn = fresh();
    const std::string tok = "00112233445566ff";
    const std::vector<std::string> keys = {"d.s.t1"};
    LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
    for (const char* t : {"t1", "t2"}) (void)conn.query("CREATE TABLE " + conn.fq(t) + " (v INT64)", cancel);
    const std::string missing = "INSERT INTO " + conn.fq("missing") + " (v) VALUES (9);";
    struct Case {
        const char* what;
        bool claimed;  // the claim is lost before the close
        std::vector<std::vector<std::string>> scripts;
        ErrorKind kind;
        size_t jobs;  // script jobs inserted, the ending of the session included
    };
    const std::vector<Case> cases = {
        {"the last script fails",
         false,
         {{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"},
          {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (2);"},
          {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (3);", missing}},
         ErrorKind::Transfer,
         4},
        {"the middle script fails: the last never runs",
         false,
         {{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"},
          {missing},
          {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (3);"}},
         ErrorKind::Transfer,
         3},
        {"the claim is lost: the first script refuses",
         true,
         {{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"}, {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (2);"}},
         ErrorKind::Locked,
         1},
    };
    for (const auto& c : cases) {
        (void)conn.query(
            "UPDATE " + fence_fq(conn, tok) + " SET claimed = " + (c.claimed ? "TRUE" : "FALSE") + " WHERE TRUE",
            cancel);
        peer.reset();
        const Error e = error_of([&] { logbased::dest_bq::run_fenced(conn, tok, keys, c.scripts, cancel); });
        EXPECT_EQ(e.kind(), c.kind) << c.what;
        if (c.kind == ErrorKind::Locked) EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message()) << c.what;
        else EXPECT_NE(e.message().find("missing"), std::string::npos) << c.what << ": " << e.message();
        EXPECT_EQ(peer.inserted_job_ids().size(), c.jobs) << c.what;
        EXPECT_TRUE(rows(conn, "SELECT v FROM " + conn.fq("t1")).empty()) << c.what;
        EXPECT_TRUE(rows(conn, "SELECT v FROM " + conn.fq("t2")).empty()) << c.what;
        EXPECT_EQ(rows(conn, "SELECT n FROM " + fence_fq(conn, tok)), (std::vector<std::vector<std::string>>{{"0"}}))
            << c.what;
    }
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = FALSE WHERE TRUE", cancel);
    peer.reset();
    logbased::dest_bq::run_fenced(
        conn, tok, keys,
        std::vector<std::vector<std::string>>{{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"},
                                              {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (2);"}},
        cancel);
    EXPECT_EQ(peer.inserted_job_ids().size(), 3u);  // two scripts and the session's ending
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t2")), (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(rows(conn, "SELECT n FROM " + fence_fq(conn, tok)), (std::vector<std::vector<std::string>>{{"1"}}));

    // A statement without its ';' stops the close before any job starts.
    peer.reset();
    const Error open = error_of([&] {
        logbased::dest_bq::run_fenced(conn, tok, keys,
                                      std::vector<std::vector<std::string>>{{"SELECT 1;"}, {"SELECT 2"}}, cancel);
    });
    EXPECT_EQ(open.kind(), ErrorKind::Transfer);
    EXPECT_TRUE(peer.inserted_job_ids().empty());
}

TEST_F(LiveBqLease, GuardedDdlRunsOnlyWhileEveryKeyIsHeld) {
    const BqConn conn = fresh();
    const std::string tok = "aabbccddeeff0011";
    const std::vector<std::string> keys = {"d.s.b", "d.s.a", "d.s.b"};
    LeaseTable::of(conn).open(conn, std::vector<std::string>{"d.s.a", "d.s.b"}, tok, 600, cancel);
    const auto ddl = [&](const std::string& table, uint64_t spare) {
        logbased::dest_bq::run_owned(
            conn,
            logbased::dest_bq::guarded_ddl_script(fence_fq(conn, tok), conn.fq("_quarry_lease"), tok, keys, spare,
                                                  "CREATE TABLE " + conn.fq(table) + " (v INT64);"),
            keys, tok, cancel);
    };
    ddl("g1", 300);
    EXPECT_TRUE(conn.table_get("g1", cancel));
    // Too little time left on the claims, or one of them collected: no DDL.
    Error e = error_of([&] { ddl("g2", 700); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    (void)conn.query("UPDATE " + conn.fq("_quarry_lease") + " SET collected = TRUE WHERE dest_key = 'd.s.a'", cancel);
    e = error_of([&] { ddl("g3", 300); });
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    EXPECT_FALSE(conn.table_get("g2", cancel));
    EXPECT_FALSE(conn.table_get("g3", cancel));
}

}  // namespace
}  // namespace quarry::sink::bigquery
