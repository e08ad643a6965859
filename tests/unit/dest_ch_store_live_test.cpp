// The ClickHouse change store against the local ClickHouse peer
// (tests/support/clickhouse.py): fenced inserts and deletes under a held and
// a collected claim, pins, the shape caches, the engine and insert-only
// checks, and the removal of legacy scratch tables.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/store.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/lease.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_ch {
namespace {

using namespace std::chrono_literals;
using clickhouse::ChConn;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::live_env;
using quarry::testing::RecordedWaits;

constexpr uint64_t kTtl = 300;

class LiveChStore : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        peer.reset();
        db = peer.fresh_database("chstore");
        conn.emplace(ChConn::parse(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db), waits.config()));
        store.emplace(*conn, [this] { return now; });
    }
    void TearDown() override {
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + ch_ident(db) + " SYNC");
    }
    std::string sql(const std::string& text) const { return peer.sql(text, db); }
    size_t logged_starting(std::string_view prefix) const {
        size_t n = 0;
        for (const auto& e : peer.log())
            if (e["sql"].is_string() && e["sql"].get<std::string>().starts_with(prefix)) ++n;
        return n;
    }
    // A held claim of `token` on the table `t`; its lease key.
    std::string hold(const std::string& t, const std::string& token) const {
        const std::string k = sink::ch_lease_key(*conn, t);
        sink::lease_write(*conn, k, token, static_cast<int64_t>(kTtl), false, cancel);
        return k;
    }
    // Another run collects the claim: its collecting row outranks every renewal.
    void collect(const std::string& k, const std::string& token) const {
        sink::lease_write(*conn, k, token, static_cast<int64_t>(kTtl), true, cancel);
    }
    static void expect_lost(const std::function<void()>& f, const std::string& keys) {
        try {
            f();
            ADD_FAILURE() << "no lost-claim error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Locked);
            EXPECT_TRUE(e.message().starts_with(keys + ": this drain no longer holds the table")) << e.message();
        }
    }

    ChPeerControl peer;
    RecordedWaits waits;
    std::string db;
    std::optional<ChConn> conn;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000s);
    std::optional<ChStore> store;
    platform::CancelToken cancel;
};

// Owned inserts (both formats) and deletes write under a held claim; once
// another run collected it they write nothing and succeed, and the next
// keep that must pin again fails naming every key.
TEST_F(LiveChStore, FencedWritesStopWithTheClaim) {
    sql("CREATE TABLE t (id Int64, s Nullable(String)) ENGINE = MergeTree ORDER BY id");
    sql("CREATE TABLE o (id Int64) ENGINE = MergeTree ORDER BY id");
    const std::string token = "tok0000000000001";
    const std::vector<std::string> keys = {hold("t", token), hold("o", token)};
    ChUnit unit = store->open_unit_at(keys, token, std::nullopt, cancel);
    EXPECT_FALSE(unit.wrote());
    const std::vector<std::string> cols = {"id", "s"};
    unit.insert_owned("t", cols, "1\ta\\tb\n2\t\\N\n3\tc\n", cancel);
    unit.insert_owned_rb("t", cols, std::string("\x04\0\0\0\0\0\0\0\x00\x01z", 11), cancel);
    EXPECT_TRUE(unit.wrote());
    EXPECT_EQ(sql("SELECT id, s FROM t ORDER BY id"), "1\ta\\tb\n2\t\\N\n3\tc\n4\tz\n");
    unit.delete_where("t", "id IN (SELECT toInt64(number) FROM numbers(2))", cancel);
    EXPECT_EQ(sql("SELECT id FROM t ORDER BY id"), "2\n3\n4\n");
    // The peer has patch deletes: every delete of the table runs as one.
    EXPECT_EQ(unit.delete_mode("t", cancel), " SETTINGS lightweight_delete_mode='lightweight_update'");

    collect(keys[1], token);
    unit.insert_owned("t", cols, "9\tx\n", cancel);
    unit.insert_owned_rb("t", cols, std::string("\x09\0\0\0\0\0\0\0\x01", 9), cancel);
    unit.delete_owned("t", "1 = 1", cancel);
    EXPECT_EQ(sql("SELECT id FROM t ORDER BY id"), "2\n3\n4\n");
    // exec_owned carries the fence the caller embeds.
    EXPECT_EQ(unit.written_owned("INSERT INTO o SELECT 5 WHERE " + unit.pred(), cancel).value_or(99), 0u);
    EXPECT_EQ(sql("SELECT count() FROM o"), "0\n");

    // Past an eighth of the pin's validity the unit pins again, and cannot.
    now += 1h;
    expect_lost([&] { unit.keep(false, cancel); }, keys[0] + ", " + keys[1]);
    expect_lost([&] { (void)store->open_unit_at(keys, token, std::nullopt, cancel); }, keys[0] + ", " + keys[1]);
}

