// The binlog window drain over a scripted dump: where windows end, what
// they hold, and what a transaction that a window ends inside keeps.

#include "core/logbased/binlog_drain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binlog_drain_events.h"
#include "binlog_drain_fake.h"
#include "binlog_drain_script.h"
#include "core/common/error.h"
#include "core/common/shutdown.h"
#include "core/logbased/mysource.h"
#include "platform/my_pool.h"
#include "row_image.h"

namespace quarry::logbased::mysource {
namespace {

using testing::binlog_event;
using testing::event_packet;
using namespace std::chrono_literals;

TEST(BinlogDrain, AWindowEndsAtItsTargetAfterACommit) {
    Rig rig(Script()
                .begin(200)
                .map(250)
                .write(300, {{1, 10}, {2, 20}})
                .commit(400)
                .begin(450)
                .map(460)
                .write(470, {{3, 30}})
                .commit(500));
    const DrainOutcome w = rig.drain(at(4), at(400));
    EXPECT_EQ(w.start, at(4));
    EXPECT_EQ(w.end, at(400));
    EXPECT_FALSE(w.budget_hit);
    EXPECT_FALSE(w.binary);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10", "2:20"}));
    const DrainOutcome next = rig.drain(w.end, at(500));
    EXPECT_EQ(next.end, at(500));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"3:30"}));
}

uint64_t in_file(uint64_t number, uint32_t pos) { return number << 32 | pos; }

TEST(BinlogDrain, ATargetAtTheHeadOfAFileTheLogRotatedToEndsTheWindowThere) {
    // The stream stays open with no heartbeat: a window that does not know
    // its target from what was sent runs on to its time limit, short of it.
    struct Case {
        const char* name;
        Script script;
        uint64_t target;
    };
    std::vector<Case> cases;
    cases.push_back({"one rotation", Script().rotation(700, "binlog.000002"), in_file(2, 339)});
    cases.push_back({"two rotations",
                     Script().rotation(700, "binlog.000002").rotation(383, "binlog.000003"), in_file(3, 339)});
    cases.push_back({"a checkpoint written after the rotation",
                     Script().rotation(700, "binlog.000002").add(2, 379, testing::query_body("", "# D")),
                     in_file(2, 379)});
    cases.push_back({"a file whose header is its format description alone",
                     Script()
                         .add(4, 700, testing::rotate_body(4, "binlog.000002"))
                         .add(4, 0, testing::rotate_body(4, "binlog.000002"))
                         .fde(256),
                     in_file(2, 256)});
    cases.push_back({"a statement that changes no row",
                     Script().query(150, "# Dum").query(269, "GRANT SELECT ON shop.* TO 'u'@'%'"), at(269)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        const DrainOutcome w = rig.drain(at(4), c.target);
        EXPECT_EQ(w.end, c.target);
        EXPECT_FALSE(w.budget_hit);
        EXPECT_TRUE(no_tables(w));
    }
}

TEST(BinlogDrain, WritesAfterARotationAreReadWhereverTheTargetLies) {
    const auto script = [] {
        return Script().rotation(700, "binlog.000002").begin(381).map(440).write(480, {{1, 10}}).commit(511);
    };
    // Past the new file's head: the window reads on to the commit.
    Rig through(script());
    const DrainOutcome whole = through.drain(at(4), in_file(2, 511));
    EXPECT_EQ(whole.end, in_file(2, 511));
    EXPECT_EQ(rows_of(whole), (std::vector<std::string>{"1:10"}));
    // At it: the window ends there, and the next one takes the write.
    Rig head(script());
    const DrainOutcome first = head.drain(at(4), in_file(2, 339));
    EXPECT_EQ(first.end, in_file(2, 339));
    EXPECT_TRUE(no_tables(first));
    const DrainOutcome next = head.drain(first.end, in_file(2, 511));
    EXPECT_EQ(next.end, in_file(2, 511));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"1:10"}));
}

TEST(BinlogDrain, AStatementInsideATransactionIsNoPlaceToEnd) {
    Rig rig(Script().begin(100).query(150, "SAVEPOINT a").map(160).write(170, {{1, 10}}).commit(200));
    const DrainOutcome w = rig.drain(at(4), at(150));
    EXPECT_EQ(w.end, at(200));
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
}

