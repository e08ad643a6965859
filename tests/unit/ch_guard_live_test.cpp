// The ClickHouse claim rows and peer-guard store against the local ClickHouse
// peer (tests/support/clickhouse.py), whose request log counts statements and
// whose faults stand in for a server that refuses one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/coord/guard.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/guard.h"
#include "core/sink/ch/lease.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::sink {
namespace {

using clickhouse::ChConn;
using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using guard::ClaimOutcome;
using guard::ClaimState;
using naming::Artifact;
using naming::RunId;
using naming::RunKind;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::error_display;
using quarry::testing::live_env;
using quarry::testing::RecordedWaits;
using quarry::testing::transfer_message;

// Seconds a claim holds without being renewed.
constexpr uint64_t kTtl = 300;
// 2 to the power of 62, added to a microsecond timestamp to form the seq of a collected row.
// Present-day timestamps are near 2 to the power of 51, so an ordinary row cannot reach this rank,
// and the sum still fits in UInt64. It is a string because it is pasted into SQL.
const std::string kCollectedRank = "4611686018427387904";

// Gives each test its own database, so the lease table, markers and mutations of one test are not
// seen by the next. The code under test talks through conn; the test sets up and inspects the
// database through peer.
class LiveChGuard : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        peer.reset();
        db = peer.fresh_database("guard");
        conn.emplace(ChConn::parse(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db), waits.config()));
    }
    void TearDown() override {
        // db is still empty if SetUp stopped before creating the database, and then there is
        // nothing to drop.
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + ch_ident(db) + " SYNC");
    }

    // No cluster is given, so creates and drops stay on the node that conn reaches; the last test
    // builds its own store with a cluster name.
    ChGuard guard_store() const { return ChGuard(*conn, std::nullopt, kTtl); }
    std::string key(std::string_view table) const { return ch_lease_key(*conn, table); }
    // Goes through the peer control and not through conn, and is not counted in the request log:
    // the TTL test looks at the engine between a reset and a check for exactly four statements.
    std::string sql(const std::string& text) const { return peer.sql(text, db); }
    // The tables of the database, sorted, one per line.
    std::string tables() const {
        // The raw format leaves backslashes in a name as they are, where plain TabSeparated would
        // escape them.
        return sql(
            "SELECT name FROM system.tables WHERE database = currentDatabase() ORDER BY name FORMAT "
            "TabSeparatedRaw");
    }
    bool exists(const std::string& name) const {
        return sql("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name = '" + ch_str(name) +
                   "'") == "1\n";
    }
    // The pair's rows, oldest first: expired (1 when expires_at is before
    // now), collected, whether seq carries the collected rank.
    std::string rows(std::string_view k, std::string_view token) const {
        // Read without FINAL, so rows that a newer seq has outranked still show and a test can see
        // the history. A freshly opened claim reads "0\t0\t0\n": not expired, not collected,
        // ordinary rank.
        return sql("SELECT expires_at < now64(6), collected, seq >= " + kCollectedRank + " FROM `_quarry_lease` " +
                   "WHERE dest_key = '" + ch_str(k) + "' AND token = '" + ch_str(token) + "' ORDER BY seq");
    }
    // The SQL of the logged statements since the last reset, in order.
    std::vector<std::string> statements() const {
        std::vector<std::string> out;
        for (const auto& e : peer.log())
            if (e["sql"].is_string()) out.push_back(e["sql"].get<std::string>());
        return out;
    }
    // Matches only the start of a statement, so a query that merely mentions the same words
    // further on does not count.
    size_t logged_starting(std::string_view prefix) const {
        size_t n = 0;
        for (const auto& s : statements()) n += s.starts_with(prefix) ? 1 : 0;
        return n;
    }
    // A run's working-table name for `table`.
    static std::string name_of(std::string_view table, Artifact kind, const RunId& run) {
        return naming::artifact_ident_run(table, kind, 1024, run);
    }
    // The delete of a run stopped mid-window: a mutation of `table` that reads
    // `key_table` and stays unfinished until it is killed.
    void start_reader(const std::string& table, const std::string& key_table) const {
        sql("CREATE TABLE " + ch_ident(table) + " (id UInt64) ENGINE = MergeTree ORDER BY id");
        sql("INSERT INTO " + ch_ident(table) + " SELECT number FROM numbers(20)");
        sql("CREATE TABLE " + ch_ident(key_table) + " (id UInt64) ENGINE = MergeTree ORDER BY id");
        sql("INSERT INTO " + ch_ident(key_table) + " SELECT number FROM numbers(5)");
        // mutations_sync = 0 lets the ALTER return while the mutation is still pending, which is
        // the state the tests need. sleepEachRow returns 0, so the comparison changes no result
        // and only slows the work down.
        sql("ALTER TABLE " + ch_ident(table) + " DELETE WHERE id IN (SELECT id FROM " + ch_ident(key_table) +
            ") AND sleepEachRow(0.5) = 0 SETTINGS mutations_sync = 0, allow_nondeterministic_mutations = 1");
        ASSERT_EQ(readers(table), "1\n");
    }
    std::string readers(const std::string& table) const {
        return sql("SELECT count() FROM system.mutations WHERE database = currentDatabase() AND table = '" +
                   ch_str(table) + "' AND NOT is_done");
    }
    // Leaves the markers on the server, as a run that died would. The capture keeps any output of
    // abandon() out of the test log, and it is closed again at once because only one stderr
    // capture can be open at a time.
    void abandon(guard::Announced a) const {
        ::testing::internal::CaptureStderr();
        std::move(a).abandon();
        (void)::testing::internal::GetCapturedStderr();
    }

    ChPeerControl peer;
    // Declared before conn, so it outlives the connection whose configuration comes from it.
    RecordedWaits waits;
    std::string db;
    // Optional because the connection can only be built once SetUp knows the name of the database.
    std::optional<ChConn> conn;
    platform::CancelToken cancel;
};

