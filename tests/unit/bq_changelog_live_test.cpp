// The BigQuery changelog apply against the local BigQuery peer
// (tests/support/bqpeer.py): windows appended exactly once whatever an
// earlier attempt left at their stamp, the pending table's compaction, and
// the changelog finish's heal of a missing target.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/logbased/changelog.h"
#include "core/logbased/dest_bq/changelog.h"
#include "core/logbased/dest_bq/store.h"
#include "core/logbased/window.h"
#include "core/net/http.h"
#include "core/sink/bq/conn.h"
#include "error_text.h"
#include "live.h"
#include "row_image.h"

namespace quarry::logbased::dest_bq {
namespace {

using quarry::testing::error_of;
using quarry::testing::live_env;
using sink::bigquery::BqConn;
using sink::bigquery::Json;

std::string url_of(const std::string& dataset) {
    static std::atomic<int> n{0};
    return "bigquery://" + live_env("QUARRY_TEST_BQ_PROJECT") + "/" + dataset + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(n++) + "?credentials=" + live_env("QUARRY_TEST_BQ_KEY") + "&location=EU";
}

void peer_call(const std::string& path, const Json& body = nullptr) {
    http::Client client = http::client_idle(5);
    http::Request req;
    req.method = "POST";
    req.url = live_env("QUARRY_TEST_BQ_URL") + path;
    if (!body.is_null()) req.body = body.dump();
    ASSERT_TRUE(client.send(req).ok()) << path;
}

std::shared_ptr<const Layout> layout(std::vector<std::string> columns = {"id", "v"}) {
    auto l = std::make_shared<Layout>();
    l->columns = std::move(columns);
    l->type_ids.assign(l->columns.size(), 25);
    l->type_ids[0] = 23;
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

// A changelog window of `events` inserts (ids from 1) of source table "s.t".
DrainOutcome window_of(uint64_t start, uint64_t end, uint64_t events, std::shared_ptr<const Layout> shape = layout()) {
    changelog::Changes changes(shape);
    for (uint64_t i = 1; i <= events; ++i)
        changes.insert(quarry::testing::row_image({std::to_string(i), "v" + std::to_string(i)}));
    ChangelogTables tables;
    if (events > 0) tables.tables.emplace("s.t", TableWindow<changelog::Changes>{std::move(changes), shape});
    DrainOutcome w;
    w.tables = std::move(tables);
    w.start = start;
    w.end = end;
    return w;
}

class LiveBqChangelog : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_BQ_URL");
        peer_call("/_peer/reset");
        url = url_of("cl");
        s = BqStore::connect(url, 600, cancel);
        s->conn().ensure_dataset(cancel);
        keys = {s->lease_key("t")};
        s->lease_open(keys, tok, cancel);
        q("CREATE TABLE " + fq("t") +
          " (id INT64, v STRING, _quarry_op STRING, _quarry_lsn INT64, _quarry_seq INT64, _quarry_at TIMESTAMP)");
        q("INSERT INTO " + fq("t") + " VALUES (1, 'boot', 'B', 10, 0, CURRENT_TIMESTAMP())");
    }

    std::string fq(const std::string& t) const { return s->conn().fq(t); }
    sink::bigquery::Rows q(const std::string& sql) const { return s->conn().query(sql, cancel); }
    // A store of its own over the same dataset: a new run, with an empty memo.
    void new_run() { s = BqStore::connect(url, 600, cancel); }

