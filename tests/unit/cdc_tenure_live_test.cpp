// Tenures of change-capture runs on real destinations, the same cases on
// PostgreSQL and on MariaDB: a collector kept off an open unit's claim and
// collecting it after the lapse, a lost claim stopping the run before its
// next write, release waiting for the open unit, and a stress of
// overlapping units, renewals and release. Names need quoting on both.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/common/dialect.h"
#include "core/coord/tenure.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/dest_pg/store.h"
#include "error_text.h"
#include "my_dest_cdc_live.h"
#include "live_token.h"
#include "pg_live.h"
#include "platform/pool.h"

namespace quarry::logbased {
namespace {

using lease::Watermark;
using naming::RunId;
using naming::RunKind;
using platform::CancelToken;
using quarry::testing::error_display;
using quarry::testing::eventually;

using quarry::testing::kLive;
const char* const kTables[] = {"Orders", "Items", "Notes"};

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A PostgreSQL destination: the member tables in a schema of their own.
class PgSide {
public:
    using Store = PgStore;
    static constexpr const char* kEnv = "QUARRY_TEST_PG_URL";

    void set_up() {
        platform::PgPoolOptions o;
        o.max_connections = 4;
        admin_ = std::make_unique<platform::PgPool>(platform::PgPool::open(quarry::testing::pg_url(), o));
        schema_ = "Tenure \"q\". " + test_name();
        (void)admin_->exec("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        (void)admin_->exec("CREATE SCHEMA " + q(schema_));
        for (const char* t : kTables) (void)admin_->exec("CREATE TABLE " + at(t) + " (id int PRIMARY KEY)");
    }
    void tear_down(const std::string& /*source*/) {  // the state rows go with the schema
        if (!admin_) return;
        (void)admin_->exec("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
    }
    std::shared_ptr<Store> connect() const {
        auto s = PgStore::connect(quarry::testing::pg_url(), kLive);
        for (const char* t : kTables) s->remember(member(t), {schema_, t});
        return s;
    }
    std::string member(std::string_view t) const { return schema_ + "." + std::string(t); }
    void backdate(const std::string& key, const std::string& token) const {
        (void)admin_->exec(
            "UPDATE " + leases() + " SET expires_at = now() - interval '1 hour' WHERE dest_key = $1 AND token = $2",
            {key, token});
    }
    bool has_claim(const std::string& key, const std::string& token) const {
        return admin_->exec("SELECT 1 FROM " + leases() + " WHERE dest_key = $1 AND token = $2", {key, token}).rows() >
               0;
    }
    int64_t claims(const std::string& token) const {
        return *admin_->exec("SELECT count(*) FROM " + leases() + " WHERE token = $1", {token}).int64(0, 0);
    }
    int64_t count(std::string_view t) const { return *admin_->exec("SELECT count(*) FROM " + at(t)).int64(0, 0); }
    int64_t markers(const std::string& token) const {
        return *admin_
                    ->exec(
                        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                        "n.nspname = $1 AND strpos(c.relname, $2) > 0",
                        {schema_, token})
                    .int64(0, 0);
    }
    static void write(Store::Unit& unit, std::string_view t, const std::string& at_table, int id) {
        (void)t;
        unit_as<PgUnit>(unit).tx->exec("INSERT INTO " + at_table + " VALUES (" + std::to_string(id) + ")");
    }
    std::string at(std::string_view t) const { return q(schema_) + "." + q(t); }

private:
    static std::string q(std::string_view ident) { return dialect::postgres::quote_ident(ident); }
    std::string leases() const { return at("_quarry_lease"); }

    std::unique_ptr<platform::PgPool> admin_;
    std::string schema_;
};

// A MariaDB destination: the member tables in a database of their own.
class MySide {
public:
    using Store = dest_my::MyDest;
    static constexpr const char* kEnv = "QUARRY_TEST_MY_URL";

    void set_up() {
        db_.emplace("tenure");
        for (const char* t : kTables) (void)admin().exec("CREATE TABLE " + at(t) + " (id INT PRIMARY KEY)");
    }
    void tear_down(const std::string&) { db_.reset(); }
    std::shared_ptr<Store> connect() const { return db_->connect(); }
    std::string member(std::string_view t) const { return "shop." + std::string(t); }
    void backdate(const std::string& key, const std::string& token) {
        (void)admin().exec("UPDATE " + leases() +
                               " SET expires_at = UTC_TIMESTAMP(6) - INTERVAL 1 HOUR WHERE dest_key = ? AND token = ?",
                           {key, token});
    }
    bool has_claim(const std::string& key, const std::string& token) {
        return !admin().query("SELECT 1 FROM " + leases() + " WHERE dest_key = ? AND token = ?", {key, token}).empty();
    }
    int64_t claims(const std::string& token) {
        return std::stoll(*admin().query("SELECT COUNT(*) FROM " + leases() + " WHERE token = ?", {token}).at(0).at(0));
    }
    int64_t count(std::string_view t) {
        return std::stoll(*admin().query("SELECT COUNT(*) FROM " + at(t)).at(0).at(0));
    }
    int64_t markers(const std::string& token) {
        return std::stoll(*admin()
                               .query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND "
                                      "LOCATE(?, table_name) > 0",
                                      {db_->name(), token})
                               .at(0)
                               .at(0));
    }
    static void write(Store::Unit& unit, std::string_view t, const std::string&, int id) {
        dest_my::MyTx& tx = unit_as<dest_my::MyTx>(unit);
        tx.exec("residue", "INSERT INTO " + tx.fq(t) + " VALUES (" + std::to_string(id) + ")", kLive);
    }
    std::string at(std::string_view t) const { return db_->at(t); }

private:
    platform::MyConn& admin() { return db_->admin(); }
    std::string leases() const { return at("_quarry_lease"); }

    std::optional<quarry::testing::MyCdcDb> db_;
};

template <class Side>
class LiveTenure : public ::testing::Test {
protected:
    using Store = typename Side::Store;
    using T = lease::Tenure;