// A claim is changed by adding rows, not by updating one: opening, renewing and closing each
// insert a row for the same key and token, and the row with the highest seq is the current state.
// The steps below build on each other, so their order matters.
TEST_F(LiveChGuard, ClaimRowsFollowTheirLife) {
    const std::string k = key("events");
    const std::string token = RunId::mint_token(RunKind::LogBased, "pg").token;
    ChGuard g = guard_store();

    // No lease table yet: no claim, and nothing created.
    EXPECT_EQ(lease_get(*conn, k, token, cancel), std::nullopt);
    // Looking for a claim treats a missing lease table as no claim. Renewing does not: it passes
    // on the server's unknown-table error, because a run that renews must have opened its claim
    // before.
    EXPECT_EQ(g.lease_claim(k, token, cancel), ClaimOutcome::Absent);
    EXPECT_FALSE(exists("_quarry_lease"));
    EXPECT_EQ(transfer_message([&] {
                  (void)lease_renew(*conn, k, token, kTtl, cancel);
              }).rfind("clickhouse 404 Not Found: Code: 60. DB::Exception: ", 0),
              0u);

    // Opened: held for the time-to-live by the server's clock.
    lease_write(*conn, k, token, kTtl, false, cancel);
    auto state = lease_get(*conn, k, token, cancel);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->collected);
    // The lower bound leaves ten seconds for a slow machine between the write and the read.
    EXPECT_GE(state->secs_left, 290);
    EXPECT_LE(state->secs_left, 300);
    EXPECT_EQ(rows(k, token), "0\t0\t0\n");

    // Renewed while uncollected; a held claim is not collected.
    EXPECT_EQ(lease_renew(*conn, k, token, 60, cancel), 1u);
    // The renewal asks for 60 seconds while the first row still has nearly 300. Reading 60 or less
    // shows that the newest row decides, not the one with the latest expiry.
    EXPECT_EQ(lease_get(*conn, k, token, cancel)->secs_left <= 60, true);
    EXPECT_EQ(g.lease_claim(k, token, cancel), ClaimOutcome::Busy);
    // Two rows, the opening and the renewal: the refused claim above wrote nothing.
    EXPECT_EQ(rows(k, token), "0\t0\t0\n0\t0\t0\n");
    // No rows for another token: nothing renewed.
    EXPECT_EQ(lease_renew(*conn, k, "_other", kTtl, cancel), 0u);

    // Closed by its run: collected, expired at 1970, outranking a later renewal.
    g.lease_close(k, token, cancel);
    state = lease_get(*conn, k, token, cancel);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->collected);
    // Expiry at 1970 puts the seconds left at roughly minus the current Unix time, far beyond
    // minus one billion.
    EXPECT_LT(state->secs_left, -1'000'000'000);
    EXPECT_EQ(lease_renew(*conn, k, token, kTtl, cancel), 0u);
    // A claim that is already collected counts as taken and needs no further row, so the listing
    // below has three rows and not four.
    EXPECT_EQ(g.lease_claim(k, token, cancel), ClaimOutcome::Taken);
    EXPECT_EQ(rows(k, token), "0\t0\t0\n0\t0\t0\n1\t1\t1\n");
    EXPECT_TRUE(lease_get(*conn, k, token, cancel)->collected);

    // The rows' statements as the server received them.
    const auto sent = statements();
    // Compares the head and the tail of each INSERT and ignores what stands between them. The
    // renewals are not matched by the tails below, even those that asked for the same 300 seconds.
    const auto ends_with = [&](std::string_view tail) {
        return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) {
            return s.starts_with("INSERT INTO `_quarry_lease`") && s.ends_with(tail);
        });
    };
    // An ordinary row ranks by the server's time in microseconds plus 0; the closing row below
    // uses the same expression plus the collected rank. Both use now64 on the server, so the
    // clocks of the machines running quarry play no part.
    EXPECT_EQ(ends_with("SELECT '" + k + "', '" + token +
                        "', now64(6) + INTERVAL 300 SECOND, 0, toUnixTimestamp64Micro(now64(6)) + 0"),
              1);
    EXPECT_EQ(ends_with("SELECT '" + k + "', '" + token +
                        "', toDateTime64(0, 6, 'UTC'), 1, "
                        "toUnixTimestamp64Micro(now64(6)) + " +
                        kCollectedRank),
              1);
}

