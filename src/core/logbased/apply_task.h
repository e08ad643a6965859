#pragma once
// The apply task of a change-capture group's follow phase: it takes sealed
// windows off the window channel, applies every member's part of each window
// in a write unit of its own under the run's lease (or, for a store that
// takes a window whole, every member's part in one unit), makes the member's
// new watermark durable with that unit (or, for a store that stores marks
// after the members' units, with one more unit for all of them), and only
// then publishes the window's end as the applied position, which the follow
// loop confirms to the source. For a store that takes a window's members
// together, no member's unit commits before every member's unit has applied
// its part and run all its close short of the commit.
//
// The task runs on a thread of its own, held by an `AbortOnDrop`; the lanes
// of one window run on threads of their own, at most the destination's lane
// count at a time, and are all joined before the next window is taken.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/common/panic.h"
#include "core/common/progress_counters.h"
#include "core/common/run_context.h"
#include "core/coord/lease.h"
#include "core/coord/tenure.h"
#include "core/logbased/change_store.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"
#include "platform/queue.h"
#include "platform/socket.h"
#include "platform/task.h"
#include "platform/watch.h"

namespace quarry::logbased::run {

// The unit a member's partial windows went into, held open until its
// transaction's last window closes it; the rows applied in it so far.
struct HeldPart {
    std::optional<lease::Tenure::Held> unit;
    uint64_t rows = 0;
};

// The one unit a window's members went into while their transaction came in
// parts, for a store that takes a window in one unit: held open until the
// transaction's last window closes it; each member's rows applied in it so
// far.
struct HeldWindow {
    std::optional<lease::Tenure::Held> unit;
    std::vector<uint64_t> rows;
};

// The run's writes as the apply lanes make them: one unit of the destination
// per member and window, opened and closed under the run's tenure, so every
// open re-checks the run's claim and every close proves it. Each of
// `first_marks` is made durable with the first unit its member table closes,
// beside that unit's watermark. Lanes of one window use it concurrently; the
// tenure must outlive it.
class RunWrites {
public:
    RunWrites(lease::Tenure& tenure, std::shared_ptr<ChangeStore> dest, std::vector<lease::Watermark> first_marks = {})
        : tenure_(tenure), dest_(std::move(dest)), first_marks_(std::move(first_marks)) {}
    RunWrites(const RunWrites&) = delete;
    RunWrites& operator=(const RunWrites&) = delete;

    // How many members of a window may be applied at once (at least 1);
    // asked for every window.
    [[nodiscard]] size_t apply_lanes() const noexcept { return dest_->apply_lanes(); }
    // How many units the destination can hold open at once.
    [[nodiscard]] size_t units_at_once() const noexcept { return dest_->units_at_once(); }
    // Whether one unit may hold every member's table (ChangeStore::unit_spans_tables).
    [[nodiscard]] bool unit_spans_tables() const noexcept { return dest_->unit_spans_tables(); }

    // One member in one unit: open, apply, close with its watermark; a unit
    // that fails anywhere goes unclosed, so nothing of it is durable. The
    // member's applied rows; nothing at all for a member whose stored
    // watermark is at or past the window's end. A partial window goes into
    // `held` (opened by the first, then kept open) and gives no rows yet;
    // the window after it applies into that unit too and closes it.
    // `stage_member` and `close_member` are its two halves.
    [[nodiscard]] uint64_t apply_member(const Member& member, const DrainOutcome& window,
                                        const platform::CancelToken& cancel, HeldPart* held = nullptr);

    // A member's unit of a window with its part applied, and for a store
    // whose windows go together (WindowUnits::Together) its close prepared:
    // only the close with `marks` is left.
    struct Staged {
        lease::Tenure::Held unit;
        std::vector<lease::Watermark> marks;
        uint64_t rows = 0;
    };
    // The first half of `apply_member`: the member's unit opened (or taken
    // from `held`), its part applied, its close prepared where the store's
    // windows go together; none where `apply_member` closes nothing. A
    // failure leaves nothing of the member's unit and settles it as failed.
    [[nodiscard]] std::optional<Staged> stage_member(const Member& member, const DrainOutcome& window,
                                                     const platform::CancelToken& cancel, HeldPart* held = nullptr);
    // The second half: the unit closed with its marks and the member
    // settled; the member's rows.
    [[nodiscard]] uint64_t close_member(const Member& member, Staged staged, const platform::CancelToken& cancel);

