#pragma once
// The MySQL binlog drain: one call reads one window of an open binlog dump
// and seals it. Row images of a transaction are held until its commit; a
// window ends at its target position, at its byte budget (tested at
// commits, so a transaction is never split), at its time limit (outside a
// transaction: one the limit finds open is read on to its commit), on a stop
// request, after a schema change while it holds changes, or when the server
// ends the stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/logbased/binlog_event.h"
#include "core/logbased/binlog_xa.h"
#include "core/logbased/stream_op.h"
#include "core/logbased/window.h"
#include "core/wire/my/mywire.h"

namespace quarry::platform {
class MyPool;
class WatchReceiver;
}

namespace quarry::logbased::mysource {

struct MySession;

// A dump that is quiet this long is gone: the server sends a heartbeat every
// kHeartbeatSecs, and the time limit and stop flag are seen at least as often.
inline constexpr uint64_t kEventSilenceSecs = 30;
inline constexpr uint64_t kHeartbeatSecs = 5;

// The connection that carries a binlog dump and what its stream leaves open
// between two windows.
struct BinlogDump {
    explicit BinlogDump(wire::MyWire connection) : wire(std::move(connection)) {}

    wire::MyWire wire;
    // Of the binlog file being read: its FORMAT_DESCRIPTION sets it.
    Checksum checksum = Checksum::Crc32;
    // A FORMAT_DESCRIPTION has been read since the dump began.
    bool announced = false;
    // The transaction being read. A window that ends inside it (a stop
    // request) leaves it here for the next window, whose end
    // position is then its commit: a stored position always lies on a
    // transaction boundary and no row of it is lost.
    TxEntries tx;
    uint64_t tx_bytes = 0;
    // Between a BEGIN (or a GTID) and its commit: no event read meanwhile
    // moves the position, even before the first row of a member.
    bool in_tx = false;
    // The savepoints the transaction being read set, latest last: each name
    // and how many of its changes `tx` held then (kGoneOut once changes after
    // it went out in a part).
    std::vector<std::pair<std::string, size_t>> savepoints;
    static constexpr size_t kGoneOut = SIZE_MAX;
    // The server ended the stream; nothing more can be read.
    bool ended = false;
    // When the window holds this much while a transaction is being read, that
    // transaction's changes so far end it as a partial one (0: a transaction
    // is held whole until its commit).
    uint64_t spill_at = 0;
    // Part of the transaction being read went out in a partial window.
    bool spilled = false;
    // The dump's first windows end sooner (see follow_ramps), so that the
    // destination starts while the rest is read rather than after a whole
    // window.
    bool ramp = false;
    // How many windows ended so far at such a point.
    uint32_t ramp_step = 0;
    // The call's end is fixed and its last windows and parts get smaller
    // (see lands); where the transaction's part being read began.
    bool land = false;
    uint64_t part_from = 0;
    // Two-phase XA transactions held until their outcome, and what
    // committed behind them.
    XaState xa;
};

// Present while the dump is followed for a time, until `until`. A window that
// holds committed changes is sealed as soon as the stream has nothing more to
// read at a transaction boundary and the apply task has applied every window
// before it (`applied` has reached the window's start); while the apply is
// busy it gathers what arrives and is sealed the moment it is done. A window
// that starts at or past its target does not end there. Once `until` has
// passed, the window ends at its next commit or as soon as the stream is idle.
struct BinlogFollow {
    std::chrono::steady_clock::time_point until;
    platform::WatchReceiver* applied = nullptr;
};

// One window from `from` (the session's current file name names the file
// the dump reads). Failures throw quarry::Error; the session keeps the
// caches filled before the failure and the dump is fit only to be dropped.
// The window ends at once when `apply_gone` (may be null) fires; what it
// holds then is to be dropped.
[[nodiscard]] DrainOutcome drain_binlog(BinlogDump& dump, MySession& session, const platform::MyPool& pool,
                                        uint64_t from, uint64_t target, uint64_t max_secs, uint64_t budget,
                                        bool changelog, const platform::Interrupt* apply_gone = nullptr,
                                        const BinlogFollow* follow = nullptr);

// Moves `buffer` (empty afterwards, whatever happens) into the collectors;
// `commit`: where it commits (0: a part of a transaction, or not known).
void drain_tx(TxEntries& buffer, bool changelog, const MySession& session, Bodies& bodies, uint64_t commit = 0);

// The refusal of a dump that stayed quiet for kEventSilenceSecs.
[[nodiscard]] Error silent_dump();

}  // namespace quarry::logbased::mysource
