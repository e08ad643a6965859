// The XA ledger of a stretch of a MariaDB binary log, over events as a dump
// sends them: which XA transactions are prepared there without an outcome,
// which listed ones it does not show, and the file its latest binlog
// checkpoint names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binlog_drain_events.h"
#include "binlog_xa_events.h"
#include "core/logbased/binlog_xa_scan.h"
#include "core/logbased/mysource.h"

namespace quarry::logbased::mysource {
namespace {

using testing::named;
using wire::mybinlog::Xid;

// A stretch of the log as a dump from the start of binlog.000001 sends it;
// every group starts at `pos` and takes 10 bytes an event.
struct Stretch {
    std::vector<std::string> events;

    Stretch() {
        add(4, 0, testing::rotate_body(4, "binlog.000001"));
        events.push_back(testing::fde_event(1, "10.11.6-MariaDB-log", false, 256));
        add(161, 299, testing::checkpoint_body("binlog.000001"));
    }
    Stretch& add(uint8_t type, uint32_t log_pos, const std::string& body) {
        events.push_back(testing::binlog_event(type, log_pos, body));
        return *this;
    }
    Stretch& prepared(uint32_t pos, const std::string& gtrid, bool one_phase = false) {
        add(162, pos + 10, testing::gtid_body(testing::kPreparedFlags, named(gtrid)));
        add(2, pos + 20, testing::query_body("shop", "XA END 'x'"));
        return add(38, pos + 30, testing::xa_prepare_body(named(gtrid), one_phase));
    }
    Stretch& outcome(uint32_t pos, const std::string& gtrid) {
        add(162, pos + 10, testing::gtid_body(testing::kCompletedFlags, named(gtrid)));
        return add(2, pos + 20, testing::query_body("shop", "XA COMMIT 'x'"));
    }
    Stretch& ordinary(uint32_t pos) {
        add(162, pos + 10, testing::gtid_body(testing::kOrdinaryFlags));
        return add(16, pos + 20, testing::xid_body());
    }
    // The log moves on to `file`, whose head ends at 339 with a checkpoint naming `recovery`.
    Stretch& rotate(uint32_t old_end, const std::string& file, const std::string& recovery) {
        add(4, old_end, testing::rotate_body(4, file));
        add(4, 0, testing::rotate_body(4, file));
        events.push_back(testing::fde_event(1, "10.11.6-MariaDB-log", false, 256));
        add(163, 299, std::string(24, '\0'));
        return add(161, 339, testing::checkpoint_body(recovery));
    }

    // Feeds the ledger up to `until`; how many events it took.
    size_t into(XaLedger& ledger, uint64_t until) const {
        for (size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[i];
            if (ledger.event({reinterpret_cast<const uint8_t*>(e.data()), e.size()}, until)) return i + 1;
        }
        return events.size();
    }
};

uint64_t ledger_pos(uint64_t number, uint32_t pos) { return number << 32 | pos; }

TEST(XaLedger, PreparedWithoutAnOutcomeBeforeThePosition) {
    struct Case {
        const char* name;
        Stretch log;
        uint64_t until;
        std::vector<Xid> unsettled;
    };
    std::vector<Case> cases;
    cases.push_back({"prepared, committed", Stretch().prepared(400, "a").outcome(500, "a"), ledger_pos(1, 520), {}});
    cases.push_back({"prepared, outcome after the position", Stretch().prepared(400, "a").outcome(500, "a"),
                     ledger_pos(1, 430), {named("a")}});
    cases.push_back({"one phase", Stretch().prepared(400, "a", true).ordinary(500), ledger_pos(1, 520), {}});
    cases.push_back({"two, in prepare order", Stretch().prepared(400, "b").prepared(500, "a").ordinary(600),
                     ledger_pos(1, 620), {named("b"), named("a")}});
    cases.push_back({"an xid used again", Stretch().prepared(400, "a").outcome(500, "a").prepared(600, "a"),
                     ledger_pos(1, 630), {named("a")}});
    cases.push_back({"an outcome of a prepare before the stretch", Stretch().outcome(400, "a").ordinary(500),
                     ledger_pos(1, 520), {}});
    cases.push_back({"across a rotation",
                     Stretch().prepared(400, "a").rotate(500, "binlog.000002", "binlog.000001").outcome(400, "a"),
                     ledger_pos(2, 420), {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaLedger ledger("binlog.000001", {});
        c.log.into(ledger, c.until);
        EXPECT_EQ(ledger.unsettled(), c.unsettled);
    }
}

TEST(XaLedger, TheStretchEndsAtThePosition) {
    const Stretch log = Stretch().ordinary(400).ordinary(500).prepared(600, "a");
    XaLedger ledger("binlog.000001", {});
    // Opening rotation, format description, checkpoint, two groups of two events.
    EXPECT_EQ(log.into(ledger, ledger_pos(1, 520)), 7u);
    XaLedger past("binlog.000001", {});
    // A position between two events ends the stretch at the event past it, which counts for nothing.
    EXPECT_EQ(log.into(past, ledger_pos(1, 615)), 9u);
    EXPECT_TRUE(past.unsettled().empty());
}

TEST(XaLedger, ListedTransactionsTheStretchDoesNotShow) {
    const std::vector<Xid> listed = {named("before"), named("ended"), named("here"), named("later")};
    const Stretch log = Stretch().outcome(400, "ended").prepared(500, "here").prepared(600, "later");
    XaLedger ledger("binlog.000001", listed);
    log.into(ledger, ledger_pos(1, 540));
    EXPECT_EQ(ledger.unsettled(), (std::vector<Xid>{named("here")}));
    // "later" is prepared past the position: the stretch does not show it either.
    EXPECT_EQ(ledger.unseen(), (std::vector<Xid>{named("before"), named("later")}));
}

TEST(XaLedger, TheLatestCheckpointBeforeThePosition) {
    const Stretch log = Stretch()
                            .ordinary(400)
                            .rotate(500, "binlog.000002", "binlog.000001")
                            .ordinary(400)
                            .add(161, 460, testing::checkpoint_body("binlog.000002"));
    XaLedger early("binlog.000001", {});
    log.into(early, ledger_pos(2, 420));
    EXPECT_EQ(early.checkpoint(), "binlog.000001");
    XaLedger late("binlog.000001", {});
    log.into(late, ledger_pos(2, 460));
    EXPECT_EQ(late.checkpoint(), "binlog.000002");
}

}  // namespace
}  // namespace quarry::logbased::mysource