TEST(BinlogDrain, TheBudgetIsTestedOnlyAtCommits) {
    Rig rig(Script()
                .begin(200)
                .map(250)
                .write(300, {{1, 10}})
                .write(310, {{2, 20}, {3, 30}})
                .commit(400)
                .begin(450)
                .map(460)
                .write(470, {{4, 40}})
                .commit(500));
    // One byte of budget: the first transaction lands whole and the window ends at its commit.
    const DrainOutcome w = rig.drain(at(4), at(500), 10, 1);
    EXPECT_EQ(w.end, at(400));
    EXPECT_TRUE(w.budget_hit);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
    // At the target the budget asks for nothing more.
    const DrainOutcome next = rig.drain(w.end, at(500), 10, 1);
    EXPECT_EQ(next.end, at(500));
    EXPECT_FALSE(next.budget_hit);
}

TEST(BinlogDrain, HeartbeatsMoveAnIdleWindowOnly) {
    // A heartbeat inside a transaction does not move the position; its commit does.
    Rig rig(Script()
                .add(27, 0, "binlog.000001")
                .add(27, 150, "binlog.000001")
                .begin(200)
                .map(250)
                .write(300, {{1, 10}})
                .add(27, 900, "binlog.000001")
                .commit(400)
                .add(27, 380, "binlog.000001")
                .add(27, 600, "binlog.000001"));
    const DrainOutcome first = rig.drain(at(4), at(150));
    EXPECT_EQ(first.end, at(150));
    EXPECT_FALSE(first.budget_hit);
    EXPECT_TRUE(no_tables(first));
    const DrainOutcome second = rig.drain(first.end, at(600));
    EXPECT_EQ(second.end, at(600));
    EXPECT_FALSE(second.budget_hit);
    EXPECT_EQ(rows_of(second), (std::vector<std::string>{"1:10"}));
}

TEST(BinlogDrain, EventsOnlyMySqlSendsArePassedOver) {
    // A GTID event outside a transaction, a ROWS_QUERY inside one, an idle HEARTBEAT_V2.
    Rig rig(Script()
                .add(33, 150, std::string(42, '\1'))
                .begin(200)
                .add(29, 210, "\x05INSERT")
                .map(220)
                .write(230, {{1, 10}})
                .commit(300)
                .add(41, 500, std::string(20, '\2')));
    const DrainOutcome w = rig.drain(at(4), at(500));
    EXPECT_EQ(w.end, at(500));
    EXPECT_FALSE(w.budget_hit);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
}

TEST(BinlogDrain, BeginAndGtidDropWhatWasBufferedWithoutCommit) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .begin(200)
                .map(210)
                .write(220, {{2, 20}})
                .add(162, 250, std::string(13, '\0'))
                .map(260)
                .write(270, {{3, 30}})
                .commit(300));
    const DrainOutcome w = rig.drain(at(4), at(300));
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"3:30"}));
}

// The server logs a transaction that rolled back only where it also changed
// a table that cannot roll back or a temporary table; what it logs before
// the ROLLBACK was undone, and the window reads on past it, as past a
// statement outside a transaction.
TEST(BinlogDrain, ARolledBackTransactionIsDroppedAndTheWindowMovesPastIt) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .query(150, "ROLLBACK")
                .begin(200)
                .map(210, 90, "other", 3)
                .add(30, 220, testing::rows_body(90, {{1, 2, 3}}))
                .query(250, "ROLLBACK TO `nowhere`")
                .query(260, "ROLLBACK")
                .begin(300)
                .map(310)
                .write(320, {{2, 20}})
                .commit(400)
                .begin(450)
                .map(460)
                .write(470, {{3, 30}})
                .query(500, "ROLLBACK"));
    const DrainOutcome first = rig.drain(at(4), at(150));
    EXPECT_EQ(first.end, at(150));
    EXPECT_TRUE(no_tables(first));
    EXPECT_FALSE(rig.dump.in_tx);
    EXPECT_TRUE(rig.dump.tx.empty());
    const DrainOutcome second = rig.drain(first.end, at(400));
    EXPECT_EQ(second.end, at(400));
    EXPECT_EQ(rows_of(second), (std::vector<std::string>{"2:20"}));
    // The log ends in a rolled-back transaction: the window reaches its target there.
    const DrainOutcome last = rig.drain(second.end, at(500));
    EXPECT_EQ(last.end, at(500));
    EXPECT_TRUE(no_tables(last));
}

// A ROLLBACK TO inside a transaction that commits undoes the changes since
// its savepoint (and the savepoints set after it); the rest commit.
TEST(BinlogDrain, ARollbackToASavepointDropsTheChangesSinceIt) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .query(130, "SAVEPOINT `a`")
                .write(140, {{2, 20}})
                .query(150, "SAVEPOINT b")
                .add(31, 160, testing::update_rows_body(kTable, {{{1, 10}, {1, 11}}}))
                .query(170, "ROLLBACK TO `b`")
                .write(180, {{4, 40}})
                .query(190, "ROLLBACK WORK TO SAVEPOINT `A`")
                .write(200, {{5, 50}})
                .query(210, "ROLLBACK TO a")
                .write(220, {{6, 60}})
                .commit(300)
                .begin(400)
                .map(410)
                .write(420, {{7, 70}})
                .commit(500));
    const DrainOutcome w = rig.drain(at(4), at(300));
    EXPECT_EQ(w.end, at(300));
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10", "6:60"}));
    EXPECT_TRUE(rig.dump.savepoints.empty());
    const DrainOutcome next = rig.drain(w.end, at(500));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"7:70"}));
}

