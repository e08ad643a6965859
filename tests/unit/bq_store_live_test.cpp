// The BigQuery change store against the local BigQuery peer
// (tests/support/bqpeer.py), through the destination interface: units that
// commit their tables with their state rows, the state read, a tenure from
// claim to give-back, swaps, clustering and the target's kind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bq_peer.h"
#include "core/common/naming.h"
#include "core/coord/lease.h"
#include "core/coord/tenure.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_bq/store.h"
#include "core/sink/bq/guard.h"
#include "core/sink/bq/state_table.h"
#include "error_text.h"
#include "scoped_env.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::error_of;

// The blocks build on one another and can't be reordered: one store, one token and one pair of
// claims serve them all, and each block expects the state rows the earlier closes left behind.
// Those go from t1 at 10 and t2 at 11, to t1 at 12, to t2 alone, to none.
TEST_F(LiveBqStore, AUnitCommitsItsTablesWithTheirStateRows) {
    const auto s = store();
    const BqConn& conn = s->conn();
    logbased::ChangeStore& dest = *s;
    const std::string tok = "0a1b2c3d4e5f6a7b";
    // The key is the dataset plus the last part of the name, so "shop.public.t1" and plain "t1"
    // share one claim. Two runs that spell the same target differently therefore still meet on the
    // same key.
    EXPECT_EQ(dest.lease_key("shop.public.t1"), conn.dataset + ".t1");
    const std::vector<std::string> keys = {dest.lease_key("shop.public.t1"), dest.lease_key("t2")};
    // The claims have to stand before any unit is opened or closed, since each guarded write below
    // is checked against these keys and this token.
    dest.lease_open(keys, tok, cancel);
    for (const char* t : {"t1", "t2"}) (void)conn.query("CREATE TABLE " + conn.fq(t) + " (v INT64)", cancel);

    // Opening sends nothing; an empty push adds no group; both tables and
    // both state rows commit in one script, the state table made first.
    peer.reset();
    Unit unit = dest.open_unit(keys, tok, cancel);
    EXPECT_TRUE(peer.log().empty());
    bq(unit).push("shop.public.t1", {"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"});
    bq(unit).push("t2", {});
    EXPECT_EQ(bq(unit).groups().size(), 1u);
    // The t2 mark has no pushed statements behind it, yet its state row must still be written: a
    // table with nothing to apply moves its position on all the same. The marks carry source-side
    // names, while the rows read back below carry the bare ones, "t1" and "t2".
    const Watermark first[] = {Watermark::set("shop.public.t1", "src", 10, 1), Watermark::set("s.t2", "src", 11, 0)};
    dest.close_unit(std::move(unit), first, tok, cancel);
    // One job means one script for the tables and the state. With two, a failure between them
    // could leave rows applied without their position, or a position without its rows.
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);
    EXPECT_EQ(state(conn), (std::vector<std::vector<std::string>>{{"t1", "src", "10", "1"}, {"t2", "src", "11", "0"}}));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));

    // The state table is made sure of once per store.
    peer.reset();
    const Watermark second[] = {Watermark::set("t1", "src", 12, 2)};
    // Nothing is pushed here, so the single job counted below is the close carrying its state row.
    // A repeated check or creation of the state table would show up as a log line naming it.
    dest.close_unit(dest.open_unit(keys, tok, cancel), second, tok, cancel);
    for (const auto& line : peer.log()) EXPECT_EQ(line.find("_quarry_state"), std::string::npos) << line;
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);

    // The clearing form: the state rows go; the pending rows too once that
    // table exists.
    const Watermark clear[] = {Watermark::clear("t1", "src")};
    // Clearing is limited to the pair it names: t1 loses its row, while t2 stays at 11 under the
    // same source.
    dest.close_unit(dest.open_unit(keys, tok, cancel), clear, tok, cancel);
    EXPECT_EQ(state(conn), (std::vector<std::vector<std::string>>{{"t2", "src", "11", "0"}}));
    // This "no" must not be remembered. The pending table is made by hand just below, and the next
    // clear has to notice it, or the pending row of t2 would survive. Only a "yes" may be kept, as
    // the empty log further down shows.
    EXPECT_FALSE(s->pending_exists(cancel));
    (void)conn.query("CREATE TABLE " + conn.fq("_quarry_cdc_pending") + " (dest_table STRING, source_id STRING)",
                     cancel);
    (void)conn.query("INSERT INTO " + conn.fq("_quarry_cdc_pending") + " VALUES ('t2', 'src'), ('t2', 'other')",
                     cancel);
    // The qualified "x.t2" is matched as "t2", and only together with the source "src". Of the two
    // pending rows, ('t2', 'src') goes and ('t2', 'other') stays.
    const Watermark clear2[] = {Watermark::clear("x.t2", "src")};
    dest.close_unit(dest.open_unit(keys, tok, cancel), clear2, tok, cancel);
    EXPECT_TRUE(state(conn).empty());
    EXPECT_EQ(rows(conn, "SELECT source_id FROM " + conn.fq("_quarry_cdc_pending")),
              (std::vector<std::vector<std::string>>{{"other"}}));
    peer.reset();
    EXPECT_TRUE(s->pending_exists(cancel));  // found once: asked no more
    EXPECT_TRUE(peer.log().empty());

    // Guarded DDL runs at once while the claims hold.
    Unit u = dest.open_unit(keys, tok, cancel);
    // The DDL does not wait for a close: the table is already there while the unit is still open.
    // This same unit is kept on purpose, to be used again after its claim has been lost.
    bq(u).ddl("CREATE TABLE " + conn.fq("made") + " (v INT64);", cancel);
    EXPECT_TRUE(conn.table_get("made", cancel));

    // A unit of another store, or none, is refused with nothing written.
    const auto other = store();
    // The reset comes after the second store is made, so that requests sent while connecting don't
    // count against the empty log expected below.
    peer.reset();
    // The foreign unit is opened with the same keys and token, so the store that made it is the
    // one thing that differs. Holding the right claims is not enough to pass.
    EXPECT_EQ(error_of([&] { dest.close_unit(other->open_unit(keys, tok, cancel), second, tok, cancel); }).message(),
              logbased::unit_mismatch().message());
    EXPECT_EQ(error_of([&] { dest.close_unit(nullptr, second, tok, cancel); }).message(),
              logbased::unit_mismatch().message());
    EXPECT_TRUE(peer.log().empty());

    // A finish drops what older runs left for the table.
    const std::string left = logbased::dest_bq::legacy_scratch("t1").front();
    (void)conn.query("CREATE TABLE " + conn.fq(left) + " (v INT64)", cancel);
    dest.bootstrap_finish(*u, "t1", std::vector<std::string>{"v"}, cancel);
    EXPECT_FALSE(conn.table_get(left, cancel));

    // Collected: the guarded DDL and the next close are refused naming the
    // unit's keys, and nothing more is written.
    BqGuard collector(conn);
    (void)conn.query("UPDATE " + conn.fq("_quarry_lease") +
                         " SET expires_at = TIMESTAMP_SUB(CURRENT_TIMESTAMP(), "
                         "INTERVAL 1 HOUR) WHERE TRUE",
                     cancel);
    // Back-dating the lease rows stands in for waiting out their lifetime, which lets the
    // collector take the claim at once. It takes only keys[0], yet the refusals below name both
    // keys: a unit that has lost one claim is refused as a whole.
    EXPECT_EQ(collector.lease_claim(keys[0], tok, cancel), guard::ClaimOutcome::Taken);
    Error lost = error_of([&] { bq(u).ddl("CREATE TABLE " + conn.fq("late") + " (v INT64);", cancel); });
    EXPECT_EQ(lost.kind(), ErrorKind::Locked);
    EXPECT_EQ(lost.message(), lease::no_longer_holds(keys).message());
    // Pushing still works after the loss because it only queues statements in the unit. The
    // refusal comes at the close, and the last check shows t1 still holding just the 1.
    bq(u).push("t1", {"INSERT INTO " + conn.fq("t1") + " (v) VALUES (2);"});
    lost = error_of([&] { dest.close_unit(std::move(u), second, tok, cancel); });
    EXPECT_EQ(lost.kind(), ErrorKind::Locked);
    EXPECT_EQ(lost.message(), lease::no_longer_holds(keys).message());
    EXPECT_FALSE(conn.table_get("late", cancel));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(LiveBqStore, TheApplyLineIsWrittenOnlyUnderDebugWhenScriptsRan) {
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "77aa88bb99cc00dd";
    const std::vector<std::string> keys = {s->lease_key("t")};
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (v INT64)", cancel);
    // Each call opens a unit of its own. The capture starts after the push, so the returned text
    // holds only what close_unit itself wrote to stderr. No marks are passed, which leaves the
    // pushed statement as the only reason for a script to run.
    const auto close = [&](bool write) {
        Unit unit = s->open_unit(keys, tok, cancel);
        if (write) bq(unit).push("t", {"INSERT INTO " + conn.fq("t") + " (v) VALUES (1);"});
        ::testing::internal::CaptureStderr();
        s->close_unit(std::move(unit), {}, tok, cancel);
        return ::testing::internal::GetCapturedStderr();
    };
    {
        // The store was made before this variable was touched, and the same store later obeys the
        // new value, so the debug setting is looked up after connecting. The inner scope ends
        // before the variable is set to "1".
        quarry::testing::ScopedEnv debug("QUARRY_DEBUG", nullptr);
        EXPECT_EQ(close(true), "");
    }
    quarry::testing::ScopedEnv debug("QUARRY_DEBUG", "1");
    // With debug on but nothing pushed and no marks, no script runs, so there is nothing to
    // report.
    EXPECT_EQ(close(false), "");
    const std::string line = close(true);
    // One push to one table gives the two counts of 1. Only the two ends of the line are compared,
    // and the text between them is left open.
    EXPECT_TRUE(line.starts_with("[bq apply] 1 table(s) committed in 1 fenced script job(s), ")) << line;
    EXPECT_TRUE(line.ends_with("s\n")) << line;
}