TEST_F(LiveChGuard, ALapsedClaimIsCollectedOnce) {
    const std::string k = key("events");
    const std::string token = RunId::mint_token(RunKind::LogBased, "pg").token;
    ChGuard g = guard_store();
    // A time-to-live of -1 second writes a claim that has already expired, which saves the test
    // from waiting.
    lease_write(*conn, k, token, -1, false, cancel);
    ASSERT_EQ(lease_get(*conn, k, token, cancel)->collected, false);

    peer.reset();
    EXPECT_EQ(g.lease_claim(k, token, cancel), ClaimOutcome::Taken);
    // The collecting row holds for a time-to-live and ranks as collected.
    EXPECT_EQ(rows(k, token), "1\t0\t0\n0\t1\t1\n");
    EXPECT_EQ(logged_starting("INSERT INTO `_quarry_lease`"), 1u);
    // The old holder's renewal writes nothing now.
    EXPECT_EQ(lease_renew(*conn, k, token, kTtl, cancel), 0u);
    EXPECT_EQ(g.lease_claim(k, token, cancel), ClaimOutcome::Taken);
    EXPECT_EQ(logged_starting("INSERT INTO `_quarry_lease`"), 2u);  // the renewal only
}

TEST_F(LiveChGuard, TheServersAnswerIsReadAsTheClaim) {
    const std::string k = key("events");
    const std::string token = "_tok";
    lease_write(*conn, k, token, kTtl, false, cancel);
    // Replaces the server's answer to one statement, so each call must be followed by exactly the
    // read it is meant for.
    const auto canned = [&](const std::string& body) {
        peer.fault("status", 1, {{"status", "200"}, {"body", body}}, "statement");
    };
    struct Case {
        const char* answer;
        std::optional<ClaimState> state;
    };
    // The answer needs three fields, and two are read as no claim at all. A field that cannot be
    // parsed falls back: "later" becomes 0 seconds, which counts as lapsed, and "no" becomes not
    // collected.
    const Case cases[] = {
        {"0\t0\t1\n", ClaimState{0, false}},
        {"5\t0\n", std::nullopt},
        {"later\t0\t1\n", ClaimState{0, false}},
        {"5\tno\t1\n", ClaimState{5, false}},
    };
    for (const auto& c : cases) {
        canned(c.answer);
        EXPECT_EQ(lease_get(*conn, k, token, cancel), c.state) << c.answer;
    }
    // Exactly 0 seconds left is lapsed: collected on the spot.
    peer.reset();
    canned("0\t0\t1\n");
    // The free function answers with an optional bool: true for a claim still held, false for one
    // that is collected, nothing where there is no claim. The stored row really has about 300
    // seconds left, so only the canned answer can lead to false here.
    EXPECT_EQ(lease_claim(*conn, k, token, kTtl, cancel), false);
    EXPECT_EQ(logged_starting("INSERT INTO `_quarry_lease`"), 1u);
    EXPECT_TRUE(lease_get(*conn, k, token, cancel)->collected);
    // Two fields: no claim, nothing written.
    peer.reset();
    canned("5\t0\n");
    EXPECT_EQ(lease_claim(*conn, "d.other", token, kTtl, cancel), std::nullopt);
    EXPECT_EQ(logged_starting("INSERT"), 0u);
}