TEST(BinlogDrain, ATransactionInPartsThatUndoesWhatWentOutIsRefused) {
    const std::string head =
        "log_based: shop.t: a transaction whose first changes had already gone to the destination in parts (a large "
        "one, or one among a follow's first or last windows, which are smaller) ";
    const std::string tail =
        "; nothing of it was kept, and the follow cannot pass over it. Clear this table's quarry state on the "
        "destination and re-run, which loads it afresh.";
    struct Case {
        const char* name;
        const char* undo;
        std::string error;  // empty: the transaction lands as `rows`
        std::vector<std::string> rows = {};
    };
    // The first part goes out with rows 1 and 2; savepoint a lies before
    // them, b after them, c after row 3 in the part still held.
    const Case cases[] = {
        {"rollback", "ROLLBACK", head + "ended without its commit in the binary log" + tail},
        {"to a savepoint before the part", "ROLLBACK TO a",
         head + "rolled back to a savepoint set before some of them" + tail},
        {"to an unknown savepoint", "ROLLBACK TO z",
         head + "rolled back to a savepoint the binary log does not show" + tail},
        {"to a savepoint that cannot be told", "ROLLBACK TO `\u00e9`",
         head + "rolled back to a savepoint that cannot be told for certain among those set before it (beyond ASCII "
                "letter case, savepoint names are matched here as MariaDB 10.11 matches them, and this source is "
                "MariaDB 11.8.2)" + tail},
        {"to a savepoint after the part", "ROLLBACK TO b", "", {"4:40"}},
        {"to a savepoint in the part held", "ROLLBACK TO c", "", {"3:30", "4:40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(Script()
                    .begin(100)
                    .map(110)
                    .query(115, "SAVEPOINT a")
                    .write(120, {{1, 10}})
                    .write(130, {{2, 20}})
                    .query(140, "SAVEPOINT b")
                    .write(150, {{3, 30}})
                    .query(155, "SAVEPOINT c")
                    .query(160, c.undo)
                    .write(170, {{4, 40}})
                    .commit(200));
        rig.session.gate = Gate{110802, true};
        rig.dump.spill_at = 2 * row_weight();
        const DrainOutcome first = rig.drain(at(4), at(200));
        ASSERT_TRUE(first.partial);
        EXPECT_EQ(rows_of(first), (std::vector<std::string>{"1:10", "2:20"}));
        if (!c.error.empty()) {
            EXPECT_EQ(failure([&] { (void)rig.drain(first.end, at(200)); }), c.error);
            continue;
        }
        std::vector<std::string> rest;
        DrainOutcome w = rig.drain(first.end, at(200));
        for (int parts = 0; w.partial && parts < 4; ++parts) {
            for (std::string& r : rows_of(w)) rest.push_back(std::move(r));
            w = rig.drain(w.end, at(200));
        }
        for (std::string& r : rows_of(w)) rest.push_back(std::move(r));
        EXPECT_FALSE(w.partial);
        EXPECT_EQ(w.end, at(200));
        EXPECT_EQ(rest, c.rows);
    }
}

TEST(BinlogDrain, ATimeLimitOfZeroEndsBeforeTheFirstEvent) {
    Rig rig(Script().begin(100).map(110).write(120, {{1, 10}}).commit(300));
    const DrainOutcome w = rig.drain(at(4), at(300), 0);
    EXPECT_EQ(w.end, at(4));
    EXPECT_TRUE(no_tables(w));
    const DrainOutcome next = rig.drain(at(4), at(300));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"1:10"}));
}

TEST(BinlogDrain, ATimeLimitInsideATransactionReadsOnToItsCommit) {
    // The second transaction takes longer than the window's time limit to
    // arrive: the window still ends at its commit, with every row of it,
    // and a window that reaches its limit between transactions ends there.
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .commit(130)
                .begin(200)
                .map(210)
                .write(220, {{2, 20}})
                .write(230, {{3, 30}}, 1500ms)
                .commit(300)
                .begin(400)
                .map(410)
                .write(420, {{4, 40}})
                .commit(500));
    const DrainOutcome w = rig.drain(at(4), at(500), 1);
    EXPECT_EQ(w.end, at(300));
    EXPECT_FALSE(w.budget_hit);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
    EXPECT_TRUE(rig.dump.tx.empty());
    const DrainOutcome next = rig.drain(w.end, at(500));
    EXPECT_EQ(next.end, at(500));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"4:40"}));
}