    // A member's part of a window whose watermark is held back.
    struct Pending {
        uint64_t rows = 0;
        // The member's marks (its watermark, and its first mark while that
        // is still to be written), empty when the member took no part.
        std::vector<lease::Watermark> marks;
        uint64_t pin = 0;  // the unit's pin (lease::Unit::unit_pin)
    };
    // One member in one unit closed without its watermark: open, apply,
    // close; the part is durable, the watermark is the caller's to store
    // (`store_marks`). Never settles the member. A member whose stored
    // watermark is at or past the window's end takes no part; a held unit
    // (see apply_member) is applied into and closed.
    [[nodiscard]] Pending apply_member_pending(const Member& member, const DrainOutcome& window,
                                               const platform::CancelToken& cancel, HeldPart* held = nullptr);
    // The pin of units over `tables` read again within it (lease::Tenure::hold_pin).
    [[nodiscard]] uint64_t hold_pin(std::span<const std::string> tables, uint64_t pin,
                                    const platform::CancelToken& cancel) {
        return tenure_.hold_pin(tables, pin, cancel);
    }
    // Opens one unit over the marks' tables within `pin` and closes it with
    // the marks; a first mark among them counts as written once it closed.
    void store_marks(std::span<const lease::Watermark> marks, uint64_t pin, const platform::CancelToken& cancel);
    // The store's bookkeeping learns how a member's window ended.
    void settle(const Member& member, bool ok) { dest_->settle(member.dest_table, member.source_id, ok); }

    // Every member of a window in one unit: open it over the members' tables,
    // apply them all through the store's group apply (at most `lanes` at a
    // time), close it with every member's watermark. A failure anywhere
    // leaves the unit unclosed, so nothing of the window is durable for any
    // member. Members whose stored watermark is at or past the window's end
    // take no part and get nothing. The members' applied rows, in order. A
    // partial window goes into `held` (opened by the first, then kept open)
    // and gives no rows yet; the window after it applies into that unit too
    // and closes it. `in_turn`: the members go through the store's `apply`
    // one after another instead of its group apply.
    [[nodiscard]] std::vector<uint64_t> apply_window(std::span<const Member> members, const DrainOutcome& window,
                                                     size_t lanes, const platform::CancelToken& cancel,
                                                     HeldWindow* held = nullptr, bool in_turn = false);

    // How the store spreads a window over units.
    [[nodiscard]] WindowUnits window_units() const noexcept { return dest_->window_units(); }

    // Cancelled once the run is known to have lost a claim; `lost_error` is
    // then the refusal the task ends with.
    [[nodiscard]] const platform::CancelToken& lost_signal() const noexcept { return tenure_.lost_signal(); }
    [[nodiscard]] Error lost_error() const { return tenure_.lost_error(); }

private:
    // The member's unit's marks: its watermark, and its first mark while
    // that is still to be written.
    [[nodiscard]] std::vector<lease::Watermark> marks_of(const lease::Watermark& mark);
    void first_written(const std::string& dest_table);

