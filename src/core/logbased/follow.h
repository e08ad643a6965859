#pragma once
// The follow phase of a PostgreSQL change-capture group: the replication
// slot as a change source (its stream cut into sealed windows, the status
// messages that keep it alive while the apply task is busy, the confirmation
// of a window only once the apply task has made it durable).
//
// The follow loop runs on the caller's thread and owns the replication
// connection; the apply task runs on its own thread and owns the destination
// side. They meet only in the window channel (capacity 1) and the applied
// position.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logbased/apply_task.h"
#include "core/logbased/change_source.h"
#include "core/logbased/drain.h"
#include "core/logbased/layout.h"
#include "core/logbased/members.h"
#include "core/logbased/schema_check.h"
#include "core/logbased/sizing.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"
#include "platform/queue.h"
#include "platform/task.h"
#include "platform/watch.h"

namespace quarry::platform {
class Interrupt;
class PgPool;
}  // namespace quarry::platform
namespace quarry::wire {
class Walsender;
}  // namespace quarry::wire

namespace quarry::logbased::run {

// The longest pause between two status messages while a wait on the apply
// task runs; a follow phase shortens it to a third of the server's
// wal_sender_timeout when that is shorter.
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{10'000};
// While following, a caught-up window of this much ends at its keep-alive even
// while the apply task is busy; a lighter one waits for the apply (drain::Follow).
inline constexpr uint64_t kMinFollowWindow = 8388608;

enum class ApplyWait : uint8_t {
    Reached,  // the applied position is at or past the asked position
    Gone,     // the apply task closed the applied position short of it
};

// Waits until the apply task has published `position`, sending a status
// message with the applied position at once and then every `period` while
// it has not; those messages' failures are ignored. A fired `cancel` throws
// the cancelled error.
[[nodiscard]] ApplyWait wait_for_apply(uint64_t position, wire::Walsender& walsender, platform::WatchReceiver& applied,
                                       const platform::CancelToken& cancel,
                                       std::chrono::milliseconds period = kKeepAlivePeriod);

// Sends one window into the channel, waiting for room as long as the apply
// task holds the previous one, and keeps the stream alive meanwhile as
// `wait_for_apply` does. False when the apply task has gone (the window is
// dropped).
[[nodiscard]] bool send_window(DrainOutcome window, const WindowSender& windows, wire::Walsender& walsender,
                               platform::WatchReceiver& applied, const platform::CancelToken& cancel,
                               std::chrono::milliseconds period = kKeepAlivePeriod);

// The server's current WAL insert position (past every commit that has
// returned, flushed or not), read through the source pool.
[[nodiscard]] uint64_t current_wal_position(const platform::PgPool& pool, const platform::CancelToken& cancel);

// What a follow read that the group's source record is checked against
// once it has ended (whether or not it succeeded).
struct StreamSeen {
    // By member ("schema.name"): the transactions whose TRUNCATE of it was read.
    std::map<std::string, std::set<uint32_t>> truncates;
    uint64_t target = 0;   // where the server's log stood when the follow began
    uint64_t reached = 0;  // how far the windows were read and applied
    // Called before a window that holds a truncate not seen before is applied.
    std::function<void()> on_truncates;
};

struct LoopInput {
    // None: drain up to `target` once; some: keep following until then.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fired once the apply task has ended: the window under way ends at
    // once, and the loop with it.
    const platform::Interrupt* apply_gone = nullptr;
    // The windows the apply task hands back, freed before each window is read. May be null.
    run::SpentWindows* spent = nullptr;
    // QUARRY_DEBUG, read by the caller.
    bool debug = false;
    const KeyMap* keys = nullptr;
    uint64_t resume = 0;
    uint64_t target = 0;
    uint64_t budget = 0;
    bool changelog = false;
    bool binary = false;
    std::chrono::milliseconds keepalive = kKeepAlivePeriod;
    // A transaction that holds this much goes to the apply in partial
    // windows (0: it is held whole until its commit).
    uint64_t spill_at = 0;
    // The first windows end sooner (see follow_ramps).
    bool ramp = false;
    // The members' stored watermarks: a window ends at each one above its
    // start, so that a member ahead of the others skips whole windows and
    // never takes part of one again.
    std::vector<uint64_t> marks;
    // The members' columns at the destination, by source name.
    std::unordered_map<std::string, std::vector<DestColumn>> dest_columns;
    const PgTypeFit* type_fit = nullptr;
    // How a refusal asks for a fresh load of each member, by source name.
    std::unordered_map<std::string, std::string> reloads;
    // The relation id each member's messages must carry, by source name.
    std::unordered_map<std::string, uint32_t> relation_ids;
    // Where the truncates read and the position reached go; none: nowhere.
    StreamSeen* seen = nullptr;
    // How a quiet follow moves the group's position on; none: it waits.
    std::optional<drain::IdleAdvance> idle;
    // The source pool and the slot, for the WAL the slot holds as the follow
    // goes on; none: not reported.
    const platform::PgPool* pool = nullptr;
    std::string slot;
};

// The follow loop over the slot's stream. Consumes both channel ends: when it
// returns, the window channel is closed (the apply task finishes what it
// holds and ends) and the applied position is no longer read. A drain failure
// ends the loop at once, with nothing more confirmed; an apply task that has
// gone ends it normally. A stop request ends it after the window it cut short
// is applied and confirmed.
void drain_loop(const LoopInput& input, wire::Walsender& walsender, WindowSender windows,
                platform::WatchReceiver applied, const platform::CancelToken& cancel);

// The follow phase of a PostgreSQL group whose members all have a watermark:
// the slot checks, the stream from `resume` on `walsender` (the group's
// replication connection, opened by the source check), the apply task beside the
// window loop, the stream's stop. One (rows, 1) pair per member. A SIGTERM
// during the phase ends it after the current window is confirmed.
[[nodiscard]] GroupCounts drain_group(std::string_view src, std::string_view slot, std::string_view publication,
                                      const std::vector<TableCtx>& members, uint64_t resume, size_t groups,
                                      const platform::PgPool& pool, lease::Tenure& tenure,
                                      const std::shared_ptr<ChangeStore>& dest, bool changelog,
                                      wire::Walsender walsender, const platform::CancelToken& cancel,
                                      StreamSeen* seen = nullptr);

}  // namespace quarry::logbased::run
