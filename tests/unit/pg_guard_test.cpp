// The peer guard on a real PostgreSQL server through PgGuard: markers and
// working tables found by the catalog scan, claim rows read, collected and
// closed, and runs that must not load one table together.
#include "core/sink/pg/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "core/common/dialect.h"
#include "core/coord/give_back.h"
#include "core/coord/guard.h"
#include "error_text.h"
#include "pg_live.h"
#include "pg_sink_live.h"
#include "platform/pool.h"

namespace quarry::sink {
namespace {

using guard::ClaimOutcome;
using guard::ClaimState;
using naming::Artifact;
using naming::RunId;
using naming::RunKind;
using platform::PgPool;
using platform::PgPoolOptions;
using quarry::testing::error_display;
using quarry::testing::pg_url;
using pg_fixture::kLive;
using pg_fixture::q;

// A pool whose every connection attempt fails at once.
PgPool unreachable() {
    PgPoolOptions o;
    o.max_connections = 1;
    // Opening must succeed here, so that the failure comes from the guard call under test and not
    // from PgPool::open.
    o.connect_at_open = false;
    o.acquire_timeout = std::chrono::seconds(5);
    return PgPool::open("postgres://nobody@127.0.0.1:1/none?connect_timeout=2", o);
}

TEST(PgGuard, NamesAndFailureContexts) {
    PgGuard g(unreachable(), "sales", 63);
    EXPECT_EQ(g.limit(), 63u);
    EXPECT_EQ(g.dest_label("orders"), "sales.orders");
    // With no kinds asked for, list answers without a connection; on this pool a query would
    // throw.
    EXPECT_TRUE(g.list("orders", {}, kLive).empty());
    const Artifact kinds[] = {Artifact::Lock};
    EXPECT_TRUE(error_display([&] { (void)g.list("orders", kinds, kLive); }).starts_with("transfer: staging scan: "));
    EXPECT_TRUE(error_display([&] { g.create_marker("m", kLive); }).starts_with("transfer: announce run: "));
    EXPECT_TRUE(error_display([&] { g.drop_object("m", kLive); }).starts_with("transfer: drop m: "));
    EXPECT_TRUE(error_display([&] { (void)g.lease_get("k", "t", kLive); }).starts_with("transfer: lease read: "));
    EXPECT_TRUE(error_display([&] { (void)g.lease_claim("k", "t", kLive); }).starts_with("transfer: lease claim: "));
    g.lease_close("k", "t", kLive);  // never fails
}

TEST(PgGuard, AMissingLeaseTableIsKnownByItsCodeFirst) {
    using platform::PgError;
    using platform::PgErrorKind;
    // The SQLSTATE decides: 42P01 is an undefined table and counts even under the text "whatever",
    // 3F000 is a missing schema, which means no lease table either.
    EXPECT_TRUE(postgres::no_lease_table(PgError(PgErrorKind::Server, "whatever", "42P01")));
    EXPECT_TRUE(postgres::no_lease_table(PgError(PgErrorKind::Server, "schema \"x\" does not exist", "3F000")));
    EXPECT_FALSE(postgres::no_lease_table(PgError(PgErrorKind::Server, "deadlock", "40P01")));
    // A client-side error carries no SQLSTATE. If it counted as a missing table, a lost connection
    // would read as "no claim".
    EXPECT_FALSE(postgres::no_lease_table(PgError(PgErrorKind::Client, "connection refused")));
}

// One schema of its own per test, with a name that needs quoting.
class LivePgGuard : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        PgPoolOptions o;
        // More than one is needed: some tests keep a transaction open on one connection while the
        // guard works on another, and the concurrent test runs four threads.
        o.max_connections = 8;
        pool_ = std::make_unique<PgPool>(PgPool::open(pg_url(), o));
        // The name holds a space, quotes and a dot, so an unquoted use fails at once. PostgreSQL
        // keeps 63 bytes of a name by default: the prefix takes 10, the longest test name here 48.
        schema_ = std::string("guard \"q\".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        sql("CREATE SCHEMA " + q(schema_));
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp stopped before opening the pool, and pool_ is then
        // null.
        if (pool_) sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
    }