TEST(BinlogDrain, ATransactionPastTheSpillSizeGoesOutInPartialWindows) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .write(130, {{2, 20}})
                .write(140, {{3, 30}})
                .commit(300)
                .begin(400)
                .map(410)
                .write(420, {{4, 40}})
                .commit(500));
    rig.dump.spill_at = 2 * row_weight();
    const DrainOutcome first = rig.drain(at(4), at(500));
    EXPECT_TRUE(first.partial);
    EXPECT_TRUE(first.budget_hit);
    EXPECT_EQ(first.end, at(4));  // no boundary passed yet
    EXPECT_EQ(rows_of(first), (std::vector<std::string>{"1:10", "2:20"}));
    // The transaction's last part ends its window at its commit.
    const DrainOutcome last = rig.drain(first.end, at(500));
    EXPECT_FALSE(last.partial);
    EXPECT_TRUE(last.budget_hit);
    EXPECT_EQ(last.end, at(300));
    EXPECT_EQ(rows_of(last), (std::vector<std::string>{"3:30"}));
    const DrainOutcome next = rig.drain(last.end, at(500));
    EXPECT_FALSE(next.partial);
    EXPECT_EQ(next.end, at(500));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"4:40"}));
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// One transaction of `events` row events of `per` rows each, the k-th event
// ending at 1000 + 100k, its commit at 1000 + 100 * events.
Script one_big_transaction(int32_t events, int32_t per) {
    Script script;
    script.begin(100).map(110);
    for (int32_t e = 0; e < events; ++e) {
        std::vector<std::vector<int32_t>> rows;
        for (int32_t r = 0; r < per; ++r) rows.push_back({e * per + r + 1, 10});
        script.write(static_cast<uint32_t>(1000 + e * 100), rows);
    }
    script.commit(static_cast<uint32_t>(1000 + events * 100));
    return script;
}

// `count` transactions of `per` rows, the t-th committing at 1030 + 100t.
Script small_transactions(int32_t count, int32_t per) {
    Script script;
    for (int32_t t = 0; t < count; ++t) {
        const uint32_t at0 = static_cast<uint32_t>(1000 + t * 100);
        std::vector<std::vector<int32_t>> rows;
        for (int32_t r = 0; r < per; ++r) rows.push_back({t * per + r + 1, 10});
        script.begin(at0).map(at0 + 10).write(at0 + 20, rows).commit(at0 + 30);
    }
    return script;
}

// The rows of each window from the log's start up to `end`: a transaction in
// parts until its commit (`parts`), or every window whole and of whole
// transactions of `per` rows.
std::vector<size_t> windows_to(Rig& rig, uint64_t end, bool parts, size_t per = 1) {
    std::vector<size_t> windows;
    uint64_t from = at(4);
    for (bool more = true; more && windows.size() < 20;) {
        const DrainOutcome w = rig.drain(from, end, 10, uint64_t{1} << 40);
        if (!parts) {
            EXPECT_FALSE(w.partial) << "window " << windows.size();
            EXPECT_EQ(rows_of(w).size() % per, 0u) << "window " << windows.size();
        }
        windows.push_back(rows_of(w).size());
        more = parts ? w.partial : w.end < end;
        from = w.end;
    }
    EXPECT_EQ(from, end);
    return windows;
}

size_t sum(const std::vector<size_t>& v) {
    size_t total = 0;
    for (const size_t n : v) total += n;
    return total;
}

// With the ramp, a big transaction's first parts go out smaller, from a sixteenth of the
// spill size and doubling, so that the destination starts on it early; none
// is smaller than 1 MiB. Here the whole transaction weighs less than the
// spill size and still goes out in parts.
TEST(BinlogDrain, ABigTransactionsFirstPartsGoOutSmallerAndGrow) {
    constexpr int32_t kEvents = 60;
    constexpr int32_t kPerEvent = 500;
    const Script script = one_big_transaction(kEvents, kPerEvent);
    const uint64_t end = at(1000 + kEvents * 100);
    Rig rig(script);
    rig.dump.spill_at = 16 * kMiB;
    rig.dump.ramp = true;
    const uint64_t heaviest = weight(StreamOp{stream_op::Insert{testing::packed_image({"30000", "10"})}});
    ASSERT_LT(kEvents * kPerEvent * heaviest, rig.dump.spill_at);

    // Parts of 1, 2 and 4 MiB (each cut at the first event that reaches its
    // size), then the rest, which ends at the commit.
    const std::vector<size_t> parts = windows_to(rig, end, true);
    ASSERT_EQ(parts.size(), 4u);
    for (size_t k = 0; k < 3; ++k) {
        const uint64_t size = kMiB << k;
        EXPECT_GE(parts[k] * row_weight(), size) << "part " << k;
        EXPECT_LT((parts[k] - kPerEvent) * row_weight(), size) << "part " << k;
    }
    EXPECT_EQ(sum(parts), static_cast<size_t>(kEvents * kPerEvent));

    // Without the ramp the same transaction, lighter than the spill size, is held whole.
    Rig whole(script);
    whole.dump.spill_at = 16 * kMiB;
    EXPECT_EQ(windows_to(whole, end, true), std::vector<size_t>{static_cast<size_t>(kEvents * kPerEvent)});
}

