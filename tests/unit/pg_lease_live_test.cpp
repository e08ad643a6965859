// Claims and units on a real PostgreSQL server through PgStore: row locks
// that keep collectors and renewals off an open unit, lost claims refused at
// open and at close, and state rows committed with the unit. Every schema
// name needs quoting. Tenures on it run in cdc_tenure_live_test.cpp.
#include "core/logbased/dest_pg/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <map>
#include <thread>

#include "core/common/dialect.h"
#include "core/common/state_row.h"
#include "core/coord/tenure.h"
#include "core/sink/pg/guard.h"
#include "error_text.h"
#include "live_token.h"
#include "pg_live.h"

namespace quarry::logbased {
namespace {

using lease::Watermark;
using naming::RunId;
using naming::RunKind;
using platform::CancelToken;
using platform::PgPool;
using platform::PgPoolOptions;
using quarry::testing::error_display;
using quarry::testing::eventually;
using quarry::testing::pg_url;

using quarry::testing::kLive;

using quarry::testing::q;

std::string lost_text(std::vector<std::string> keys) { return lease::no_longer_holds(keys).display(); }

class LivePgLease : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        PgPoolOptions o;
        o.max_connections = 4;
        admin_ = std::make_unique<PgPool>(PgPool::open(pg_url(), o));
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        schema_ = "Lease \"q\". " + name;
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        sql("CREATE SCHEMA " + q(schema_));
        for (const char* t : {"Orders", "Items", "Notes"}) {
            sql("CREATE TABLE " + at(t) + " (id int PRIMARY KEY)");
        }
        source_ = "src " + name + " " + std::to_string(::getpid());
        store_ = connect();
        store_->ensure_state_table(schema_, kLive);
    }
    void TearDown() override {
        if (admin_) {
            sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        }
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
    }

    std::shared_ptr<PgStore> connect() const {
        auto s = PgStore::connect(pg_url(), kLive);
        for (const char* t : {"Orders", "Items", "Notes"}) s->remember(member(t), {schema_, t});
        return s;
    }
    platform::PgResult sql(const std::string& text) const { return admin_->exec(text); }
    std::string at(std::string_view name) const { return q(schema_) + "." + q(name); }
    std::string member(std::string_view t) const { return schema_ + "." + std::string(t); }
    std::string leases() const { return at("_quarry_lease"); }

    // Seconds until the claim lapses, by the server's clock; none without a row.
    std::optional<double> secs_left(const std::string& key, const std::string& token) const {
        const auto res = admin_->exec("SELECT EXTRACT(EPOCH FROM (expires_at - now()))::float8::text FROM " + leases() +
                                          " WHERE dest_key = $1 AND token = $2",
                                      {key, token});
        if (res.rows() == 0) return std::nullopt;
        return std::stod(std::string(*res.text(0, 0)));
    }
    std::string expires_at(const std::string& key, const std::string& token) const {
        const auto res = admin_->exec(
            "SELECT expires_at::text FROM " + leases() + " WHERE dest_key = $1 AND token = $2", {key, token});
        return res.rows() ? std::string(*res.text(0, 0)) : "";
    }
    void backdate(const std::string& key, const std::string& token) const {
        admin_->exec("UPDATE " + leases() +
                         " SET expires_at = now() - interval '1 hour' WHERE dest_key = $1 AND "
                         "token = $2",
                     {key, token});
    }
    int64_t count(const std::string& table) const { return *admin_->exec("SELECT count(*) FROM " + table).int64(0, 0); }
    int64_t state_rows() const {
        return *admin_->exec("SELECT count(*) FROM " + at("_quarry_state") + " WHERE source_id = $1", {source_})
                    .int64(0, 0);
    }

    std::unique_ptr<PgPool> admin_;
    std::string schema_;
    std::string source_;
    std::shared_ptr<PgStore> store_;
};

RunId mint() { return RunId::mint_token(RunKind::LogBased, "postgres://src/db"); }