    platform::PgResult sql(const std::string& text) const { return pool_->exec(text); }
    std::string at(std::string_view name) const { return q(schema_) + "." + q(name); }
    std::unique_ptr<PgGuard> guard() const { return std::make_unique<PgGuard>(*pool_, schema_, 63); }

    void create_lease_table() const {
        // claim() runs this before each insert, hence IF NOT EXISTS. The key allows one claim per
        // destination and run token, so a second insert of the same pair fails.
        sql("CREATE TABLE IF NOT EXISTS " + at("_quarry_lease") +
            " (dest_key   text        NOT NULL, token      text        NOT NULL, expires_at "
            "timestamptz NOT NULL, collected  boolean     NOT NULL DEFAULT false, PRIMARY KEY "
            "(dest_key, token))");
    }
    // A claim expiring `secs` seconds from the server's now.
    void claim(std::string_view key, std::string_view token, double secs, bool collected = false) const {
        create_lease_table();
        // Expiry is set on the server's clock, so a skew against the test machine cannot shift it.
        // A negative secs gives a claim that has already lapsed: -10 puts expires_at ten seconds
        // back.
        pool_->exec("INSERT INTO " + at("_quarry_lease") +
                        " VALUES ($1, $2, now() + make_interval(secs => $3::float8), $4::boolean)",
                    {key, token, std::to_string(secs), collected ? "true" : "false"});
    }
    // Three answers: nullopt when there is no row, false for a claim not yet collected, true for a
    // collected one. The lease table must exist, or the query itself fails.
    std::optional<bool> collected(std::string_view key, std::string_view token) const {
        const auto res = pool_->exec(
            "SELECT collected FROM " + at("_quarry_lease") + " WHERE dest_key = $1 AND token = $2", {key, token});
        if (res.rows() == 0) return std::nullopt;
        return res.boolean(0, 0);
    }
    std::vector<std::string> tables() const {
        // Lists ordinary tables, so a view does not show up, and leaves the lease table out so
        // that "nothing left" is an empty list. The "C" collation gives byte order, the order
        // std::sort gives strings.
        const auto res = pool_->exec(
            "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = $1 AND c.relkind = 'r' AND c.relname <> '_quarry_lease' ORDER BY c.relname::text "
            "COLLATE \"C\"",
            {schema_});
        std::vector<std::string> out;
        for (int r = 0; r < res.rows(); ++r) out.emplace_back(*res.text(r, 0));
        return out;
    }
    std::string label(std::string_view table) const { return schema_ + "." + std::string(table); }