// With the ramp, a stream of small transactions is never cut inside one: the
// first windows end at the first commit past 1, 2 and 4 MiB, the rest at the
// target.
TEST(BinlogDrain, TheRampEndsWindowsOfSmallTransactionsAtCommits) {
    constexpr int32_t kTx = 60;
    constexpr int32_t kPerTx = 500;
    const uint64_t end = at(1000 + (kTx - 1) * 100 + 30);
    const uint64_t tx_weight = kPerTx * row_weight();
    ASSERT_LT(tx_weight, kMiB);
    ASSERT_GT(kTx * tx_weight, 7 * kMiB);
    ASSERT_LT(kTx * tx_weight, 15 * kMiB);

    Rig rig(small_transactions(kTx, kPerTx));
    rig.dump.spill_at = 16 * kMiB;
    rig.dump.ramp = true;
    const std::vector<size_t> windows = windows_to(rig, end, false, kPerTx);
    ASSERT_EQ(windows.size(), 4u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_GE(windows[k] * row_weight(), kMiB << k) << "window " << k;
        EXPECT_LT((windows[k] - kPerTx) * row_weight(), kMiB << k) << "window " << k;
    }
    EXPECT_EQ(sum(windows), static_cast<size_t>(kTx * kPerTx));
}

// A call whose end is fixed lands: near the end a window ends at the first
// commit where it has read as much of the log as is left, holding at least
// 1 MiB, so that the windows halve and the last one, applied after the read
// has ended, is small; a big transaction's parts likewise. Without landing
// the same log is one window.
TEST(BinlogDrain, LandingHalvesTheLastWindowsAndParts) {
    constexpr int32_t kCount = 60;
    constexpr int32_t kPer = 500;
    ASSERT_LT(kPer * row_weight(), kMiB / 4);
    ASSERT_GT(kCount * kPer * row_weight(), 7 * kMiB);
    struct Case {
        const char* name;
        Script script;
        uint64_t end;
        bool parts;
        // The first window's rows: it ends at the first commit (event) past
        // the middle of the log from where it starts reading (the
        // transaction's start) to the end.
        size_t first;
    };
    const Case cases[] = {
        // The commit of transaction 25 at 3530: 3526 read, 3400 left.
        {"small transactions", small_transactions(kCount, kPer), at(1000 + (kCount - 1) * 100 + 30), false, 26},
        // The 27th event, ending at 3600: 3490 read from the start at 110, 3400 left.
        {"one big transaction", one_big_transaction(kCount, kPer), at(1000 + kCount * 100), true, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        rig.dump.spill_at = 64 * kMiB;
        rig.dump.land = true;
        const std::vector<size_t> windows = windows_to(rig, c.end, c.parts, kPer);
        ASSERT_GE(windows.size(), 3u);
        EXPECT_EQ(windows[0], c.first * kPer);
        for (size_t k = 1; k < windows.size(); ++k) EXPECT_LE(windows[k], windows[k - 1]) << "window " << k;
        EXPECT_EQ(sum(windows), static_cast<size_t>(kCount * kPer));
        // The last one is at most 1 MiB and a transaction (or event) more;
        // after a part that ended at the last event, only the commit.
        EXPECT_LT(windows.back() * row_weight(), kMiB + kPer * row_weight());

        Rig whole(c.script);
        whole.dump.spill_at = 64 * kMiB;
        EXPECT_EQ(windows_to(whole, c.end, c.parts, kPer), std::vector<size_t>{static_cast<size_t>(kCount * kPer)});
    }
}

// The spill size bounds the whole window: the transactions it already holds
// count, so the open one goes out sooner.
TEST(BinlogDrain, TheTransactionsAWindowHoldsCountTowardItsSpill) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .commit(200)
                .begin(300)
                .map(310)
                .write(320, {{2, 20}})
                .write(330, {{3, 30}})
                .commit(400));
    rig.dump.spill_at = 2 * row_weight();
    const DrainOutcome first = rig.drain(at(4), at(400));
    EXPECT_TRUE(first.partial);
    EXPECT_EQ(first.end, at(200));
    EXPECT_EQ(rows_of(first), (std::vector<std::string>{"1:10", "2:20"}));
    const DrainOutcome last = rig.drain(first.end, at(400));
    EXPECT_FALSE(last.partial);
    EXPECT_EQ(last.end, at(400));
    EXPECT_EQ(rows_of(last), (std::vector<std::string>{"3:30"}));
}

