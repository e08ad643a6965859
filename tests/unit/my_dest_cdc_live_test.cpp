// The MySQL change-capture store on the private MariaDB: units that lock
// their claim rows, owned DDL, warnings, state rows, bootstrap keys and the
// lease rows, with a second session contending for the same rows. The
// database, tables, keys and tokens carry backquotes, quotes, backslashes
// and dots.
#include "core/logbased/dest_my/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/dialect.h"
#include "core/sink/my/lease.h"
#include "error_text.h"
#include "live_token.h"
#include "my_dest_cdc_live.h"

namespace quarry::logbased::dest_my {
namespace {

using lease::Watermark;
using platform::CancelToken;
using platform::MyConn;
using platform::MyError;
using quarry::testing::error_display;
using quarry::testing::eventually;
using quarry::testing::kLive;
using quarry::testing::my_deadline;
using quarry::testing::my_options;

std::string lost_text(const std::vector<std::string>& keys) { return lease::no_longer_holds(keys).display(); }

std::string ident(std::string_view name) { return quarry::testing::MyCdcDb::ident(name); }

class LiveMyDestCdc : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        db_.emplace("cdc");
        admin_ = &db_->admin();
        dest_ = db_->connect();
        ASSERT_EQ(dest_->shared().database, db_->name());
    }
    void TearDown() override {
        dest_.reset();
        db_.reset();
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
    }

    std::string at(std::string_view table) const { return db_->at(table); }
    std::string leases() const { return at("_quarry_lease"); }
    std::string state() const { return at("_quarry_state"); }
    std::optional<uint64_t> position(std::string_view name, std::string_view source, const CancelToken&) {
        return naming::cdc_watermark(name, dest_->read_state(name, source, kLive));
    }
    std::string key(std::string_view table) const { return dest_->lease_key(table); }
    std::vector<platform::MyTextRow> rows(const std::string& sql, std::initializer_list<platform::MyParam> p = {}) {
        return admin_->query(sql, p);
    }
    std::string one(const std::string& sql, std::initializer_list<platform::MyParam> p = {}) {
        const auto r = rows(sql, p);
        return r.empty() ? "none" : r[0][0].value_or("NULL");
    }
    // Seconds until the claim lapses by the server's clock; none without a row.
    std::optional<double> secs_left(const std::string& k, const std::string& tok) {
        const auto r = rows("SELECT TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), expires_at) FROM " + leases() +
                                " WHERE dest_key = ? AND token = ?",
                            {k, tok});
        if (r.empty()) return std::nullopt;
        return std::stod(*r[0][0]) / 1e6;
    }
    void collect(const std::string& k) {
        (void)admin_->exec("UPDATE " + leases() + " SET collected = 1 WHERE dest_key = ?", {k});
    }
    // Whether another session can lock the claim row at once.
    bool free_now(const std::string& k, const std::string& tok) {
        MyConn other = MyConn::connect(my_options(), my_deadline());
        (void)other.exec("START TRANSACTION");
        try {
            (void)other.query("SELECT 1 FROM " + leases() + " WHERE dest_key = ? AND token = ? FOR UPDATE NOWAIT",
                              {k, tok});
            (void)other.exec("ROLLBACK");
            return true;
        } catch (const MyError&) {
            return false;
        }
    }
    std::string com_begin(MyTx& unit) {
        const auto r = unit.conn().query("SHOW SESSION STATUS LIKE 'Com_begin'");
        return r.at(0).at(1).value_or("");
    }

    std::optional<quarry::testing::MyCdcDb> db_;
    MyConn* admin_ = nullptr;
    std::shared_ptr<MyDest> dest_;
};