    // Applies the window to member t in one unit and closes it, as a run does.
    void apply(const DrainOutcome& w) {
        ChangeStore::Unit unit = s->open_unit(keys, tok, cancel);
        Applied applied;
        try {
            applied = s->apply(*unit, "t", "s.t", "src", w, cancel);
            const lease::Watermark marks[] = {applied.watermark};
            s->close_unit(std::move(unit), marks, tok, cancel);
        } catch (...) {
            s->settle("t", "src", false);
            throw;
        }
        s->settle("t", "src", true);
    }
    // The seqs of the change rows at `stamp`.
    std::vector<int64_t> seqs(uint64_t stamp) const {
        std::vector<int64_t> out;
        for (const auto& r : q("SELECT _quarry_seq FROM " + fq("t") + " WHERE _quarry_lsn = " + std::to_string(stamp) +
                               " AND _quarry_op != 'B' ORDER BY _quarry_seq"))
            out.push_back(std::stoll(*r[0]));
        return out;
    }
    std::vector<std::vector<std::string>> pending() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : q("SELECT lsn, seq_base, end_lsn, events FROM " + fq(std::string(kPendingTable)) +
                               " ORDER BY lsn, seq_base"))
            out.push_back({*r[0], *r[1], *r[2], *r[3]});
        return out;
    }
    void seed(uint64_t stamp, std::vector<int64_t> at) const {
        for (int64_t seq : at)
            q("INSERT INTO " + fq("t") + " VALUES (" + std::to_string(seq) + ", 'old', 'I', " + std::to_string(stamp) +
              ", " + std::to_string(seq) + ", CURRENT_TIMESTAMP())");
    }
    void marker(uint64_t stamp, uint64_t base, uint64_t events) const {
        s->ensure_pending_table(cancel);
        q("INSERT INTO " + fq(std::string(kPendingTable)) + " VALUES ('t', 'src', " + std::to_string(stamp) + ", " +
          std::to_string(base) + ", " + std::to_string(stamp + 1) + ", " + std::to_string(events) +
          ", CURRENT_TIMESTAMP())");
    }

    platform::CancelToken cancel;
    std::string url;
    std::shared_ptr<BqStore> s;
    std::vector<std::string> keys;
    const std::string tok = "6a6b6c6d6e6f6a6b";
};

