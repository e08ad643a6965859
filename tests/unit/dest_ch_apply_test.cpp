// The ClickHouse replica apply: its texts (the read-back, the batched state
// rows, the patch-delete version rule) and, against the local ClickHouse
// peer, the statements one window sends in the edge cases of a window.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/logbased/collapse.h"
#include "core/logbased/dest_ch/apply.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/sink/ch/lease.h"
#include "error_text.h"
#include "platform/cancel.h"
#include "row_image.h"

namespace quarry::logbased::dest_ch {
namespace {

using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::error_display;
using quarry::testing::live_env;
using quarry::testing::row_image;

TEST(ChApplyTexts, PatchDeletesFromServer25Point7) {
    const struct {
        const char* version;
        bool want;
    } cases[] = {{"25.6.3.1", false}, {"25.7.1.1", true}, {"26.1", true},     {"26.11.1.1\n", true}, {"+25.+7", true},
                 {"x.30", false},     {"", false},        {"24.12.9", false}, {"25", false},         {"100", true}};
    for (const auto& c : cases) EXPECT_EQ(patch_version_ok(c.version), c.want) << c.version;
}

TEST(ChApplyTexts, ReadBackTakesAnInsertOnlyReplicasNewestVersion) {
    const std::vector<std::string> masked = {"big", "a`b"};
    const std::vector<std::string_view> keys = {"`id` = 1", "`id` = 2"};
    EXPECT_EQ(readback_sql("t", masked, keys, false),
              "SELECT multiIf((`id` = 1), 0, (`id` = 2), 1, 2) AS _quarry_tag, `big`, `a\\`b` FROM `t` WHERE "
              "(`id` = 1) OR (`id` = 2) LIMIT 1 BY _quarry_tag FORMAT TabSeparated");
    EXPECT_EQ(readback_sql("t", masked, std::span(keys).first(1), true),
              "SELECT multiIf((`id` = 1), 0, 1) AS _quarry_tag, `big`, `a\\`b`, _quarry_deleted FROM `t` WHERE "
              "(`id` = 1) ORDER BY _quarry_ver DESC LIMIT 1 BY _quarry_tag FORMAT TabSeparated");
}

TEST(ChApplyTexts, PatchColumnsReadFromTheEngineText) {
    const struct {
        const char* engine_full;
        bool want;
    } cases[] = {
        {"MergeTree ORDER BY id SETTINGS index_granularity = 8192, enable_block_number_column = 1, "
         "enable_block_offset_column = 1",
         true},
        {"MergeTree ORDER BY id SETTINGS enable_block_offset_column = 1, enable_block_number_column = 1", true},
        {"MergeTree ORDER BY id SETTINGS index_granularity = 8192, enable_block_number_column = 1", false},
        {"MergeTree ORDER BY id SETTINGS enable_block_number_column = 0, enable_block_offset_column = 1", false},
        {"MergeTree ORDER BY (enable_block_number_column = 1, enable_block_offset_column = 1)", false},
        {"MergeTree ORDER BY id", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(patch_columns_ready(c.engine_full), c.want) << c.engine_full;
}

TEST(ChApplyTexts, StateBatch) {
    EXPECT_EQ(state_batch_sql("tok'en", 150, 1700000000000000, 150000000),
              "INSERT INTO `_quarry_state` (dest_table, source_id, cursor_col, watermark, mode, last_rows) SELECT "
              "dest_table, source_id, '_lsn', toString(lsn), 'log_based', rows FROM input('dest_key String, "
              "dest_table String, source_id String, lsn UInt64, rows UInt64') WHERE dest_key IN (SELECT dest_key FROM "
              "`_quarry_lease` WHERE token = 'tok\\'en' GROUP BY dest_key HAVING count() > 0 AND argMax(collected, "
              "seq) = 0 AND argMax(expires_at, seq) > now64(6) + INTERVAL 150 SECOND) AND "
              "toUnixTimestamp64Micro(now64(6)) + 150000000 < 1700000000000000 FORMAT TabSeparated");
    std::string out;
    render_state_batch_row("db.t\tx", "t\tx", "src\\1", 42, 7, out);
    render_state_batch_row("db.u", "u", "src", 43, 0, out);
    EXPECT_EQ(out, "db.t\\tx\tt\\tx\tsrc\\\\1\t42\t7\ndb.u\tu\tsrc\t43\t0\n");
}

TEST(ChApplyTexts, KeyTableTagsAndWhenItIsEmptied) {
    const KeyTable kt{"t__quarry_cdc_del", "_quarry_window", 7};
    const std::vector<std::string> keys = {"a", "b`c"};
    EXPECT_EQ(kt.select(keys), "SELECT `a`, `b\\`c` FROM `t__quarry_cdc_del` WHERE `_quarry_window` = 7");
    const struct {
        uint64_t rows, windows;
        bool due;
    } cases[] = {{0, 1, false},   {4'000'000, 999, false}, {4'000'001, 1, true},
                 {1, 1000, true}, {100, 2, false},         {UINT64_MAX, 1, true}};
    for (const auto& c : cases) EXPECT_EQ(key_table_due(c.rows, c.windows), c.due) << c.rows << " " << c.windows;
}

std::shared_ptr<const Layout> kv_layout(uint32_t v_type = 25) {
    auto l = std::make_shared<Layout>();
    l->columns = {"id", "v", "big"};
    l->type_ids = {23, v_type, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    return l;
}

class LiveChApply : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        peer.reset();
        db = peer.fresh_database("chapply");
        dest = ChDest::connect(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db));
        sql("CREATE TABLE t (id Int32, v Nullable(String), big Nullable(String)) ENGINE = MergeTree ORDER BY id");
        sql("INSERT INTO t VALUES (1, 'a', 'A'), (2, 'b', 'B'), (3, 'c', 'C')");
        token = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db").token;
        keys = {dest->lease_key("t")};
        dest->lease_open(keys, token, cancel);
    }
    void TearDown() override {
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
        ::unsetenv("QUARRY_PATCH_DELETE");
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + dialect::clickhouse::ch_ident(db) + " SYNC");
    }
    std::string sql(const std::string& text) const { return peer.sql(text, db); }
    // Folds `changes` (as the collapser takes them) into one window part and
    // applies it, the window ending at 77 (from `start`).
    Applied apply(const std::function<void(Collapser&)>& changes, bool none = false, uint32_t v_type = 25,
                  uint64_t start = 0) {
        Collapser c(kv_layout(v_type));
        changes(c);
        TableWindow<Collapsed> part{std::move(c).finish(), kv_layout(v_type)};
        auto unit = dest->open_unit(keys, token, cancel);
        return apply_unit(unit_as<ChUnit>(unit), "t", "src", none ? nullptr : &part, 77, false, cancel, start);
    }
    // The statements the peer saw since the last reset, in order.
    std::vector<std::string> statements() const {
        std::vector<std::string> out;
        for (const auto& e : peer.log())
            if (e["sql"].is_string()) out.push_back(e["sql"].get<std::string>());
        return out;
    }
    bool sent(std::string_view start) const {
        for (const auto& s : statements())
            if (s.starts_with(start)) return true;
        return false;
    }

