#include "core/coord/keeper.h"

#include <algorithm>
#include <mutex>

#include "platform/sleep.h"

namespace quarry::lease {

Keeper Keeper::every(std::chrono::nanoseconds period, Tick tick) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto task =
        platform::Task<void>::spawn([stop, period, tick = std::move(tick)](const platform::CancelToken& cancel) {
            while (platform::sleep_for(period, cancel)) {
                if (stop->load()) return;
                try {
                    tick(cancel);
                } catch (...) {
                    // A tick reports its own failures; one that escapes must
                    // not end the renewal of the claims that still hold.
                }
            }
        });
    // The loop sleeps a whole period before anything else: a task that has
    // ended already never ran.
    if (task.finished()) {
        platform::TaskResult<void> never = task.join();
        throw Error::transfer("lease keeper: " +
                              (never.ok() ? std::string("its thread ended at once") : never.error().reason));
    }
    return Keeper(std::move(stop), std::move(task));
}

void Keeper::stop() noexcept {
    if (stop_) stop_->store(true);
    if (task_.joinable()) {
        task_.request_stop();
        (void)task_.join();
    }
}

void judge_claims(std::span<const std::string> keys, std::span<const std::string> held, std::atomic<bool>& lost) {
    // The line is written before the flag rises, so whoever sees the loss
    // finds its line already out; the lock keeps it to one line.
    static std::mutex once;
    for (const auto& key : keys) {
        if (std::find(held.begin(), held.end(), key) != held.end()) continue;
        if (lost.load()) return;
        std::lock_guard lock(once);
        if (lost.load()) return;
        progress::write_stderr("quarry: " + key +
                               ": another run collected this drain's claim; it stops before "
                               "its next write\n");
        lost.store(true);
        return;
    }
}

}  // namespace quarry::lease
