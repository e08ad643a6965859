#pragma once
// The PostgreSQL change-stream drain: reads the replication stream of one
// group and seals it into windows of whole committed transactions, in commit
// order, with one layout per table per window.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/logbased/drain_session.h"
#include "core/logbased/layout.h"
#include "core/logbased/quiet_advance.h"
#include "core/logbased/window.h"

namespace quarry::platform {
class Interrupt;
class WatchReceiver;
}  // namespace quarry::platform
namespace quarry::wire {
class Walsender;
}  // namespace quarry::wire

namespace quarry::logbased::drain {

// After the follow time, how long the window waits for the server's answer
// to a ping that tells how far the stream has been sent.
inline constexpr std::chrono::milliseconds kFollowPing{500};

// Present while a run follows the stream for a time, until `until`. A
// window that holds committed changes is sealed as soon as the reader has
// caught up with the stream at a transaction boundary (nothing more to read,
// or a keep-alive) and the apply task has applied every window before it (the
// applied position has reached the window's start); while the apply is busy
// the window gathers what arrives and is sealed the moment it is done. A
// caught-up window of `min_bytes` or more ends at its keep-alive however busy
// the apply is. A window that starts at or past its target does not end
// there. Once `until` has passed the window ends at its next commit or as
// soon as the stream is idle.
//
// A window that holds nothing of the followed tables and reads no
// transaction of theirs ends, by `idle` (quiet_advance.h), at the position up
// to which the server has sent everything: the group's position moves on,
// and the slot with it, while the followed tables are quiet and the rest of
// the server writes.
struct Follow {
    uint64_t min_bytes = 8388608;
    std::chrono::steady_clock::time_point until;
    // None: a quiet window waits on.
    std::optional<IdleAdvance> idle;
};

// The row change for an id of `relations`: the table when it is followed,
// none when not; an id never described is a protocol desync (Transfer).
[[nodiscard]] std::optional<TableName> tracked(const DrainSession& session, uint32_t relation_id);

// One window from `start`. Failures throw quarry::Error and leave the session
// fit only to be dropped; a stop request, the time limit or `apply_gone`
// (fired when the apply task has ended: nothing more can be applied) seal
// normally, the last at once. While following, the drain waits on the stream
// and on `applied` together.
[[nodiscard]] DrainOutcome drain(uint64_t start, uint64_t target, uint64_t max_secs, uint64_t budget,
                                 wire::Walsender& walsender, DrainSession& session, const KeyMap& tables,
                                 platform::WatchReceiver& applied, const std::optional<Follow>& follow, bool changelog,
                                 bool binary, const platform::Interrupt* apply_gone = nullptr);

}  // namespace quarry::logbased::drain
