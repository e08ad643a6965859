// The XA ledger of a stretch of a MariaDB binary log, over events as a dump
// sends them: which XA transactions are prepared there without an outcome
// at a first load's position, where each one's prepare begins and which
// followed tables it changed, whether its outcome comes after the position,
// which listed ones the stretch does not show, the file its latest binlog
// checkpoint names and where a followed table was last redefined; and the
// refusal of a load such transactions held back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "binlog_drain_events.h"
#include "binlog_xa_events.h"
#include "core/logbased/binlog_xa_scan.h"
#include "core/logbased/binlog_xa_start.h"
#include "core/logbased/mysource.h"

namespace quarry::logbased::mysource {
namespace {

using testing::named;
using wire::mybinlog::Xid;

uint64_t ledger_pos(uint64_t number, uint32_t pos) { return number << 32 | pos; }

// A stretch of the log as a dump from the start of binlog.000001 sends it,
// each event right after the one before, as a server writes them.
struct Stretch {
    std::vector<std::string> events;
    uint64_t number = 1;
    uint32_t end = 256;
    // Where each prepared group began, by its gtrid; named places.
    std::map<std::string, uint64_t> starts;
    std::map<std::string, uint64_t> marks;

    Stretch() {
        events.push_back(testing::binlog_event(4, 0, testing::rotate_body(4, "binlog.000001")));
        events.push_back(testing::fde_event(1, "10.11.6-MariaDB-log", false, 256));
        add(161, testing::checkpoint_body("binlog.000001"));
    }
    Stretch& add(uint8_t type, const std::string& body) {
        end += static_cast<uint32_t>(testing::binlog_event(type, 0, body).size());
        events.push_back(testing::binlog_event(type, end, body));
        return *this;
    }
    // Names the position the log has reached.
    Stretch& mark(const std::string& name) {
        marks[name] = ledger_pos(number, end);
        return *this;
    }
    // A prepared group of `gtrid` that maps each of `tables` ("db.table")
    // and runs each of `statements`.
    Stretch& prepared(const std::string& gtrid, const std::vector<std::string>& tables = {"shop.t"},
                      const std::vector<std::string>& statements = {}, bool one_phase = false) {
        starts[gtrid] = ledger_pos(number, end);
        add(162, testing::gtid_body(testing::kPreparedFlags, named(gtrid)));
        uint64_t id = 70;
        for (const std::string& t : tables) {
            const size_t dot = t.find('.');
            add(19, testing::table_map_body(id++, t.substr(0, dot), t.substr(dot + 1), 2));
        }
        for (const std::string& s : statements) add(2, testing::query_body("shop", s));
        add(2, testing::query_body("shop", "XA END 'x'"));
        return add(38, testing::xa_prepare_body(named(gtrid), one_phase));
    }
    Stretch& outcome(const std::string& gtrid) {
        add(162, testing::gtid_body(testing::kCompletedFlags, named(gtrid)));
        return add(2, testing::query_body("shop", "XA COMMIT 'x'"));
    }
    Stretch& ordinary() {
        add(162, testing::gtid_body(testing::kOrdinaryFlags));
        return add(16, testing::xid_body());
    }
    // A statement that commits on its own, run in `schema`.
    Stretch& statement(const std::string& text, const std::string& schema = "shop") {
        add(162, testing::gtid_body(testing::kStatementFlags));
        return add(2, testing::query_body(schema, text));
    }
    // The log moves on to the next file, whose head ends with a checkpoint naming `recovery`.
    Stretch& rotate(const std::string& recovery) {
        const std::string file = "binlog.00000" + std::to_string(number + 1);
        add(4, testing::rotate_body(4, file));
        ++number;
        end = 256;
        events.push_back(testing::binlog_event(4, 0, testing::rotate_body(4, file)));
        events.push_back(testing::fde_event(1, "10.11.6-MariaDB-log", false, 256));
        add(163, std::string(24, '\0'));
        return add(161, testing::checkpoint_body(recovery));
    }

