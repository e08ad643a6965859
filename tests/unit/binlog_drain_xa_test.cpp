// Two-phase XA transactions in the binlog drain, over a scripted dump that
// sends what a MariaDB server sends a replica that announced the GTID
// capability: a GTID event opens each group (no BEGIN), an XA transaction's
// XA PREPARE is a group that ends with an XA_PREPARE event, and its XA
// COMMIT or XA ROLLBACK a group of that statement alone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binlog_drain_script.h"
#include "binlog_xa_events.h"
#include "core/logbased/binlog_xa.h"
#include "core/wire/my/mygtid.h"

namespace quarry::logbased::mysource {
namespace {

using wire::mybinlog::Xid;

using testing::gtid_body;
using testing::kCompletedFlags;
using testing::kOrdinaryFlags;
using testing::kPreparedFlags;
using testing::kStatementFlags;
using testing::named;
using testing::xa_prepare_body;

// The groups a MariaDB server writes, each from its GTID event at `pos`,
// one event every 10 bytes.
struct Log {
    Script script;

    // An ordinary transaction of shop.t writing `rows`; ends at pos + 30.
    Log& tx(uint32_t pos, std::vector<std::vector<int32_t>> rows) {
        script.add(162, pos, gtid_body(kOrdinaryFlags)).map(pos + 10).write(pos + 20, std::move(rows)).commit(pos + 30);
        return *this;
    }
    // XA START … XA PREPARE: its rows of shop.t (none: of shop.other); ends at pos + 40.
    Log& prepared(uint32_t pos, const std::string& gtrid, std::vector<std::vector<int32_t>> rows) {
        const Xid xid = named(gtrid);
        script.add(162, pos, gtid_body(kPreparedFlags, xid));
        if (rows.empty()) {
            script.map(pos + 10, 90, "other", 2).add(30, pos + 20, testing::rows_body(90, {{1, 1}}));
        } else {
            script.map(pos + 10).write(pos + 20, std::move(rows));
        }
        script.query(pos + 30, "XA END " + wire::mybinlog::xid_text(xid))
            .add(38, pos + 40, xa_prepare_body(xid));
        return *this;
    }
    // XA COMMIT or XA ROLLBACK; ends at pos + 10.
    Log& outcome(uint32_t pos, const std::string& gtrid, const char* verb = "COMMIT") {
        const Xid xid = named(gtrid);
        script.add(162, pos, gtid_body(kCompletedFlags, xid))
            .query(pos + 10, std::string("XA ") + verb + " " + wire::mybinlog::xid_text(xid));
        return *this;
    }
    // A statement on its own (a DDL, a GRANT); ends at pos + 10.
    Log& statement(uint32_t pos, const std::string& sql) {
        script.add(162, pos, gtid_body(kStatementFlags)).query(pos + 10, sql);
        return *this;
    }
    Log& heartbeat(uint32_t pos) {
        script.add(27, pos, "binlog.000001");
        return *this;
    }
};

// The server's list of prepared transactions, as the test sets it.
struct Listed {
    std::vector<Xid> now;
    int asked = 0;
    std::function<std::vector<Xid>()> fn() {
        return [this] {
            ++asked;
            return now;
        };
    }
};

struct XaRig : Rig {
    explicit XaRig(const Log& log) : Rig(log.script) { dump.xa.listed = listed.fn(); }
    Listed listed;