    std::unique_ptr<PgPool> pool_;
    std::string schema_;
};

RunId mint(RunKind kind, std::string_view source = "postgres://src/db") { return RunId::mint_token(kind, source); }

std::string name_of(std::string_view table, Artifact kind, const RunId& run) {
    // The limit must be the 63 that guard() passes to PgGuard; with another, a shortened name
    // built here could differ from the one the guard looks for.
    return naming::artifact_ident_run(table, kind, 63, run);
}

// Everything from "it started " up to "s ago" replaced by "N", so that
// messages compare whole whatever second the run began in.
std::string without_elapsed(std::string msg) {
    // "it started " is 11 characters long, so the cut begins at from + 11 and runs up to "s ago":
    // "it started 7s ago" becomes "it started Ns ago".
    const auto from = msg.find("it started ");
    if (from == std::string::npos) return msg;
    const auto to = msg.find("s ago", from);
    return msg.replace(from + 11, to - from - 11, "N");
}

std::string refusal(const std::string& label, const std::string& activity_reason, const std::string& hint) {
    return label +
           ": another quarry run is already loading this table — it started Ns ago and "
           "is " +
           activity_reason +
           ". Run them one at a time; a scheduler's own concurrency setting is the usual answer "
           "(Airflow max_active_runs=1, a cron flock). " +
           hint;
}
const std::string kReplacing =
    "replacing the whole table. They cannot share one destination: a replace swaps the whole "
    "table, so whichever finishes second throws the other's work away";
// The name must be that of the object the refused run found: a marker if the other run has just
// announced, its staging table if it is loading.
std::string dead_hint(const std::string& name) {
    return "If that run is dead rather than slow, remove " + name +
           " and re-run — nothing collects it on its own, because a timestamp cannot tell a "
           "crashed run from a slow one.";
}

// check_peers' refusal, whole but for the elapsed seconds.
std::string refused(guard::GuardStore& g, std::string_view table, const RunId& run) {
    // Turns the outcome into one string, kind first, so a test can tell "Locked" from "Transfer"
    // in a single comparison. A check that lets the run through gives "passed", which shows up as
    // a mismatch where a refusal is expected.
    try {
        guard::check_peers(g, table, run, true, kLive);
    } catch (const Error& e) {
        return std::string(error_kind_name(e.kind())) + ": " + without_elapsed(e.message());
    }
    return "passed";
}

TEST_F(LivePgGuard, MarkersAndWorkingTablesAreFoundLiterally) {
    auto g = guard();
    const std::string table = "or_d%ers";
    const RunId a = mint(RunKind::Replace);
    const std::string marker = name_of(table, Artifact::Lock, a);
    g->create_marker(marker, kLive);
    g->create_marker(marker, kLive);  // a second time is harmless
    const std::string staging = name_of(table, Artifact::Staging, a);
    sql("CREATE UNLOGGED TABLE " + at(staging) + " (id int)");
    // Names that "_" and "%" taken as wildcards would match, and a view.
    sql("CREATE TABLE " + at("orXdYYers" + a.token + "__quarry_lock") + " ()");
    // The first decoy varies the table part, this one the suffix: its x stands where a real marker
    // has an underscore.
    sql("CREATE TABLE " + at("or_d%ers" + a.token + "x_quarry_lock") + " ()");
    sql("CREATE VIEW " + at("or_d%ers" + a.token + "2__quarry_staging") + " AS SELECT 1");
    // A long table name is found by its shortened head.
    const std::string long_table(40, 'l');
    // Forty letters plus token and suffix do not fit in 63 bytes, so the table part is cut. list
    // must cut it the same way to find the marker.
    const std::string long_marker = name_of(long_table, Artifact::Lock, a);
    g->create_marker(long_marker, kLive);
    ASSERT_LE(long_marker.size(), 63u);

    const Artifact kinds[] = {Artifact::Lock, Artifact::Staging};
    EXPECT_EQ(g->list(table, kinds, kLive), (std::vector<guard::Listed>{{marker, marker}, {staging, staging}}));
    EXPECT_EQ(g->list(long_table, kinds, kLive), (std::vector<guard::Listed>{{long_marker, long_marker}}));
    EXPECT_TRUE(g->list(table, {}, kLive).empty());

    g->drop_object(marker, kLive);
    g->drop_object(marker, kLive);  // already gone: fine
    const Artifact locks[] = {Artifact::Lock};
    EXPECT_TRUE(g->list(table, locks, kLive).empty());
}

TEST_F(LivePgGuard, ClaimsAreReadTakenAndClosed) {
    auto g = guard();
    // No lease table at all: no claim, nothing to take, nothing to close.
    EXPECT_EQ(g->lease_get("s.t", "_x", kLive), std::nullopt);
    EXPECT_EQ(g->lease_claim("s.t", "_x", kLive), ClaimOutcome::Absent);
    g->lease_close("s.t", "_x", kLive);

    claim("s.t", "_lapsed", -10);
    claim("s.t", "_live", 120);
    claim("s.t", "_done", 120, true);
    // The first field is the time left in seconds, negative once the claim has lapsed.
    EXPECT_EQ(g->lease_get("s.t", "_lapsed", kLive), (ClaimState{-10, false}));
    EXPECT_EQ(g->lease_get("s.t", "_missing", kLive), std::nullopt);
    EXPECT_EQ(g->lease_claim("s.t", "_live", kLive), ClaimOutcome::Busy);
    EXPECT_EQ(collected("s.t", "_live"), false);
    EXPECT_EQ(g->lease_claim("s.t", "_missing", kLive), ClaimOutcome::Absent);
    EXPECT_EQ(g->lease_claim("s.t", "_lapsed", kLive), ClaimOutcome::Taken);
    EXPECT_EQ(collected("s.t", "_lapsed"), true);
    // A claim collected before can be taken again, to finish a collection.
    EXPECT_EQ(g->lease_claim("s.t", "_lapsed", kLive), ClaimOutcome::Taken);
    // This claim has 120 seconds left, yet it is taken: the collected flag outweighs the expiry.
    EXPECT_EQ(g->lease_claim("s.t", "_done", kLive), ClaimOutcome::Taken);

    g->lease_close("s.t", "_lapsed", kLive);
    EXPECT_EQ(collected("s.t", "_lapsed"), std::nullopt);
    g->lease_close("s.t", "_lapsed", kLive);  // a missing row: fine
}

TEST_F(LivePgGuard, AClaimRowHeldByItsRunIsBusyWithoutWaiting) {
    // Already lapsed by 30 seconds, so nothing but the row lock can make the answer Busy.
    claim("s.t", "_held", -30);
    auto holder = pool_->acquire();
    holder->exec("BEGIN");
    // FOR UPDATE holds the row lock until the transaction ends, as a run does while it applies a
    // window.
    holder->exec("SELECT 1 FROM " + at("_quarry_lease") + " WHERE dest_key = 's.t' AND token = '_held' FOR UPDATE");
    auto g = guard();
    // Runs on its own thread, because a claim that waited for the lock would otherwise block the
    // one thread able to release it.
    auto answer = std::async(std::launch::async, [&] { return g->lease_claim("s.t", "_held", kLive); });
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the assertion. A future from std::async waits for its task when destroyed,
    // so leaving the test with the lock still held would hang if the claim is waiting.
    holder->exec("ROLLBACK");
    ASSERT_TRUE(answered) << "the claim waited for the row lock";
    EXPECT_EQ(answer.get(), ClaimOutcome::Busy);
    EXPECT_EQ(collected("s.t", "_held"), false);
}

TEST_F(LivePgGuard, ARunThatStartsWhileAnotherLoadsIsRefused) {
    const std::string table = "Orders";
    // Run a prepares as a destination does: marker, check, staging, marker back.
    const RunId a = mint(RunKind::Replace);
    auto ga = guard();
    // The order carries the exclusion: announce first, then look for peers. If a run looked before
    // announcing, two runs could each find nothing and both load.
    guard::Announced marker_a = guard::announce(*ga, table, a, kLive);
    guard::check_peers(*ga, table, a, true, kLive);
    const std::string staging_a = name_of(table, Artifact::Staging, a);
    sql("CREATE UNLOGGED TABLE " + at(staging_a) + " (id int)");
    // The marker goes back once the staging table exists, because from then on that table is what
    // shows other runs that this one is loading. The two overlap, so there is no moment with
    // neither.
    ASSERT_TRUE(guard::release_or_abandon(*ga, std::move(marker_a), kLive));

    // Run b starts while a loads.
    const RunId b = mint(RunKind::Replace);
    auto gb = guard();
    guard::Announced marker_b = guard::announce(*gb, table, b, kLive);
    EXPECT_EQ(refused(*gb, table, b), "Locked: " + refusal(label(table), kReplacing, dead_hint(staging_a)));
    // The refused run leaves a's staging alone and gives its own marker back.
    std::vector<std::string> present = {staging_a, name_of(table, Artifact::Lock, b)};
    std::sort(present.begin(), present.end());
    EXPECT_EQ(tables(), present);
    EXPECT_EQ(guard::release_or_abandon(*gb, std::move(marker_b), kLive), (guard::Released{label(table), b.token}));

    // Once a has finished, the next run passes and leaves nothing behind.
    sql("DROP TABLE " + at(staging_a));
    const RunId c = mint(RunKind::Append);
    auto gc = guard();
    guard::Announced marker_c = guard::announce(*gc, table, c, kLive);
    guard::check_peers(*gc, table, c, true, kLive);
    ASSERT_TRUE(guard::release_or_abandon(*gc, std::move(marker_c), kLive));
    EXPECT_TRUE(tables().empty());
}

TEST_F(LivePgGuard, RunsThatStartTogetherBothRefuse) {
    const std::string table = "t";
    const RunId a = mint(RunKind::Replace);
    const RunId b = mint(RunKind::Replace);
    auto g = guard();
    // Both announce before either checks, so each finds the other's marker. There is no tie-break:
    // both give way, which costs a retry but does not let two loads through.
    guard::Announced ma = guard::announce(*g, table, a, kLive);
    guard::Announced mb = guard::announce(*g, table, b, kLive);
    EXPECT_EQ(refused(*g, table, a),
              "Locked: " + refusal(label(table), kReplacing, dead_hint(name_of(table, Artifact::Lock, b))));
    EXPECT_EQ(refused(*g, table, b),
              "Locked: " + refusal(label(table), kReplacing, dead_hint(name_of(table, Artifact::Lock, a))));
    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(ma), kLive));
    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(mb), kLive));
    EXPECT_TRUE(tables().empty());
}