    ChPeerControl peer;
    std::string db, token;
    std::vector<std::string> keys;
    std::shared_ptr<ChDest> dest;
    platform::CancelToken cancel;
};

TEST_F(LiveChApply, EdgesOfAWindow) {
    // No part for the table: the engine check only, and the mark at the position.
    peer.reset();
    const Applied none = apply([](Collapser&) {}, true);
    EXPECT_EQ(none.events, 0u);
    EXPECT_EQ(none.watermark.position, 77u);
    EXPECT_FALSE(sent("DELETE") || sent("INSERT") || sent("CREATE"));

    // Only residue: no key table, no keyed delete; a masked update of a
    // present row reads it back.
    peer.reset();
    const Applied res = apply([](Collapser& c) { c.update(nullptr, row_image({"2", "b2", "~"})); });
    EXPECT_EQ(res.events, 1u);
    EXPECT_FALSE(sent("CREATE TABLE IF NOT EXISTS"));
    EXPECT_FALSE(sent("DELETE FROM `t` WHERE (`id` IN"));
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "1\ta\tA\n2\tb2\tB\n3\tc\tC\n");

    // A masked update of a row the destination lacks stops the window, and so
    // does a key change whose old row is gone: no working table kept it, so
    // going on would lose the row while the position moves past it.
    const auto gone = row_image({"9", "-", "-"});
    for (const auto& change : std::vector<std::function<void(Collapser&)>>{
             [](Collapser& c) { c.update(nullptr, row_image({"8", "x", "~"})); },
             [&](Collapser& c) { c.update(&gone, row_image({"5", "x", "~"})); }}) {
        EXPECT_EQ(error_display([&] { (void)apply(change); }),
                  "transfer: log_based: masked update for a row missing at the destination — window replay out of "
                  "order?");
    }
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "1\ta\tA\n2\tb2\tB\n3\tc\tC\n");
}