TEST_F(LiveChGuard, HostileKeysAndTokensStayLiteral) {
    const std::string k = key("it's \\ a `name");
    // The characters are t'\n\'x with real backslashes, not a line feed. Pasted unescaped, the
    // quote would end the SQL literal early.
    const std::string token = "t'\\n\\'x";
    lease_write(*conn, k, token, kTtl, false, cancel);
    EXPECT_EQ(lease_renew(*conn, k, token, kTtl, cancel), 1u);
    // A token that is only the beginning of the stored one must match nothing.
    EXPECT_EQ(lease_renew(*conn, k, "t'\\n\\'", kTtl, cancel), 0u);
    // GROUP BY folds the opening row and the renewal into one line, and the raw format returns
    // both strings without escapes, so they compare directly with the C++ values.
    EXPECT_EQ(sql("SELECT dest_key, token FROM `_quarry_lease` GROUP BY dest_key, token FORMAT TabSeparatedRaw"),
              k + "\t" + token + "\n");
    EXPECT_EQ(lease_get(*conn, k, token, cancel)->collected, false);
    EXPECT_EQ(lease_claim(*conn, k, token, kTtl, cancel), true);
}

TEST_F(LiveChGuard, ATableTtlIsTakenOffOncePerProcess) {
    // A lease table someone gave a TTL: the server would delete expired
    // claims, collected ones included, and revive what they outranked.
    sql("CREATE TABLE `_quarry_lease` (dest_key String, token String, expires_at DateTime64(6, 'UTC'), collected "
        "UInt8, seq UInt64) ENGINE = ReplacingMergeTree(seq) ORDER BY (dest_key, token) TTL toDateTime(expires_at) "
        "+ INTERVAL 1 DAY");
    // Has to match the statement sent by lease_write character for character, since it is compared
    // with the log further down.
    const std::string engine_query =
        "SELECT engine_full FROM system.tables WHERE database = currentDatabase() AND name = '_quarry_lease' FORMAT "
        "TabSeparatedRaw";
    // A failing look writes nothing and is repeated by the next write.
    peer.fault("status", 1,
               {{"match", "SELECT engine_full"},
                {"status", "500"},
                {"body",
                 "Code: 999. DB::Exception: "
                 "no. (KEEPER_EXCEPTION)"}});
    EXPECT_NE(transfer_message([&] { lease_write(*conn, "d.t", "_a", kTtl, false, cancel); }).find("KEEPER_EXCEPTION"),
              std::string::npos);
    // The look at the engine comes before the INSERT. When it fails no claim is written, so a
    // claim cannot land in a table whose TTL might delete it.
    EXPECT_EQ(logged_starting("INSERT"), 0u);
    EXPECT_NE(sql(engine_query).find(" TTL "), std::string::npos);

    peer.reset();
    lease_write(*conn, "d.t", "_a", kTtl, false, cancel);
    EXPECT_EQ(sql(engine_query).find(" TTL "), std::string::npos) << sql(engine_query);
    const auto sent = statements();
    // Create, look, remove the TTL, then insert. Any other order would leave a moment in which the
    // new claim is subject to the TTL.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0],
              "CREATE TABLE IF NOT EXISTS `_quarry_lease` (dest_key String, token String, expires_at DateTime64(6, "
              "'UTC'), collected UInt8, seq UInt64) ENGINE = ReplacingMergeTree(seq) ORDER BY (dest_key, token)");
    EXPECT_EQ(sent[1], engine_query);
    EXPECT_EQ(sent[2], "ALTER TABLE `_quarry_lease` REMOVE TTL");
    EXPECT_TRUE(sent[3].starts_with("INSERT INTO `_quarry_lease`")) << sent[3];
    peer.reset();
    lease_write(*conn, "d.t", "_b", kTtl, true, cancel);
    // Only the CREATE and the INSERT: the successful look is remembered and not repeated.
    EXPECT_EQ(statements().size(), 2u);
    EXPECT_EQ(logged_starting("SELECT engine_full"), 0u);

    // A database whose lease table never had a TTL: looked at once, never altered.
    const std::string other = peer.fresh_database("guard_plain");
    const ChConn plain = ChConn::parse(ch_url_with(live_env("QUARRY_TEST_CH_URL"), other), waits.config());
    peer.reset();
    lease_write(plain, "d.t", "_a", kTtl, false, cancel);
    lease_write(plain, "d.t", "_b", kTtl, false, cancel);
    // Three statements for the first write (create, look, insert) and two for the second (create,
    // insert).
    EXPECT_EQ(statements().size(), 5u);
    EXPECT_EQ(logged_starting("SELECT engine_full"), 1u);
    EXPECT_EQ(logged_starting("ALTER"), 0u);
    (void)peer.sql("DROP DATABASE " + ch_ident(other) + " SYNC");
}

