#pragma once
// A set of tasks joined in the order in which they end.
//
// Each task gets a child of the set's token, so cancelling the set's parent
// (or `cancel_all`) reaches every task. Dropping the set cancels the tasks
// that were not joined yet and joins them all.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/task.h"

namespace quarry::platform {

template <class T = void>
class JoinSet {
public:
    JoinSet() : JoinSet(CancelToken()) {}
    explicit JoinSet(CancelToken parent) : parent_(std::move(parent)), shared_(std::make_unique<Shared>()) {}
    JoinSet(JoinSet&&) noexcept = default;
    JoinSet& operator=(JoinSet&& other) noexcept {
        if (this != &other) {
            shutdown();
            parent_ = std::move(other.parent_);
            shared_ = std::move(other.shared_);
            entries_ = std::move(other.entries_);
        }
        return *this;
    }
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    ~JoinSet() { shutdown(); }

    // Starts `fn(const CancelToken&)` on a new thread. Never throws for want of
    // a thread: such a task ends at once with a JoinError of kind Cancelled.
    template <class F>
    void spawn(F fn) {
        Entry& entry = entries_.emplace_back(parent_.child());
        entry.self = std::prev(entries_.end());
        Shared* shared = shared_.get();
        Entry* slot = &entry;
        const Inherited from = inherited();
        try {
            entry.thread = std::thread([shared, slot, from, fn = std::move(fn)]() mutable {
                const InheritScope scope(from);
                std::optional<TaskResult<T>> result;
                {
                    // The body and its captures are gone before the task counts as ended.
                    F body = std::move(fn);
                    result.emplace(detail::run_task_body<T>(body, slot->token));
                }
                std::lock_guard lock(shared->mu);
                slot->result = std::move(result);
                shared->ended.push_back(slot);
                shared->cv.notify_all();
            });
        } catch (const std::system_error& e) {
            std::lock_guard lock(shared->mu);
            slot->result.emplace(TaskResult<T>::of_error(detail::thread_start_failure(e)));
            shared->ended.push_back(slot);
        }
    }

    // Waits for the next task to end and yields its result; absent when the
    // set holds no task.
    [[nodiscard]] std::optional<TaskResult<T>> join_next() {
        if (entries_.empty()) return std::nullopt;
        Entry* entry = nullptr;
        {
            std::unique_lock lock(shared_->mu);
            shared_->cv.wait(lock, [&] { return !shared_->ended.empty(); });
            entry = shared_->ended.front();
            shared_->ended.pop_front();
        }
        if (entry->thread.joinable()) entry->thread.join();
        std::optional<TaskResult<T>> result = std::move(entry->result);
        entries_.erase(entry->self);
        return result;
    }

    // Tasks spawned and not yet joined.
    [[nodiscard]] size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    // Asks every task not yet joined to stop.
    void cancel_all() const noexcept {
        for (const Entry& e : entries_) e.token.cancel();
    }

private:
    struct Entry {
        explicit Entry(CancelToken t) : token(std::move(t)) {}
        CancelToken token;
        std::thread thread;
        std::optional<TaskResult<T>> result;  // written under Shared::mu
        typename std::list<Entry>::iterator self;
    };
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Entry*> ended;
    };

    void shutdown() noexcept {
        cancel_all();
        for (Entry& e : entries_)
            if (e.thread.joinable()) e.thread.join();
        entries_.clear();
    }

    CancelToken parent_;
    std::unique_ptr<Shared> shared_;  // stable address for the threads
    std::list<Entry> entries_;        // stable addresses for the threads
};

}  // namespace quarry::platform