TEST_F(LiveMyDestCdc, BeginLocksTheClaimsOnceInAscendingOrder) {
    const std::vector<std::string> keys = {"b", "a", "ab"};
    const std::string tok = "tok'\\en";
    dest_->lease_open(keys, tok, kLive);

    // Another session holds "ab": the unit must already hold "a" (and not
    // yet "b") while it waits.
    MyConn holder = MyConn::connect(my_options(), my_deadline());
    (void)holder.exec("START TRANSACTION");
    (void)holder.query("SELECT 1 FROM " + leases() + " WHERE dest_key = 'ab' AND token = ? FOR UPDATE", {tok});
    std::optional<MyTx> unit = dest_->open_tx(keys, tok, kLive);
    const std::string before = com_begin(*unit);
    std::thread opener([&] { unit->begin(kLive); });
    EXPECT_TRUE(eventually([&] { return !free_now("a", tok); }));
    EXPECT_TRUE(free_now("b", tok));
    (void)holder.exec("ROLLBACK");
    opener.join();
    EXPECT_TRUE(unit->began());
    EXPECT_FALSE(free_now("b", tok));
    unit->begin(kLive);
    EXPECT_EQ(std::stoi(com_begin(*unit)) - std::stoi(before), 1);
    unit.reset();
    EXPECT_TRUE(free_now("a", tok));

    // A lost claim names the keys in the unit's order.
    collect("ab");
    unit = dest_->open_tx(keys, tok, kLive);
    EXPECT_EQ(error_display([&] { unit->begin(kLive); }), lost_text(keys));
    unit.reset();
    EXPECT_TRUE(free_now("a", tok));

    // A lease table dropped under the run is a lost claim too.
    (void)admin_->exec("DROP TABLE " + leases());
    unit = dest_->open_tx(keys, tok, kLive);
    EXPECT_EQ(error_display([&] { unit->exec("write", "DO 1", kLive); }), lost_text(keys));
}

TEST_F(LiveMyDestCdc, DoorsOfTemporaryAndOwnedDdl) {
    const std::vector<std::string> keys = {key("t")};
    dest_->lease_open(keys, "tok", kLive);
    MyTx unit = dest_->open_tx(keys, "tok", kLive);
    EXPECT_EQ(error_display([&] { unit.temp_ddl("CREATE TABLE _qy_del (k INT)", kLive); }),
              "transfer: internal: temp_ddl given CREATE TABLE _qy_del (k INT)");
    unit.temp_ddl(" \t\n create temporary table _qy_del (k INT)", kLive);
    EXPECT_TRUE(unit.temps());
    EXPECT_FALSE(unit.began());
    unit.owned_ddl("CREATE TABLE " + unit.fq("t") + " (id INT)", kLive);
    EXPECT_FALSE(unit.began());
    // The unit's lock waits, a renewal period of its 30 s claims, held the DDL too.
    EXPECT_EQ(unit.conn().query("SELECT @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout").at(0),
              (platform::MyTextRow{"3", "3"}));
    unit.begin(kLive);
    EXPECT_EQ(error_display([&] { unit.owned_ddl("DROP TABLE " + unit.fq("t"), kLive); }),
              "transfer: internal: owned DDL inside the unit's transaction");
    EXPECT_EQ(error_display([&] { unit.temp_ddl("DROP TEMPORARY TABLE _qy_del", kLive); }),
              "transfer: internal: temporary DDL inside the unit's transaction");
    // The owned DDL extended the claim.
    EXPECT_GT(*secs_left(keys[0], "tok"), 20.0);

    // A collected claim stops the owned DDL before it runs.
    MyTx other = dest_->open_tx(keys, "tok", kLive);
    unit = dest_->open_tx(keys, "tok", kLive);  // the first unit rolls back
    collect(keys[0]);
    EXPECT_EQ(error_display([&] { other.owned_ddl("DROP TABLE " + other.fq("t"), kLive); }), lost_text(keys));
    EXPECT_EQ(one("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = 't'",
                  {db_->name()}),
              "1");
}