    DrainOutcome follow(uint64_t from, uint64_t target, std::chrono::steady_clock::duration for_how_long) {
        const BinlogFollow f{std::chrono::steady_clock::now() + for_how_long, nullptr};
        return drain_binlog(dump, session, pool, from, target, 10, 1 << 20, false, nullptr, &f);
    }
};

TEST(BinlogDrainXa, AnXaTransactionOfAnotherTableIsPassedOver) {
    XaRig rig(Log().prepared(100, "u1", {}).outcome(150, "u1").tx(200, {{1, 10}}));
    const DrainOutcome w = rig.drain(at(4), at(230));
    EXPECT_EQ(w.end, at(230));
    EXPECT_FALSE(w.waits);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
    // Nothing of a followed table was held: the server was never asked.
    EXPECT_EQ(rig.listed.asked, 0);
}

TEST(BinlogDrainXa, AHeldTransactionLandsAtItsCommitOrNowhere) {
    struct Case {
        const char* name;
        const char* verb;
        std::vector<std::string> rows;
    };
    // The XA transaction writes (1, 10); a transaction that commits between
    // its prepare and its commit writes (1, 20): what the XA COMMIT wrote is
    // what the row holds after it.
    const Case cases[] = {
        {"committed", "COMMIT", {"1:10", "2:20"}},
        {"rolled back", "ROLLBACK", {"1:20", "2:20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaRig rig(Log().prepared(100, "u1", {{1, 10}}).tx(150, {{1, 20}}).outcome(200, "u1", c.verb).tx(
            250, {{2, 20}}));
        const DrainOutcome w = rig.drain(at(4), at(280));
        EXPECT_EQ(w.end, at(280));
        EXPECT_FALSE(w.partial);
        EXPECT_EQ(rows_of(w), c.rows);
        EXPECT_FALSE(rig.dump.xa.blocked());
        EXPECT_EQ(rig.listed.asked, 1);
    }
}

TEST(BinlogDrainXa, NoPositionBehindAHeldTransactionEndsAWindow) {
    // Targets inside the stretch: the window reads on to the outcome.
    for (const uint32_t target : {140u, 180u, 210u}) {
        SCOPED_TRACE(target);
        XaRig rig(Log().prepared(100, "u1", {{1, 10}}).tx(150, {{2, 20}}).outcome(200, "u1").tx(250, {{3, 30}}));
        const DrainOutcome w = rig.drain(at(4), at(target));
        EXPECT_EQ(w.end, at(210));
        EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10", "2:20"}));
    }
}

TEST(BinlogDrainXa, AnOutcomeNotInTheLogEndsTheCallBeforeThePrepare) {
    XaRig rig(Log().tx(60, {{9, 90}}).prepared(100, "u1", {{1, 10}}).tx(150, {{2, 20}}).outcome(200, "u1"));
    rig.listed.now = {named("u1")};
    // What came before the prepare goes, in a window that ends where it begins.
    const DrainOutcome first = rig.drain(at(4), at(210));
    EXPECT_EQ(first.end, at(90));
    EXPECT_TRUE(first.budget_hit);
    EXPECT_FALSE(first.partial);
    EXPECT_FALSE(first.waits);
    EXPECT_EQ(rows_of(first), (std::vector<std::string>{"9:90"}));
    // Without a follow time the next window does not wait: nothing of the
    // transaction, nor of what came after it, and the position stays.
    const DrainOutcome next = rig.drain(first.end, at(210));
    EXPECT_TRUE(next.waits);
    EXPECT_EQ(next.end, at(90));
    EXPECT_FALSE(next.partial);
    EXPECT_TRUE(no_tables(next));
    ASSERT_TRUE(rig.dump.xa.awaited.has_value());
    EXPECT_EQ(*rig.dump.xa.awaited, named("u1"));
}

TEST(BinlogDrainXa, AFollowWaitsForTheOutcomeAndReadsOnOnceTheServerHasIt) {
    XaRig rig(Log().prepared(100, "u1", {{1, 10}}).tx(150, {{2, 20}}).outcome(200, "u1"));
    rig.listed.now = {named("u1")};
    rig.dump.xa.listed = [&rig] {
        // Listed twice, then committed.
        if (++rig.listed.asked > 2) rig.listed.now.clear();
        return rig.listed.now;
    };
    ::testing::internal::CaptureStderr();
    const DrainOutcome first = rig.follow(at(4), at(210), std::chrono::seconds(20));
    EXPECT_EQ(first.end, at(4));
    EXPECT_TRUE(no_tables(first));
    const DrainOutcome next = rig.follow(first.end, at(210), std::chrono::seconds(20));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(next.waits);
    EXPECT_EQ(next.end, at(210));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"1:10", "2:20"}));
    EXPECT_EQ(rig.listed.asked, 3);
    // Written once, when the wait began, though it lasted two checks.
    const std::string notice = xa_wait_notice(named("u1"));
    const size_t at_notice = err.find(notice);
    EXPECT_NE(at_notice, std::string::npos) << err;
    EXPECT_EQ(err.find(notice, at_notice + 1), std::string::npos) << err;
}