TEST_F(LiveBqChangelog, TheReplayTable) {
    // The first window after the bootstrap: a fresh append from 0 with its pending row.
    apply(window_of(100, 150, 3));
    EXPECT_EQ(seqs(100), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(pending(), (std::vector<std::vector<std::string>>{{"100", "0", "150", "3"}}));
    // The same window again after its commit: nothing added, no pending row.
    apply(window_of(100, 150, 3));
    EXPECT_EQ(seqs(100), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(pending().size(), 1u);
    // The same again in a new run, which probes: still nothing added.
    new_run();
    apply(window_of(100, 150, 3));
    EXPECT_EQ(seqs(100), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(pending().size(), 1u);

    // Seqs 5, 6, 8 above a marked base of 5: deleted from 5, all rewritten.
    new_run();
    seed(200, {5, 6, 8});
    marker(200, 5, 3);
    apply(window_of(200, 250, 3));
    EXPECT_EQ(seqs(200), (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(q("SELECT COUNT(*) FROM " + fq("t") + " WHERE _quarry_lsn = 200 AND v = 'old'")[0][0], "0");

    // Seven contiguous rows for a five-event window: deleted from base + 5,
    // nothing appended, no pending row.
    new_run();
    seed(300, {5, 6, 7, 8, 9, 10, 11});
    marker(300, 5, 7);
    const size_t markers = pending().size();
    apply(window_of(300, 350, 5));
    EXPECT_EQ(seqs(300), (std::vector<int64_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(pending().size(), markers);

    // No marker at the stamp, highest seq 11 there: the append starts at 12.
    new_run();
    seed(400, {0, 11});
    apply(window_of(400, 450, 2));
    EXPECT_EQ(seqs(400), (std::vector<int64_t>{0, 11, 12, 13}));

    // A marker past the start is refused, even without changes.
    new_run();
    marker(900, 0, 1);
    for (const uint64_t events : {uint64_t{0}, uint64_t{2}}) {
        const Error e = error_of([&] { apply(window_of(500, 550, events)); });
        EXPECT_EQ(e.message(),
                  "log_based: t: the destination records an append attempt at position 900, past this window's "
                  "start 500 — the watermark was moved backwards. Either put it back, or delete this table's rows "
                  "with _quarry_lsn >= 500 AND _quarry_op != 'B' together with its _quarry_cdc_pending rows, then "
                  "re-run.");
    }
    q("DELETE FROM " + fq(std::string(kPendingTable)) + " WHERE lsn = 900");

    // A marked base of 4294967290: ten events pass the seq range, five fit.
    new_run();
    marker(1000, 4294967290, 1);
    EXPECT_EQ(error_of([&] { apply(window_of(1000, 1050, 10)); }).message(),
              "log_based: t: the window at 1000 would number its events past _quarry_seq's range (4294967290 + 10 > "
              "4294967295)");
    EXPECT_TRUE(seqs(1000).empty());
    apply(window_of(1000, 1050, 5));
    EXPECT_EQ(seqs(1000).back(), 4294967294);
}

TEST_F(LiveBqChangelog, AnInterruptedCloseAddsEachChangeOnce) {
    apply(window_of(100, 150, 2));
    // The close of the next window fails after the load: nothing of it
    // commits, and the memo forgets the member.
    const Json refusal = {{"error", {{"code", 400}, {"message", "boom"}, {"errors", {{{"reason", "invalidQuery"}}}}}}};
    peer_call("/_peer/fault", {{"faults",
                                {{{"method", "POST"},
                                  {"body_contains", "(dest_table, source_id, lsn"},
                                  {"status", 400},
                                  {"body", refusal}}}}});
    DrainOutcome w = window_of(200, 250, 3);
    EXPECT_THROW(apply(w), Error);
    EXPECT_TRUE(seqs(200).empty());
    apply(w);
    EXPECT_EQ(seqs(200), (std::vector<int64_t>{0, 1, 2}));
    // Half an append left at the stamp (two of three rows and the marker), as
    // a run killed between its scripts would not, but a hand would: replayed
    // from the marker, the missing tail appended.
    new_run();
    seed(300, {0, 1});
    marker(300, 0, 3);
    apply(window_of(300, 350, 3));
    EXPECT_EQ(seqs(300), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(LiveBqChangelog, RefusalsOfTheWindow) {
    // A source column named like a reserved one.
    for (const char* column : {"_quarry_mask", "_quarry_lsn", "_quarry_seq", "_quarry_op", "_quarry_at"}) {
        const Error e = error_of([&] { apply(window_of(100, 150, 1, layout({"id", column}))); });
        EXPECT_EQ(e.display(), std::string("invalid input: log_based changelog: source column '") + column +
                                   "' collides with a reserved changelog column — rename it at the source or alias "
                                   "it in a view");
    }
    // An unchanged-TOAST cell of a key the log never held: the torn window.
    changelog::Changes changes(layout());
    const auto old = quarry::testing::row_image({"42", "x"});
    changes.update(&old, quarry::testing::row_image({"42", "~"}));
    DrainOutcome w = window_of(100, 150, 0);
    std::get<ChangelogTables>(w.tables).tables.emplace("s.t", TableWindow<changelog::Changes>{changes, layout()});
    EXPECT_EQ(error_of([&] { apply(w); }).message(),
              "log_based changelog: column 'v' arrived as unchanged-TOAST for a row the destination has never seen "
              "— the window is torn. Clear this table's _quarry_state row to re-bootstrap");
    // Filled from the log's own row of the key.
    q("INSERT INTO " + fq("t") + " VALUES (42, 'kept', 'I', 50, 0, CURRENT_TIMESTAMP())");
    apply(w);
    EXPECT_EQ(q("SELECT v, _quarry_op FROM " + fq("t") + " WHERE _quarry_lsn = 100"),
              (sink::bigquery::Rows{{"kept", "U"}}));
}

TEST_F(LiveBqChangelog, ChangelogReadsAreBoundedByTheMembersStateTime) {
    ChangeStore::Unit unit = s->open_unit(keys, tok, cancel);
    const lease::Watermark marks[] = {lease::Watermark::set("t", "src", 10, 1)};
    s->close_unit(std::move(unit), marks, tok, cancel);
    q("UPDATE " + s->conn().state_fq() + " SET synced_at = TIMESTAMP '2024-05-01 12:00:00+00' WHERE TRUE");
    EXPECT_EQ(s->stored_position("t", "src", cancel), std::optional<uint64_t>(10));
    const BqUnit own(*s, tok, keys);
    EXPECT_EQ(own.prune("t", "src"),
              " AND _quarry_at >= TIMESTAMP_SUB(TIMESTAMP '2024-05-01 12:00:00.000000+00', INTERVAL 31 DAY)");
    EXPECT_EQ(own.prune("t", "other"), "");
    // Rows older than the month before the state time are not probed:
    // a pending row and rows at a stamp far past this window's, a year old,
    // do not refuse it.
    q("INSERT INTO " + fq("t") + " VALUES (5, 'x', 'I', 900, 0, TIMESTAMP '2023-01-01 00:00:00+00')");
    apply(window_of(100, 150, 1));
    EXPECT_EQ(seqs(100), (std::vector<int64_t>{0}));
}

TEST(BqStateTime, OnlyATimeOfDigitsAndPunctuationIsKept) {
    EXPECT_TRUE(safe_state_time("2024-05-01 12:00:00.000000+00"));
    EXPECT_FALSE(safe_state_time("2024-05-01' OR TRUE --"));
    EXPECT_FALSE(safe_state_time("2024-05-01\\"));
}

class LiveBqPending : public LiveBqChangelog {};

TEST_F(LiveBqPending, CompactedOnlyAboveTheBoundAndAFailureIsANote) {
    const auto fill = [&](int rows) {
        s->ensure_pending_table(cancel);
        q("DELETE FROM " + fq(std::string(kPendingTable)) + " WHERE TRUE");
        // Rows of one pair, each older than a week: all go but its newest.
        std::string values;
        for (int g = 1; g <= rows; ++g)
            values += std::string(g > 1 ? ", " : "") + "('t', 'other', " + std::to_string(g) + ", 0, " +
                      std::to_string(g) + ", 1, TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL " + std::to_string(8 + g) +
                      " DAY))";
        q("INSERT INTO " + fq(std::string(kPendingTable)) + " VALUES " + values);
    };
    const auto count = [&] { return q("SELECT COUNT(*) FROM " + fq(std::string(kPendingTable)))[0][0]; };
    fill(4096);
    apply(window_of(100, 150, 1));
    EXPECT_EQ(count(), "4097");
    new_run();
    fill(4097);
    apply(window_of(200, 250, 1));
    // Every week-old row goes but the newest of the pair.
    EXPECT_EQ(count(), "2");
    // A second window of the same store does not compact again.
    fill(4097);
    apply(window_of(300, 350, 1));
    EXPECT_EQ(count(), "4098");
    // A failing compaction is a note; the window applies.
    new_run();
    peer_call("/_peer/fault",
              {{"faults", {{{"method", "POST"}, {"body_contains", "INTERVAL 7 DAY"}, {"status", 500}, {"times", 9}}}}});
    apply(window_of(400, 450, 1));
    EXPECT_EQ(seqs(400), (std::vector<int64_t>{0}));
}

class LiveBqHeal : public LiveBqChangelog {
protected:
    void finish(const std::string& table) {
        ChangeStore::Unit unit = s->open_unit(keys, tok, cancel);
        const std::vector<std::string> key = {"id"};
        const lease::Watermark mark = s->finish_member(*unit, table, "src", key, 77, 0, ChangelogDdl{}, cancel);
        const lease::Watermark marks[] = {mark};
        s->close_unit(std::move(unit), marks, tok, cancel);
    }
    BqUnit unit() { return BqUnit(*s, tok, keys); }
};

TEST_F(LiveBqHeal, AMissingTargetIsHealedFromAScratchTable) {
    // This run's scratch table, then an older run's.
    for (const std::string& scratch : {unit().tmp("t"), std::string("t__quarry_cl")}) {
        SCOPED_TRACE(scratch);
        q("CREATE TABLE " + fq(scratch) + " AS SELECT * FROM " + fq("t"));
        q("DROP TABLE " + fq("t"));
        finish("t");
        EXPECT_EQ(q("SELECT id, _quarry_op FROM " + fq("t")), (sink::bigquery::Rows{{"1", "B"}}));
        EXPECT_FALSE(s->conn().table_get(scratch, cancel));
        EXPECT_EQ(q("SELECT id, v FROM " + fq("t__current")), (sink::bigquery::Rows{{"1", "boot"}}));
    }
    // Neither present.
    q("DROP TABLE " + fq("t"));
    EXPECT_EQ(error_of([&] { finish("t"); }).display(),
              "transfer: log_based changelog: BigQuery target t does not exist — the bootstrap must run first");
}

TEST_F(LiveBqHeal, AChangelogTargetIsLeftAloneButItsPendingRowsAreCleared) {
    apply(window_of(100, 150, 2));
    ASSERT_EQ(pending().size(), 1u);
    const auto before = q("SELECT * FROM " + fq("t") + " ORDER BY _quarry_lsn, _quarry_seq");
    finish("t");
    EXPECT_EQ(q("SELECT * FROM " + fq("t") + " ORDER BY _quarry_lsn, _quarry_seq"), before);
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(s->conn().table_get("t__current", cancel));
    // One to three reserved columns are refused.
    q("CREATE TABLE " + fq("half") + " (id INT64, _quarry_lsn INT64, _quarry_at TIMESTAMP)");
    EXPECT_EQ(error_of([&] { finish("half"); }).display(),
              "invalid input: log_based changelog: BigQuery target half already has 2 of the four reserved changelog "
              "columns (_quarry_op, _quarry_lsn, _quarry_seq, _quarry_at) — a source column is colliding with them. "
              "Rename it at the source or alias it in a view");
}

}  // namespace
}  // namespace quarry::logbased::dest_bq