TEST_F(LiveChGuard, ARunHoldingItsClaimKeepsOthersOut) {
    const std::string table = "events";
    ChGuard g = guard_store();
    const RunId a = RunId::mint_token(RunKind::LogBased, "pg");
    // A change-capture run announces two markers, a lock and a staging name; the Replace run below
    // announces one.
    guard::Announced a_markers = guard::announce(g, table, a, cancel);
    lease_write(*conn, key(table), a.token, kTtl, false, cancel);
    // A working table of that run's windows, which its collection would sweep.
    const std::string keys_table = name_of(table, Artifact::CdcDel, a);
    (void)sql("CREATE TABLE " + ch_ident(keys_table) + " (k UInt8) ENGINE = Memory");

    const RunId b = RunId::mint_token(RunKind::Replace, "pg");
    // The run announces itself before it checks for peers. With this order two runs that start
    // together cannot both miss each other.
    guard::Announced b_marker = guard::announce(g, table, b, cancel);
    const std::string refusal = error_display([&] { guard::check_peers(g, table, b, true, cancel); });
    EXPECT_TRUE(refusal.starts_with("locked: " + key(table) + ": another quarry run holds a claim on this table"))
        << refusal;
    // Everything that run left, named at once.
    EXPECT_TRUE(refusal.ends_with("To clear it now, make sure that run is stopped and remove " +
                                  name_of(table, Artifact::Lock, a) + ", " + name_of(table, Artifact::Staging, a) +
                                  ", " + keys_table + "."))
        << refusal;
    (void)sql("DROP TABLE " + ch_ident(keys_table));
    // Still the one row from the opening: the refused run neither renewed nor collected the claim
    // of the other.
    EXPECT_EQ(rows(key(table), a.token), "0\t0\t0\n");
    EXPECT_TRUE(guard::release_or_abandon(g, std::move(b_marker), cancel));
    EXPECT_TRUE(guard::release_or_abandon(g, std::move(a_markers), cancel));
    // Releasing removes the markers of both runs but leaves the lease table in place for later
    // runs.
    EXPECT_EQ(tables(), "_quarry_lease\n");
}