TEST(BinlogDrainXa, AnXidUsedAgainIsAnotherWaitToReport) {
    XaRig rig(Log().prepared(100, "u1", {{1, 10}}).outcome(150, "u1").prepared(200, "u1", {{2, 20}}));
    // Listed, then ended, then listed again.
    rig.dump.xa.listed = [&rig] {
        return ++rig.listed.asked == 2 ? std::vector<Xid>{} : std::vector<Xid>{named("u1")};
    };
    ::testing::internal::CaptureStderr();
    DrainOutcome w = rig.follow(at(4), at(240), std::chrono::seconds(20));
    w = rig.follow(w.end, at(240), std::chrono::seconds(20));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
    const std::string notice = xa_wait_notice(named("u1"));
    size_t seen = 0;
    for (size_t i = err.find(notice); i != std::string::npos; i = err.find(notice, i + 1)) ++seen;
    EXPECT_EQ(seen, 2u) << err;
}

TEST(BinlogDrainXa, AFollowThatWaitsUntilItsTimeEndsWithoutIt) {
    XaRig rig(Log().prepared(100, "u1", {{1, 10}}).tx(150, {{2, 20}}).outcome(200, "u1"));
    rig.listed.now = {named("u1")};
    (void)rig.follow(at(4), at(210), std::chrono::seconds(20));
    const auto started = std::chrono::steady_clock::now();
    const DrainOutcome w = rig.follow(at(4), at(210), std::chrono::milliseconds(1200));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_TRUE(w.waits);
    EXPECT_EQ(w.end, at(4));
    EXPECT_TRUE(no_tables(w));
    EXPECT_GE(rig.listed.asked, 3);
}

TEST(BinlogDrainXa, ASecondPrepareWithoutOutcomeKeepsWhatCameBeforeTheFirst) {
    // u1's outcome is in the log, u2's is not, and u1 commits after u2's prepare.
    XaRig rig(Log()
                  .tx(60, {{9, 90}})
                  .prepared(100, "u1", {{1, 10}})
                  .tx(150, {{2, 20}})
                  .prepared(200, "u2", {{3, 30}})
                  .outcome(250, "u1"));
    bool after_first = false;
    rig.dump.xa.listed = [&] {
        const bool second = std::exchange(after_first, true);
        return second ? std::vector<Xid>{named("u2")} : std::vector<Xid>{};
    };
    const DrainOutcome w = rig.drain(at(4), at(260));
    EXPECT_FALSE(w.waits);
    EXPECT_TRUE(w.budget_hit);
    EXPECT_EQ(w.end, at(90));
    EXPECT_FALSE(w.partial);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"9:90"}));
    const DrainOutcome next = rig.drain(w.end, at(260));
    EXPECT_TRUE(next.waits);
    EXPECT_EQ(next.end, at(90));
    EXPECT_TRUE(no_tables(next));
}

TEST(BinlogDrainXa, AFollowWaitingInsideAStretchThatWentOutInPartsDropsThem) {
    // u1's outcome is in the log and what commits behind it goes out in
    // parts; then u2 is prepared, and the server still lists it until the
    // follow time has passed.
    XaRig rig(Log()
                  .prepared(100, "u1", {{1, 10}})
                  .tx(150, {{2, 20}})
                  .tx(200, {{3, 30}})
                  .tx(250, {{4, 40}})
                  .prepared(300, "u2", {{5, 50}})
                  .outcome(350, "u1"));
    rig.dump.spill_at = 2 * row_weight();
    rig.dump.xa.listed = [&rig] {
        return rig.dump.xa.held.size() > 1 ? std::vector<Xid>{named("u2")} : std::vector<Xid>{};
    };
    DrainOutcome w = rig.follow(at(4), at(360), std::chrono::seconds(20));
    EXPECT_TRUE(w.partial);
    EXPECT_EQ(w.end, at(4));
    while (!w.waits) {
        w = rig.follow(w.end, at(360), std::chrono::milliseconds(600));
        EXPECT_EQ(w.end, at(4));
    }
    // The window that gives up keeps nothing of the stretch, and is partial:
    // the parts that went out are never made durable.
    EXPECT_TRUE(w.partial);
    EXPECT_TRUE(no_tables(w));
}