    void SetUp() override {
        if (quarry::testing::live_env(Side::kEnv).empty())
            GTEST_SKIP() << Side::kEnv << " not set (run through pytest)";
        ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
        side_.set_up();
        source_ = "src " + test_name() + " " + std::to_string(::getpid());
        store_ = side_.connect();
    }
    void TearDown() override {
        side_.tear_down(source_);
        ::unsetenv("QUARRY_LEASE_TTL_SECS");
    }
    static RunId mint() { return RunId::mint_token(RunKind::LogBased, "postgres://src/db"); }
    void write(typename T::Held& held, std::string_view t, int id) { Side::write(held.unit(), t, side_.at(t), id); }

    Side side_;
    std::string source_;
    std::shared_ptr<Store> store_;
};

using Sides = ::testing::Types<PgSide, MySide>;
class SideNames {
public:
    template <class S>
    static std::string GetName(int) {
        return std::is_same_v<S, PgSide> ? "Pg" : "My";
    }
};
TYPED_TEST_SUITE(LiveTenure, Sides, SideNames);

TYPED_TEST(LiveTenure, CollectorsWaitForAnOpenUnitAndCollectAfterTheLapse) {
    const std::string name = this->side_.member("Orders");
    const std::string key = this->store_->lease_key(name);
    const std::vector<std::string> keys = {key};
    lease::TableGuard collector = this->store_->guard(name);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string tok = this->mint().token;
        this->store_->lease_open(keys, tok, kLive);
        // Lapsed but not collected: a unit is still admitted, and its first
        // write holds the claim.
        this->side_.backdate(key, tok);
        std::optional<typename TestFixture::Store::Unit> unit = this->store_->open_unit(keys, tok, kLive);
        TypeParam::write(*unit, "Orders", this->side_.at("Orders"), round);
        EXPECT_EQ(collector.store->lease_claim(key, tok, kLive), guard::ClaimOutcome::Busy);
        if (round == 0) {
            // Its close extends the claim itself: nothing to collect yet.
            this->store_->close_unit(std::move(*unit), {}, tok, kLive);
            unit.reset();
            EXPECT_EQ(collector.store->lease_claim(key, tok, kLive), guard::ClaimOutcome::Busy);
            this->side_.backdate(key, tok);
        } else {
            unit.reset();  // dropped unclosed: the row is free at once
        }
        EXPECT_EQ(collector.store->lease_claim(key, tok, kLive), guard::ClaimOutcome::Taken);
        EXPECT_TRUE(this->store_->lease_unclaimed(tok, kLive).empty());
        EXPECT_EQ(error_display([&] {
                      auto u = this->store_->open_unit(keys, tok, kLive);
                      TypeParam::write(u, "Orders", this->side_.at("Orders"), 10 + round);
                  }),
                  lease::no_longer_holds(keys).display());
    }
    EXPECT_EQ(this->side_.count("Orders"), 1);
}

TYPED_TEST(LiveTenure, TwoRunsContendForOneTable) {
    const std::string name = this->side_.member("Orders");
    const std::string key = this->store_->lease_key(name);
    auto other = this->side_.connect();
    const RunId a_run = this->mint();
    const RunId b_run = this->mint();
    auto a = TestFixture::T::acquire(this->store_, a_run, {name}, kLive);

    // B is refused while A holds its claim, and leaves no marker behind.
    const std::string refused = error_display([&] { (void)TestFixture::T::acquire(other, b_run, {name}, kLive); });
    EXPECT_TRUE(refused.starts_with("locked: ")) << refused;
    EXPECT_FALSE(this->side_.has_claim(key, b_run.token));
    EXPECT_EQ(this->side_.markers(b_run.token), 0);
    EXPECT_GT(this->side_.markers(a_run.token), 0);

    // A's claim lapses: B collects it, and A's keeper finds it gone.
    this->side_.backdate(key, a_run.token);
    ::testing::internal::CaptureStderr();
    auto b = TestFixture::T::acquire(other, b_run, {name}, kLive);
    ASSERT_TRUE(eventually([&] { return a->lost(); }, std::chrono::milliseconds(10000)));
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(": collected "), std::string::npos) << out;
    EXPECT_NE(
        out.find("quarry: " + key + ": another run collected this drain's claim; it stops before its next write\n"),
        std::string::npos)
        << out;
    const std::vector<std::string> tables = {name};
    EXPECT_EQ(error_display([&] { (void)a->open_inner(tables, kLive); }),
              lease::no_longer_holds(std::vector<std::string>{key}).display());

