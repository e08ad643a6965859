#pragma once
// Tasks: OS threads owned by a handle that always joins.
//
// A task runs `fn(const CancelToken&)` on a thread of its own. The handle owns
// the thread: dropping it cancels the task's token (which wakes the task's
// cancellable waits and I/O) and joins. No thread is ever detached, so none
// outlives its owner.
//
// An exception that escapes `fn` ends the task; its join then yields a
// JoinError of kind Panic carrying the exception. A task whose thread could
// not be started yields a JoinError of kind Cancelled: it never ran.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/cancel.h"
#include "platform/inherit.h"

namespace quarry::platform {

struct JoinError {
    enum class Kind : uint8_t {
        Panic,      // an exception ended the task; `payload` holds it
        Cancelled,  // the task never ran to its end; `reason` says why
    };
    Kind kind = Kind::Panic;
    std::exception_ptr payload;
    std::string reason;
};

// What joining a task yields: the task's value or a JoinError.
template <class T>
class TaskResult {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static TaskResult of_value(Value v) { return TaskResult(std::in_place_index<0>, std::move(v)); }
    static TaskResult of_error(JoinError e) { return TaskResult(std::in_place_index<1>, std::move(e)); }

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    [[nodiscard]] Value& value() { return std::get<0>(v_); }
    [[nodiscard]] JoinError& error() { return std::get<1>(v_); }

private:
    template <size_t I, class A>
    TaskResult(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
    std::variant<Value, JoinError> v_;
};

namespace detail {

// Runs the task body and turns an escaping exception into a Panic.
template <class T, class F>
TaskResult<T> run_task_body(F& fn, const CancelToken& token) noexcept {
    try {
        if constexpr (std::is_void_v<T>) {
            fn(token);
            return TaskResult<T>::of_value({});
        } else {
            return TaskResult<T>::of_value(fn(token));
        }
    } catch (...) {
        return TaskResult<T>::of_error({JoinError::Kind::Panic, std::current_exception(), {}});
    }
}

inline JoinError thread_start_failure(const std::system_error& e) {
    return {JoinError::Kind::Cancelled, nullptr, std::string("could not start a thread: ") + e.what()};
}

}  // namespace detail

template <class T = void>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            state_ = std::move(other.state_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { stop_and_join(); }

    // Starts `fn(const CancelToken&)` on a new thread with a token of its own.
    template <class F>
    [[nodiscard]] static Task spawn(F fn) {
        return spawn_with(CancelToken(), std::move(fn));
    }
    // The same, with a token that is also cancelled when `parent` is.
    template <class F>
    [[nodiscard]] static Task spawn(const CancelToken& parent, F fn) {
        return spawn_with(parent.child(), std::move(fn));
    }

    // True while the handle holds a task that has not been joined.
    [[nodiscard]] bool joinable() const noexcept { return state_ != nullptr; }
    // True once the task's body has returned (or never started); true for an
    // empty handle.
    [[nodiscard]] bool finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->result.has_value();
    }
    // The task's own token: cancelling it asks the task to stop.
    [[nodiscard]] const CancelToken& token() const { return state_->token; }
    void request_stop() const {
        if (state_) state_->token.cancel();
    }

    // Waits at most `limit` for the task's body to return; true once it has
    // (or never started). Neither stops nor joins the task.
    [[nodiscard]] bool wait_for(std::chrono::nanoseconds limit) const {
        if (!state_) return true;
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, limit, [&] { return state_->result.has_value(); });
    }

    // Waits for the task and yields its result; the handle is empty afterwards.
    // Only for a joinable handle (JoinOnce wraps the "at most once" case).
    [[nodiscard]] TaskResult<T> join() {
        if (thread_.joinable()) thread_.join();
        return take();
    }
    // Waits for the task; if `cancel` fires first, asks the task to stop and
    // still waits for it, so the thread never outlives the join.
    [[nodiscard]] TaskResult<T> join(const CancelToken& cancel) {
        {
            std::unique_lock lock(state_->mu);
            if (!state_->cv.wait(lock, cancel.stop_token(), [&] { return state_->result.has_value(); }))
                state_->token.cancel();
        }
        return join();
    }

private:
    struct State {
        explicit State(CancelToken t) : token(std::move(t)) {}
        CancelToken token;
        std::mutex mu;
        std::condition_variable_any cv;
        std::optional<TaskResult<T>> result;
    };

    template <class F>
    static Task spawn_with(CancelToken token, F fn) {
        Task task;
        task.state_ = std::make_unique<State>(std::move(token));
        State* state = task.state_.get();
        const Inherited from = inherited();
        try {
            task.thread_ = std::thread([state, from, fn = std::move(fn)]() mutable {
                const InheritScope scope(from);
                std::optional<TaskResult<T>> result;
                {
                    // The body and its captures are gone before the result is published.
                    F body = std::move(fn);
                    result.emplace(detail::run_task_body<T>(body, state->token));
                }
                std::lock_guard lock(state->mu);
                state->result = std::move(result);
                state->cv.notify_all();
            });
        } catch (const std::system_error& e) {
            state->result.emplace(TaskResult<T>::of_error(detail::thread_start_failure(e)));
        }
        return task;
    }

    TaskResult<T> take() {
        TaskResult<T> result = std::move(*state_->result);
        state_.reset();
        return result;
    }

    void stop_and_join() noexcept {
        if (!state_) return;
        state_->token.cancel();
        if (thread_.joinable()) thread_.join();
        state_.reset();
    }

    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quarry::platform