// The residue goes in chunks of distinct keys, each one read-back, one DELETE
// and one INSERT; a key met again starts the next chunk, so the changes of
// one key keep their order.
TEST_F(LiveChApply, ResidueGoesInChunksOfDistinctKeys) {
    peer.reset();
    (void)apply([](Collapser& c) {
        c.update(nullptr, row_image({"1", "a1", "~"}));
        c.update(nullptr, row_image({"2", "b1", "~"}));
        c.update(nullptr, row_image({"1", "a2", "~"}));
        const auto old3 = row_image({"3", "-", "-"});
        c.update(&old3, row_image({"6", "c6", "~"}));
        c.delete_row(row_image({"2", "-", "-"}));
    });
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "1\ta2\tA\n6\tc6\tC\n");
    size_t reads = 0, deletes = 0, inserts = 0;
    for (const auto& s : statements()) {
        reads += s.starts_with("SELECT multiIf(");
        deletes += s.starts_with("DELETE FROM `t`");
        inserts += s.starts_with("INSERT INTO `t`");
    }
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(deletes, 2u);
    EXPECT_EQ(inserts, 2u);
}

TEST_F(LiveChApply, PlainDeletesAskNothingOfTheServer) {
    ::setenv("QUARRY_PATCH_DELETE", "0", 1);
    peer.reset();
    (void)apply([](Collapser& c) {
        c.insert(row_image({"4", "d", "D"}));
        c.delete_row(row_image({"1", "-", "-"}));
    });
    EXPECT_FALSE(sent("SELECT version()"));
    EXPECT_FALSE(sent("ALTER TABLE"));
    for (const auto& s : statements())
        if (s.starts_with("DELETE")) {
            EXPECT_EQ(s.find("lightweight_update"), std::string::npos) << s;
        }
    EXPECT_EQ(sql("SELECT id, v FROM t ORDER BY id"), "2\tb\n3\tc\n4\td\n");
}

// On a server with patch deletes every delete a window sends runs as one, the
// table's settings made ready before the first: the residue's per-row deletes
// and a truncate's clear as much as the keyed delete.
TEST_F(LiveChApply, EveryDeleteIsAPatchDeleteWhereTheServerHasThem) {
    const struct {
        const char* name;
        std::function<void(Collapser&)> changes;
        const char* want;
    } cases[] = {
        {"residue only",
         [](Collapser& c) {
             c.update(nullptr, row_image({"2", "b2", "~"}));
         },
         "1\ta\tA\n2\tb2\tB\n3\tc\tC\n"},
        {"truncate only", [](Collapser& c) { c.truncate(); }, ""},
        {"keyed",
         [](Collapser& c) {
             c.insert(row_image({"4", "d", "D"}));
             c.delete_row(row_image({"1", "-", "-"}));
         },
         "2\tb\tB\n3\tc\tC\n4\td\tD\n"},
    };
    for (const auto& k : cases) {
        TearDown();
        SetUp();
        peer.reset();
        (void)apply(k.changes);
        const std::vector<std::string> sent_sql = statements();
        size_t alter = sent_sql.size(), deletes = 0;
        for (size_t i = 0; i < sent_sql.size(); ++i) {
            if (sent_sql[i].starts_with("ALTER TABLE `t` MODIFY SETTING enable_block_number_column=1") &&
                alter == sent_sql.size())
                alter = i;
            if (!sent_sql[i].starts_with("DELETE FROM `t`")) continue;
            ++deletes;
            EXPECT_LT(alter, i) << k.name << ": " << sent_sql[i];
            EXPECT_TRUE(sent_sql[i].ends_with(" SETTINGS lightweight_delete_mode='lightweight_update'"))
                << k.name << ": " << sent_sql[i];
        }
        EXPECT_GT(deletes, 0u) << k.name;
        EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), k.want) << k.name;
    }
}