TEST_F(LiveMyDestCdc, ADroppedUnitFreesItsClaimsAndTemporaryTablesAtOnce) {
    const std::vector<std::string> keys = {key("t")};
    dest_->lease_open(keys, "tok", kLive);
    (void)admin_->exec("CREATE TABLE " + at("t") + " (id INT PRIMARY KEY)");
    uint64_t id = 0;
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        id = unit.conn().connection_id();
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_del (id INT)", kLive);
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_up (id INT)", kLive);
        unit.exec("delete join", "INSERT INTO " + unit.fq("t") + " VALUES (1)", kLive);
        EXPECT_TRUE(error_display([&] {
                        unit.exec("bulk insert", "INSERT INTO " + unit.fq("t") + " VALUES (1)", kLive);
                    }).starts_with("transfer: log_based: mysql bulk insert: "));
        EXPECT_FALSE(free_now(keys[0], "tok"));
    }
    MyConn other = MyConn::connect(my_options(), my_deadline());
    (void)other.exec("SET SESSION innodb_lock_wait_timeout = 1");
    (void)other.exec("START TRANSACTION");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(other.query("SELECT 1 FROM " + leases() + " FOR UPDATE").size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    (void)other.exec("ROLLBACK");
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + at("t")), "0");

    // The unit's connection, with its session (foreign keys unchecked) and
    // its temporary tables, never goes back to the pool.
    std::vector<platform::MyPooledConn> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(dest_->shared().conn(kLive));
        EXPECT_NE(held.back()->connection_id(), id);
        EXPECT_EQ(held.back()->query("SELECT @@session.foreign_key_checks")[0][0], "1");
    }
}

// A unit's statement waits for another session's lock no longer than the
// unit's claims allow (3 s under claims of 30 s), and a deadlock the server
// breaks by ending the unit's transaction ends it too: both fail the unit as
// ended on a lock, for its window to be applied again; the wait names the
// session that holds the lock.
TEST_F(LiveMyDestCdc, AUnitEndedOnALockSaysSoNamingTheHolder) {
    const std::vector<std::string> keys = {key("t")};
    dest_->lease_open(keys, "tok", kLive);
    (void)admin_->exec("CREATE TABLE " + at("t") + " (id INT PRIMARY KEY)");
    (void)admin_->exec("INSERT INTO " + at("t") + " VALUES (1)");
    MyConn holder = MyConn::connect(my_options(), my_deadline());
    (void)holder.exec("START TRANSACTION");
    (void)holder.query("SELECT id FROM " + at("t") + " WHERE id = 1 FOR UPDATE");
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        unit.carrying("t");
        const auto started = std::chrono::steady_clock::now();
        try {
            (void)unit.exec("row update", "UPDATE " + unit.fq("t") + " SET id = 2 WHERE id = 1", kLive);
            ADD_FAILURE() << "the update went through a row another session holds";
        } catch (const LockEnded& e) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
            EXPECT_EQ(e.step(), "log_based: mysql row update");
            EXPECT_EQ(e.relation(), unit.fq("t"));
            EXPECT_EQ(e.waited(), "3s");
            EXPECT_NE(e.holders().find("id " + std::to_string(holder.connection_id()) + " ("), std::string::npos)
                << e.holders();
            EXPECT_TRUE(e.message().starts_with("log_based: mysql row update: ERROR 1205")) << e.message();
            EXPECT_NE(e.message().find(" \u2014 waited 3s for a lock on " + unit.fq("t") + " ("), std::string::npos)
                << e.message();
        }
    }
    (void)holder.exec("ROLLBACK");

    // The unit read the table, a DBA's OPTIMIZE then waits for it, and the
    // unit's write would wait for the OPTIMIZE: the server ends the unit.
    MyTx unit = dest_->open_tx(keys, "tok", kLive);
    unit.carrying("t");
    (void)unit.exec("read", "DO (SELECT COUNT(*) FROM " + unit.fq("t") + ")", kLive);
    std::thread dba([&] { (void)holder.query("OPTIMIZE TABLE " + at("t")); });
    EXPECT_TRUE(eventually([&] {
        return one("SELECT COUNT(*) FROM information_schema.processlist WHERE state = 'Waiting for table metadata "
                    "lock' AND info LIKE 'OPTIMIZE%'") == "1";
    }));
    try {
        (void)unit.exec("row insert", "INSERT INTO " + unit.fq("t") + " VALUES (3)", kLive);
        ADD_FAILURE() << "the insert went through";
    } catch (const LockEnded& e) {
        EXPECT_EQ(e.waited(), "");
        EXPECT_TRUE(e.message().starts_with("log_based: mysql row insert: ERROR 1213")) << e.message();
    }
    dba.join();
    EXPECT_EQ(one("SELECT GROUP_CONCAT(id) FROM " + at("t")), "1");
}