TEST_F(LivePgGuard, ConcurrentReplaceRunsNeverLoadTogether) {
    const std::string table = "busy";
    std::atomic<int> loading{0};
    std::atomic<int> most{0};
    std::atomic<int> loads{0};
    std::atomic<int> refusals{0};
    std::vector<std::thread> runs;
    for (int t = 0; t < 4; ++t) {
        runs.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < 6; ++round) {
                const RunId run = mint(RunKind::Replace);
                auto g = guard();
                guard::Announced marker = guard::announce(*g, table, run, kLive);
                try {
                    guard::check_peers(*g, table, run, true, kLive);
                } catch (const Error& e) {
                    EXPECT_EQ(e.kind(), ErrorKind::Locked) << e.message();
                    ++refusals;
                    // A refused run must give its marker back, or it would block later rounds as a
                    // dead run does.
                    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(marker), kLive));
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                    continue;
                }
                const std::string staging = name_of(table, Artifact::Staging, run);
                sql("CREATE UNLOGGED TABLE " + at(staging) + " (id int)");
                EXPECT_TRUE(guard::release_or_abandon(*g, std::move(marker), kLive));
                // The counter covers the time from here to the decrement, inside the life of the
                // staging table. The value includes this run, so a 2 would mean two runs loading
                // at once.
                const int now = ++loading;
                int seen = most.load();
                // Raises the maximum to this run's count unless another thread has set it as high.
                // A failed exchange reloads `seen`, so the comparison is repeated against the
                // current value.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++loads;
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
                // Lowered before the drop: once the staging table is gone another run may pass its
                // check, and it would be counted together with this one.
                --loading;
                sql("DROP TABLE " + at(staging));
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            }
        });
    }
    for (auto& r : runs) r.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GE(loads.load(), 1);
    // Four threads of six rounds give 24 runs, and each ends as either a load or a refusal.
    EXPECT_EQ(loads + refusals, 24);
    EXPECT_TRUE(tables().empty());
}

