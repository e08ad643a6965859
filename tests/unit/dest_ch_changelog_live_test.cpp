// The ClickHouse change log against the local ClickHouse peer
// (tests/support/clickhouse.py): a window applied again after an
// interruption adds each change exactly once, whatever the interrupted
// attempt left at the window's stamp (made here by hand, as an interrupted
// streamed insert commits nothing on the peer); the replay memo spares the
// probe in the steady state; the marker's written count stops a run that
// lost its claim before any row is sent; the bootstrap finish rebuilds a
// loaded table once.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/logbased/changelog.h"
#include "core/logbased/dest_ch/changelog.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/window.h"
#include "core/sink/ch/lease.h"
#include "error_text.h"
#include "platform/cancel.h"
#include "row_image.h"

namespace quarry::logbased::dest_ch {
namespace {

using lease::Watermark;
using naming::RunId;
using naming::RunKind;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::error_display;
using quarry::testing::live_env;
using quarry::testing::row_image;

constexpr uint64_t kStamp = 1000;
const std::string kMarkerWrite = "INSERT INTO `_quarry_cdc_pending` (dest_table, source_id, lsn, seq_base";
constexpr std::string_view kLog =
    "CREATE TABLE t (id Nullable(Int32), v Nullable(String), _quarry_op String, _quarry_lsn UInt64, _quarry_seq "
    "UInt32, _quarry_at DateTime64(3)) ENGINE = MergeTree ORDER BY tuple()";

std::shared_ptr<const Layout> layout() {
    auto l = std::make_shared<Layout>();
    l->columns = {"id", "v"};
    l->type_ids = {23, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

// A window at [start, end) of `n` inserts (ids 1…n, v "new i"), or of the
// given changes.
DrainOutcome window_of(changelog::Changes changes, uint64_t start, uint64_t end) {
    ChangelogTables tables;
    tables.tables.emplace("public.t", TableWindow<changelog::Changes>{std::move(changes), layout()});
    DrainOutcome w;
    w.tables = std::move(tables);
    w.start = start;
    w.end = end;
    return w;
}
DrainOutcome inserts(size_t n, uint64_t start) {
    changelog::Changes c(layout());
    for (size_t i = 1; i <= n; ++i) c.insert(row_image({std::to_string(i), "new " + std::to_string(i)}));
    return window_of(std::move(c), start, start + 50);
}

class LiveChChangelog : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        peer.reset();
        db = peer.fresh_database("chlog");
        url = ch_url_with(live_env("QUARRY_TEST_CH_URL"), db);
        fresh_dest();
    }
    void TearDown() override {
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + dialect::clickhouse::ch_ident(db) + " SYNC");
    }
    void fresh_dest() {
        dest = ChDest::connect(url);
        dest->set_changelog(true);
        tok = RunId::mint_token(RunKind::LogBased, "postgres://src/db").token;
        keys = {dest->lease_key("t")};
        dest->lease_open(keys, tok, cancel);
    }
    std::string sql(const std::string& text) const { return peer.sql(text, db); }
    // One window applied in a unit of its own, closed and settled as the
    // apply task does; the error's display text, or "no error".
    std::string apply(const DrainOutcome& w) {
        return error_display([&] {
            auto unit = dest->open_unit(keys, tok, cancel);
            bool ok = false;
            try {
                const Applied a = dest->apply(*unit, "t", "public.t", "src", w, cancel);
                dest->close_unit(std::move(unit), std::vector{a.watermark}, tok, cancel);
                ok = true;
            } catch (...) {
                dest->settle("t", "src", false);
                throw;
            }
            dest->settle("t", "src", ok);
        });
    }
    // (seq, id) of the stamp's change rows, in seq order.
    std::string at_stamp(uint64_t stamp = kStamp) const {
        return sql("SELECT _quarry_seq, id FROM t WHERE _quarry_lsn = " + std::to_string(stamp) +
                   " AND _quarry_op != 'B' ORDER BY _quarry_seq FORMAT TSV");
    }
    // How many logged requests hold `text`.
    size_t sent(const std::string& text) const {
        size_t n = 0;
        for (const auto& e : peer.log())
            if (e["sql"].is_string() && e["sql"].get<std::string>().find(text) != std::string::npos) ++n;
        return n;
    }