    // B writes, then gives the run back: markers dropped, claim deleted.
    {
        auto held = b->open_inner(tables, kLive);
        this->write(held, "Orders", 5);
        const Watermark marks[] = {Watermark::set(name, this->source_, 5, 1)};
        b->close(std::move(held), marks, kLive);
    }
    EXPECT_EQ(this->side_.count("Orders"), 1);
    b->release(kLive);
    EXPECT_FALSE(this->side_.has_claim(key, b_run.token));
    EXPECT_EQ(this->side_.markers(b_run.token), 0);
    EXPECT_EQ(error_display([&] { (void)b->open_inner(tables, kLive); }),
              "locked: " + key + ": the run is winding down");

    ::testing::internal::CaptureStderr();
    a->release(kLive);
    a.reset();
    b.reset();
    (void)::testing::internal::GetCapturedStderr();
}

TYPED_TEST(LiveTenure, ReleaseWaitsForTheOpenUnit) {
    const std::string name = this->side_.member("Items");
    const std::string key = this->store_->lease_key(name);
    const std::vector<std::string> tables = {name};
    // Probing with the other table: a second unit of the same table would
    // wait for the first one's claim row.
    const std::vector<std::string> probe = {this->side_.member("Notes")};
    const RunId run = this->mint();
    auto t = TestFixture::T::acquire(this->store_, run, {name, probe[0]}, kLive);
    std::optional<typename TestFixture::T::Held> held = t->open_inner(tables, kLive);
    this->write(*held, "Items", 7);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        t->release(kLive);
        released = true;
    });
    ASSERT_TRUE(eventually([&] {
        return error_display([&] { (void)t->open_inner(probe, kLive); }) ==
               "locked: " + this->store_->lease_key(probe[0]) + ": the run is winding down";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(released.load());
    EXPECT_TRUE(this->side_.has_claim(key, run.token));
    const Watermark marks[] = {Watermark::set(name, this->source_, 7, 1)};
    t->close(std::move(*held), marks, kLive);
    held.reset();
    releaser.join();
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(this->side_.has_claim(key, run.token));
    EXPECT_EQ(this->side_.markers(run.token), 0);
    EXPECT_EQ(this->side_.count("Items"), 1);
}

TYPED_TEST(LiveTenure, StressOfOpensClosesRenewalsAndRelease) {
    std::vector<std::string> names;
    for (const char* t : kTables) names.push_back(this->side_.member(t));
    const RunId run = this->mint();
    auto t = TestFixture::T::acquire(this->store_, run, names, kLive);
    std::vector<std::string> keys;
    for (const auto& n : names) keys.push_back(this->store_->lease_key(n));

    std::atomic<bool> stop_renewing{false};
    std::atomic<int> renewals{0}, closes{0};
    std::thread renewer([&] {
        while (!stop_renewing.load()) {
            (void)this->store_->lease_renew(keys, run.token, kLive);
            (void)this->store_->lease_unclaimed(run.token, kLive);
            ++renewals;
        }
    });
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back([&, lane] {
            std::mt19937 rng(lane);
            for (int n = 0;; ++n) {
                // Overlapping units, their tables given in varying orders.
                std::vector<std::string> mine = names;
                std::shuffle(mine.begin(), mine.end(), rng);
                mine.resize(1 + rng() % mine.size());
                try {
                    auto held = t->open_inner(mine, kLive);
                    const Watermark marks[] = {Watermark::set(mine[0], this->source_, n, 1)};
                    t->close(std::move(held), marks, kLive);
                    ++closes;
                } catch (const Error& e) {
                    if (e.message().ends_with(": the run is winding down")) return;
                    ADD_FAILURE() << e.display();
                    return;
                }
            }
        });
    ASSERT_TRUE(
        eventually([&] { return closes.load() >= 40 && renewals.load() >= 5; }, std::chrono::milliseconds(60000)));
    t->release(kLive);
    for (auto& l : lanes) l.join();
    stop_renewing = true;
    renewer.join();
    EXPECT_EQ(this->side_.claims(run.token), 0);
}

}  // namespace
}  // namespace quarry::logbased
