#include "platform/sleep.h"

#include <condition_variable>
#include <mutex>

namespace quarry::platform {

bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& cancel) {
    if (cancel.cancelled()) return false;
    if (duration <= std::chrono::nanoseconds::zero()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies `cv` but the cancel, so the predicate is only the cancel.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    cv.wait_until(lock, cancel.stop_token(), deadline, [] { return false; });
    return !cancel.cancelled();
}

}  // namespace quarry::platform