// A table whose settings already carry the patch-delete columns is not
// altered, and the server's version comes with the table's own reading.
TEST_F(LiveChApply, ATableReadyForPatchDeletesIsLeftAsItIs) {
    sql("DROP TABLE t");
    sql("CREATE TABLE t (id Int32, v Nullable(String), big Nullable(String)) ENGINE = MergeTree ORDER BY id "
        "SETTINGS enable_block_number_column = 1, enable_block_offset_column = 1");
    sql("INSERT INTO t VALUES (1, 'a', 'A'), (2, 'b', 'B')");
    peer.reset();
    (void)apply([](Collapser& c) {
        c.insert(row_image({"3", "c", "C"}));
        c.delete_row(row_image({"1", "-", "-"}));
    });
    EXPECT_FALSE(sent("ALTER TABLE"));
    EXPECT_FALSE(sent("SELECT version()"));
    EXPECT_TRUE(sent("DELETE FROM `t`"));
    for (const auto& s : statements())
        if (s.starts_with("DELETE FROM `t`")) {
            EXPECT_TRUE(s.ends_with(" SETTINGS lightweight_delete_mode='lightweight_update'")) << s;
        }
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "2\tb\tB\n3\tc\tC\n");
}

// The run's key table is made with its first keyed window and serves every
// later one as it is: no CREATE or TRUNCATE after the first, and each
// window's DELETE takes only its own keys (a row an earlier window rewrote
// stays). One that vanished while the claim holds is made again.
TEST_F(LiveChApply, TheKeyTableIsMadeOnceAndEachWindowDeletesOnlyItsOwnKeys) {
    const auto rewrite = [](const char* id, const char* v) {
        return [=](Collapser& c) { c.update(nullptr, row_image({id, v, "Z"})); };
    };
    peer.reset();
    (void)apply(rewrite("1", "a1"));
    EXPECT_TRUE(sent("CREATE TABLE IF NOT EXISTS"));
    for (const char* id : {"2", "3"}) {
        peer.reset();
        (void)apply(rewrite(id, "x"));
        EXPECT_FALSE(sent("CREATE") || sent("TRUNCATE")) << id;
    }
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "1\ta1\tZ\n2\tx\tZ\n3\tx\tZ\n");

    sql("DROP TABLE " + naming::artifact_ident_tok("t", naming::Artifact::CdcDel, 1024, token));
    peer.reset();
    (void)apply([](Collapser& c) {
        c.delete_row(row_image({"1", "-", "-"}));
        c.insert(row_image({"4", "d", "D"}));
    });
    EXPECT_TRUE(sent("CREATE TABLE IF NOT EXISTS"));
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "2\tx\tZ\n3\tx\tZ\n4\td\tD\n");
}

// A read-back whose answer does not have one field per masked column stops
// the window (the peer's answer given for it).
TEST_F(LiveChApply, ReadBackFieldCountsMustMatch) {
    const struct {
        bool rekey;
        const char* want;
    } cases[] = {{false, "transfer: log_based: masked-update readback column count mismatch"},
                 {true, "transfer: log_based: re-key readback column count mismatch"}};
    for (const auto& c : cases) {
        peer.fault("status", 1, {{"match", "SELECT multiIf("}, {"status", "200"}, {"body", "0\tx\ty\n"}});
        EXPECT_EQ(error_display([&] {
                      (void)apply([&](Collapser& col) {
                          if (c.rekey) {
                              const auto old = row_image({"2", "-", "-"});
                              col.update(&old, row_image({"7", "b", "~"}));
                          } else {
                              col.update(nullptr, row_image({"2", "b", "~"}));
                          }
                      });
                  }),
                  c.want);
        peer.reset();
    }
    EXPECT_EQ(sql("SELECT id, v, big FROM t ORDER BY id"), "1\ta\tA\n2\tb\tB\n3\tc\tC\n");
}

