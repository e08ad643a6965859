#include "platform/semaphore.h"

namespace quarry::platform {

bool Semaphore::acquire(uint64_t n, const CancelToken& cancel) {
    std::unique_lock lock(mu_);
    if (cancel.cancelled()) return false;
    if (waiters_.empty() && available_ >= n) {
        available_ -= n;
        return true;
    }
    const auto me = waiters_.insert(waiters_.end(), n);
    const bool granted = cv_.wait(lock, cancel.stop_token(), [&] { return waiters_.begin() == me && available_ >= n; });
    waiters_.erase(me);
    if (granted) available_ -= n;
    // Served or gone, this waiter no longer blocks the ones behind it.
    cv_.notify_all();
    return granted;
}

bool Semaphore::try_acquire(uint64_t n) {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() || available_ < n) return false;
    available_ -= n;
    return true;
}

void Semaphore::release(uint64_t n) {
    {
        std::lock_guard lock(mu_);
        available_ += n;
    }
    cv_.notify_all();
}

uint64_t Semaphore::available() const {
    std::lock_guard lock(mu_);
    return available_;
}

size_t Semaphore::waiters() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

}  // namespace quarry::platform