    // Feeds the ledger from `at` on up to `until`; how many events it took.
    size_t into(XaLedger& ledger, uint64_t at, uint64_t until) const {
        for (size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            if (ledger.event({reinterpret_cast<const uint8_t*>(e.data()), e.size()}, at, until)) return i + 1;
        }
        return events.size();
    }
    size_t into(XaLedger& ledger, const std::string& at, const std::string& until) const {
        return into(ledger, marks.at(at), marks.at(until));
    }
};

// The followed table shop.t, on a server that compares names as `fold_case` says.
MySession followed(bool fold_case = false) {
    MySession session;
    session.track("shop.t", {"id"});
    session.fold_case = fold_case;
    return session;
}

std::vector<Xid> xids(const std::vector<PreparedAtLoad>& prepared) {
    std::vector<Xid> out;
    for (const PreparedAtLoad& p : prepared) out.push_back(p.xid);
    return out;
}

TEST(XaLedger, PreparedWithoutAnOutcomeAtThePosition) {
    struct Case {
        const char* name;
        Stretch log;
        std::vector<Xid> unsettled;
        std::vector<bool> ended;
    };
    std::vector<Case> cases;
    cases.push_back({"prepared, committed", Stretch().prepared("a").outcome("a").mark("at").mark("until"), {}, {}});
    cases.push_back({"the outcome after the read", Stretch().prepared("a").mark("at").mark("until").outcome("a"),
                     {named("a")}, {false}});
    cases.push_back({"the outcome after the position, within the read",
                     Stretch().prepared("a").mark("at").outcome("a").mark("until"), {named("a")}, {true}});
    cases.push_back({"one phase", Stretch().prepared("a", {"shop.t"}, {}, true).ordinary().mark("at").mark("until"),
                     {}, {}});
    cases.push_back({"two, in prepare order", Stretch().prepared("b").prepared("a").ordinary().mark("at").mark("until"),
                     {named("b"), named("a")}, {false, false}});
    cases.push_back({"an xid used again",
                     Stretch().prepared("a").outcome("a").prepared("a").mark("at").mark("until"), {named("a")},
                     {false}});
    cases.push_back({"an outcome of a prepare before the stretch",
                     Stretch().outcome("a").ordinary().mark("at").mark("until"), {}, {}});
    cases.push_back({"a prepare after the position", Stretch().mark("at").prepared("a").mark("until"), {}, {}});
    cases.push_back({"across a rotation",
                     Stretch().prepared("a").rotate("binlog.000001").outcome("a").mark("at").mark("until"), {}, {}});
    const MySession session = followed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaLedger ledger("binlog.000001", {}, session);
        c.log.into(ledger, "at", "until");
        EXPECT_EQ(xids(ledger.unsettled()), c.unsettled);
        std::vector<bool> ended;
        for (const PreparedAtLoad& p : ledger.unsettled()) ended.push_back(p.ended);
        EXPECT_EQ(ended, c.ended);
    }
}

TEST(XaLedger, WhereEachPrepareBeginsAndTheFollowedTablesItChanged) {
    struct Case {
        const char* name;
        std::vector<std::string> tables;
        std::vector<std::string> statements;
        bool fold_case;
        std::vector<std::string> members;
    };
    const std::vector<Case> cases = {
        {"a followed table", {"other.u", "shop.t", "shop.t"}, {}, false, {"shop.t"}},
        {"another database's table only", {"other.t"}, {}, false, {}},
        {"a write logged as a statement", {}, {"UPDATE t SET v = 2 WHERE id = 1"}, false, {"shop.t"}},
        {"a statement that writes nothing", {"other.t"}, {"SAVEPOINT t"}, false, {}},
        {"another spelling where the server folds names", {"Shop.T"}, {}, true, {"shop.t"}},
        {"another spelling where it does not", {"Shop.T"}, {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MySession session = followed(c.fold_case);
        const Stretch log = Stretch().ordinary().prepared("a", c.tables, c.statements).mark("at").mark("until");
        XaLedger ledger("binlog.000001", {}, session);
        log.into(ledger, "at", "until");
        ASSERT_EQ(ledger.unsettled().size(), 1u);
        const PreparedAtLoad& p = ledger.unsettled().front();
        EXPECT_EQ(p.start, log.starts.at("a"));
        EXPECT_EQ(p.members, c.members);
        EXPECT_EQ(p.holds_load(), !c.members.empty());
    }
    // One the log does not show holds a load back, whatever it changed.
    EXPECT_TRUE((PreparedAtLoad{named("a"), 0, {}, false}.holds_load()));
}

TEST(XaLedger, TheReadEndsAtItsEnd) {
    const Stretch log = Stretch().ordinary().mark("at").ordinary().mark("until").prepared("a");
    const MySession session = followed();
    XaLedger ledger("binlog.000001", {}, session);
    // Opening rotation, format description, checkpoint, two groups of two events.
    EXPECT_EQ(log.into(ledger, "at", "until"), 7u);
    XaLedger past("binlog.000001", {}, session);
    // A position between two events ends the read at the event past it, which counts for nothing.
    EXPECT_EQ(log.into(past, log.marks.at("at"), log.marks.at("until") + 3), 8u);
    EXPECT_TRUE(past.unsettled().empty());
}

TEST(XaLedger, ListedTransactionsTheStretchDoesNotShow) {
    const std::vector<Xid> listed = {named("before"), named("ended"), named("here"), named("later"),
                                     named("after")};
    const Stretch log = Stretch()
                            .outcome("ended")
                            .prepared("here")
                            .mark("at")
                            .prepared("later")
                            .outcome("after")
                            .mark("until");
    const MySession session = followed();
    XaLedger ledger("binlog.000001", listed, session);
    log.into(ledger, "at", "until");
    EXPECT_EQ(xids(ledger.unsettled()), (std::vector<Xid>{named("here")}));
    // "later" is prepared past the position; "after" ended past it, its prepare lies before the stretch.
    EXPECT_EQ(ledger.unseen(), (std::vector<Xid>{named("before"), named("after")}));
    EXPECT_EQ(std::vector<Xid>(ledger.ended().begin(), ledger.ended().end()), (std::vector<Xid>{named("after")}));
}

TEST(XaLedger, TheLatestCheckpointUpToThePosition) {
    const Stretch log = Stretch()
                            .ordinary()
                            .rotate("binlog.000001")
                            .mark("early")
                            .add(161, testing::checkpoint_body("binlog.000002"))
                            .mark("late");
    const MySession session = followed();
    XaLedger early("binlog.000001", {}, session);
    log.into(early, "early", "late");
    EXPECT_EQ(early.checkpoint(), "binlog.000001");
    XaLedger late("binlog.000001", {}, session);
    log.into(late, "late", "late");
    EXPECT_EQ(late.checkpoint(), "binlog.000002");
}

TEST(XaLedger, WhereAFollowedTableWasLastRedefined) {
    const Stretch log = Stretch()
                            .statement("ALTER TABLE t ADD COLUMN w INT")
                            .mark("first")
                            .statement("ALTER TABLE other.t ADD COLUMN w INT", "other")
                            .statement("CREATE TABLE shop.made (id INT)")
                            .mark("at")
                            .statement("DROP TABLE shop.t")
                            .mark("until");
    const MySession session = followed();
    XaLedger ledger("binlog.000001", {}, session);
    log.into(ledger, "at", "until");
    EXPECT_EQ(ledger.redefined(), log.marks.at("first"));
    XaLedger none("binlog.000001", {}, session);
    log.into(none, log.marks.at("first") - 1, log.marks.at("first") - 1);
    EXPECT_EQ(none.redefined(), 0u);
}

TEST(BinlogXa, AFirstLoadHeldBackNamesEachTransactionAndHowItEnds) {
    const std::vector<PreparedAtLoad> one = {{named("u1"), ledger_pos(1, 400), {"shop.t"}, false}};
    EXPECT_EQ(load_held_back(one).message(),
              "log_based: the source holds a prepared XA transaction (X'7531',X'',1, which changed shop.t) from "
              "before the first load's position, and its XA COMMIT or XA ROLLBACK did not come within the 5 seconds "
              "a first load waits: the load cannot start while a change of a followed table that it does not see "
              "has no outcome in the binary log. Nothing was loaded. Wait for the application that prepared it to "
              "end it, then run again. Only if it is abandoned (its application will never end it), end it by hand, "
              "as its application would have: XA COMMIT X'7531',X'',1 or XA ROLLBACK X'7531',X'',1, then run "
              "again.");
    const std::vector<PreparedAtLoad> two = {{named("u1"), ledger_pos(1, 400), {"shop.t", "shop.u"}, false},
                                             {Xid{7, "\x01\x02", "bq"}, 0, {}, false}};
    EXPECT_EQ(load_held_back(two).message(),
              "log_based: the source holds prepared XA transactions (X'7531',X'',1, which changed shop.t, shop.u; "
              "X'0102',X'6271',7, whose XA PREPARE lies in no binary log file the server still holds, so which "
              "tables it changed cannot be told) from before the first load's position, and their XA COMMIT or XA "
              "ROLLBACK did not come within the 5 seconds a first load waits: the load cannot start while a change "
              "of a followed table that it does not see has no outcome in the binary log. Nothing was loaded. Wait "
              "for the application that prepared them to end them, then run again. Only if one is abandoned (its "
              "application will never end it), end it by hand, as its application would have: XA COMMIT "
              "X'7531',X'',1 or XA ROLLBACK X'7531',X'',1; XA COMMIT X'0102',X'6271',7 or XA ROLLBACK "
              "X'0102',X'6271',7, then run again.");
}

}  // namespace
}  // namespace quarry::logbased::mysource
