#pragma once
// A counting semaphore whose waiters take several permits at once.
//
// Waiters are served first come, first served: a waiter that asks for many
// permits is not overtaken by later waiters that ask for fewer, so it cannot
// starve. `try_acquire` succeeds only when nobody is waiting.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/cancel.h"

namespace quarry::platform {

class Semaphore {
public:
    explicit Semaphore(uint64_t permits) : available_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits until `n` permits can be taken at once and takes them. Returns
    // false, having taken nothing, when `cancel` fires first. Asking for more
    // permits than will ever be released waits until the cancel.
    [[nodiscard]] bool acquire(uint64_t n, const CancelToken& cancel);
    // Takes `n` permits if they are free now and nobody waits.
    [[nodiscard]] bool try_acquire(uint64_t n);
    // Gives `n` permits (back).
    void release(uint64_t n);

    [[nodiscard]] uint64_t available() const;
    // Callers waiting in `acquire` now.
    [[nodiscard]] size_t waiters() const;

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    uint64_t available_;
    std::list<uint64_t> waiters_;  // permits asked for, in arrival order
};

}  // namespace quarry::platform