TEST_F(LiveMyDestCdc, AClosedUnitsConnectionServesTheStoresNextUnitsOnly) {
    const std::vector<std::string> keys = {key("t")};
    dest_->lease_open(keys, "tok", kLive);
    (void)admin_->exec("CREATE TABLE " + at("t") + " (id INT PRIMARY KEY)");
    uint64_t id = 0;
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        id = unit.conn().connection_id();
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_del (id INT)", kLive);
        unit.owned_ddl("ALTER TABLE " + unit.fq("t") + " ADD v INT", kLive);
        unit.exec("residue", "INSERT INTO " + unit.fq("t") + " VALUES (1, 1)", kLive);
        dest_->close_tx(std::move(unit), {}, "tok", kLive);
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + at("t")), "1");
    // The session commits nothing on its own, and waits with no transaction open.
    EXPECT_EQ(one("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = ?",
                  {std::to_string(id)}),
              "0");
    // The pool's other users never get it: theirs have the settings of a
    // connection the pool has just made.
    const std::string made =
        "SELECT @@session.foreign_key_checks, @@session.innodb_lock_wait_timeout, "
        "@@session.lock_wait_timeout, @@session.time_zone, @@session.sql_mode";
    MyConn fresh = MyConn::connect(my_options(), my_deadline());
    (void)fresh.exec(sink::kMySession);
    {
        std::vector<platform::MyPooledConn> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(dest_->shared().conn(kLive));
            EXPECT_NE(held.back()->connection_id(), id);
            EXPECT_EQ(held.back()->query(made), fresh.query(made));
        }
    }
    // The store's next unit takes it with the units' settings (lock waits
    // of a renewal period of the 30 s claims) and no working table.
    {
        MyTx next = dest_->open_tx(keys, "tok", kLive);
        EXPECT_EQ(next.conn().connection_id(), id);
        const auto settings = next.conn().query(made);
        EXPECT_EQ(settings.at(0).at(0), std::optional<std::string>("0"));
        EXPECT_EQ(settings.at(0).at(1), std::optional<std::string>("3"));
        EXPECT_EQ(settings.at(0).at(2), std::optional<std::string>("3"));
        EXPECT_THROW((void)next.conn().query("SELECT COUNT(*) FROM _qy_del"), MyError);
        dest_->close_tx(std::move(next), {}, "tok", kLive);
    }
    // A session the server ended while it waited gives way to a new one.
    (void)admin_->exec("KILL " + std::to_string(id));
    {
        MyTx next = dest_->open_tx(keys, "tok", kLive);
        EXPECT_NE(next.conn().connection_id(), id);
        next.exec("write", "INSERT INTO " + next.fq("t") + " VALUES (2, 2)", kLive);
        id = next.conn().connection_id();
        dest_->close_tx(std::move(next), {}, "tok", kLive);
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + at("t")), "2");
    // The store's end closes it.
    dest_.reset();
    EXPECT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?",
                                            {std::to_string(id)}) == "0"; }));
}