TEST(BinlogDrainXa, ALongStretchGoesOutInPartsAfterWhatCameBeforeIt) {
    XaRig rig(Log()
                  .tx(60, {{9, 90}})
                  .prepared(100, "u1", {{1, 10}})
                  .tx(150, {{2, 20}})
                  .tx(200, {{3, 30}})
                  .tx(250, {{4, 40}})
                  .outcome(300, "u1")
                  .tx(350, {{5, 50}}));
    rig.dump.spill_at = 2 * row_weight();
    std::vector<DrainOutcome> windows;
    uint64_t from = at(4);
    for (int i = 0; i < 8; ++i) {
        windows.push_back(rig.drain(from, at(380)));
        from = windows.back().end;
        if (from == at(380)) break;
    }
    // The window of what came before the prepare, non-partial at its start.
    ASSERT_GE(windows.size(), 3u);
    EXPECT_EQ(windows[0].end, at(90));
    EXPECT_FALSE(windows[0].partial);
    EXPECT_EQ(rows_of(windows[0]), (std::vector<std::string>{"9:90"}));
    // Then the stretch in partial windows that end there too, and its last
    // one, which ends at the XA COMMIT with the transaction.
    std::vector<std::string> stretch;
    size_t k = 1;
    for (; k < windows.size() && windows[k].partial; ++k) {
        EXPECT_EQ(windows[k].end, at(90));
        for (std::string& r : rows_of(windows[k])) stretch.push_back(std::move(r));
    }
    EXPECT_GE(k, 2u);
    ASSERT_LT(k, windows.size());
    EXPECT_EQ(windows[k].end, at(310));
    for (std::string& r : rows_of(windows[k])) stretch.push_back(std::move(r));
    std::sort(stretch.begin(), stretch.end());
    EXPECT_EQ(stretch, (std::vector<std::string>{"1:10", "2:20", "3:30", "4:40"}));
    EXPECT_EQ(rows_of(windows.back()), (std::vector<std::string>{"5:50"}));
    EXPECT_EQ(windows.back().end, at(380));
}

TEST(BinlogDrainXa, OtherStatementsInTheStretchAndARotation) {
    // A GRANT behind the held transaction does not end the window, and the
    // log moves to its next file before the outcome.
    Log log;
    log.prepared(100, "u1", {{1, 10}}).statement(150, "GRANT SELECT ON shop.* TO 'u'@'%'");
    log.script.add(4, 700, testing::rotate_body(4, "binlog.000002"))
        .add(4, 0, testing::rotate_body(4, "binlog.000002"));
    log.script.fde(256).add(163, 299, std::string(24, '\0')).add(161, 339, std::string(17, '\0'));
    log.outcome(400, "u1");
    XaRig rig(log);
    const uint64_t end = uint64_t{2} << 32 | 410;
    const DrainOutcome w = rig.drain(at(4), at(700));
    EXPECT_EQ(w.end, end);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
    // And at the end of the log, a statement on its own moves the window past it.
    XaRig quiet(Log().tx(100, {{1, 10}}).statement(150, "GRANT SELECT ON shop.* TO 'u'@'%'"));
    const DrainOutcome q = quiet.drain(at(4), at(160));
    EXPECT_EQ(q.end, at(160));
    EXPECT_FALSE(quiet.dump.in_tx);
}