// A numeric with more places than its Decimal column keeps is refused before
// the window writes anything, in a final image and in a residue row alike.
TEST_F(LiveChApply, DecimalsTheColumnWouldCutStopTheWindowFirst) {
    sql("DROP TABLE t");
    sql("CREATE TABLE t (id Int32, v Nullable(Decimal(10, 1)), big Nullable(String)) ENGINE = MergeTree ORDER BY id");
    sql("INSERT INTO t VALUES (1, 1.5, 'A'), (2, 2.5, 'B')");
    const std::string before = sql("SELECT * FROM t ORDER BY id");
    const auto cut = [](std::string_view value) {
        return "transfer: log_based: t.v: the value " + std::string(value) +
               " has more decimal places than the destination column's 1, and ClickHouse would cut them off — "
               "widen the column's scale (ALTER TABLE ... MODIFY COLUMN) or round the value in a source view, then "
               "re-run";
    };
    EXPECT_EQ(error_display([&] {
                  (void)apply(
                      [](Collapser& c) {
                          c.delete_row(row_image({"1", "-", "-"}));
                          c.update(nullptr, row_image({"2", "2.25", "~"}));
                      },
                      false, 1700);
              }),
              cut("2.25"));
    EXPECT_EQ(error_display([&] {
                  (void)apply([](Collapser& c) { c.insert(row_image({"3", "3.125", "C"})); }, false, 1700);
              }),
              cut("3.125"));
    EXPECT_EQ(sql("SELECT * FROM t ORDER BY id"), before);
    (void)apply([](Collapser& c) { c.update(nullptr, row_image({"2", "2.50", "~"})); }, false, 1700);
    EXPECT_EQ(sql("SELECT * FROM t ORDER BY id"), "1\t1.5\tA\n2\t2.5\tB\n");
}

// A row the renderers refuse stops the window before its truncate and its
// keyed delete: the table stays as it was. The window's keys may already be
// in the run's key table (they go there while the rows render), under a tag
// no later window reads.
TEST_F(LiveChApply, ARefusedImageStopsTheWindowBeforeItWrites) {
    // Only INSERTs into and the CREATE of the key table (the first quoted
    // name of the statement); no DELETE, TRUNCATE or ALTER at all.
    const auto wrote_only_the_key_table = [&] {
        for (const auto& s : statements()) {
            const bool into = s.starts_with("INSERT") || s.starts_with("CREATE");
            const bool other = s.starts_with("DELETE") || s.starts_with("TRUNCATE") || s.starts_with("ALTER");
            if (!into && !other) continue;
            const size_t open = s.find('`');
            const size_t close = open == std::string::npos ? open : s.find('`', open + 1);
            const bool key_table =
                into && close != std::string::npos && s.substr(open, close - open).ends_with("__quarry_cdc_del");
            if (!key_table) {
                ADD_FAILURE() << s;
                return false;
            }
        }
        return true;
    };
    sql("DROP TABLE t");
    sql("CREATE TABLE t (id Int32, v Nullable(Date32), big Nullable(String)) ENGINE = MergeTree ORDER BY id");
    sql("INSERT INTO t VALUES (1, '2024-01-01', 'A'), (2, '2024-01-02', 'B')");
    const std::string before = sql("SELECT * FROM t ORDER BY id");
    peer.reset();
    const std::string refused = error_display([&] {
        (void)apply(
            [](Collapser& c) {
                c.truncate();
                c.delete_row(row_image({"1", "-", "-"}));
                c.insert(row_image({"3", "infinity", "C"}));
            },
            false, 1082);
    });
    // Named by table and column, with what to do.
    EXPECT_TRUE(refused.starts_with("transfer: log_based: t.v: the value 'infinity' is ")) << refused;
    EXPECT_TRUE(refused.ends_with("change it at the source, or leave the row out through a source view, then re-run"))
        << refused;
    EXPECT_EQ(sql("SELECT * FROM t ORDER BY id"), before);
    EXPECT_TRUE(wrote_only_the_key_table());

    // The same of a value in the residue (an update that left a value unchanged).
    peer.reset();
    EXPECT_EQ(error_display([&] {
                  (void)apply(
                      [](Collapser& c) {
                          c.delete_row(row_image({"1", "-", "-"}));
                          c.update(nullptr, row_image({"2", "infinity", "~"}));
                      },
                      false, 1082);
              }),
              refused);
    EXPECT_EQ(sql("SELECT * FROM t ORDER BY id"), before);
    EXPECT_TRUE(wrote_only_the_key_table());
}