TEST(BinlogDrain, ASpilledTransactionThatNeverCommitsIsRefused) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .write(130, {{2, 20}})
                .begin(200)
                .map(210)
                .write(220, {{3, 30}})
                .commit(300));
    rig.dump.spill_at = 2 * row_weight();
    const DrainOutcome first = rig.drain(at(4), at(300));
    ASSERT_TRUE(first.partial);
    EXPECT_NE(failure([&] {
                  (void)rig.drain(first.end, at(300));
              }).find("ended without its commit in the binary log; nothing of it was kept"),
              std::string::npos);
}

TEST(BinlogDrain, AStopRequestEndsTheWindowAndTheTransactionCarriesOver) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .commit(130)
                .begin(200)
                .map(210)
                .write(220, {{2, 20}})
                .write(230, {{3, 30}}, 1000ms)
                .commit(300));
    DrainOutcome w;
    {
        shutdown::Guard guard = shutdown::Guard::install();
        std::thread stopper([] {
            std::this_thread::sleep_for(300ms);
            shutdown::request_stop();
        });
        const auto t0 = std::chrono::steady_clock::now();
        w = rig.drain(at(4), at(300), 30);
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    }
    { shutdown::Guard clear = shutdown::Guard::install(); }
    EXPECT_EQ(w.end, at(130));
    EXPECT_FALSE(w.budget_hit);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
    const DrainOutcome next = rig.drain(w.end, at(300));
    EXPECT_EQ(rows_of(next), (std::vector<std::string>{"2:20", "3:30"}));
}

// A stop inside a transaction whose first parts went out ends a window that
// is partial too: the units holding those parts must not close before the
// transaction's commit.
TEST(BinlogDrain, AStopInsideASpilledTransactionEndsAPartialWindow) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .write(130, {{2, 20}})
                .write(140, {{3, 30}}, 1000ms)
                .commit(300));
    rig.dump.spill_at = 2 * row_weight();
    const DrainOutcome first = rig.drain(at(4), at(300));
    ASSERT_TRUE(first.partial);
    DrainOutcome stopped;
    {
        shutdown::Guard guard = shutdown::Guard::install();
        std::thread stopper([] {
            std::this_thread::sleep_for(300ms);
            shutdown::request_stop();
        });
        stopped = rig.drain(first.end, at(300), 30);
        stopper.join();
    }
    { shutdown::Guard clear = shutdown::Guard::install(); }
    EXPECT_TRUE(stopped.partial);
    EXPECT_EQ(stopped.end, at(4));
    const DrainOutcome last = rig.drain(stopped.end, at(300));
    EXPECT_FALSE(last.partial);
    EXPECT_EQ(last.end, at(300));
    EXPECT_EQ(rows_of(last), (std::vector<std::string>{"3:30"}));
}

TEST(BinlogDrain, InsertsUpdatesAndDeletesOfTablesTakingTurnsFoldPerTable) {
    constexpr uint64_t kOther = 72;
    Rig rig(Script()
                .begin(100)
                .map(110)
                .map(115, kOther, "u")
                .write(120, {{1, 10}, {2, 20}})
                .write(125, {{1, 100}}, 0ms, kOther)
                .add(31, 130, testing::update_rows_body(kTable, {{{1, 10}, {1, 11}}, {{2, 20}, {5, 20}}}))
                .add(32, 135, testing::rows_body(kOther, {{1, 100}}))
                .write(140, {{3, 300}}, 0ms, kOther)
                .commit(200));
    rig.member("shop.u");
    const DrainOutcome w = rig.drain(at(4), at(200));
    EXPECT_EQ(w.end, at(200));
    EXPECT_EQ(window_events(w.tables), 7u);
    // The update of key 2 to 5 deletes 2; a row inserted and then deleted in the window is deleted.
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:11", "5:20"}));
    EXPECT_EQ(rows_of(w, "shop.u"), (std::vector<std::string>{"3:300"}));
    const auto& tables = std::get<ReplicaTables>(w.tables).tables;
    EXPECT_EQ(tables.at("shop.t").body.deletes, (std::vector<Key>{{"2"}}));
    EXPECT_EQ(tables.at("shop.u").body.deletes, (std::vector<Key>{{"1"}}));
}

