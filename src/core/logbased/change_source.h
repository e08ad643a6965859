#pragma once
// Where a change-capture group's changes come from, as the follow loop sees
// it: the PostgreSQL slot and the binary log each implement `ChangeSource`,
// and one loop cuts either into windows, hands them to the apply task and
// confirms what the apply task has made durable. What only one source has
// (the slot's status messages and keep-alives, the binlog positions, the
// binlog's fixed window time) stays behind the interface.

#include <chrono>
#include <cstdint>
#include <optional>

#include <functional>
#include <memory>
#include <vector>

#include "core/logbased/apply_task.h"
#include "core/logbased/members.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"
#include "platform/queue.h"
#include "platform/watch.h"

namespace quarry::platform {
class Interrupt;
}  // namespace quarry::platform

namespace quarry::logbased::run {

using WindowSender = platform::Sender<DrainOutcome>;
// One applied row count per member, in member order.
using MemberTotals = std::vector<uint64_t>;

class ChangeSource {
public:
    ChangeSource() = default;
    ChangeSource(const ChangeSource&) = delete;
    ChangeSource& operator=(const ChangeSource&) = delete;
    virtual ~ChangeSource() = default;

    // One sealed window of whole transactions from `from`, ending at the
    // latest at `target` unless the source reads on while following (then it
    // waits on the stream for what comes). It ends at once when `apply_gone`
    // (may be null) fires. Failures throw quarry::Error and leave the source
    // fit only to be dropped.
    [[nodiscard]] virtual DrainOutcome next_window(uint64_t from, uint64_t target,
                                                   const platform::Interrupt* apply_gone) = 0;
    // Called with every window read, before it is handed over.
    virtual void window_read(const DrainOutcome& window) { (void)window; }
    // Hands `window` to the apply task, waiting for room in the channel.
    // False when the apply task has gone (the window is dropped).
    [[nodiscard]] virtual bool hand_over(DrainOutcome window, const WindowSender& windows,
                                         const platform::CancelToken& cancel) = 0;
    // Waits until the apply task has made `position` durable and tells the
    // source it may let go of everything before it. False when the apply
    // task ended short of it.
    [[nodiscard]] virtual bool confirm(uint64_t position, const platform::CancelToken& cancel) = 0;
};

struct FollowLoop {
    uint64_t resume = 0;  // where the first window starts
    uint64_t target = 0;  // where the source's log stood when the phase began
    // None: read up to `target` once; some: keep following until then, each
    // window past `target` waiting on the source's stream.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fired once the apply task has ended: the window under way ends at
    // once, and the loop with it. May be null.
    const platform::Interrupt* apply_gone = nullptr;
    // QUARRY_DEBUG, read by the caller: one line per window.
    bool debug = false;
    // The windows the apply task is done with, freed before each window is
    // read. May be null.
    SpentWindows* spent = nullptr;
};

// The follow loop: cuts `source` into windows from `in.resume` and hands them
// over in order, confirming each window once the next has been handed over
// and the last before it returns. A read failure ends it at once, with
// nothing more confirmed; an apply task that has gone ends it normally; a
// stop request ends it after the window it cut short is handed over and
// confirmed. The follow time never ends it inside a transaction that goes
// in parts: it reads on to that transaction's commit first. A window that
// waits (DrainOutcome::waits) ends it after that window. Returns the end
// of the last window handed over (`in.resume` when none was). `windows`
// stays open.
uint64_t follow_windows(ChangeSource& source, const FollowLoop& in, const WindowSender& windows,
                        const platform::CancelToken& cancel);

// Runs `drain` on the calling thread while the apply task runs beside it,
// then joins the apply task. The drain's failure wins; then an apply task
// that ended without a result ("log_based: apply task panicked: {}"); then
// the apply task's own failure; else its totals.
[[nodiscard]] MemberTotals run_overlapped(const std::function<void()>& drain, AbortOnDrop<ApplyResult> apply,
                                          const platform::CancelToken& cancel);

// What a follow phase's drain is given: the channel its windows go into
// (closed once the drain returns, however it returns), the applied position
// the apply task publishes, and the interrupt fired once the apply task has
// ended.
struct FollowChannels {
    WindowSender windows;
    platform::WatchReceiver applied;
    const platform::Interrupt* apply_gone = nullptr;
    // The windows the apply task hands back, for the drain to free.
    std::shared_ptr<SpentWindows> spent;
};

// The follow phase of a group on any source: spawns the apply task of
// `members` through `writes`, runs `drain` beside it (as `run_overlapped`) and
// gives one (rows, 1) pair per member.
[[nodiscard]] GroupCounts follow_group(std::vector<Member> members, std::shared_ptr<RunWrites> writes, uint64_t resume,
                                       const std::function<void(FollowChannels&)>& drain,
                                       const platform::CancelToken& cancel);

}  // namespace quarry::logbased::run
