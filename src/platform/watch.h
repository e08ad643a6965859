#pragma once
// A latest-value channel of one unsigned 64-bit value: one writer publishes,
// any number of readers read the newest value (never a history) and may wait
// for the next change. Dropping the writer closes the channel; readers keep
// the last value and their waits end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/cancel.h"

namespace quarry::platform {

namespace watch_detail {
// A descriptor made readable by every send and by the close, for a reader
// that waits on sockets as well; -1 until a reader asks for it.
int make_signal();
void ring_signal(int fd) noexcept;
void clear_signal(int fd) noexcept;
void close_signal(int fd) noexcept;

struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { close_signal(signal); }

    std::mutex mu;
    std::condition_variable_any changed;
    uint64_t value = 0;
    uint64_t version = 0;  // bumped by every send
    bool closed = false;
    int signal = -1;
    // The descriptor is readable: a send or the close rang it and no reader
    // has cleared it since. Read and set under `mu`, so that neither a send
    // rings, nor a reader clears, one that needs nothing.
    bool rung = false;

    void ring() noexcept {
        if (signal < 0 || rung) return;
        ring_signal(signal);
        rung = true;
    }
};
}  // namespace watch_detail

class WatchReceiver;

class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    void send(uint64_t value) {
        {
            std::lock_guard lock(state_->mu);
            state_->value = value;
            ++state_->version;
            state_->ring();
        }
        state_->changed.notify_all();
    }
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->closed = true;
            state_->ring();
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    friend std::pair<WatchSender, WatchReceiver> watch_channel(uint64_t initial);
    explicit WatchSender(std::shared_ptr<watch_detail::State> s) : state_(std::move(s)) {}
    std::shared_ptr<watch_detail::State> state_;
};

// Copies are independent readers; each remembers which value it has seen.
class WatchReceiver {
public:
    // The newest value, without waiting; marks it seen.
    [[nodiscard]] uint64_t latest() {
        std::lock_guard lock(state_->mu);
        seen_ = state_->version;
        return state_->value;
    }
    // Waits until a value this reader has not seen arrives (true), or the
    // channel is closed or `cancel` fires (false).
    [[nodiscard]] bool changed(const CancelToken& cancel) {
        std::unique_lock lock(state_->mu);
        state_->changed.wait(lock, cancel.stop_token(), [&] { return state_->version != seen_ || state_->closed; });
        return state_->version != seen_ && !cancel.cancelled();
    }
    // As `changed`, but also false once `until` has passed.
    template <class Clock, class Duration>
    [[nodiscard]] bool changed_until(const CancelToken& cancel, std::chrono::time_point<Clock, Duration> until) {
        std::unique_lock lock(state_->mu);
        state_->changed.wait_until(lock, cancel.stop_token(), until,
                                   [&] { return state_->version != seen_ || state_->closed; });
        return state_->version != seen_ && !cancel.cancelled();
    }
    [[nodiscard]] bool closed() const {
        std::lock_guard lock(state_->mu);
        return state_->closed;
    }
    // A descriptor that turns readable at the next send or at the close, and
    // stays so until `clear_signal`: one reader of the channel may poll it
    // beside its sockets. Clear it before reading the value, so that a send
    // in between is not missed.
    [[nodiscard]] int signal_fd() {
        std::lock_guard lock(state_->mu);
        if (state_->signal < 0) state_->signal = watch_detail::make_signal();
        return state_->signal;
    }
    void clear_signal() {
        std::lock_guard lock(state_->mu);
        if (!state_->rung) return;
        watch_detail::clear_signal(state_->signal);
        state_->rung = false;
    }

private:
    friend std::pair<WatchSender, WatchReceiver> watch_channel(uint64_t initial);
    explicit WatchReceiver(std::shared_ptr<watch_detail::State> s) : state_(std::move(s)) {}
    std::shared_ptr<watch_detail::State> state_;
    uint64_t seen_ = 0;
};

[[nodiscard]] inline std::pair<WatchSender, WatchReceiver> watch_channel(uint64_t initial) {
    auto state = std::make_shared<watch_detail::State>();
    state->value = initial;
    return {WatchSender(state), WatchReceiver(state)};
}

}  // namespace quarry::platform
