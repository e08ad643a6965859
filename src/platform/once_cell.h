#pragma once
// A value filled once, by the first caller that needs it, while the other
// callers wait; a fill that fails leaves the cell empty, so the next caller
// fills it anew. For data a whole run reads and must see the same (a ref
// resolved once, a listing fetched once), shared by the run's threads.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/cancel.h"

namespace quarry::platform {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, after `fill()` has made it when the cell was empty. One fill
    // runs at a time; its failure propagates to its own caller only, and a
    // waiting caller then runs its own fill. Null when `cancel` fires while
    // waiting for another caller's fill. A filled value never changes, so the
    // reference stays valid for the life of the cell.
    template <class Fill>
    [[nodiscard]] const T* get(Fill&& fill, const CancelToken& cancel) {
        std::unique_lock lock(mu_);
        while (!value_ && filling_)
            if (!cv_.wait(lock, cancel.stop_token(), [this] { return value_ || !filling_; })) return nullptr;
        if (value_) return &*value_;
        filling_ = true;
        lock.unlock();
        try {
            T made = fill();
            lock.lock();
            value_.emplace(std::move(made));
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            filling_ = false;
            cv_.notify_all();
            throw;
        }
        filling_ = false;
        cv_.notify_all();
        return &*value_;
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<T> value_;
    bool filling_ = false;
};

}  // namespace quarry::platform