TEST_F(LiveBqStore, ATenureFromClaimToGiveBack) {
    ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
    const auto s = store(30);
    const BqConn& conn = s->conn();
    // The target is created before any claim is taken, so the dataset has to be made here first.
    conn.ensure_dataset(cancel);
    (void)conn.table_create("orders", Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
    const std::string name = "shop.public.orders";
    const std::vector<std::string> tables = {name};
    const naming::RunId run = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db");
    // Acquiring does the whole claim: when it returns, the fence table named after the run's token
    // already exists. That name is how the test later tells whether the run has cleaned up after
    // itself.
    auto tenure = lease::Tenure::acquire(s, run, tables, cancel);
    EXPECT_TRUE(conn.table_get("_quarry_fence" + run.token, cancel));

    // A second run is refused while this one holds the table.
    const auto other = Store::connect(url_of(conn.dataset, "&location=EU"), 30, cancel);
    // The second run has the same kind and source URL as the first and wants the same table.
    // Neither makes it a fellow holder, so it is refused as Locked.
    const naming::RunId second = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db");
    const Error refused = error_of([&] { (void)lease::Tenure::acquire(other, second, tables, cancel); });
    EXPECT_EQ(refused.kind(), ErrorKind::Locked) << refused.message();

    {
        // The tenure hands out the unit together with its hold and takes both back by move in
        // close. The braces end the life of the moved-from object before the release below.
        auto held = tenure->open_inner(tables, cancel);
        bq(held.unit()).push(name, {"INSERT INTO " + conn.fq("orders") + " (v) VALUES (5);"});
        const Watermark marks[] = {Watermark::set(name, "src", 5, 1)};
        tenure->close(std::move(held), marks, cancel);
    }
    EXPECT_EQ(state(conn), (std::vector<std::vector<std::string>>{{"orders", "src", "5", "1"}}));
    tenure->release(cancel);
    EXPECT_FALSE(conn.table_get("_quarry_fence" + run.token, cancel));
    // The lease rows of this token must go along with the fence table. A row left behind would
    // keep the next run waiting for it to expire.
    EXPECT_TRUE(
        rows(conn, "SELECT dest_key FROM " + conn.fq("_quarry_lease") + " WHERE token = '" + run.token + "'").empty());
    // Names are checked as well as rows, so that no table named for this run stays behind, the
    // fence being just one of them.
    for (const auto& t : conn.tables_with_prefix("", cancel)) EXPECT_EQ(t.find(run.token), std::string::npos) << t;
    tenure.reset();
    ::unsetenv("QUARRY_LEASE_TTL_SECS");
}

TEST_F(LiveBqStore, StateReadsHonourTheReplaceBarrier) {
    const auto s = store();
    const BqConn& conn = s->conn();
    logbased::ChangeStore& dest = *s;
    conn.ensure_dataset(cancel);
    // No state table: no state, and nothing made.
    EXPECT_EQ(dest.read_state("shop.public.t", "src", cancel), std::nullopt);
    EXPECT_FALSE(conn.table_get("_quarry_state", cancel));

    (void)conn.table_create("_quarry_state", StateTable::fields(), cancel);
    // Rows are inserted directly instead of through a unit, because the test has to choose
    // synced_at itself. The reads below are decided by that time.
    const auto add = [&](const std::string& table, const std::string& source, const std::string& wm,
                         const std::string& at) {
        (void)conn.query("INSERT INTO " + conn.state_fq() +
                             " (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) VALUES ('" +
                             sql_str(table) + "', '" + sql_str(source) + "', '_lsn', '" + wm +
                             "', 'log_based', 1, TIMESTAMP '" + at + "')",
                         cancel);
    };
    add("t", "src", "100", "2024-05-01 12:00:00.25+00");
    add("t", "src", "200", "2024-05-01 12:00:01+00");
    add("t", "other", "900", "2024-05-01 13:00:00+00");
    add("u", "src", "300", "2024-05-01 12:00:00+00");
    add("t", "*", "", "2024-05-01 11:00:00+00");  // older than the rows: hides nothing

    // The newest row of the pair, read under the bare name; its time kept.
    const auto row = dest.read_state("shop.public.t", "src", cancel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->watermark, std::optional<std::string>("200"));
    EXPECT_EQ(row->cursor_col, "_lsn");
    EXPECT_EQ(row->mode, "log_based");
    // For "t" and "src" the candidates are 100 at 12:00:00.25 and 200 at 12:00:01, so the later
    // one wins. The 900 is later still but belongs to another source. The stored text "200" comes
    // back here as a number.
    EXPECT_EQ(dest.stored_position("t", "src", cancel), std::optional<uint64_t>(200));
    // The time is given with six fraction digits, so 12:00:01 reads as 12:00:01.000000. Table u
    // has a state row too, but nothing has read it yet, so no time is known for it: state_time
    // reports what an earlier read kept and does not look it up.
    EXPECT_EQ(s->state_time("t", "src"), std::optional<std::string>("2024-05-01 12:00:01.000000+00"));
    EXPECT_EQ(s->state_time("u", "src"), std::nullopt);

    // A replace after the rows: the member reads as having no state; other
    // tables are untouched.
    add("t", "*", "", "2024-05-01 12:30:00+00");
    // The "*" row at 12:30 is newer than both "src" rows, the latest of which is from 12:00:01, so
    // it hides them. The same pair gave 200 a moment ago, so a read must query again and not
    // repeat its earlier answer.
    EXPECT_EQ(dest.read_state("t", "src", cancel), std::nullopt);
    EXPECT_EQ(dest.stored_position("u", "src", cancel), std::optional<uint64_t>(300));
}

TEST_F(LiveBqStore, SwapAndLegacyScratchRunBehindTheClaims) {
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "9f8e7d6c5b4a3f2e";
    const std::vector<std::string> keys = {s->lease_key("t")};
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (v INT64)", cancel);
    (void)conn.query("INSERT INTO " + conn.fq("t") + " VALUES (1)", cancel);
    Unit unit = s->open_unit(keys, tok, cancel);
    auto& u = bq(unit);

    // No source: the target stays as it was.
    u.swap(u.tmp("t"), "t", cancel);
    // A missing source has to leave the target alone. After a finished swap the source is gone, so
    // a swap run a second time would otherwise drop the table it had just put in place.
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"1"}}));
    // A source: it takes the target's place.
    (void)conn.query("CREATE TABLE " + u.fq(u.tmp("t")) + " (v INT64, w STRING)", cancel);
    (void)conn.query("INSERT INTO " + u.fq(u.tmp("t")) + " VALUES (2, 'x')", cancel);
    u.swap(u.tmp("t"), "t", cancel);
    // The target takes over the source's columns along with its rows: it had only v before and now
    // has v and w.
    EXPECT_EQ(rows(conn, "SELECT v, w FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"2", "x"}}));
    EXPECT_FALSE(conn.table_get(u.tmp("t"), cancel));

    // BigQuery commits the DROP on its own: a RENAME that fails after it
    // leaves the rows in the source, and the swap run again puts them in place.
    (void)conn.query("CREATE TABLE " + u.fq(u.tmp("t")) + " (v INT64, w STRING)", cancel);
    (void)conn.query("INSERT INTO " + u.fq(u.tmp("t")) + " VALUES (2, 'x')", cancel);
    // The fault strikes the RENAME alone, so the DROP before it has already taken effect. It is
    // spent on one statement, which is why the repeated swap below succeeds without clearing it.
    peer.fault({{"statement_errors",
                 {{{"contains", "RENAME TO"}, {"reason", "invalidQuery"}, {"message", "rename refused"}}}}});
    const Error half = error_of([&] { u.swap(u.tmp("t"), "t", cancel); });
    EXPECT_NE(half.message().find("rename refused"), std::string::npos) << half.message();
    EXPECT_FALSE(conn.table_get("t", cancel));
    // At this point the target doesn't exist and the rows live only in the source. The swap must
    // therefore accept a missing target, and nothing may delete the source before the rerun.
    u.swap(u.tmp("t"), "t", cancel);
    EXPECT_EQ(rows(conn, "SELECT v, w FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"2", "x"}}));
    EXPECT_FALSE(conn.table_get(u.tmp("t"), cancel));

    // Legacy scratch tables go; this run's own staging stays.
    for (const std::string name : {"t__quarry_cdc", "t__quarry_cl"})
        (void)conn.table_create(name, Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
    (void)conn.table_create(u.staging("t"), Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
    u.drop_legacy_scratch("t", cancel);
    EXPECT_FALSE(conn.table_get("t__quarry_cdc", cancel));
    EXPECT_FALSE(conn.table_get("t__quarry_cl", cancel));
    EXPECT_TRUE(conn.table_get(u.staging("t"), cancel));

    // Claim collected: the swap is refused and changes nothing.
    (void)conn.query("CREATE TABLE " + u.fq(u.tmp("t")) + " (v INT64)", cancel);
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = TRUE WHERE TRUE", cancel);
    // Only the fence row was marked as claimed and the lease rows were left as they were, so the
    // fence alone is enough to stop the swap.
    const Error e = error_of([&] { u.swap(u.tmp("t"), "t", cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    // The check has to come before the DROP, which can't be rolled back once it has run. Target
    // and source both being intact shows that no part of the swap was carried out.
    EXPECT_EQ(rows(conn, "SELECT v, w FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"2", "x"}}));
    EXPECT_TRUE(conn.table_get(u.tmp("t"), cancel));
}

TEST_F(LiveBqStore, ATargetIsClusteredOnItsFirstFourKeysOnce) {
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "c1c2c3c4c5c6c7c8";
    const std::vector<std::string> keys = {s->lease_key("t")};
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (a INT64, b INT64, c INT64, d INT64, e INT64, f INT64)",
                     cancel);
    (void)conn.query("INSERT INTO " + conn.fq("t") + " VALUES (1, 2, 3, 4, 5, 6)", cancel);
    Unit unit = s->open_unit(keys, tok, cancel);
    auto& u = bq(unit);
    // The metadata is fetched anew on each call, so the helper sees the table that a rebuild has
    // just put in place.
    const auto clustering = [&] { return (*conn.table_get("t", cancel))["clustering"]["fields"]; };
    const std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
    // BigQuery clusters on at most four columns, so of the six keys only a, b, c and d are used,
    // in the order given.
    u.cluster_target("t", six, cancel);
    EXPECT_EQ(clustering(), Json::array({"a", "b", "c", "d"}));
    // Clustering rebuilds the table, so the row must come through with its columns beyond the
    // fourth key too: f still reads 6. The temporary copy is gone afterwards.
    EXPECT_EQ(rows(conn, "SELECT a, f FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"1", "6"}}));
    EXPECT_FALSE(conn.table_get(u.tmp("t"), cancel));

    // Clustered so already: nothing runs. In another order: rebuilt.
    peer.reset();
    // The wanted keys must be cut to four before they are compared with the table. Six names would
    // never equal the four stored ones, and each run would rebuild the table.
    u.cluster_target("t", six, cancel);
    EXPECT_TRUE(peer.inserted_job_ids().empty());
    // Order counts in the comparison because BigQuery sorts by the first clustering column first:
    // (b, a) is a different layout from (a, b).
    u.cluster_target("t", std::vector<std::string>{"b", "a"}, cancel);
    EXPECT_EQ(clustering(), Json::array({"b", "a"}));
    EXPECT_EQ(peer.inserted_job_ids().size(), 2u);  // the rebuild and the swap

    // A key name that cannot be quoted is refused before any job.
    peer.reset();
    EXPECT_EQ(error_of([&] { u.cluster_target("t", std::vector<std::string>{"a`b"}, cancel); }).kind(),
              ErrorKind::InvalidInput);
    EXPECT_TRUE(peer.inserted_job_ids().empty());
}

// The finish of a first load clusters by the loaded row count as it receives
// it, and not at all under QUARRY_BQ_CLUSTER=0 (read when the store connects).
TEST_F(LiveBqStore, AFinishClustersFromAMillionLoadedRows) {
    struct Case {
        const char* setting;
        uint64_t rows;
        bool clustered;
    };
    // The limit is inclusive: 999999 rows stay unclustered and 1000000 are clustered. "0"
    // overrides a count that would qualify, while "1" gives the same result as leaving the
    // variable unset.
    const Case cases[] = {
        {nullptr, 999999, false}, {nullptr, 1000000, true}, {"0", 1000000, false}, {"1", 2000000, true}};
    for (const Case& c : cases) {
        const quarry::testing::ScopedEnv env("QUARRY_BQ_CLUSTER", c.setting);
        // The store is made inside the loop, after the variable is set, since one connected
        // earlier would keep the setting of a previous case.
        const auto s = store();
        const BqConn& conn = s->conn();
        const std::string tok = "f1f2f3f4f5f6f7f8";
        const std::vector<std::string> keys = {s->lease_key("t")};
        s->lease_open(keys, tok, cancel);
        (void)conn.query("DROP TABLE IF EXISTS " + conn.fq("t"), cancel);
        (void)conn.query("CREATE TABLE " + conn.fq("t") + " (a INT64, b INT64)", cancel);
        Unit unit = s->open_unit(keys, tok, cancel);
        // The table is empty on each pass, so the count passed in is what decides. A finish that
        // counted the rows itself would cluster none of these cases.
        s->bootstrap_finish_loaded(*unit, "t", std::vector<std::string>{"b", "a"}, c.rows, cancel);
        const Json meta = *conn.table_get("t", cancel);
        // An unclustered table has no "clustering" entry at all in its metadata, so the presence
        // of the entry is the test.
        const bool clustered = meta.contains("clustering");
        EXPECT_EQ(clustered, c.clustered) << c.rows << " " << (c.setting ? c.setting : "unset");
        if (clustered) {
            EXPECT_EQ(meta["clustering"]["fields"], Json::array({"b", "a"}));
        }
        // The run is closed before the next pass, where a new store opens the same key with the
        // same token.
        s->close_run(tok, cancel);
    }
}

TEST_F(LiveBqStore, TheKindCheckRefusesATargetOfTheOtherKind) {
    const auto s = store();
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("rep") + " (id INT64)", cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("log") + " (id INT64, _quarry_op STRING)", cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("upper") + " (id INT64, _QUARRY_OP STRING)", cancel);
    // Both refusals are compared word for word, because they tell the user which way out to take.
    // They name the target by its bare name.
    const std::string changelog_text =
        "log_based: BigQuery target log is a CHANGELOG (it has an _quarry_op column) but this run asked for a "
        "replica — pass changelog=True, or point at a different dest_table";
    const std::string replica_text =
        "log_based: BigQuery target rep is a REPLICA (no _quarry_op column) but this run asked for changelog=True — a "
        "changelog cannot be grafted onto a replica's history. Use a different dest_table, or drop the table and its "
        "_quarry_state row to re-bootstrap as a changelog";
    struct Case {
        std::string table;
        bool changelog;
        std::string refusal;  // empty: passes
    };
    // A missing table passes for either kind, since there is no history yet to conflict with.
    // "shop.public.rep" and "d.log" must find rep and log, so the check strips the qualifiers
    // before looking the table up.
    const std::vector<Case> cases = {
        {"missing", false, ""},      {"missing", true, ""}, {"shop.public.rep", false, ""},
        {"rep", true, replica_text}, {"d.log", true, ""},   {"log", false, changelog_text},
        {"upper", false, ""},  // another letter case is another column
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table + (c.changelog ? " changelog" : " replica"));
        if (c.refusal.empty()) {
            // The check returns no verdict: passing means not throwing.
            EXPECT_NO_THROW(s->precheck_mode(c.table, c.changelog, cancel));
            continue;
        }
        const Error e = error_of([&] { s->precheck_mode(c.table, c.changelog, cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), c.refusal);
    }
    // A backtick would end the quoted identifier early, so the name itself is refused, with the
    // same error kind as a mismatch.
    EXPECT_EQ(error_of([&] { s->precheck_mode("a`b", false, cancel); }).kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quarry::sink::bigquery