TEST_F(LivePgGuard, ADeadBulkRunIsNamedAndNeverCollected) {
    const std::string table = "orders";
    // A replace run that died after announcing: its marker stays, and even a
    // lapsed claim under its token does not make it collectable.
    const RunId dead = mint(RunKind::Replace);
    auto g = guard();
    {
        guard::Announced m = guard::announce(*g, table, dead, kLive);
        ::testing::internal::CaptureStderr();
        // Leaves the marker on the server, as a crash would; what it writes to stderr is captured
        // and dropped.
        std::move(m).abandon();
        (void)::testing::internal::GetCapturedStderr();
    }
    claim(label(table), dead.token, -600);
    const std::string dead_marker = name_of(table, Artifact::Lock, dead);
    // The second attempt proves that a refused run changes nothing: it meets the same marker and
    // gets the same message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const RunId next = mint(RunKind::Replace);
        guard::Announced m = guard::announce(*g, table, next, kLive);
        EXPECT_EQ(refused(*g, table, next), "Locked: " + refusal(label(table), kReplacing, dead_hint(dead_marker)));
        EXPECT_TRUE(guard::release_or_abandon(*g, std::move(m), kLive));
    }
    EXPECT_EQ(tables(), std::vector<std::string>{dead_marker});
    // Still false: the lapsed claim of a replace run is not taken, so its marker is left for a
    // person to remove.
    EXPECT_EQ(collected(label(table), dead.token), false);

    // An append run that died while loading left its staging behind.
    sql("DROP TABLE " + at(dead_marker));
    const RunId loader = mint(RunKind::Append);
    const std::string left = name_of(table, Artifact::Staging, loader);
    // This run has neither marker nor claim here, just a staging table, so the "appending" in the
    // refusal can come from nothing but that table's name.
    sql("CREATE UNLOGGED TABLE " + at(left) + " (id int)");
    const RunId next = mint(RunKind::Replace);
    guard::Announced m = guard::announce(*g, table, next, kLive);
    EXPECT_EQ(refused(*g, table, next),
              "Locked: " + refusal(label(table),
                                   "appending to it. They cannot share one destination: a replace "
                                   "swaps the whole table, so whichever finishes second throws "
                                   "the other's work away",
                                   dead_hint(left)));
    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(m), kLive));
    EXPECT_EQ(tables(), std::vector<std::string>{left});
}

