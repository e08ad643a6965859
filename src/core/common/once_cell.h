#pragma once
// A value filled at most once, on first use, by whichever caller needs it
// first: the others wait for that fill, each as long as its own cancel
// allows, and no lock is held while the filler works. A failed fill leaves
// the cell empty and the next caller fills it anew. A filled value never
// changes, so the reference `get` returns stays valid as long as the cell.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/common/error.h"
#include "platform/cancel.h"

namespace quarry {

template <class T>
class OnceCell {
public:
    // The value, filled by `fill` (a callable returning T) when the cell is
    // empty. What `fill` throws comes out unchanged. Throws Cancelled
    // "{label}: cancelled" when `cancel` fires while it waits for another
    // caller's fill.
    template <class Fill>
    [[nodiscard]] const T& get(Fill&& fill, const platform::CancelToken& cancel, std::string_view label) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (value_) return *value_;
            if (!filling_) break;
            filled_.wait(lock, cancel.stop_token(), [&] { return value_.has_value() || !filling_; });
            if (!value_ && filling_) throw Error::cancelled(std::string(label) + ": cancelled");
        }
        filling_ = true;
        lock.unlock();
        try {
            T value = std::forward<Fill>(fill)();
            lock.lock();
            value_.emplace(std::move(value));
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            filling_ = false;
            filled_.notify_all();
            throw;
        }
        filling_ = false;
        filled_.notify_all();
        return *value_;
    }

    [[nodiscard]] bool filled() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any filled_;
    bool filling_ = false;
    std::optional<T> value_;
};

}  // namespace quarry