TEST(BinlogDrainXa, RefusalsWhereTheStretchCannotBeCarried) {
    const std::string xid = "X'7531',X'',1";
    struct Case {
        const char* name;
        Log log;
        std::string error;
        // What the server lists when first asked; nothing after.
        std::vector<Xid> listed_once = {};
        std::vector<std::string> members = {"shop.t"};
    };
    std::vector<Case> cases;
    cases.push_back({"a followed table of a group redefined",
                     Log().prepared(100, "u1", {{1, 10}}).statement(150, "ALTER TABLE shop.t ADD COLUMN w INT"),
                     "log_based: shop.t: the statement \"ALTER TABLE shop.t ADD COLUMN w INT\" changed its "
                     "definition after the XA PREPARE of the transaction " +
                         xid +
                         " and before that transaction's outcome; what lies between is applied as one at that "
                         "outcome, and cannot be across a change of a followed table's definition. Clear the quarry "
                         "state of every table of this follow (shop.a, shop.t) on the destination and re-run, which "
                         "loads them afresh: its tables are loaded together.",
                     {},
                     {"shop.t", "shop.a"}});
    cases.push_back({"a followed table redefined",
                     Log().prepared(100, "u1", {{1, 10}}).statement(150, "ALTER TABLE shop.t ADD COLUMN w INT"),
                     "log_based: shop.t: the statement \"ALTER TABLE shop.t ADD COLUMN w INT\" changed its definition "
                     "after the XA PREPARE of the transaction " +
                         xid +
                         " and before that transaction's outcome; what lies between is applied as one at that "
                         "outcome, and cannot be across a change of a followed table's definition. Clear this "
                         "table's quarry state on the destination and re-run, which loads it afresh."});
    const std::string lost = "log_based: shop.t: the XA transaction " + xid +
                             " was prepared with changes of a followed table, and the server no longer lists it as "
                             "prepared (XA RECOVER), yet the binary log shows neither its XA COMMIT nor its XA "
                             "ROLLBACK: what became of it cannot be told, and the position stays before it. Clear "
                             "the follow's quarry state on the destination and re-run, which loads its tables "
                             "afresh.";
    // The server listed it once (below), and lists it no more.
    cases.push_back({"an outcome that never comes, of a transaction the server listed",
                     Log().prepared(100, "u1", {{1, 10}}).heartbeat(140).heartbeat(140).heartbeat(140), lost,
                     {named("u1")}});
    // Its binlog checkpoint has moved past the prepare's file.
    Log checkpointed;
    checkpointed.prepared(100, "u1", {{1, 10}});
    checkpointed.script.add(4, 700, testing::rotate_body(4, "binlog.000002"))
        .add(4, 0, testing::rotate_body(4, "binlog.000002"));
    checkpointed.script.fde(256).add(161, 299, testing::checkpoint_body("binlog.000002"));
    checkpointed.heartbeat(299).heartbeat(299).heartbeat(299);
    cases.push_back({"an outcome that never comes, past the checkpoint", checkpointed, lost});
    Log mysql;
    mysql.script.begin(100).query(110, "XA START X'7531',X'',1").map(120).write(130, {{1, 10}});
    mysql.script.add(38, 140, xa_prepare_body(named("u1")));
    cases.push_back({"an XA PREPARE outside a MariaDB group", mysql,
                     "mysql binlog: log_based: binlog event type 38 not handled (XA PREPARE outside the group of a "
                     "MariaDB XA transaction: two-phase XA transactions are followed from MariaDB sources only). "
                     "Refusing rather than skipping it \u2014 a skipped event is silent data loss. Please report "
                     "this event code."});
    Log damaged;
    damaged.script.add(162, 100, gtid_body(kPreparedFlags, named("u1"))).add(38, 110, xa_prepare_body(named("u2")));
    cases.push_back({"an XA_PREPARE of another xid", damaged,
                     "mysql binlog: an XA_PREPARE event names the xid X'7532',X'',1 in the group of " + xid +
                         " \u2014 the stream is damaged"});
    Log odd;
    odd.script.add(162, 100, gtid_body(kCompletedFlags, named("u1"))).query(110, "XA START X'7531',X'',1");
    cases.push_back({"an outcome group of another statement", odd,
                     "mysql binlog: the group of an XA transaction's outcome holds \"XA START X'7531',X'',1\" "
                     "instead of its XA COMMIT or XA ROLLBACK. Refusing rather than guessing which it was. Please "
                     "report the statement text."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaRig rig(c.log);
        for (const std::string& m : c.members) rig.member(m);
        rig.listed.now = c.listed_once;
        rig.dump.xa.listed = [&rig] { return std::exchange(rig.listed.now, {}); };
        EXPECT_EQ(failure([&] {
                      for (uint64_t from = at(4);;) from = rig.drain(from, at(900), 10).end;
                  }),
                  c.error);
    }
}

TEST(BinlogDrainXa, AnUnlistedPrepareIsNotTakenForLostUntilTheLogSettlesIt) {
    // The server writes a prepare to its log before it lists the transaction:
    // heartbeats while it lists nothing do not prove the outcome lost, and
    // the follow waits once the server lists it.
    XaRig rig(Log().prepared(100, "u1", {{1, 10}}).heartbeat(140).heartbeat(140).heartbeat(140).heartbeat(140));
    rig.dump.xa.listed = [&rig] {
        return ++rig.listed.asked > 4 ? std::vector<Xid>{named("u1")} : std::vector<Xid>{};
    };
    const DrainOutcome w = rig.drain(at(4), at(900));
    EXPECT_TRUE(w.waits);
    EXPECT_EQ(w.end, at(4));
    EXPECT_TRUE(no_tables(w));
    ASSERT_TRUE(rig.dump.xa.awaited.has_value());
    EXPECT_EQ(*rig.dump.xa.awaited, named("u1"));
}

TEST(BinlogDrainXa, OnePhaseCommitsWhereItIsLogged) {
    // XA COMMIT … ONE PHASE as MariaDB 10.11 logs it: an ordinary transaction.
    XaRig ordinary(Log().tx(100, {{1, 10}}));
    EXPECT_EQ(rows_of(ordinary.drain(at(4), at(130))), (std::vector<std::string>{"1:10"}));
    // As an XA_PREPARE event with its one-phase byte set: a commit there.
    Log log;
    log.script.add(162, 100, gtid_body(kPreparedFlags, named("u1"))).map(110).write(120, {{1, 10}});
    log.script.add(38, 130, xa_prepare_body(named("u1"), true));
    XaRig rig(log);
    const DrainOutcome w = rig.drain(at(4), at(130));
    EXPECT_EQ(w.end, at(130));
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
    EXPECT_EQ(rig.listed.asked, 0);
}

TEST(BinlogXa, TheServersListOfPreparedTransactions) {
    // XA RECOVER's rows as MariaDB 10.11 answered them.
    using Row = std::vector<std::optional<std::string>>;
    const std::vector<Row> rows = {{"1", "4", "0", "left"}, {"3", "2", "1", std::string("\x00\xff\x01", 3)}};
    const std::vector<Xid> got = xids_of(rows);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], named("left"));
    EXPECT_EQ(got[1], (Xid{3, std::string("\x00\xff", 2), "\x01"}));
    for (const Row& bad : std::vector<Row>{{"1", "4", "0", "lef"}, {"1", "x", "0", "left"}, {"1", "4", "0"}}) {
        EXPECT_EQ(failure([&] { (void)xids_of(std::vector<Row>{bad}); }),
                  "XA RECOVER: the server answered a row this reader cannot take apart");
    }
}

TEST(BinlogXa, TheOutcomeStatement) {
    EXPECT_TRUE(xa_commits("XA COMMIT X'7531',X'',1", {}));
    EXPECT_TRUE(xa_commits("  xa  commit X'7531',X'',1", {}));
    EXPECT_FALSE(xa_commits("XA ROLLBACK X'7531',X'',1", {}));
    EXPECT_NE(failure([] { (void)xa_commits("XA PREPARE X'7531',X'',1", {}); }), "no failure");
    EXPECT_NE(failure([] { (void)xa_commits("XACOMMIT", {}); }), "no failure");
}

TEST(BinlogXa, TheNoticeOfAWait) {
    EXPECT_EQ(xa_wait_notice(named("u1")),
              "the follow waits for the outcome of the prepared XA transaction X'7531',X'',1, which changed a "
              "followed table: the binary log does not show its XA COMMIT or XA ROLLBACK yet, so nothing from its XA "
              "PREPARE on is applied until it does; a call that ends first keeps its position before that XA "
              "PREPARE, and the next call reads on from there");
}

}  // namespace
}  // namespace quarry::logbased::mysource
