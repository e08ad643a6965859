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

namespace quarry::platform {
class PgPool;
class WatchReceiver;
}  // namespace quarry::platform
namespace quarry::wire {
class Walsender;
}  // namespace quarry::wire

namespace quarry::logbased::drain {

// Present while a run follows the stream for a time: a caught-up window
// lighter than `min_bytes` asks the server for its WAL position and waits for
// more instead of ending, until `until`.
struct Follow {
    const platform::PgPool* pool = nullptr;
    uint64_t min_bytes = 8388608;
    std::chrono::steady_clock::time_point until;
};

// The row change for an id of `relations`: the table when it is followed,
// none when not; an id never described is a protocol desync (Transfer).
[[nodiscard]] std::optional<TableName> tracked(const DrainSession& session, uint32_t relation_id);

// One window from `start`. Failures throw quarry::Error and leave the session
// fit only to be dropped; a stop request or the time limit seal normally.
[[nodiscard]] DrainOutcome drain(uint64_t start, uint64_t target, uint64_t max_secs, uint64_t budget,
                                 wire::Walsender& walsender, DrainSession& session, const KeyMap& tables,
                                 platform::WatchReceiver& applied, const std::optional<Follow>& follow,
                                 bool changelog, bool binary);

}  // namespace quarry::logbased::drain