// A window that holds a truncate records where the truncate commits before
// it clears the table. Once a run is cut short after that clear, a replay
// that starts before the truncate (so ends before it) reads no row back from
// the member table, which holds none as it stood then: it fails before it
// writes anything. A replay that starts past the truncate reads as usual.
TEST_F(LiveChApply, AReplayEndingBeforeATruncateACutRunAppliedReadsNothingFromTheTable) {
    peer.fault("status", 1, {{"match", "INSERT INTO `t` ("}, {"status", "500"}, {"body", "refused"}});
    EXPECT_NE(error_display([&] {
                  (void)apply([](Collapser& c) {
                      c.truncate(70);
                      c.insert(row_image({"2", "new", "N"}));
                  });
              }),
              "");
    // Cleared, its new rows refused; the marks were written first.
    EXPECT_EQ(sql("SELECT count() FROM t"), "0\n");
    const std::string left = peer.sql("SELECT name FROM system.tables WHERE database = '" + db +
                                      "' AND endsWith(name, '__quarry_cdc') FORMAT TabSeparatedRaw");
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(sql("SELECT _quarry_op_seq, _quarry_op FROM " +
                  dialect::clickhouse::ch_ident(left.substr(0, left.find('\n'))) +
                  " ORDER BY _quarry_op FORMAT TabSeparated"),
              "77\t6\n70\t9\n");

    // The member table holds what the cut run wrote after the truncate.
    sql("INSERT INTO t VALUES (2, 'new', 'N')");
    const auto masked = [](Collapser& c) { c.update(nullptr, row_image({"2", "b2", "~"})); };
    for (const uint64_t start : {0u, 69u}) {
        dest = ChDest::connect(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db));
        dest->lease_open(keys, token, cancel);
        peer.reset();
        EXPECT_EQ(error_display([&] { (void)apply(masked, false, 25, start); }),
                  "transfer: log_based: t: a change before a TRUNCATE of the source reads values back, but a run "
                  "cut short has cleared the table for that truncate since, and no copy of the row from before it "
                  "is kept — run again with a QUARRY_CDC_WINDOW_BYTES large enough for one window to reach past the "
                  "truncate, and a QUARRY_TX_BUF_BYTES large enough that no transaction before it goes in parts")
            << start;
        EXPECT_FALSE(sent("DELETE") || sent("INSERT INTO `t`")) << start;
        EXPECT_EQ(sql("SELECT id, v, big FROM t"), "2\tnew\tN\n") << start;
    }
    // A window's own final image of the key serves its read-back.
    (void)apply(
        [](Collapser& c) {
            c.insert(row_image({"2", "b", "B"}));
            c.update(nullptr, row_image({"2", "b2", "~"}));
        },
        false, 25, 0);
    EXPECT_EQ(sql("SELECT id, v, big FROM t"), "2\tb2\tB\n");

    // A window that starts at the truncate's commit reads as usual.
    dest = ChDest::connect(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db));
    dest->lease_open(keys, token, cancel);
    (void)apply([](Collapser& c) { c.update(nullptr, row_image({"2", "b3", "~"})); }, false, 25, 70);
    EXPECT_EQ(sql("SELECT id, v, big FROM t"), "2\tb3\tB\n");
}

}  // namespace
}  // namespace quarry::logbased::dest_ch