TEST_F(LivePgGuard, AChangeCaptureRunWhoseClaimLapsedIsCollected) {
    const std::string table = "events";
    const RunId cdc = mint(RunKind::LogBased);
    auto g = guard();
    guard::Announced cdc_markers = guard::announce(*g, table, cdc, kLive);
    const std::vector<std::string> names = cdc_markers.names();
    // A change-capture run announces two markers, a lock one and a staging one, and collecting it
    // has to remove both.
    ASSERT_EQ(names.size(), 2u);
    // The run dies: its markers stay and its claim lapses.
    ::testing::internal::CaptureStderr();
    std::move(cdc_markers).abandon();
    (void)::testing::internal::GetCapturedStderr();
    claim(label(table), cdc.token, -1);

    const RunId next = mint(RunKind::Replace);
    guard::Announced m = guard::announce(*g, table, next, kLive);
    ::testing::internal::CaptureStderr();
    // check_peers does the collection itself: it finds the markers, takes the lapsed claim, drops
    // them, and returns normally instead of throwing.
    guard::check_peers(*g, table, next, true, kLive);
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::string expected;
    for (const auto& n : names)
        expected += "quarry: " + label(table) + ": collected " + n +
                    " — the run that wrote it stopped renewing its claim on this destination's "
                    "own clock. Resuming.\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(tables(), std::vector<std::string>{name_of(table, Artifact::Lock, next)});
    // The row stays behind marked as collected, so a later claim on it is answered Taken and not
    // Absent.
    EXPECT_EQ(collected(label(table), cdc.token), true);
    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(m), kLive));
}

TEST_F(LivePgGuard, AChangeCaptureRunThatStillHoldsItsClaimIsRefused) {
    const std::string table = "events";
    const RunId cdc = mint(RunKind::LogBased);
    auto g = guard();
    guard::Announced cdc_markers = guard::announce(*g, table, cdc, kLive);
    const std::string lock_name = cdc_markers.names().front();
    claim(label(table), cdc.token, 120);

    const RunId next = mint(RunKind::Append);
    guard::Announced m = guard::announce(*g, table, next, kLive);
    const std::string msg = refused(*g, table, next);
    const auto at_left = msg.find("lapses by itself in about ");
    ASSERT_NE(at_left, std::string::npos) << msg;
    // The searched phrase is 26 characters long, so the number starts at at_left + 26, and stoi
    // stops at the first character that is not a digit.
    const int left = std::stoi(msg.substr(at_left + 26));
    EXPECT_GE(left, 100);
    EXPECT_LE(left, 120);
    // Both of the run's markers, in one refusal.
    EXPECT_TRUE(msg.ends_with("To clear it now, make sure that run is stopped and remove " + lock_name + ", " +
                              cdc_markers.names().back() + "."))
        << msg;
    EXPECT_NE(msg.find("holds a claim on this table — a change-capture run that started "), std::string::npos) << msg;
    // A bulk run does not know the source the change capture it met reads.
    EXPECT_NE(msg.find("They cannot share one destination: a CDC drain owns the watermark, and two runs cannot "
                       "share it"),
              std::string::npos)
        << msg;

    // Lapsed, but the run holds the row in an open apply unit.
    sql("UPDATE " + at("_quarry_lease") + " SET expires_at = now() - interval '5 seconds'");
    auto holder = pool_->acquire();
    holder->exec("BEGIN");
    holder->exec("SELECT 1 FROM " + at("_quarry_lease") + " FOR UPDATE");
    const std::string busy = refused(*g, table, next);
    holder->exec("ROLLBACK");
    EXPECT_TRUE(
        busy.ends_with("That run's claim has lapsed but it still holds it open, which "
                       "means it is applying a window right now. This clears by itself "
                       "as soon as that finishes — re-run then. Nothing for you to do."))
        << busy;
    // Busy means hands off: the claim is not marked and no marker is dropped. The three tables are
    // the two of the change-capture run and the one of the refused run.
    EXPECT_EQ(collected(label(table), cdc.token), false);
    EXPECT_EQ(tables().size(), 3u);

    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(m), kLive));
    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(cdc_markers), kLive));
}