TEST(PgStoreUnit, GroupsNamesBySchemaAndWrapsErrors) {
    const std::vector<std::string> names = {"a.t1", "b.t2", "a.t3", "t4", "x.y.z"};
    const auto groups = by_schema(names);
    const std::map<std::string, std::vector<std::string>> want = {
        {"a", {"a.t1", "a.t3"}}, {"b", {"b.t2"}}, {"public", {"t4"}}, {"x.y", {"x.y.z"}}};
    EXPECT_EQ(groups, want);
    EXPECT_EQ(lease_table("we\"ird.s"), "\"we\"\"ird.s\".\"_quarry_lease\"");
    EXPECT_EQ(db_err(platform::PgError(platform::PgErrorKind::Server, "boom", "XX000")).display(),
              "transfer: log_based: boom");
    EXPECT_TRUE(error_display([] {
                    (void)PgStore::connect("postgres://nobody@127.0.0.1:1/none?connect_timeout=2", kLive);
                }).starts_with("connect: postgres destination: "));
}

TEST_F(LivePgLease, NamesKeysAndSchemas) {
    EXPECT_EQ(store_->lease_key(member("Orders")), schema_ + ".Orders");
    EXPECT_EQ(store_->lease_key("plain"), "public.plain");
    EXPECT_EQ(store_->schemas(), std::vector<std::string>{schema_});
    const auto g = store_->guard(member("Orders"));
    EXPECT_EQ(g.table, "Orders");
    EXPECT_EQ(g.store->dest_label(g.table), schema_ + ".Orders");
}

TEST_F(LivePgLease, LeaseOpenKeepsExpiryAndConcurrentCreationsNeverFail) {
    const std::string key = store_->lease_key(member("Orders"));
    const std::string tok = mint().token;
    const std::vector<std::string> keys = {key};
    store_->lease_open(keys, tok, kLive);
    const auto left = secs_left(key, tok);
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 20.0);
    EXPECT_LE(*left, 30.0);
    const std::string first = expires_at(key, tok);
    store_->lease_open(keys, tok, kLive);
    EXPECT_EQ(expires_at(key, tok), first);

    // Two runs creating the schema's lease table at the same moment.
    for (int round = 0; round < 5; ++round) {
        sql("DROP TABLE " + leases());
        auto other = connect();
        std::atomic<int> ready{0};
        std::string errs[2];
        auto run_one = [&](PgStore& s, int i) {
            const std::string t = mint().token;
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            errs[i] = error_display([&] { s.lease_open(keys, t, kLive); });
        };
        std::thread a(run_one, std::ref(*store_), 0);
        std::thread b(run_one, std::ref(*other), 1);
        a.join();
        b.join();
        EXPECT_EQ(errs[0], "no error");
        EXPECT_EQ(errs[1], "no error");
    }

    const std::vector<std::string> nowhere = {"no such schema.t"};
    EXPECT_TRUE(error_display([&] { store_->lease_open(nowhere, tok, kLive); }).starts_with("transfer: lease table: "));
}

TEST_F(LivePgLease, ClaimsKeepTheTimeToLiveTheStoreWasConnectedWith) {
    // The store was connected under a time-to-live of 30 s; a later change of the setting, seen by no
    // thread of the run, leaves its opens, renewals and unit closes at 30 s.
    ::setenv("QUARRY_LEASE_TTL_SECS", "3000", 1);
    const std::string key = store_->lease_key(member("Items"));
    const std::string tok = mint().token;
    const std::vector<std::string> keys = {key};
    store_->lease_open(keys, tok, kLive);
    EXPECT_LE(*secs_left(key, tok), 30.0);
    backdate(key, tok);
    (void)store_->lease_renew(keys, tok, kLive);
    EXPECT_GT(*secs_left(key, tok), 20.0);
    EXPECT_LE(*secs_left(key, tok), 30.0);
    backdate(key, tok);
    PgUnit unit = store_->open_tx(keys, tok, kLive);
    store_->close_tx(std::move(unit), {}, tok, kLive);
    EXPECT_GT(*secs_left(key, tok), 20.0);
    EXPECT_LE(*secs_left(key, tok), 30.0);
}

