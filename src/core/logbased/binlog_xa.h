#pragma once
// Two-phase XA transactions of a MariaDB source, as the binlog drain follows
// them. The server logs such a transaction twice: at XA PREPARE, a group of
// its changes that ends with an XA_PREPARE event; at XA COMMIT or XA
// ROLLBACK, maybe much later and in a later file, a group of that one
// statement. The GTID event of each group carries the xid.
//
// The changes of a prepared transaction on a followed table are held until
// its outcome is read, and what commits after its prepare is held behind it
// (the stretch), in log order: a position inside the stretch is no place to
// resume from, since a follow that resumed there would never read the held
// changes again. At the outcome the stretch goes into the window in order,
// the transaction at its XA COMMIT's place (or nowhere, at XA ROLLBACK).
//
// While the server lists that transaction as prepared (XA RECOVER), nothing
// after its prepare is read: a follow waits, a call without a follow time
// ends before it. Once the server has listed it and lists it no more, its
// outcome is in the log. The list alone does not tell that the outcome is:
// the server writes a prepare to the log before it lists the transaction.
// A stream read on past an unlisted prepare finds the outcome or reaches the
// log's end without it; the outcome is lost only where the log shows the
// prepare settled (the server listed it, or its latest binlog checkpoint
// names a later file) and the end of the log still shows no outcome.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/binlog_statement.h"
#include "core/logbased/layout.h"
#include "core/logbased/stream_op.h"
#include "core/wire/my/mygtid.h"

namespace quarry::platform {
class MyPool;
}

namespace quarry::logbased {
struct Bodies;
}

namespace quarry::logbased::mysource {

struct MySession;

// What the event group being read is, as its MariaDB GTID event says.
enum class XaGroup : uint8_t { None, Prepared, Completed };

// A prepared XA transaction on followed tables whose outcome is still to be read.
struct HeldXa {
    wire::mybinlog::Xid xid;
    TxEntries changes;
    uint64_t bytes = 0;  // their weight
    // The number of the binlog file its XA PREPARE lies in.
    uint64_t file = 0;
    // The server has listed it as prepared.
    bool listed = false;
};

// A transaction that committed behind a held one, and where it committed.
struct StretchTx {
    TxEntries entries;
    uint64_t commit = 0;
};

// How many heartbeats in a row, with the stretch open, none of the held
// transactions listed as prepared and one of them settled, show that its
// outcome is not coming: the server writes an outcome to the log before it
// stops listing the transaction, and sends a heartbeat only once it has sent
// all it wrote, so the second heartbeat after such a check already proves
// it; one more is margin for a slow peer.
inline constexpr uint32_t kQuietHeartbeats = 3;

// What a dump's XA transactions leave open between windows.
struct XaState {
    XaGroup group = XaGroup::None;
    wire::mybinlog::Xid group_xid;
    // In the order of their prepares.
    std::vector<HeldXa> held;
    std::deque<StretchTx> stretch;
    uint64_t stretch_bytes = 0;
    // Part of the stretch went out in partial windows: every window until
    // the stretch ends is partial too.
    bool stretch_out = false;
    // A held transaction the server lists as prepared: its outcome is not in
    // the log yet, and the stream is not read on until it is.
    std::optional<wire::mybinlog::Xid> awaited;
    // Heartbeats in a row that came while the stretch was open and the
    // server listed none of the held transactions.
    uint32_t quiet_heartbeats = 0;
    // The number of the file the stream's latest binlog checkpoint names: no
    // prepare in an earlier file is still unsettled at the server.
    uint64_t checkpoint = 0;
    // The held transactions whose wait this dump has reported.
    std::vector<wire::mybinlog::Xid> announced;
    // The server's list of prepared XA transactions; unset: XA RECOVER on
    // the drain's pool (tests set a list of their own).
    std::function<std::vector<wire::mybinlog::Xid>()> listed;

    [[nodiscard]] bool blocked() const noexcept { return !held.empty(); }
    // Reads a MariaDB GTID event: the kind of the group it opens and the
    // group's xid. False for a group that is one statement committing on its
    // own (no transaction opens).
    [[nodiscard]] bool open_group(std::span<const uint8_t> body);
    // Reads the XA_PREPARE event that ends a prepared group. Refused where
    // no MariaDB prepared group is open (a MySQL server logs XA transactions
    // otherwise, and they are not followed) or the event names another xid.
    [[nodiscard]] wire::mybinlog::XaPrepare close_group(std::span<const uint8_t> body);
    // Takes the held transaction of `xid` out; none when none is held.
    [[nodiscard]] std::optional<HeldXa> release(const wire::mybinlog::Xid& xid);
    // A committed transaction behind the held ones; `entries` is left empty.
    void add_to_stretch(TxEntries& entries, uint64_t commit, bool changelog);
};

// The prepared XA transactions the server lists (XA RECOVER, which any
// login may run on MariaDB).
[[nodiscard]] std::vector<wire::mybinlog::Xid> prepared_xas(const platform::MyPool& pool);
// XA RECOVER's rows (formatID, gtrid_length, bqual_length, data) as xids.
[[nodiscard]] std::vector<wire::mybinlog::Xid> xids_of(std::span<const std::vector<std::optional<std::string>>> rows);

// The first held transaction that the server lists now; none when it lists
// none. Each one listed is marked so.
[[nodiscard]] std::optional<wire::mybinlog::Xid> first_listed(XaState& xa, const platform::MyPool& pool);

// Waits for `xid`'s outcome from now on (none: for nothing), reporting the
// wait once per transaction when it begins.
void await_xa(XaState& xa, std::optional<wire::mybinlog::Xid> xid);

// The first held transaction whose prepare the server has settled: it listed
// it, or its latest binlog checkpoint names a file after the prepare's. None
// when every held one may still be on its way into the server's list.
[[nodiscard]] const HeldXa* first_settled(const XaState& xa);

// Moves the stretch into the window's collectors, in order. A schema
// statement in the stretch let go of the layouts its changes were read with:
// those of its tables are read again.
void fold_stretch(XaState& xa, bool changelog, MySession& session, const platform::MyPool& pool, Bodies& bodies);

// Whether the statement of a completed XA group commits (XA COMMIT) or
// rolls back (XA ROLLBACK); any other statement is refused.
[[nodiscard]] bool xa_commits(std::string_view statement, Gate gate);

// Waits while the server lists the awaited transaction (or another held
// one) as prepared, asking again every kXaPollMillis, until `until` (none:
// not at all), a stop request (`stop_fd`) or `gone_fd` fires. True once it
// lists none of them (`awaited` is cleared): the stream is read on.
inline constexpr int kXaPollMillis = 500;
[[nodiscard]] bool await_outcome(XaState& xa, const platform::MyPool& pool,
                                 std::optional<std::chrono::steady_clock::time_point> until, int stop_fd, int gone_fd);

// The notice of a wait for a prepared transaction whose outcome the log
// does not show yet, written when the wait begins.
[[nodiscard]] std::string xa_wait_notice(const wire::mybinlog::Xid& xid);

// A statement naming a member (`member`) changed a table's definition while
// `xid` held the stretch open: the stretch is applied as one, and cannot be
// across that change. The remedy names every member: a group's tables are
// loaded together.
[[nodiscard]] Error redefined_in_stretch(const KeyMap& members, const std::string& member,
                                         std::string_view statement, const wire::mybinlog::Xid& xid);

// The server no longer lists a held transaction, yet the log shows no outcome of it.
[[nodiscard]] Error outcome_lost(const KeyMap& members, const wire::mybinlog::Xid& xid);

}  // namespace quarry::logbased::mysource