TEST_F(LiveMyDestCdc, WarningsRefuseListingTheFirstThree) {
    const std::vector<std::string> keys = {key("t")};
    dest_->lease_open(keys, "tok", kLive);
    (void)admin_->exec("CREATE TABLE " + at("t") + " (v VARCHAR(3))");
    MyTx unit = dest_->open_tx(keys, "tok", kLive);
    unit.exec("row load", "INSERT INTO " + unit.fq("t") + " VALUES ('ok')", kLive);
    unit.no_warnings("row load", kLive);
    unit.exec("row load", "INSERT IGNORE INTO " + unit.fq("t") + " VALUES ('aaaa'), ('bbbb'), ('cccc'), ('dddd')",
              kLive);
    const std::string err = error_display([&] { unit.no_warnings("row load", kLive); });
    EXPECT_TRUE(
        err.starts_with("transfer: log_based: the row load raised 4 warning(s), and a warning here means a "
                        "value was CHANGED to fit — LOAD DATA LOCAL cannot refuse a row, it can only "
                        "report afterwards. Refusing the window rather than leaving a value the source "
                        "never had. MySQL said: Warning 1265: Data truncated for column 'v' at row 1; "
                        "Warning 1265: Data truncated for column 'v' at row 2; Warning 1265: "))
        << err;
    EXPECT_EQ(err.find("row 4"), std::string::npos) << err;
}

TEST_F(LiveMyDestCdc, CloseCommitsTheWindowWithItsStateOrNothing) {
    const std::string name = "sh'op\\.ord`ers";
    const std::string k = key(name);
    const std::vector<std::string> keys = {k};
    const std::string src = "src'\\1";
    dest_->lease_open(keys, "tok", kLive);
    (void)admin_->exec("CREATE TABLE " + at("ord`ers") + " (id INT PRIMARY KEY)");
    const std::string rows_of = "SELECT COUNT(*) FROM " + at("ord`ers");

    // A window and its mark commit together; the claim is extended.
    (void)admin_->exec("UPDATE " + leases() + " SET expires_at = UTC_TIMESTAMP(6) WHERE dest_key = ?", {k});
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        unit.exec("residue", "INSERT INTO " + unit.fq("ord`ers") + " VALUES (1)", kLive);
        const Watermark marks[] = {Watermark::set(name, src, 18446744073709551615ull, 7)};
        dest_->close_tx(std::move(unit), marks, "tok", kLive);
    }
    EXPECT_EQ(one(rows_of), "1");
    EXPECT_GT(*secs_left(k, "tok"), 20.0);
    const auto row = rows(
        "SELECT cursor_col, watermark, mode, last_rows FROM " + state() + " WHERE dest_table = ? AND source_id = ?",
        {name, src});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (platform::MyTextRow{"_lsn", "18446744073709551615", "log_based", "7"}));
    EXPECT_EQ(position(name, src, kLive), 18446744073709551615ull);

    // No marks: the claim is still renewed and the window committed.
    (void)admin_->exec("UPDATE " + leases() + " SET expires_at = UTC_TIMESTAMP(6) WHERE dest_key = ?", {k});
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        unit.exec("residue", "INSERT INTO " + unit.fq("ord`ers") + " VALUES (2)", kLive);
        dest_->close_tx(std::move(unit), {}, "tok", kLive);
    }
    EXPECT_EQ(one(rows_of), "2");
    EXPECT_GT(*secs_left(k, "tok"), 20.0);

    // The claim is collected while the unit is open (through the unit's own
    // transaction: nobody else can touch a row it holds): nothing commits.
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        unit.exec("residue", "INSERT INTO " + unit.fq("ord`ers") + " VALUES (3)", kLive);
        unit.exec("x", "UPDATE " + leases() + " SET collected = 1", kLive);
        const Watermark marks[] = {Watermark::set(name, src, 9, 1)};
        EXPECT_EQ(error_display([&] { dest_->close_tx(std::move(unit), marks, "tok", kLive); }), lost_text(keys));
    }
    EXPECT_EQ(one(rows_of), "2");
    EXPECT_EQ(position(name, src, kLive), 18446744073709551615ull);
    EXPECT_EQ(one("SELECT collected FROM " + leases()), "0");

    // The temporary tables fail to go after the commit (the session ends with
    // it): the close says so, and the commit stands.
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_up (id INT)", kLive);
        unit.exec("residue", "INSERT INTO " + unit.fq("ord`ers") + " VALUES (4)", kLive);
        unit.exec("x", "SET SESSION completion_type = 2", kLive);
        const Watermark marks[] = {Watermark::set(name, src, 10, 1)};
        EXPECT_TRUE(error_display([&] {
                        dest_->close_tx(std::move(unit), marks, "tok", kLive);
                    }).starts_with("transfer: log_based: mysql temp cleanup: "));
    }
    EXPECT_EQ(one(rows_of), "3");  // 1, 2 and 4
    EXPECT_EQ(position(name, src, kLive), 10u);
}