TEST_F(LivePgLease, AUnitsCommitExtendsItsClaimOnlyOnceARenewalIsDue) {
    // A time-to-live of 30 s is renewed every 3 s: a claim with more than
    // 27 s left when the unit locked it needs nothing of the commit, which
    // proves it held by the lock alone; one with less, or lapsed, is
    // extended by the commit.
    const std::string key = store_->lease_key(member("Orders"));
    const std::string tok = mint().token;
    const std::vector<std::string> keys = {key};
    store_->lease_open(keys, tok, kLive);
    for (const auto& [left, due] : {std::pair{"29", false}, {"25", true}, {"-3600", true}}) {
        SCOPED_TRACE(left);
        admin_->exec("UPDATE " + leases() + " SET expires_at = now() + make_interval(secs => $3) WHERE dest_key = $1 "
                     "AND token = $2",
                     {key, tok, left});
        const std::string before = expires_at(key, tok);
        PgUnit unit = store_->open_tx(keys, tok, kLive);
        store_->close_tx(std::move(unit), {}, tok, kLive);
        if (due) {
            EXPECT_GT(*secs_left(key, tok), 27.0);
        } else {
            EXPECT_EQ(expires_at(key, tok), before);
        }
        EXPECT_EQ(store_->lease_unclaimed(tok, kLive), keys);
    }
}

TEST_F(LivePgLease, AnOpenUnitKeepsCollectorsAndRenewalsOffItsRows) {
    const std::string k1 = store_->lease_key(member("Orders"));
    const std::string k2 = store_->lease_key(member("Items"));
    const std::string tok = mint().token;
    const std::vector<std::string> keys = {k1, k2};
    store_->lease_open(keys, tok, kLive);
    // Both lapsed but nobody collected them: a unit is still admitted.
    backdate(k1, tok);
    backdate(k2, tok);
    const std::vector<std::string> one = {k1};
    std::optional<PgUnit> unit = store_->open_tx(one, tok, kLive);

    sink::PgGuard collector(*admin_, schema_, 63);
    EXPECT_EQ(collector.lease_claim(k1, tok, kLive), guard::ClaimOutcome::Busy);
    // The renewal skips the held row without waiting and extends the other.
    EXPECT_EQ(store_->lease_renew(keys, tok, kLive), 1u);
    EXPECT_LT(*secs_left(k1, tok), 0.0);
    EXPECT_GT(*secs_left(k2, tok), 20.0);

    // The unit's close (no marks) extends its own rows and commits.
    sql("INSERT INTO " + at("Orders") + " VALUES (1)");
    store_->close_tx(std::move(*unit), {}, tok, kLive);
    unit.reset();
    EXPECT_GT(*secs_left(k1, tok), 20.0);
    const auto held = store_->lease_unclaimed(tok, kLive);
    EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), std::set<std::string>(keys.begin(), keys.end()));

    // A unit dropped unclosed frees its rows at once: a lapsed claim is
    // collected right after.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string t = mint().token;
        store_->lease_open(one, t, kLive);
        backdate(k1, t);
        unit = store_->open_tx(one, t, kLive);
        EXPECT_EQ(collector.lease_claim(k1, t, kLive), guard::ClaimOutcome::Busy);
        unit.reset();
        EXPECT_EQ(collector.lease_claim(k1, t, kLive), guard::ClaimOutcome::Taken);
    }
    backdate(k1, tok);
    ASSERT_EQ(collector.lease_claim(k1, tok, kLive), guard::ClaimOutcome::Taken);
    EXPECT_EQ(store_->lease_unclaimed(tok, kLive), std::vector<std::string>{k2});
}

TEST_F(LivePgLease, UnitsLockTheirClaimsInAscendingKeyOrder) {
    const std::string orders = store_->lease_key(member("Orders"));
    const std::string items = store_->lease_key(member("Items"));
    const std::string tok = mint().token;
    const std::vector<std::string> keys = {orders, items};  // given out of order
    store_->lease_open(keys, tok, kLive);
    // Another session holds the later key's row: the unit must already hold
    // the earlier one while it waits for it.
    auto holder = admin_->acquire();
    holder->exec("BEGIN");
    holder->exec("SELECT 1 FROM " + leases() + " WHERE dest_key = $1 FOR UPDATE", {orders});
    std::optional<PgUnit> unit;
    std::thread opener([&] { unit = store_->open_tx(keys, tok, kLive); });
    const auto items_locked = [&] {
        try {
            admin_->exec("SELECT 1 FROM " + leases() + " WHERE dest_key = $1 FOR UPDATE NOWAIT", {items});
            return false;
        } catch (const platform::PgError& e) {
            return e.is("55P03");
        }
    };
    EXPECT_TRUE(eventually(items_locked));
    holder->exec("COMMIT");
    opener.join();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->parts.front().table, "Orders");  // parts keep the given order
}

