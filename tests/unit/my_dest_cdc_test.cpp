// The MySQL change-capture store without a server: names, lease keys, guard
// labels, the owned-DDL plan and the state upsert.
#include "core/logbased/dest_my/store.h"

#include "core/logbased/change_store.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/sink/my/lease.h"
#include "core/sink/my/state_table.h"
#include "error_text.h"
#include "scoped_env.h"

namespace quarry::logbased::dest_my {
namespace {

using Kind = Step::Kind;

TEST(MyDestCdc, LeaseKeysAndGuardLabelsUseTheShortName) {
    auto dest = MyDest::connect("mysql://u:p@127.0.0.1:1/app");
    EXPECT_EQ(dest->lease_key("shop.orders"), "app.orders");
    EXPECT_EQ(dest->lease_key("orders"), "app.orders");
    EXPECT_EQ(dest->lease_key("a.b.c"), "app.c");
    const auto g = dest->guard("shop.orders");
    EXPECT_EQ(g.table, "orders");
    EXPECT_EQ(g.store->dest_label(g.table), "app.orders");
}

TEST(MyDestCdc, TheAdapterBuildsTheMySqlKindWithoutIo) {
    const platform::CancelToken cancel;
    auto dest = ChangeStore::connect("mysql://u:secret@127.0.0.1:1/app", cancel);
    EXPECT_NE(dynamic_cast<MyDest*>(dest.get()), nullptr);
    EXPECT_EQ(dest->lease_key("shop.orders"), "app.orders");
    EXPECT_EQ(dest->guard("shop.orders").table, "orders");
    EXPECT_EQ(dest->apply_lanes(), 1u);
    EXPECT_TRUE(dest->keeps_zero_dates());
    EXPECT_FALSE(dest->computes_generated());
    EXPECT_EQ(testing::error_display([&] { dest->close_unit(ChangeStore::Unit(), {}, "tok", cancel); }),
              "transfer: internal: unit/dest mismatch");
    // A unit of another store.
    struct Foreign final : ChangeUnit {};
    Foreign none;
    EXPECT_EQ(testing::error_display([&] { (void)dest->finish_member(none, "t", "s", {}, 1, 1, true, cancel); }),
              "invalid input: log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and "
              "Iceberg destinations stay replicas (changelog=False)");
    EXPECT_EQ(testing::error_display([&] { (void)dest->finish_member(none, "t", "s", {}, 1, 1, false, cancel); }),
              "transfer: internal: unit/dest mismatch");
}

TEST(MyDestCdc, OwnedDdlPlanLocksEveryKeyFirstAndBindsKeysUnchanged) {
    const std::vector<std::string> keys = {"b", "a'\\x", "ab"};
    const std::string tok = "t'o\\k";
    const sink::mysql::LeaseTable lease("d");
    const std::string lock =
        "SELECT 1 FROM `d`.`_quarry_lease` WHERE dest_key = ? AND token = ? AND collected = 0 FOR UPDATE";
    const std::string extend =
        "UPDATE `d`.`_quarry_lease` SET expires_at = UTC_TIMESTAMP(6) + INTERVAL ? SECOND WHERE dest_key = ? AND "
        "token = ? AND collected = 0";
    const std::string check = "SELECT collected FROM `d`.`_quarry_lease` WHERE dest_key = ? AND token = ?";
    const std::vector<Step> want = {
        {Kind::Run, "START TRANSACTION", {}},
        // Ascending bytes: "a'\x" < "ab" < "b".
        {Kind::Lock, lock, {"a'\\x", tok}},
        {Kind::Lock, lock, {"ab", tok}},
        {Kind::Lock, lock, {"b", tok}},
        {Kind::Run, extend, {"301", "a'\\x", tok}},
        {Kind::Check, check, {"a'\\x", tok}},
        {Kind::Run, extend, {"301", "ab", tok}},
        {Kind::Check, check, {"ab", tok}},
        {Kind::Run, extend, {"301", "b", tok}},
        {Kind::Check, check, {"b", tok}},
        // The DDL waits for its table as long as the unit's session lets any statement wait.
        {Kind::Ddl, "ALTER TABLE x ADD PRIMARY KEY (`id`)", {}},
    };
    EXPECT_EQ(my_owned_ddl_plan(lease, keys, tok, 301, "ALTER TABLE x ADD PRIMARY KEY (`id`)"), want);

    const auto none = my_owned_ddl_plan(lease, {}, tok, 30, "D");
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0].sql, "START TRANSACTION");
    EXPECT_EQ(none[1].kind, Kind::Ddl);
}