TEST_F(LiveChGuard, ADeadChangeCaptureRunIsCollectedWithItsScratch) {
    const std::string table = "events";
    ChGuard g = guard_store();
    const RunId dead = RunId::mint_token(RunKind::LogBased, "pg");
    // Announces the run and then abandons it, which leaves its markers behind. The names are
    // copied first, because abandoning consumes the object.
    const std::vector<std::string> markers = [&] {
        guard::Announced m = guard::announce(g, table, dead, cancel);
        std::vector<std::string> names = m.names();
        abandon(std::move(m));
        return names;
    }();
    ASSERT_EQ(markers.size(), 2u);
    const std::string key_table = name_of(table, Artifact::CdcDel, dead);
    const std::string scratch = name_of(table, Artifact::Cl, dead);
    // The key table is now in use by an unfinished delete, so collecting the run has to stop that
    // mutation as well as drop tables.
    start_reader(table, key_table);
    sql("CREATE TABLE " + ch_ident(scratch) + " (id UInt64) ENGINE = MergeTree ORDER BY id");
    // Without a lapsed claim the next run would be refused, as in the test above.
    lease_write(*conn, key(table), dead.token, -1, false, cancel);

    const RunId next = RunId::mint_token(RunKind::Replace, "pg");
    guard::Announced mine = guard::announce(g, table, next, cancel);
    // The markers of the new run are already created, so the log holds only what check_peers
    // sends.
    peer.reset();
    ::testing::internal::CaptureStderr();
    guard::check_peers(g, table, next, true, cancel);
    const std::string warned = ::testing::internal::GetCapturedStderr();

    // One line per marker, in the order they were announced. The key table and the scratch table
    // are dropped without a line of their own.
    std::string expected;
    for (const auto& m : markers)
        expected += "quarry: " + key(table) + ": collected " + m +
                    " — the run that wrote it stopped renewing its claim on this destination's own clock. "
                    "Resuming.\n";
    EXPECT_EQ(warned, expected);
    // Two markers point to the same dead run, yet only one collecting row is written.
    EXPECT_EQ(rows(key(table), dead.token), "1\t0\t0\n0\t1\t1\n");
    EXPECT_EQ(readers(table), "0\n");
    // What remains is the lease table, the destination itself and the lock of the new run.
    EXPECT_EQ(tables(), "_quarry_lease\n" + table + "\n" + name_of(table, Artifact::Lock, next) + "\n");
    // The readers are stopped before the key table goes and looked for again
    // after it went; the scratch table goes last.
    std::vector<std::string> sweep;
    // Cuts each statement at its second space, so "DROP TABLE IF EXISTS ..." becomes "DROP TABLE"
    // and only the kinds and their order are compared.
    for (const auto& s : statements())
        if (s.starts_with("SELECT count() FROM system.mutations") || s.starts_with("KILL MUTATION") ||
            s.starts_with("DROP TABLE"))
            sweep.push_back(s.substr(0, s.find(' ', s.find(' ') + 1)));
    // The four drops are the key table, the scratch table and the two markers.
    EXPECT_EQ(sweep, (std::vector<std::string>{"SELECT count()", "KILL MUTATION", "DROP TABLE", "SELECT count()",
                                               "DROP TABLE", "DROP TABLE", "DROP TABLE"}));
    EXPECT_TRUE(guard::release_or_abandon(g, std::move(mine), cancel));
}