TEST_F(LivePgLease, LostClaimsRefuseTheOpen) {
    const std::string k1 = store_->lease_key(member("Orders"));
    const std::string k2 = store_->lease_key(member("Items"));
    const std::vector<std::string> keys = {k2, k1};  // refusals name them in this order
    const struct {
        const char* name;
        std::string change;
        bool rows_stay;
    } cases[] = {
        {"collected by hand", "UPDATE " + leases() + " SET collected = true WHERE dest_key = $1", true},
        {"deleted by hand", "DELETE FROM " + leases() + " WHERE dest_key = $1", true},
        {"lease table dropped", "DROP TABLE " + leases(), false},
        {"schema dropped", "DROP SCHEMA " + q(schema_) + " CASCADE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("CREATE SCHEMA IF NOT EXISTS " + q(schema_));
        const std::string tok = mint().token;
        store_->lease_open(keys, tok, kLive);
        if (c.change.find("$1") != std::string::npos) admin_->exec(c.change, {k1});
        else sql(c.change);
        EXPECT_EQ(error_display([&] { (void)store_->open_tx(keys, tok, kLive); }), lost_text(keys));
        // Nothing stays locked: the other claim is collectable at once.
        if (c.rows_stay) {
            backdate(k2, tok);
            sink::PgGuard collector(*admin_, schema_, 63);
            EXPECT_EQ(collector.lease_claim(k2, tok, kLive), guard::ClaimOutcome::Taken);
        }
    }
}

TEST_F(LivePgLease, CloseWritesStateRowsOrNothing) {
    const std::string name = member("Orders");
    const std::string key = store_->lease_key(name);
    const std::string tok = mint().token;
    const std::vector<std::string> keys = {key};
    store_->lease_open(keys, tok, kLive);
    const auto [bare, qualified] = naming::pg_state_keys(name);

    // Set writes the bare spelling and leaves a qualified row alone.
    admin_->exec("INSERT INTO " + at("_quarry_state") +
                     " (dest_table, source_id, cursor_col, mode) VALUES ($1, $2, '_lsn', 'log_based')",
                 {qualified, source_});
    {
        PgUnit unit = store_->open_tx(keys, tok, kLive);
        unit.tx->exec("INSERT INTO " + at("Orders") + " VALUES (1)");
        const Watermark marks[] = {Watermark::set(name, source_, 18446744073709551615ull, 7)};
        store_->close_tx(std::move(unit), marks, tok, kLive);
    }
    auto row = admin_->exec("SELECT watermark, cursor_col, mode, last_rows::text FROM " + at("_quarry_state") +
                                " WHERE dest_table = "
                                "$1 AND source_id = $2",
                            {bare, source_});
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(*row.text(0, 0), "18446744073709551615");
    EXPECT_EQ(*row.text(0, 1), "_lsn");
    EXPECT_EQ(*row.text(0, 2), "log_based");
    EXPECT_EQ(*row.text(0, 3), "7");
    EXPECT_EQ(state_rows(), 2);
    EXPECT_EQ(count(at("Orders")), 1);

    // Clear removes both spellings.
    {
        PgUnit unit = store_->open_tx(keys, tok, kLive);
        const Watermark marks[] = {Watermark::clear(name, source_)};
        store_->close_tx(std::move(unit), marks, tok, kLive);
    }
    EXPECT_EQ(state_rows(), 0);

    // The claim vanishes while the unit is open (here through the unit's own
    // transaction, since nobody else can touch a row it holds): the close is
    // refused and neither the rows nor the state row are committed.
    {
        PgUnit unit = store_->open_tx(keys, tok, kLive);
        unit.tx->exec("INSERT INTO " + at("Orders") + " VALUES (2)");
        unit.tx->exec("UPDATE " + leases() + " SET collected = true WHERE dest_key = $1", {key});
        const Watermark marks[] = {Watermark::set(name, source_, 9, 1)};
        const std::string err = error_display([&] { store_->close_tx(std::move(unit), marks, tok, kLive); });
        EXPECT_EQ(err, lost_text(keys));
    }
    EXPECT_EQ(count(at("Orders")), 1);
    EXPECT_EQ(state_rows(), 0);
    EXPECT_EQ(secs_left(key, tok).has_value(), true);
    EXPECT_EQ(*admin_->exec("SELECT collected::text FROM " + leases() + " WHERE token = $1", {tok}).text(0, 0),
              "false");
}

}  // namespace
}  // namespace quarry::logbased