    lease::Tenure& tenure_;
    std::shared_ptr<ChangeStore> dest_;
    std::mutex first_mu_;
    // Written with the first unit each of their members closes, then dropped.
    std::vector<lease::Watermark> first_marks_;
};

// Serial and Parallel: one unit per member, one after another or up to the
// lane count at once (for a store whose windows go together, every unit
// staged before any closes). Whole: one unit for every member of the window.
// Pending: one unit per member without its watermark (one after another, or
// up to the lane count at once), then one unit for the watermarks of every
// member that succeeded. InTurn: one unit for every member, applied one after
// another (a transaction in parts, or a window whose members go together,
// over more members than the destination holds units open at once).
enum class ApplyWay : uint8_t { Serial, Parallel, Whole, Pending, InTurn };
// A store that takes a window in one unit always goes the whole way; one
// that stores marks after the members' units goes the pending way with two
// or more members.
[[nodiscard]] ApplyWay choose_way(WindowUnits units, size_t members, size_t lanes) noexcept;
[[nodiscard]] inline ApplyWay choose_way(size_t members, size_t lanes) noexcept {
    return choose_way(WindowUnits::PerMember, members, lanes);
}

// Windows the apply task is done with, handed back to the drain, which frees
// them before it reads on: their heap was made on the drain's thread and is
// freed there faster, and the apply task goes on to the next window at once
// instead of waiting on the frees while the destination idles. At most one
// is held: a window handed back while another still waits frees that one on
// the apply task's thread, so a drain that never takes them holds no more
// than one window besides those the follow counts.
class SpentWindows {
public:
    void put(DrainOutcome window);
    // Frees what is held, on the calling thread.
    void free_all();

private:
    std::mutex mu_;
    std::optional<DrainOutcome> held_;
};

// The task's body: rows applied per member over the whole follow phase, once
// the window channel has closed. A failed window ends it with its error;
// nothing of that window is published and both channels close. A window
// that holds no part of an earlier one, whose units commit together or not
// at all, and whose unit the destination ended on a lock (LockEnded), is
// taken back whole and applied again after a short pause, in one unit where
// the store's unit may hold every member's table: units of their own, each
// waiting for the others before it commits, could meet the lock's other
// party between them again. After three such tries the call fails with
// Locked, naming the lock and who held it. A claim known
// lost ends it at once with the run's `lost_error`: the wait for the next
// window and the window under way are cut short, and no unit opens after it. `debug`
// (QUARRY_DEBUG, read by the spawning thread) writes one line per window.
[[nodiscard]] std::vector<uint64_t> apply_windows(std::vector<Member> members, std::shared_ptr<RunWrites> writes,
                                                  platform::Receiver<DrainOutcome> windows,
                                                  platform::WatchSender applied, bool debug,
                                                  const platform::CancelToken& cancel,
                                                  const std::shared_ptr<SpentWindows>& spent = nullptr);

// What the apply task gives when it ends on its own: the member totals, or the
// error of the window that failed.
using ApplyResult = std::variant<std::vector<uint64_t>, Error>;

// The text of a task that ended without a result: what escaped it, or why it
// never ran to its end.
[[nodiscard]] std::string join_failure_text(const platform::JoinError& e);
// Transfer "log_based: apply task panicked: {}".
[[nodiscard]] Error apply_task_panicked(const platform::JoinError& e);

// One spawned task tied to its holder: dropping the holder while it still
// holds the task cancels the task's waits and joins it, so nothing outlives
// the holder. The task works for the spawning thread's call (its progress
// counters).
template <class T>
class AbortOnDrop {
public:
    // `fn(const CancelToken&) -> T` starts at once on a thread of its own,
    // under a token that the stop of the thread's call cancels too.
    template <class F>
    [[nodiscard]] static AbortOnDrop spawn(F fn) {
        progress::Counters* counters = progress::current();
        return AbortOnDrop(platform::Task<T>::spawn(
            run_context::call_cancel(), [counters, fn = std::move(fn)](const platform::CancelToken& c) mutable {
                progress::Adopt adopt(counters);
                return fn(c);
            }));
    }

    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&&) noexcept = default;

    // Waits for the task: its output, or the failure that ended it without
    // one. When `cancel` fires first the task is asked to stop and still
    // waited for.
    [[nodiscard]] platform::TaskResult<T> join(const platform::CancelToken& cancel) && {
        if (!task_.joinable()) panic("joined once");
        return task_.join(cancel);
    }
    [[nodiscard]] bool finished() const { return task_.finished(); }

private:
    explicit AbortOnDrop(platform::Task<T> task) : task_(std::move(task)) {}
    platform::Task<T> task_;
};

// Spawns `apply_windows` as the group's apply task. A task that is cancelled
// (its holder dropped) or ends by anything but a quarry::Error ends without a
// result; its join gives the failure instead. `ended`, when given, is fired
// once the task has ended, however it ended, and both channels are closed:
// a drain waits on it to learn at once that nothing more will be applied.
[[nodiscard]] AbortOnDrop<ApplyResult> spawn_apply_task(std::vector<Member> members, std::shared_ptr<RunWrites> writes,
                                                        platform::Receiver<DrainOutcome> windows,
                                                        platform::WatchSender applied,
                                                        std::shared_ptr<platform::Interrupt> ended = nullptr,
                                                        std::shared_ptr<SpentWindows> spent = nullptr);

}  // namespace quarry::logbased::run