// A pin is read once and reused while fresh; after a write under it a fresh
// pin must fall within its expiry; without a lease table there is none.
TEST_F(LiveChStore, PinsAndTheirCache) {
    const std::string token = "tok0000000000002";
    const std::vector<std::string> none = {sink::ch_lease_key(*conn, "t")};
    expect_lost([&] { (void)store->pin(std::nullopt, none, token, cancel); }, none[0]);  // no lease table

    const std::vector<std::string> keys = {hold("t", token)};
    peer.reset();
    ChUnit a = store->open_unit_at(keys, token, std::nullopt, cancel);
    EXPECT_GT(a.pin().valid_for, 100s);
    EXPECT_LE(a.pin().valid_for, 150s);
    now += 5s;
    ChUnit b = store->open_unit_at(keys, token, std::nullopt, cancel);  // from the cache
    EXPECT_EQ(b.pin().expires_us, a.pin().expires_us);
    EXPECT_EQ(b.pin().valid_for, a.pin().valid_for - 5s);
    EXPECT_EQ(logged_starting("SELECT toUnixTimestamp64Micro"), 1u);
    now += 30s;  // past an eighth
    EXPECT_EQ(store->cached_pin(keys), std::nullopt);

    // A claim left with a second beyond TTL/2: pinned, written under, then
    // renewed. Once that second has passed, the unit that wrote cannot pin
    // past its old expiry; one that did not write can.
    const std::vector<std::string> short_keys = {sink::ch_lease_key(*conn, "s")};
    sink::lease_write(*conn, short_keys[0], token, static_cast<int64_t>(kTtl / 2 + 2), false, cancel);
    ChUnit c = store->open_unit_at(short_keys, token, std::nullopt, cancel);
    ChUnit d = store->open_unit_at(short_keys, token, std::nullopt, cancel);
    (void)c.exec_owned("SELECT 1", cancel);
    sink::lease_write(*conn, short_keys[0], token, static_cast<int64_t>(kTtl), false, cancel);
    std::this_thread::sleep_for(2100ms);
    now += 1h;
    expect_lost([&] { c.keep(false, cancel); }, short_keys[0]);
    EXPECT_TRUE(c.wrote());
    d.keep(false, cancel);
    EXPECT_GT(d.pin().expires_us, c.pin().expires_us);
    EXPECT_FALSE(d.wrote());
}

TEST_F(LiveChStore, ShapesEnginesAndScratch) {
    sql("CREATE TABLE `we``ird` (`a``b` Int64, e Enum8('x\ty' = 1), n Nullable(String)) ENGINE = MergeTree "
        "ORDER BY `a``b`");
    const std::vector<std::pair<std::string, std::string>> cols = {
        {"a`b", "Int64"}, {"e", "Enum8('x\\ty' = 1)"}, {"n", "Nullable(String)"}};
    EXPECT_EQ(store->columns("we`ird", cancel), cols);
    peer.reset();
    const auto shape = store->types("we`ird", cancel);
    EXPECT_EQ(store->types("we`ird", cancel), shape);
    EXPECT_EQ(logged_starting("SELECT name, type FROM system.columns"), 1u);
    EXPECT_EQ(structure(std::vector<std::string>{"a`b", "e"}, shape), "`a\\`b` Int64, `e` Enum8('x\\ty' = 1)");
    sql("ALTER TABLE `we``ird` ADD COLUMN z UInt8");
    EXPECT_EQ(store->types("we`ird", cancel).count("z"), 0u);
    store->forget_shape("we`ird");
    EXPECT_EQ(store->types("we`ird", cancel).at("z"), "UInt8");
    EXPECT_EQ(logged_starting("SELECT name, type FROM system.columns"), 2u);
    EXPECT_TRUE(store->types("it's\\missing", cancel).empty());

    // The engine: a missing table asks again, a MergeTree once.
    peer.reset();
    store->refuse_clustered("gone", cancel);
    store->refuse_clustered("gone", cancel);
    store->refuse_clustered("we`ird", cancel);
    store->refuse_clustered("we`ird", cancel);
    EXPECT_EQ(logged_starting("SELECT engine FROM system.tables"), 3u);

    // Insert-only: a ReplacingMergeTree with both columns, asked once.
    sql("CREATE TABLE r (id Int64, _quarry_ver UInt64, _quarry_deleted UInt8) ENGINE = "
        "ReplacingMergeTree(_quarry_ver, _quarry_deleted) ORDER BY id");
    sql("CREATE TABLE r1 (id Int64, _quarry_ver UInt64) ENGINE = ReplacingMergeTree(_quarry_ver) ORDER BY id");
    sql("CREATE TABLE m (id Int64, _quarry_ver UInt64, _quarry_deleted UInt8) ENGINE = MergeTree ORDER BY id");
    peer.reset();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store->detect_insert_only("r", cancel));
    EXPECT_TRUE(store->detect_insert_only("r", cancel));
    const std::string notes = ::testing::internal::GetCapturedStderr();
    const std::string note =
        "insert-only apply: r (ReplacingMergeTree with tombstones; readers need FINAL or __current)";
    EXPECT_NE(notes.find(note), std::string::npos) << notes;
    EXPECT_EQ(notes.find(note), notes.rfind(note)) << notes;
    EXPECT_FALSE(store->detect_insert_only("r1", cancel));
    EXPECT_FALSE(store->detect_insert_only("m", cancel));
    EXPECT_FALSE(store->detect_insert_only("gone", cancel));
    EXPECT_EQ(logged_starting("SELECT t.engine"), 4u);

    // Legacy scratch tables: dropped when there, no error when not.
    const std::string token = "tok0000000000003";
    ChUnit unit(*store, {hold("r", token)}, token, CachedPin{});
    const std::string del = naming::artifact_ident("r", naming::Artifact::CdcDel, 1024);
    const std::string cl = naming::artifact_ident("r", naming::Artifact::Cl, 1024);
    sql("CREATE TABLE " + ch_ident(del) + " (id Int64) ENGINE = MergeTree ORDER BY id");
    sql("CREATE TABLE " + ch_ident(cl) + " (id Int64) ENGINE = MergeTree ORDER BY id");
    unit.drop_legacy_scratch("r", cancel);
    EXPECT_EQ(sql("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name IN ('" + ch_str(del) +
                  "', '" + ch_str(cl) + "')"),
              "0\n");
    unit.drop_legacy_scratch("r", cancel);
}