TEST_F(LiveMyDestCdc, StateRowsUnderBothSpellings) {
    const std::string src = "s";
    EXPECT_EQ(position("shop.orders", src, kLive), std::nullopt);  // no state table yet
    const std::vector<std::string> keys = {key("shop.orders")};
    dest_->lease_open(keys, "tok", kLive);
    const auto close_with = [&](Watermark mark) {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        const Watermark marks[] = {std::move(mark)};
        dest_->close_tx(std::move(unit), marks, "tok", kLive);
    };
    const auto store_row = [&](const char* table, const char* watermark) {
        (void)admin_->exec("INSERT INTO " + state() +
                               " (dest_table, source_id, cursor_col, watermark, mode) VALUES (?, ?, '_lsn', ?, "
                               "'log_based') ON DUPLICATE KEY UPDATE watermark = VALUES(watermark)",
                           {table, src, watermark});
    };
    close_with(Watermark::set("other", src, 1, 1));  // creates the state table
    store_row("orders", "5");
    EXPECT_EQ(position("shop.orders", src, kLive), 5u);
    EXPECT_EQ(position("orders", src, kLive), 5u);
    close_with(Watermark::set("shop.orders", src, 6, 1));
    EXPECT_EQ(position("shop.orders", src, kLive), 6u);
    EXPECT_EQ(position("orders", src, kLive), 5u);
    EXPECT_EQ(position("shop.orders", "other source", kLive), std::nullopt);
    close_with(Watermark::clear("shop.orders", src));
    EXPECT_EQ(position("shop.orders", src, kLive), 5u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + state() + " WHERE dest_table IN ('orders', 'shop.orders')"), "1");

    // Rows of other modes and broken positions are refused.
    (void)admin_->exec("INSERT INTO " + state() +
                           " (dest_table, source_id, cursor_col, watermark, mode) VALUES "
                           "('a', ?, 'updated_at', '1', 'append'), ('b', ?, '_lsn', NULL, "
                           "'log_based'), ('c', ?, '_lsn', '-1', 'log_based')",
                       {src, src, src});
    EXPECT_TRUE(error_display([&] {
                    (void)position("a", src, kLive);
                }).starts_with("invalid input: log_based: a is managed by mode='append'"));
    EXPECT_EQ(error_display([&] { (void)position("b", src, kLive); }),
              "transfer: log_based: b: state row has NULL watermark");
    EXPECT_EQ(error_display([&] { (void)position("c", src, kLive); }), "transfer: log_based: bad LSN state '-1'");
}

