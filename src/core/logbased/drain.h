#pragma once
// The PostgreSQL change-stream drain: reads the replication stream of one
// group and seals it into windows of whole committed transactions, in commit
// order, with one layout per table per window.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/logbased/drain_session.h"
#include "core/logbased/layout.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::platform {
class Interrupt;
class PgPool;
class WatchReceiver;
}  // namespace quarry::platform
namespace quarry::wire {
class Walsender;
}  // namespace quarry::wire

namespace quarry::logbased::drain {

// How long a followed window holds a committed change while the stream has
// nothing more to read before it is sealed: what a change waits, beyond its
// apply, to reach the destination while a run follows.
inline constexpr std::chrono::milliseconds kFollowGather{250};
// After the follow time, how long the window waits for the server's answer
// to a ping that tells how far the stream has been sent.
inline constexpr std::chrono::milliseconds kFollowPing{500};

// Present while a run follows the stream for a time: a caught-up window
// lighter than `min_bytes` asks the server for its WAL position and waits for
// more instead of ending, until `until`. A window that holds changes is sealed
// once the stream has had nothing to read for a while and its first change is
// `gather` old, so that a change reaches the destination soon after its
// commit, while a stream that keeps arriving still fills big windows. Once
// `until` has passed the window ends at its next commit or as soon as the
// stream is idle.
struct Follow {
    const platform::PgPool* pool = nullptr;
    uint64_t min_bytes = 8388608;
    std::chrono::steady_clock::time_point until;
    std::chrono::milliseconds gather = kFollowGather;
    // Cancels the position reads.
    platform::CancelToken cancel;
};

// The row change for an id of `relations`: the table when it is followed,
// none when not; an id never described is a protocol desync (Transfer).
[[nodiscard]] std::optional<TableName> tracked(const DrainSession& session, uint32_t relation_id);

// One window from `start`. Failures throw quarry::Error and leave the session
// fit only to be dropped; a stop request, the time limit or `apply_gone`
// (fired when the apply task has ended: nothing more can be applied) seal
// normally, the last at once.
[[nodiscard]] DrainOutcome drain(uint64_t start, uint64_t target, uint64_t max_secs, uint64_t budget,
                                 wire::Walsender& walsender, DrainSession& session, const KeyMap& tables,
                                 platform::WatchReceiver& applied, const std::optional<Follow>& follow, bool changelog,
                                 bool binary, const platform::Interrupt* apply_gone = nullptr);

}  // namespace quarry::logbased::drain