TEST_F(LivePgGuard, ACollectionThatCannotDropIsFinishedByTheNextRun) {
    const std::string table = "events";
    const RunId cdc = mint(RunKind::LogBased);
    auto g = guard();
    guard::Announced cdc_markers = guard::announce(*g, table, cdc, kLive);
    const std::string staging_marker = cdc_markers.names().back();
    ::testing::internal::CaptureStderr();
    std::move(cdc_markers).abandon();
    (void)::testing::internal::GetCapturedStderr();
    claim(label(table), cdc.token, -1);
    // Something of the user's depends on the marker, so it cannot be dropped.
    sql("CREATE VIEW " + at("peek") + " AS SELECT * FROM " + at(staging_marker));

    const RunId next = mint(RunKind::Replace);
    guard::Announced m = guard::announce(*g, table, next, kLive);
    // The kind is Transfer, not Locked: the claim was taken, but a drop without CASCADE fails
    // while the view depends on the table.
    EXPECT_EQ(refused(*g, table, next), "Transfer: " + label(table) + ": took the lapsed claim of run " + cdc.token +
                                            " but could not drop " + staging_marker +
                                            "; the claim stays taken and the next run finishes the collection");
    // The claim must stay marked. That mark is what lets the next check take it again and go on.
    EXPECT_EQ(collected(label(table), cdc.token), true);

    sql("DROP VIEW " + at("peek"));
    ::testing::internal::CaptureStderr();
    // Picks up where the first check stopped. The lock marker was dropped then, so the one line
    // printed names the staging marker.
    guard::check_peers(*g, table, next, true, kLive);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quarry: " + label(table) + ": collected " + staging_marker +
                  " — the run that wrote it stopped renewing its claim on this destination's own "
                  "clock. Resuming.\n");
    EXPECT_TRUE(guard::release_or_abandon(*g, std::move(m), kLive));
    EXPECT_TRUE(tables().empty());
}

// A change-capture destination of one PostgreSQL schema.
struct PgDest final : lease::Fence, lease::LeaseStore {
    PgPool pool;
    std::string schema;
    PgDest(PgPool p, std::string s) : pool(std::move(p)), schema(std::move(s)) {}
    lease::TableGuard guard(std::string_view table) override {
        return {std::make_unique<PgGuard>(pool, schema, 63), std::string(table)};
    }
    // Nothing to do here: the claims are rows of the lease table, and those of a and c go away
    // with this left empty.
    void close_run(std::string_view, const platform::CancelToken&) override {}
};

TEST_F(LivePgGuard, GiveBackDropsMarkersAndClosesClaimsOrWarns) {
    const RunId cdc = mint(RunKind::LogBased);
    PgDest dest(*pool_, schema_);
    std::vector<lease::AnnouncedTable> announced;
    for (const char* t : {"a", "b", "c"}) {
        auto g = dest.guard(t);
        announced.emplace_back(t, guard::announce(*g.store, t, cdc, kLive));
        claim(label(t), cdc.token, 300);
    }
    // A view of the user's keeps b's lock marker from being dropped.
    const std::string b_lock = name_of("b", Artifact::Lock, cdc);
    sql("CREATE VIEW " + at("on_b") + " AS SELECT * FROM " + at(b_lock));

    ::testing::internal::CaptureStderr();
    // b fails between a and c, so c's markers and claim show that one failure does not stop the
    // rest.
    lease::give_back_run(dest, dest, cdc.token, std::move(announced), kLive);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "quarry: " + label("b") + ": could not drop " + b_lock + ", " +
                       name_of("b", Artifact::Staging, cdc) + " — the next run will name it\n");
    EXPECT_EQ(tables(), std::vector<std::string>{b_lock});
    EXPECT_EQ(collected(label("a"), cdc.token), std::nullopt);
    // b keeps its claim, because a marker of that run is still there. With the row in place, a
    // later check can find the claim lapsed and collect the leftover.
    EXPECT_EQ(collected(label("b"), cdc.token), false);
    EXPECT_EQ(collected(label("c"), cdc.token), std::nullopt);
}

}  // namespace
}  // namespace quarry::sink