TEST_F(LiveMyDestCdc, BootstrapFinishGivesTheSourceKey) {
    const std::string name = "shop.t'b";
    const std::vector<std::string> keys = {key(name)};
    dest_->lease_open(keys, "tok", kLive);
    const std::vector<std::string> source_key = {"id", "k`ey"};
    const std::string pk_sql =
        "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position SEPARATOR '|') FROM "
        "information_schema.key_column_usage WHERE table_schema = ? AND table_name = 't''b' AND constraint_name = "
        "'PRIMARY'";
    (void)admin_->exec("CREATE TABLE " + at("t'b") + " (id INT NOT NULL, " + ident("k`ey") + " INT NOT NULL, v INT)");

    // No key: added through the owned DDL, which extends the claim.
    (void)admin_->exec("UPDATE " + leases() + " SET expires_at = UTC_TIMESTAMP(6)");
    {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        dest_->bootstrap_finish(unit, name, source_key, kLive);
        EXPECT_FALSE(unit.began());
    }
    EXPECT_EQ(one(pk_sql, {db_->name()}), "id|k`ey");
    EXPECT_GT(*secs_left(keys[0], "tok"), 20.0);

    // The same key: left alone. Another key, or the columns in another
    // order: refused.
    const struct {
        std::vector<std::string> key;
        const char* error;
    } cases[] = {
        {source_key, "no error"},
        {{"k`ey", "id"},
         "invalid input: log_based: shop.t'b already has PRIMARY KEY (id, k`ey) but the source's key is (k`ey, id) "
         "— the drain would apply updates against the wrong identity. Drop the destination table (or its "
         "constraint) and re-run."},
        {{"v"},
         "invalid input: log_based: shop.t'b already has PRIMARY KEY (id, k`ey) but the source's key is (v) "
         "— the drain would apply updates against the wrong identity. Drop the destination table (or its "
         "constraint) and re-run."},
    };
    for (const auto& c : cases) {
        MyTx unit = dest_->open_tx(keys, "tok", kLive);
        EXPECT_EQ(error_display([&] { dest_->bootstrap_finish(unit, name, c.key, kLive); }), c.error);
    }
    EXPECT_EQ(one(pk_sql, {db_->name()}), "id|k`ey");
}

TEST_F(LiveMyDestCdc, LeaseRowsOpenedRenewedAndRead) {
    const std::vector<std::string> keys = {key("a"), key("b\\'c"), key("d")};
    const std::string tok = "t'\\";
    dest_->lease_open({}, tok, kLive);  // no keys: only the table
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + leases()), "0");
    dest_->lease_open(keys, tok, kLive);
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + leases() + " WHERE token = ?", {tok}), "3");
    (void)admin_->exec("UPDATE " + leases() + " SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 HOUR");
    dest_->lease_open(keys, tok, kLive);  // again: the expiry moves, the rows stay
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + leases() + " WHERE token = ?", {tok}), "3");
    for (const auto& k : keys) EXPECT_GT(*secs_left(k, tok), 20.0);

    // A unit holds the second key: the renewal waits about a second for it,
    // skips it and renews the others.
    (void)admin_->exec("UPDATE " + leases() + " SET expires_at = UTC_TIMESTAMP(6)");
    std::optional<MyTx> unit = dest_->open_tx(std::vector<std::string>{keys[1]}, tok, kLive);
    unit->begin(kLive);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dest_->lease_renew(keys, tok, kLive), 2u);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(*secs_left(keys[0], tok), 20.0);
    EXPECT_LT(*secs_left(keys[1], tok), 1.0);
    EXPECT_GT(*secs_left(keys[2], tok), 20.0);
    // The renewal's connection went back with the server's lock wait.
    for (int i = 0; i < 3; ++i) {
        auto conn = dest_->shared().conn(kLive);
        EXPECT_EQ(conn->query("SELECT @@SESSION.innodb_lock_wait_timeout").at(0).at(0), "50");
    }

    unit.reset();
    collect(keys[2]);
    const auto held = dest_->lease_unclaimed(tok, kLive);
    EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), (std::set<std::string>{keys[0], keys[1]}));
    EXPECT_TRUE(dest_->lease_unclaimed("other", kLive).empty());

    (void)admin_->exec("DROP TABLE " + leases());
    EXPECT_TRUE(error_display([&] { (void)dest_->lease_unclaimed(tok, kLive); }).starts_with("transfer: lease read: "));
    EXPECT_TRUE(
        error_display([&] { (void)dest_->lease_renew(keys, tok, kLive); }).starts_with("transfer: lease renew: "));
}

}  // namespace
}  // namespace quarry::logbased::dest_my