TEST(BinlogDrain, RowsOfTablesThatAreNotMembersArePassedOver) {
    Rig rig(Script()
                .begin(100)
                .map(110, 90, "other", 3)
                .add(30, 120, testing::rows_body(90, {{1, 2, 3}}))
                .add(30, 125, testing::rows_body(555, {{4, 5}}))
                .commit(200));
    const DrainOutcome w = rig.drain(at(4), at(200));
    EXPECT_EQ(w.end, at(200));
    EXPECT_TRUE(no_tables(w));
}

TEST(BinlogDrain, SchemaChangesEndOnlyAWindowThatHoldsChanges) {
    // Nothing held: the ALTER neither ends the window nor moves it.
    Rig quiet(Script().query(100, "ALTER TABLE t ADD c INT").add(27, 150, "binlog.000001"));
    const DrainOutcome a = quiet.drain(at(4), at(150));
    EXPECT_EQ(a.end, at(150));
    EXPECT_FALSE(a.budget_hit);
    EXPECT_TRUE(quiet.session.layouts.empty());
    EXPECT_TRUE(quiet.session.binlog.schemas.empty());

    Rig held(Script()
                 .begin(100)
                 .map(110)
                 .write(120, {{1, 10}})
                 .commit(130)
                 .query(200, "/* tool */ ALTER TABLE t ADD c INT"));
    const DrainOutcome b = held.drain(at(4), at(900));
    EXPECT_EQ(b.end, at(200));
    EXPECT_TRUE(b.budget_hit);
    EXPECT_EQ(rows_of(b), (std::vector<std::string>{"1:10"}));
    EXPECT_TRUE(held.session.binlog.tables.empty());
}

TEST(BinlogDrain, ASchemaChangeWithNothingHeldMovesTheWindowPastIt) {
    // The log ends in two statements on another table: the second window
    // reaches the target at the last of them, before the stream ends.
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .commit(130)
                .query(200, "TRUNCATE other")
                .query(300, "TRUNCATE other")
                .raw(testing::my_packet(std::string("\xfe\x00\x00\x02\x00", 5), 5)));
    const DrainOutcome first = rig.drain(at(4), at(300));
    EXPECT_EQ(first.end, at(200));
    EXPECT_TRUE(first.budget_hit);
    EXPECT_EQ(rows_of(first), (std::vector<std::string>{"1:10"}));
    const DrainOutcome second = rig.drain(first.end, at(300));
    EXPECT_EQ(second.end, at(300));
    EXPECT_FALSE(second.budget_hit);
    EXPECT_TRUE(no_tables(second));
}

