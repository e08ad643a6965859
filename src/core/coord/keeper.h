#pragma once
// The keeper: the background renewal of a change-capture run's claims.
//
// It is a task of its own (a joined thread) that sleeps one period, renews
// the run's claims, reads back which of them the run still holds, and raises
// the run's lost flag when one is gone. Ticks never overlap: the next sleep
// starts when a tick ends, and missed periods are not made up. Stopping it
// cancels its sleep and any statement under way, then joins the thread, so no
// renewal outlives its owner.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/debug.h"
#include "core/common/error.h"
#include "core/common/stderr.h"
#include "core/coord/lease.h"
#include "platform/cancel.h"
#include "platform/task.h"

namespace quarry::lease {

class Keeper {
public:
    using Tick = std::function<void(const platform::CancelToken&)>;

    // Runs `tick` every `period`; the first tick comes one period after the
    // start, never at once. Throws Transfer "lease keeper: {}" when its
    // thread cannot be started: claims nobody renews lapse under a live run.
    [[nodiscard]] static Keeper every(std::chrono::nanoseconds period, Tick tick);

    // The keeper of a tenure: renews `keys` of run `token` at `dest` and
    // raises `lost` when a claim is gone, then cancels `on_lost`, so that
    // whoever waits learns of the loss at once. The debug setting is read
    // here, on the caller's thread.
    template <ClaimStore S>
    [[nodiscard]] static Keeper for_tenure(std::shared_ptr<S> dest, std::vector<std::string> keys, std::string token,
                                           std::shared_ptr<std::atomic<bool>> lost, std::chrono::nanoseconds period,
                                           platform::CancelToken on_lost = {});

    Keeper(Keeper&&) noexcept = default;
    Keeper& operator=(Keeper&&) noexcept = default;
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    // Stops and joins, like `stop`.
    ~Keeper() { stop(); }

    // Ends the renewal: no tick starts after this, a tick under way is
    // cancelled, and the thread has ended when it returns.
    void stop() noexcept;

private:
    Keeper(std::shared_ptr<std::atomic<bool>> stop, platform::Task<void> task) noexcept
        : stop_(std::move(stop)), task_(std::move(task)) {}

    std::shared_ptr<std::atomic<bool>> stop_;
    platform::Task<void> task_;
};

// The second half of a tick: raises `lost` for every key of `keys` that is
// not in `held`, writing the loss line once per run (the first key to flip
// the flag).
void judge_claims(std::span<const std::string> keys, std::span<const std::string> held, std::atomic<bool>& lost);

// One tick: renew (a failure only noted when `debug`), then read the held
// claims (a failure ends the tick silently) and judge them.
template <ClaimStore S>
void keeper_tick(S& dest, std::span<const std::string> keys, std::string_view token, std::atomic<bool>& lost,
                 bool debug, const platform::CancelToken& cancel) {
    try {
        (void)dest.lease_renew(keys, token, cancel);
    } catch (const Error& e) {
        // A stop cuts the tick short; that is no renewal failure.
        if (cancel.cancelled()) return;
        if (debug) progress::write_stderr("[lease] renewal failed, retrying next tick: " + e.display() + "\n");
    }
    std::vector<std::string> held;
    try {
        held = dest.lease_unclaimed(token, cancel);
    } catch (const Error&) {
        return;
    }
    judge_claims(keys, held, lost);
}

template <ClaimStore S>
Keeper Keeper::for_tenure(std::shared_ptr<S> dest, std::vector<std::string> keys, std::string token,
                          std::shared_ptr<std::atomic<bool>> lost, std::chrono::nanoseconds period,
                          platform::CancelToken on_lost) {
    return every(
        period, [dest = std::move(dest), keys = std::move(keys), token = std::move(token), lost = std::move(lost),
                 on_lost = std::move(on_lost), debug = progress::debug_enabled()](const platform::CancelToken& cancel) {
            keeper_tick(*dest, keys, token, *lost, debug, cancel);
            if (lost->load()) on_lost.cancel();
        });
}

}  // namespace quarry::lease