    ChPeerControl peer;
    std::string db;
    std::string url;
    std::shared_ptr<ChDest> dest;
    std::string tok;
    std::vector<std::string> keys;
    platform::CancelToken cancel;
};

std::string seqs(std::initializer_list<int> seq_ids) {
    std::string out;
    for (auto it = seq_ids.begin(); it != seq_ids.end(); it += 2)
        out += std::to_string(*it) + "\t" + std::to_string(*(it + 1)) + "\n";
    return out;
}

// Each replay case once: what an earlier attempt left (rows at the stamp,
// numbered as given, and the pair's newest marker), what the next attempt of
// the 5-row window writes, and what the stamp holds after it.
TEST_F(LiveChChangelog, ReplayAddsEachChangeExactlyOnce) {
    struct Case {
        const char* name;
        std::vector<uint32_t> present;   // seqs at the stamp before (row seq s holds id s % 100 + 1)
        std::optional<uint64_t> marker;  // the newest marker's lsn (seq_base 0)
        std::string want;                // (seq, id) at the stamp after; empty: refused
        size_t markers_written;
        size_t rows_inserts;
        std::string refused = {};    // part of the refusal
        uint64_t marker_events = 5;  // 0: a marker of the older form
    };
    const Case cases[] = {
        {"first window after a bootstrap", {}, std::nullopt, seqs({0, 1, 1, 2, 2, 3, 3, 4, 4, 5}), 1, 1},
        {"applied twice", {0, 1, 2, 3, 4}, kStamp, seqs({0, 1, 1, 2, 2, 3, 3, 4, 4, 5}), 0, 0},
        {"3 of 5 present", {0, 1, 2}, kStamp, seqs({0, 1, 1, 2, 2, 3, 3, 4, 4, 5}), 1, 1},
        {"rows 0 and 2 present", {0, 2}, kStamp, seqs({0, 1, 1, 2, 2, 3, 3, 4, 4, 5}), 1, 1},
        {"7 rows for a 5-row window", {0, 1, 2, 3, 4, 5, 6}, kStamp, seqs({0, 1, 1, 2, 2, 3, 3, 4, 4, 5}), 0, 0},
        {"rows at the stamp without a marker",
         {0, 1},
         kStamp - 10,
         seqs({0, 1, 1, 2, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5}),
         1,
         1},
        {"a marker past the start",
         {0},
         kStamp + 10,
         "",
         0,
         0,
         "past this window's start 1000 — the watermark was moved backwards"},
        {"an older-form marker over repeated seqs",
         {0, 0, 1},
         kStamp,
         "",
         0,
         0,
         "was interrupted while appending the window at 1000",
         0},
        {"no seq left after the stamp's highest",
         {4294967295u},
         std::nullopt,
         "",
         0,
         0,
         "would number its events past _quarry_seq's range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DROP TABLE IF EXISTS t");
        sql(std::string(kLog));
        sql("INSERT INTO t VALUES (1, 'boot', 'B', 500, 0, now64(3)), (9, 'boot', 'B', " + std::to_string(kStamp) +
            ", 0, now64(3))");
        sql(pending_table_ddl());
        sql("TRUNCATE TABLE _quarry_cdc_pending");
        std::string seeded;
        for (const uint32_t s : c.present) {
            const std::string id = std::to_string(s % 100 + 1);
            sql("INSERT INTO t VALUES (" + id + ", 'old', 'I', " + std::to_string(kStamp) + ", " + std::to_string(s) +
                ", now64(3))");
            seeded += std::to_string(s) + "\t" + id + "\n";
        }
        if (c.marker)
            sql("INSERT INTO _quarry_cdc_pending (dest_table, source_id, lsn, seq_base, end_lsn, events) VALUES ('t', "
                "'src', " +
                std::to_string(*c.marker) + ", 0, " + std::to_string(*c.marker + 50) + ", " +
                std::to_string(c.marker_events) + ")");
        fresh_dest();
        peer.reset();
        const std::string got = apply(inserts(5, kStamp));
        if (c.want.empty()) {
            EXPECT_NE(got.find(c.refused), std::string::npos) << got;
            EXPECT_EQ(at_stamp(), seeded);  // nothing written
        } else {
            EXPECT_EQ(got, "no error");
            EXPECT_EQ(at_stamp(), c.want);
        }
        EXPECT_EQ(sent(kMarkerWrite), c.markers_written);
        EXPECT_EQ(sent("INSERT INTO `t`"), c.rows_inserts);
        // The pending table in place costs no statement of its own.
        EXPECT_EQ(sent("TABLE IF NOT EXISTS `_quarry_cdc_pending`") + sent("ALTER TABLE `_quarry_cdc_pending`"), 0u);
        // Bootstrap rows, also one at the stamp, are never touched.
        EXPECT_EQ(sql("SELECT count() FROM t WHERE _quarry_op = 'B'"), "2\n");
    }
}

// In the steady state a window costs its marker and its rows: no probe after
// the first; a failed settle makes the next window probe again. Without a
// written count the marker is read back; a count of 0 is the lost claim,
// before any row of the window is sent.
TEST_F(LiveChChangelog, MemoMarkerReadBackAndLostClaim) {
    sql(std::string(kLog));
    const std::string probe = "toString(countIf(source_id = ''))";
    // No pending table yet: the probe fails for want of it, which is made,
    // and the probe runs again.
    ASSERT_EQ(apply(inserts(2, 100)), "no error");
    EXPECT_EQ(sent(probe), 2u);
    EXPECT_EQ(sent("CREATE TABLE IF NOT EXISTS `_quarry_cdc_pending`"), 1u);
    peer.reset();
    ASSERT_EQ(apply(inserts(3, 200)), "no error");
    EXPECT_EQ(sent(probe), 0u);
    EXPECT_EQ(sent("uniqExact(_quarry_seq)"), 0u);
    EXPECT_EQ(at_stamp(200), seqs({0, 1, 1, 2, 2, 3}));

    // A failed settle: the memo forgets the pair.
    dest->settle("t", "src", false);
    peer.reset();
    ASSERT_EQ(apply(inserts(1, 300)), "no error");
    EXPECT_EQ(sent(probe), 1u);

    // No summary: the marker just written is read back and the rows follow.
    peer.reset();
    peer.fault("no_summary", 10);
    ASSERT_EQ(apply(inserts(2, 400)), "no error");
    EXPECT_EQ(at_stamp(400), seqs({0, 1, 1, 2}));
    EXPECT_EQ(sent("SELECT toString(argMax(lsn, (lsn, at))), toString(argMax(end_lsn"), 1u);

    // Another run collects the claim: the marker writes 0 rows, and nothing
    // of the window is sent.
    auto unit = dest->open_unit(keys, tok, cancel);
    sink::lease_write(dest->conn(), keys[0], tok, 30, true, cancel);
    peer.reset();
    EXPECT_EQ(error_display([&] { (void)dest->apply(*unit, "t", "public.t", "src", inserts(2, 500), cancel); }),
              lease::no_longer_holds(keys).display());
    EXPECT_EQ(sent("INSERT INTO `t`"), 0u);
    EXPECT_EQ(at_stamp(500), "");
}

// Rows of every kind: a truncate is NULL in every source column; a masked
// update takes its value from the newest row of its key before the window;
// a source column named like a reserved one is refused (another case
// passes).
TEST_F(LiveChChangelog, BodyOfEveryKindAndTheReservedNames) {
    sql(std::string(kLog));
    sql("INSERT INTO t VALUES (1, 'boot', 'B', 50, 0, now64(3)), (1, 'later', 'U', 60, 3, now64(3)), "
        "(1, 'gone', 'U', 70, 0, now64(3)), (1, 'gone', 'D', 70, 1, now64(3))");
    changelog::Changes c(layout());
    c.update(nullptr, row_image({"1", "~"}));
    c.delete_row(row_image({"1", "-"}));
    c.truncate();
    c.insert(row_image({"2", "a\tb"}));
    // The log's newest row of key 1 before the window is its delete at 70:
    // the masked update is torn.
    EXPECT_NE(apply(window_of(c, 80, 90)).find("arrived as unchanged-TOAST for a row the destination has never seen"),
              std::string::npos);
    EXPECT_EQ(at_stamp(80), "");
    sql("DELETE FROM t WHERE _quarry_lsn = 70");
    ASSERT_EQ(apply(window_of(c, 80, 90)), "no error");
    EXPECT_EQ(sql("SELECT id, v, _quarry_op, _quarry_seq FROM t WHERE _quarry_lsn = 80 ORDER BY _quarry_seq FORMAT "
                  "TSV"),
              "1\tlater\tU\t0\n1\t\\N\tD\t1\n\\N\t\\N\tT\t2\n2\ta\\tb\tI\t3\n");

    for (const std::string name : {"_quarry_at", "_quarry_seq"}) {
        auto l = std::make_shared<Layout>(*layout());
        l->columns[1] = name;
        changelog::Changes odd(l);
        odd.insert(row_image({"3", "x"}));
        ChangelogTables tables;
        tables.tables.emplace("public.t", TableWindow<changelog::Changes>{std::move(odd), l});
        DrainOutcome w;
        w.tables = std::move(tables);
        w.start = 100;
        w.end = 110;
        EXPECT_EQ(apply(w), "invalid input: log_based changelog: source column '" + name +
                                "' collides with a reserved changelog column — rename it at the source or alias it "
                                "in a view");
    }
}

// The bootstrap finish: the plain copy becomes the log (nullable copies,
// the key and the log position as its order, month partitions), its view
// shows the loaded rows; run again it only clears the pair's markers. A
// target with some of the reserved columns, and a clause that does not
// resolve, are refused.
TEST_F(LiveChChangelog, BootstrapFinishRebuildsOnce) {
    sql("CREATE TABLE t (id Int32, v String, c LowCardinality(String), arr Array(Int32)) ENGINE = MergeTree "
        "ORDER BY id");
    sql("INSERT INTO t VALUES (1, 'a', 'x', [1]), (2, 'b', 'y', [])");
    const std::vector<std::string> key = {"id"};
    const auto finish = [&](const ChangelogDdl& ddl) {
        return error_display([&] {
            auto unit = dest->open_unit(keys, tok, cancel);
            (void)dest->finish_member(*unit, "t", "src", key, 777, 2, ddl, cancel);
            dest->close_unit(std::move(unit), {}, tok, cancel);
        });
    };
    ASSERT_EQ(finish({}), "no error");
    EXPECT_EQ(sql("SELECT name, type FROM system.columns WHERE database = currentDatabase() AND table = 't' ORDER "
                  "BY position FORMAT TSV"),
              "id\tNullable(Int32)\nv\tNullable(String)\nc\tLowCardinality(Nullable(String))\narr\tArray(Int32)\n"
              "_quarry_op\tString\n_quarry_lsn\tUInt64\n_quarry_seq\tUInt32\n_quarry_at\tDateTime64(3, \\'UTC\\')\n");
    EXPECT_EQ(sql("SELECT sorting_key, partition_key FROM system.tables WHERE database = currentDatabase() AND name "
                  "= 't' FORMAT TSV"),
              "id, _quarry_lsn, _quarry_seq\ttoYYYYMM(_quarry_at)\n");
    EXPECT_EQ(sql("SELECT id, v, _quarry_op, _quarry_lsn, _quarry_seq FROM t ORDER BY id FORMAT TSV"),
              "1\ta\tB\t777\t0\n2\tb\tB\t777\t0\n");
    EXPECT_EQ(sql("SELECT id, v FROM t__current ORDER BY id FORMAT TSV"), "1\ta\n2\tb\n");
    EXPECT_EQ(sql("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name LIKE "
                  "'%__quarry_cl%'"),
              "0\n");
    // The schema check sees the source's columns only.
    EXPECT_EQ(dest->columns_of("t", cancel).size(), 4u);

    // Again, with a marker of the pair: nothing is rebuilt, the marker goes.
    ASSERT_EQ(apply(inserts(1, 800)), "no error");
    EXPECT_EQ(sql("SELECT count() FROM _quarry_cdc_pending WHERE source_id != ''"), "1\n");
    peer.reset();
    ASSERT_EQ(finish({}), "no error");
    EXPECT_EQ(sent("CREATE TABLE"), 0u);
    EXPECT_EQ(sent("EXCHANGE"), 0u);
    EXPECT_EQ(sql("SELECT count() FROM _quarry_cdc_pending WHERE source_id != ''"), "0\n");
    EXPECT_EQ(sql("SELECT count() FROM t"), "3\n");
    // The marker's stamp stays in the log's ceiling row.
    EXPECT_EQ(sql("SELECT argMax(lsn, at), argMax(events, at) FROM _quarry_cdc_pending WHERE source_id = ''"),
              "800\t1\n");

    // An exchange whose answer is lost (a proxy's 504 after it ran) is not
    // sent again: the finish fails; the next one finds the log in place and
    // leaves the replaced copy under the run's working name for the guard.
    sql("CREATE TABLE x (id Int32, v String) ENGINE = MergeTree ORDER BY id");
    sql("INSERT INTO x VALUES (1, 'a')");
    keys = {dest->lease_key("x")};
    dest->lease_open(keys, tok, cancel);
    const auto finish_x = [&] {
        return error_display([&] {
            auto unit = dest->open_unit(keys, tok, cancel);
            (void)dest->finish_member(*unit, "x", "src", key, 5, 1, ChangelogDdl{}, cancel);
            dest->close_unit(std::move(unit), {}, tok, cancel);
        });
    };
    peer.reset();
    peer.fault("ran_then", 1, {{"match", "EXCHANGE TABLES"}, {"status", "504"}, {"body", "gateway timeout"}});
    EXPECT_NE(finish_x(), "no error");
    EXPECT_EQ(sent("EXCHANGE TABLES"), 1u);
    EXPECT_EQ(finish_x(), "no error");
    EXPECT_EQ(sql("SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = 'x' AND name "
                  "LIKE '_quarry_%'"),
              "4\n");
    EXPECT_EQ(sql("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name LIKE "
                  "'x%__quarry_cl%'"),
              "1\n");

    // One to three reserved columns: refused, the table untouched.
    sql("CREATE TABLE u (id Int32, _quarry_op String, _quarry_seq UInt32) ENGINE = MergeTree ORDER BY id");
    keys = {dest->lease_key("u")};
    dest->lease_open(keys, tok, cancel);
    EXPECT_EQ(error_display([&] {
                  auto unit = dest->open_unit(keys, tok, cancel);
                  (void)dest->finish_member(*unit, "u", "src", key, 1, 0, ChangelogDdl{}, cancel);
              }),
              "invalid input: log_based changelog: ClickHouse target u already has 2 of the four reserved changelog "
              "columns (_quarry_op, _quarry_lsn, _quarry_seq, _quarry_at) — a source column is colliding with "
              "them. Rename it at the source or alias it in a view");

    // A table that is not there has no columns to rebuild.
    keys = {dest->lease_key("gone")};
    dest->lease_open(keys, tok, cancel);
    EXPECT_EQ(error_display([&] {
                  auto unit = dest->open_unit(keys, tok, cancel);
                  (void)dest->finish_member(*unit, "gone", "src", key, 1, 0, ChangelogDdl{}, cancel);
              }),
              "transfer: log_based changelog: ClickHouse table gone has no columns — the bootstrap must run first");

    // The clauses: a bare column is probed as its month; the first that does
    // not resolve is named with ClickHouse's answer.
    sql("CREATE TABLE w (id Int32, created Date) ENGINE = MergeTree ORDER BY id");
    peer.reset();
    dest->validate_changelog_ddl("w", ChangelogDdl{"created", "id, _quarry_lsn"}, cancel);
    EXPECT_EQ(sent("SELECT toYYYYMM(`created`) FROM (SELECT *, CAST('B' AS String) AS _quarry_op"), 1u);
    EXPECT_EQ(sent("SELECT id, _quarry_lsn FROM (SELECT *"), 1u);
    const std::string bad = error_display([&] {
        dest->validate_changelog_ddl("w", ChangelogDdl{"toYYYYMM(nope)", "also_missing"}, cancel);
    });
    EXPECT_TRUE(
        bad.starts_with("invalid input: log_based changelog: partition_by=\"toYYYYMM(nope)\" does not resolve "
                        "against w. In a multi-table run every table gets this same clause unless you pass a "
                        "dict — give partition_by per table, e.g. partition_by={\"orders\": \"…\", "
                        "\"events\": \"…\"}. ClickHouse said: "))
        << bad;
    EXPECT_NE(bad.find("nope"), std::string::npos);
    EXPECT_EQ(error_display([&] {
                  dest->validate_changelog_ddl("w", ChangelogDdl{std::nullopt, "id -- x"}, cancel);
              }).rfind("invalid input: log_based: order_by 'id -- x' is refused", 0),
              0u);
}

// The first window of a run reads the pending table, not the log, so its
// cost does not grow with the log: a log the markers did not track yet (an
// earlier release's) is read once. The stamps of markers a bootstrap again
// removed still bound the log, so a window at such a stamp numbers its rows
// after the ones there.
TEST_F(LiveChChangelog, TheFirstProbeReadsTheMarkersNotTheLog) {
    sql(std::string(kLog));
    sql("INSERT INTO t VALUES (1, 'boot', 'B', 500, 0, now64(3)), (1, 'old', 'U', 900, 0, now64(3))");
    const std::string scan = "FROM `t` WHERE _quarry_op != 'B'";
    ASSERT_EQ(apply(inserts(1, 1000)), "no error");
    EXPECT_EQ(sent(scan), 1u);
    for (const uint64_t start : {1100u, 1200u}) {
        fresh_dest();
        peer.reset();
        ASSERT_EQ(apply(inserts(1, start)), "no error");
        EXPECT_EQ(sent("FROM `t`"), 0u);
        EXPECT_EQ(sent("toString(countIf(source_id = ''))"), 1u);
    }
    // The pair starts again from a bootstrap at 950, below the stamps its
    // markers named: they go, their stamps stay in the ceiling row.
    {
        auto unit = dest->open_unit(keys, tok, cancel);
        clear_pending_owned(static_cast<ChUnit&>(*unit), "t", "src", cancel);
        dest->close_unit(std::move(unit), {}, tok, cancel);
    }
    EXPECT_EQ(sql("SELECT count() FROM _quarry_cdc_pending WHERE source_id != ''"), "0\n");
    fresh_dest();
    ASSERT_EQ(apply(inserts(2, 1000)), "no error");
    EXPECT_EQ(at_stamp(1000), seqs({0, 1, 1, 1, 2, 2}));
}

// The probe's answer must have its seven fields.
TEST_F(LiveChChangelog, AnUnreadableProbeIsRefused) {
    sql(std::string(kLog));
    peer.fault("status", 1,
               {{"match", "SELECT countIf(source_id = "}, {"status", "200"}, {"body", "1\t2\t3\t4\t5\t6\n"}});
    EXPECT_EQ(apply(inserts(1, 100)),
              "transfer: log_based changelog: t: unreadable probe \"1\\t2\\t3\\t4\\t5\\t6\"");
}

}  // namespace
}  // namespace quarry::logbased::dest_ch