TEST(BinlogDrain, RefusalsCarryTheirTexts) {
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    const std::string unhandled_tail =
        " not handled (unknown event type). Refusing rather than skipping it \u2014 a skipped event is silent data "
        "loss. Please report this event code.";
    std::vector<Case> cases = {
        {"payload", Script().add(40, 100, "x"),
         "log_based: compressed transaction payload \u2014 set binlog_transaction_compression=OFF"},
        {"partial json", Script().add(39, 100, "x"),
         "mysql binlog: log_based: binlog event type 39 not handled (partial JSON update rows (MySQL 8) \u2014 set "
         "binlog_row_value_options=''). Refusing rather than skipping it \u2014 a skipped event is silent data "
         "loss. Please report this event code."},
        {"unknown", Script().add(0, 100, ""), "mysql binlog: log_based: binlog event type 0" + unhandled_tail},
        {"unknown high", Script().add(200, 100, ""), "mysql binlog: log_based: binlog event type 200" + unhandled_tail},
        {"short rows", Script().add(30, 100, "abc"), "mysql binlog: rows event shorter than its table id"},
        {"truncate", Script().query(100, "  TRUNCATE TABLE \"\";"),
         "binlog: a TRUNCATE was seen but its table could not be read from the statement: \"TRUNCATE TABLE "
         "\\\"\\\";\". Refusing rather than skipping it \u2014 a dropped TRUNCATE leaves the destination holding "
         "rows the source no longer has, silently. Please report the statement text."},
        {"columns", Script().map(100, kTable, "t", 3),
         "log_based: shop.t has 2 columns in the source catalog but the binlog events in this window describe 3 "
         "\u2014 the table's definition changed while these changes were being written, and column positions are "
         "the only way the two are matched. quarry will not guess which column is which. Recovery: clear this "
         "table's quarry state on the destination and re-run, which bootstraps it from the schema it has now. "
         "Re-running as-is replays the same events against the same catalog and stops here again."},
        {"savepoint", Script().begin(100).map(110).query(120, "SAVEPOINT a").write(130, {{1, 10}}).query(
                          140, "ROLLBACK TO b"),
         "log_based: shop.t: a transaction ran \"ROLLBACK TO b\" at the source, but the binary log shows no such "
         "savepoint before it, so which of its changes were undone cannot be told; the position stays before that "
         "transaction. Clear this table's quarry state on the destination and re-run, which loads it afresh."},
        {"short event", Script().raw(testing::my_packet(std::string(19, '\0'), 1)),
         "mysql binlog: event shorter than its header"},
        {"underflow", Script().raw(testing::my_packet(std::string(20, '\0'), 1)), "mysql binlog: event body underflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.script);
        EXPECT_EQ(failure([&] { (void)rig.drain(at(4), at(900)); }), c.error);
    }
}

TEST(BinlogDrain, AQuietDumpIsAPeerThatIsGone) {
    EXPECT_EQ(silent_dump().kind(), ErrorKind::Transfer);
    EXPECT_EQ(silent_dump().message(),
              "mysql binlog: no event and no heartbeat for 30s \u2014 the stream asks the server for a heartbeat every "
              "5s, so this is a peer that is gone rather than a source that is quiet (half-open socket: NAT or "
              "firewall reaped the flow, or the host vanished without closing). Re-run: the drain resumes from its "
              "stored position.");
}

TEST(BinlogDrain, AnEndedStreamEndsTheWindowAndNoMoreCanBeRead) {
    Rig rig(Script()
                .begin(100)
                .map(110)
                .write(120, {{1, 10}})
                .commit(130)
                .raw(testing::my_packet(std::string("\xfe\x00\x00\x02\x00", 5), 5)));
    const DrainOutcome w = rig.drain(at(4), at(900));
    EXPECT_EQ(w.end, at(130));
    EXPECT_FALSE(w.budget_hit);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"1:10"}));
    EXPECT_NE(failure([&] { (void)rig.drain(w.end, at(900)); }).find("the server ended the binlog dump"),
              std::string::npos);
}

TEST(BinlogDrain, TheOpeningRotationIsReadByItsOwnTrailer) {
    // The setting read before the dump said CRC32; the server framed its opening rotation without checksum.
    Script s;
    s.raw(event_packet(binlog_event(4, 0, testing::rotate_body(4, "binlog.000003"), false), 1));
    s.raw(event_packet(testing::fde_event(0), 2));
    s.raw(event_packet(binlog_event(27, 700, "binlog.000003", false), 3));
    Rig rig(s);
    const DrainOutcome w = rig.drain(at(4), (uint64_t{3} << 32) | 700);
    EXPECT_EQ(rig.session.file, "binlog.000003");
    EXPECT_EQ(w.end, (uint64_t{3} << 32) | 700);
    // And the other way round.
    Script t;
    t.raw(event_packet(binlog_event(4, 0, testing::rotate_body(4, "binlog.000004")), 1));
    t.raw(event_packet(testing::fde_event(1), 2));
    Rig other(t);
    other.dump.checksum = Checksum::None;
    (void)other.drain(at(4), at(4), 1);
    EXPECT_EQ(other.session.file, "binlog.000004");
    EXPECT_EQ(other.dump.checksum, Checksum::Crc32);
}

TEST(BinlogDrain, ChecksumsFollowTheFormatDescription) {
    // A file without checksums: its events end in body bytes, which must stay.
    std::string none_fde = testing::fde_event(0);
    Script s;
    s.add(4, 0, testing::rotate_body(4, "binlog.000002"));
    s.raw(event_packet(none_fde, 2));
    s.raw(event_packet(binlog_event(2, 100, testing::query_body("shop", "BEGIN"), false), 3));
    s.raw(event_packet(binlog_event(19, 110, testing::table_map_body(kTable, "shop", "t", 2), false), 4));
    s.raw(event_packet(binlog_event(30, 120, testing::rows_body(kTable, {{5, 50}}), false), 5));
    s.raw(event_packet(binlog_event(2, 130, testing::query_body("shop", "COMMIT"), false), 6));
    Rig rig(s);
    const DrainOutcome w = rig.drain(at(4), (uint64_t{2} << 32) | 130);
    EXPECT_EQ(w.end, (uint64_t{2} << 32) | 130);
    EXPECT_EQ(rows_of(w), (std::vector<std::string>{"5:50"}));
    EXPECT_EQ(rig.session.file, "binlog.000002");
    EXPECT_EQ(rig.dump.checksum, Checksum::None);
}

}  // namespace
}  // namespace quarry::logbased::mysource