TEST_F(LiveChGuard, AKeyTableWhoseReaderCannotBeStoppedIsKept) {
    const std::string table = "events";
    const std::string token = RunId::mint_token(RunKind::LogBased, "pg").token;
    const std::string key_table = naming::artifact_ident_tok(table, Artifact::CdcDel, 1024, token);
    const std::string scratch = naming::artifact_ident_tok(table, Artifact::Cl, 1024, token);
    start_reader(table, key_table);
    sql("CREATE TABLE " + ch_ident(scratch) + " (id UInt64) ENGINE = MergeTree ORDER BY id");
    const std::string denied =
        "Code: 497. DB::Exception: quarry: Not enough privileges. To execute this query, it's necessary to have the "
        "grant KILL MUTATION ON *.*. (ACCESS_DENIED)";
    // Refuses the first KILL only, as a server would for a user without that grant.
    peer.fault("status", 1, {{"match", "KILL MUTATION"}, {"status", "500"}, {"body", denied}});
    ChGuard g = guard_store();
    // The message must carry the server's own reason and a command that can be used by hand,
    // because the key table stays until someone acts or the mutation finishes.
    EXPECT_EQ(transfer_message([&] { g.sweep_run(table, token, cancel); }),
              table + ": a mutation still reads " + key_table +
                  ", the key table of a run that stopped mid-window, and it could not be killed (transfer: "
                  "clickhouse 500 Internal Server Error: " +
                  denied + "). It is kept until the mutation is gone: kill it with KILL MUTATION WHERE table = '" +
                  table + "' AND position(command, '" + key_table +
                  "') > 0, or let it finish; the next run then drops the key table");
    EXPECT_TRUE(exists(key_table));
    // One table that cannot be dropped does not stop the sweep: the scratch table is gone even
    // though the call ends in an error.
    EXPECT_FALSE(exists(scratch));
    EXPECT_EQ(readers(table), "1\n");

    // Once the reader is gone the next sweep drops the key table; a reader
    // that finished between the count and the KILL is no failure.
    sql("KILL MUTATION WHERE database = currentDatabase() SYNC");
    peer.reset();
    // Nothing reads the table any more, but the canned count claims two readers. The sweep
    // therefore sends a KILL that finds no mutation, and it must go on to drop the key table.
    peer.fault("status", 1, {{"match", "SELECT count() FROM system.mutations"}, {"status", "200"}, {"body", "2\n"}});
    g.sweep_run(table, token, cancel);
    EXPECT_FALSE(exists(key_table));
    EXPECT_EQ(logged_starting("KILL MUTATION"), 1u);
    // With nothing reading, no KILL is sent.
    peer.reset();
    // Called directly with the same names; the real count is 0 now.
    g.kill_readers(table, key_table, cancel);
    EXPECT_EQ(logged_starting("KILL MUTATION"), 0u);
}