TEST(MyDestCdc, UnitsTakeTheLockWaitFromTheLeaseTimeToLive) {
    // A renewal period of the claims: a tenth of the time-to-live as the
    // setting is read (30 s at least, an hour at most).
    const struct {
        const char* ttl;
        uint64_t wait;
    } cases[] = {{"301", 30}, {"300", 30}, {"30", 3}, {"5", 3}, {"99999", 360}, {"junk", 30}};
    for (const auto& c : cases) EXPECT_EQ(sink::mysql::follow_lock_wait(lease::ttl_from(c.ttl)), c.wait) << c.ttl;

    sink::MySqlShared shared = MyDest::connect("mysql://u:p@127.0.0.1:1/db")->shared();
    shared.database = "a`b";
    const MyTx unit(shared, {"k"}, "tok", {}, lease::ttl_from("301"));
    const auto plan = unit.owned_plan("DDL");
    EXPECT_NE(plan[1].sql.find("FROM `a``b`.`_quarry_lease`"), std::string::npos) << plan[1].sql;
    EXPECT_NE(plan[2].sql.find("INTERVAL ? SECOND"), std::string::npos) << plan[2].sql;
    EXPECT_EQ(plan[2].params.at(0), "301");
}

TEST(MyDestCdc, StatementsOfTheStateAndLeaseRows) {
    // One upsert for the bulk loads and the change capture; the mode is bound.
    EXPECT_EQ(sink::mysql::StateTable("d").upsert_sql(),
              "INSERT INTO `d`.`_quarry_state` (dest_table, source_id, cursor_col, watermark, mode, last_rows, "
              "synced_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6)) ON DUPLICATE KEY UPDATE "
              "cursor_col=VALUES(cursor_col), watermark=VALUES(watermark), mode=VALUES(mode), "
              "last_rows=VALUES(last_rows), synced_at=VALUES(synced_at)");
    // The keys compare table names as the server does: byte for byte, or
    // without regard to letter case where it folds names.
    EXPECT_EQ(sink::mysql::lease_table_ddl("`d`.`_quarry_lease`", false),
              "CREATE TABLE IF NOT EXISTS `d`.`_quarry_lease` (dest_key VARCHAR(320) CHARACTER SET utf8mb4 COLLATE "
              "utf8mb4_bin NOT NULL, token VARCHAR(64) NOT NULL, expires_at DATETIME(6) NOT NULL, collected TINYINT "
              "NOT NULL DEFAULT 0, PRIMARY KEY (dest_key, token)) ENGINE=InnoDB");
    EXPECT_EQ(sink::my_state_table_ddl("a`b", true),
              "CREATE TABLE IF NOT EXISTS `a``b`.`_quarry_state` (dest_table VARCHAR(255) CHARACTER SET utf8mb4 "
              "COLLATE utf8mb4_general_ci NOT NULL, source_id VARCHAR(512) CHARACTER SET utf8mb4 COLLATE "
              "utf8mb4_general_ci NOT NULL, cursor_col VARCHAR(255), watermark VARCHAR(255), mode VARCHAR(16), "
              "last_rows BIGINT, synced_at DATETIME(6), PRIMARY KEY (dest_table, source_id)) ENGINE=InnoDB DEFAULT "
              "CHARSET=utf8mb4");
}

// A unit holds a row lock on every row it changes until it commits; a
// server out of room for them is told apart, with what to raise.
TEST(MyDestCdc, AStepOutOfLockRoomSaysWhatToRaise) {
    using platform::MyError;
    using platform::MyErrorKind;
    const std::string full = step_error("residue", MyError(MyErrorKind::Server,
                                                           "ERROR 1206 (HY000): The total number of locks exceeds "
                                                           "the lock table size",
                                                           1206, "HY000"))
                                 .message();
    EXPECT_NE(full.find("log_based: mysql residue: ERROR 1206"), std::string::npos) << full;
    EXPECT_NE(full.find("Raise innodb_buffer_pool_size on the destination"), std::string::npos) << full;
    const std::string other =
        step_error("residue", MyError(MyErrorKind::Server, "ERROR 1205 (HY000): Lock wait timeout", 1205, "HY000"))
            .message();
    EXPECT_EQ(other.find("innodb_buffer_pool_size"), std::string::npos) << other;
}

// A server with local_infile off refuses every load, whichever server it is
// and whenever it was turned off: the step says how to turn it on, then what
// the server said.
TEST(MyDestCdc, ALoadTheServerRefusesAsLocalInfileOffSaysHowToTurnItOn) {
    using platform::MyError;
    using platform::MyErrorKind;
    for (const auto& [code, said] : std::vector<std::pair<unsigned, std::string>>{
             {4166, "ERROR 4166 (HY000): The used command is not allowed because the MariaDB server or client has "
                    "disabled the local infile capability"},
             {3948, "ERROR 3948 (42000): Loading local data is disabled; this must be enabled on both the client "
                    "and server sides"},
             {1148, "ERROR 1148 (42000): The used command is not allowed with this MySQL version"}}) {
        const MyError e(MyErrorKind::Server, said, code, "HY000");
        EXPECT_TRUE(sink::my_local_infile_refused(e));
        EXPECT_EQ(step_error("load", e).message(),
                  "log_based: mysql load: " + std::string(sink::kLocalInfileRemedy) + " " + said);
    }
    EXPECT_FALSE(sink::my_local_infile_refused(MyError(MyErrorKind::Client, "ERROR 4166", 4166)));
    EXPECT_NE(std::string(sink::kLocalInfileRemedy).find("SET GLOBAL local_infile = 1"), std::string::npos);
}

}  // namespace
}  // namespace quarry::logbased::dest_my