// The current-state view over hand-made change-log rows: only what follows
// the newest truncate marker, each key's latest row with a base row losing
// a tie, deletes left out.
TEST_F(LiveChStore, CurrentViewShowsTheCurrentRows) {
    sql("CREATE TABLE `c``l` (id Int64, v String, _quarry_lsn UInt64, _quarry_seq UInt32, _quarry_op String) "
        "ENGINE = MergeTree ORDER BY (_quarry_lsn, _quarry_seq)");
    sql("INSERT INTO `c``l` VALUES (3, 'before truncate', 1, 0, 'I'), (0, '', 2, 0, 'T'), (2, 'ins', 3, 0, 'I'), "
        "(4, 'old', 4, 0, 'I'), (1, 'base', 5, 0, 'B'), (1, 'update', 5, 0, 'U'), (5, 'base', 5, 3, 'B'), "
        "(2, '', 8, 0, 'D'), (4, 'new', 9, 1, 'U')");
    (void)conn->exec(current_view_sql("c`l", std::vector<std::string>{"id"}), clickhouse::Idempotent::Yes, cancel);
    EXPECT_EQ(sql("SELECT id, v FROM `c``l__current` ORDER BY id"), "1\tupdate\n4\tnew\n5\tbase\n");
    EXPECT_EQ(sql("SELECT id, _quarry_op FROM `c``l` WHERE " + before_window(5, 1) +
                  " ORDER BY _quarry_lsn, _quarry_seq, _quarry_op"),
              "3\tI\n0\tT\n2\tI\n4\tI\n1\tB\n1\tU\n5\tB\n");
    // Without a truncate marker every row counts; two key columns.
    sql("CREATE TABLE k2 (a Int64, b String, _quarry_lsn UInt64, _quarry_seq UInt32, _quarry_op String) "
        "ENGINE = MergeTree ORDER BY (_quarry_lsn, _quarry_seq)");
    sql("INSERT INTO k2 VALUES (1, 'x', 1, 0, 'I'), (1, 'y', 1, 1, 'I'), (1, 'x', 2, 0, 'D')");
    (void)conn->exec(current_view_sql("k2", std::vector<std::string>{"a", "b"}), clickhouse::Idempotent::Yes, cancel);
    EXPECT_EQ(sql("SELECT a, b FROM k2__current ORDER BY a, b"), "1\ty\n");
}

// Units of several lanes share one store: each writes its own table under
// its own claim while all of them fill and read the shared caches.
TEST_F(LiveChStore, ConcurrentUnitsShareOneStore) {
    constexpr int kLanes = 4;
    constexpr int kWindows = 5;
    const std::string token = "tok0000000000004";
    std::vector<std::vector<std::string>> keys(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
        const std::string t = "lane" + std::to_string(lane);
        sql("CREATE TABLE " + t + " (id Int64, s String) ENGINE = MergeTree ORDER BY id");
        keys[lane] = {hold(t, token)};
    }
    std::vector<std::thread> lanes;
    std::vector<std::string> failures(kLanes);
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            try {
                const std::string t = "lane" + std::to_string(lane);
                const std::vector<std::string> cols = {"id", "s"};
                for (int w = 0; w < kWindows; ++w) {
                    ChUnit unit = store->open_unit_at(keys[lane], token, std::nullopt, cancel);
                    unit.insert_owned(t, cols, std::to_string(w) + "\tw\n", cancel);
                    (void)store->first_time(marker("kt", t));
                    (void)store->detect_insert_only(t, cancel);
                    store->refuse_clustered(t, cancel);
                }
            } catch (const Error& e) {
                failures[lane] = e.display();
            }
        });
    }
    for (auto& th : lanes) th.join();
    for (int lane = 0; lane < kLanes; ++lane) {
        EXPECT_EQ(failures[lane], "") << lane;
        EXPECT_EQ(sql("SELECT count() FROM lane" + std::to_string(lane)), std::to_string(kWindows) + "\n");
    }
}

}  // namespace
}  // namespace quarry::logbased::dest_ch