TEST_F(LiveChGuard, NamesAreMatchedLiterallyAndQuotedEverywhere) {
    ChGuard g = guard_store();
    // Leaves the markers of a run in place and returns their names, so that several tables have
    // leftovers to list.
    const auto markers_of = [&](const std::string& table, const RunId& run) {
        guard::Announced a = guard::announce(g, table, run, cancel);
        std::vector<std::string> names = a.names();
        abandon(std::move(a));
        return names;
    };
    const RunId run = RunId::mint_token(RunKind::LogBased, "pg");
    const Artifact kinds[] = {Artifact::Lock, Artifact::Staging, Artifact::New};
    std::vector<std::string> made;
    // Lookalikes that LIKE would match if the names went in unescaped.
    for (const auto& [table, lookalike] :
         std::vector<std::pair<std::string, std::string>>{{"a_b", "axb"}, {"a%b", "a%%b"}, {"a\\b", "a\\\\b"}}) {
        // The same run is used for every pair, so the tokens are equal and only the table part can
        // tell the names apart. In a LIKE pattern the underscore of a_b stands for any character
        // and would match axb; the percent sign and the backslash are special too.
        const auto theirs = markers_of(lookalike, run);
        made.insert(made.end(), theirs.begin(), theirs.end());
        EXPECT_TRUE(g.list(table, kinds, cancel).empty()) << table;
        std::vector<guard::Listed> want;
        for (const auto& n : theirs) want.push_back({n, n});
        EXPECT_EQ(g.list(lookalike, kinds, cancel), want) << lookalike;
    }
    // Blank lines are no names; a carriage return ends a line with its line feed.
    const Artifact lock[] = {Artifact::Lock};
    // Three lines, of which the second holds only a carriage return: all count as blank.
    peer.fault("status", 1, {{"status", "200"}, {"body", "\n\r\n\n"}}, "statement");
    EXPECT_TRUE(g.list("t", lock, cancel).empty());
    // Both carriage returns after x are removed, and y counts although no line feed follows it.
    peer.fault("status", 1, {{"status", "200"}, {"body", "x\r\r\ny"}}, "statement");
    EXPECT_EQ(g.list("t", lock, cancel), (std::vector<guard::Listed>{{"x", "x"}, {"y", "y"}}));
    // Quotes, backslashes and backticks round-trip through every statement.
    const std::string hostile = "it's \\` x";
    const auto names = markers_of(hostile, run);
    ASSERT_EQ(names.size(), 2u);
    std::vector<guard::Listed> want;
    for (const auto& n : names) want.push_back({n, n});
    EXPECT_EQ(g.list(hostile, kinds, cancel), want);
    const RunId other = RunId::mint_token(RunKind::Replace, "pg");
    guard::Announced mine = guard::announce(g, hostile, other, cancel);
    // The other run wrote no claim row, and its fresh markers alone are enough for a refusal.
    EXPECT_NE(error_display([&] { guard::check_peers(g, hostile, other, true, cancel); }).find(names.front()),
              std::string::npos);
    // A reader of such a key table is found although the server writes the
    // name escaped in the mutation's command.
    const std::string key_table = name_of(hostile, Artifact::CdcDel, run);
    start_reader(hostile, key_table);
    g.sweep_run(hostile, run.token, cancel);
    EXPECT_EQ(readers(hostile), "0\n");
    EXPECT_FALSE(exists(key_table));
    // The destination table from start_reader has to go as well, or the final listing would not be
    // empty.
    made.push_back(hostile);
    made.insert(made.end(), names.begin(), names.end());
    for (const auto& n : made) g.drop_object(n, cancel);
    EXPECT_TRUE(guard::release_or_abandon(g, std::move(mine), cancel));
    // Not even a lease table is left: listing, checking and releasing did not create one.
    EXPECT_EQ(tables(), "");
    // Dropping what is not there succeeds.
    g.drop_object(names.front(), cancel);
}

TEST_F(LiveChGuard, WithAClusterMarkersAndDropsReachEveryNode) {
    // The peer has no cluster: the statements are refused and kept in its log.
    ChGuard g(*conn, std::string("main"), kTtl);
    EXPECT_NE(error_display([&] { g.create_marker("t`x", cancel); }), "no error");
    // A refused drop names the object in front of the server's error, so the reader knows which
    // table is still there.
    const std::string dropped = transfer_message([&] { g.drop_object("t`x", cancel); });
    EXPECT_TRUE(dropped.starts_with("drop t`x: transfer: clickhouse 500 Internal Server Error: Code: ")) << dropped;
    // The clause follows the quoted name directly, and the backtick inside the name is escaped. IF
    // NOT EXISTS and IF EXISTS let both statements be repeated, and SYNC makes the drop wait until
    // the table is really gone.
    EXPECT_EQ(statements(), (std::vector<std::string>{
                                "CREATE TABLE IF NOT EXISTS `t\\`x` ON CLUSTER `main` (t UInt8) ENGINE = Memory",
                                "DROP TABLE IF EXISTS `t\\`x` ON CLUSTER `main` SYNC"}));
    // The lease rows stay on the node the connection reaches.
    peer.reset();
    // No claim was opened for this token and the database has no lease table yet, so closing
    // creates the table and writes the collected row by itself.
    g.lease_close(key("t"), "_tok", cancel);
    for (const auto& s : statements()) EXPECT_EQ(s.find("ON CLUSTER"), std::string::npos) << s;
    EXPECT_TRUE(lease_get(*conn, key("t"), "_tok", cancel)->collected);
}

}  // namespace
}  // namespace quarry::sink
