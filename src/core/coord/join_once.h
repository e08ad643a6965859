#pragma once
// A one-shot join of a loader's own background task.
//
// The first `join` takes the task out, whatever happens next; every later
// `join` yields nothing at once. A join whose caller is cancelled asks the
// task to stop and still waits for it: the thread never outlives the join.

#include <chrono>
#include <optional>
#include <utility>

#include "platform/cancel.h"
#include "platform/task.h"

namespace quarry {

template <class T>
class JoinOnce {
public:
    JoinOnce() = default;
    explicit JoinOnce(platform::Task<T> task) : task_(std::move(task)) {}

    [[nodiscard]] std::optional<platform::TaskResult<T>> join(const platform::CancelToken& cancel) {
        std::optional<platform::Task<T>> task = std::exchange(task_, std::nullopt);
        if (!task || !task->joinable()) return std::nullopt;
        return task->join(cancel);
    }

    // Gives the task `grace` to end on its own, then asks it to stop and
    // waits for it: for a task that may sit in a wait only its cancel ends.
    [[nodiscard]] std::optional<platform::TaskResult<T>> join_within(std::chrono::nanoseconds grace) {
        std::optional<platform::Task<T>> task = std::exchange(task_, std::nullopt);
        if (!task || !task->joinable()) return std::nullopt;
        if (!task->wait_for(grace)) task->request_stop();
        return task->join();
    }

    // True until the first join.
    [[nodiscard]] bool holds() const noexcept { return task_.has_value() && task_->joinable(); }

    // Asks the task to stop without joining (the join, or dropping this, joins).
    void request_stop() const {
        if (task_) task_->request_stop();
    }

private:
    std::optional<platform::Task<T>> task_;
};

}  // namespace quarry
