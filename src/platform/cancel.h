#pragma once
// Cancellation of blocking work.
//
// A CancelToken is a shared handle: every copy sees the same state, and any
// holder may cancel. Blocking waits in this layer take a token and return
// early once it is cancelled; code that blocks elsewhere (a socket in poll(),
// libpq, libcurl) registers a callback with `on_cancel` that wakes it (write
// to an eventfd, PQcancel, abort the transfer). Callbacks run once, in the
// thread that cancels, and must not throw.

#include <functional>
#include <memory>
#include <stop_token>

namespace quarry::platform {

// Keeps a callback registered; deregisters on destruction. If the callback is
// running in another thread at that moment, the destructor waits for it, so
// whatever the callback touches may be destroyed right after.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration() = default;

    // Deregisters now (same guarantee as the destructor).
    void reset() noexcept { callback_.reset(); }

private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
    std::unique_ptr<Callback> callback_;
};

class CancelToken {
public:
    // A fresh token of its own, not cancelled.
    CancelToken();

    // Cancels: sets the state and runs every registered callback. Returns true
    // when this call made the change (false when the token was cancelled already).
    bool cancel() const noexcept;
    [[nodiscard]] bool cancelled() const noexcept;

    // A token that is cancelled (and abandoned) together with this one and
    // can also be cancelled on its own without touching this one.
    [[nodiscard]] CancelToken child() const;

    // The caller's second stop: cancels the token when it was not cancelled
    // yet, and also ends the clean-up that a cancel lets run to its end
    // (CleanupToken, in time_limit.h). Returns true when this call made the change.
    bool abandon() const noexcept;
    [[nodiscard]] bool abandoned() const noexcept;
    // Registers `fn` to run on abandonment; at once when abandoned already.
    [[nodiscard]] CancelRegistration on_abandon(std::function<void()> fn) const;

    // Registers `fn` to run on cancellation. If the token is already
    // cancelled, `fn` runs at once in the calling thread.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

    // For std::condition_variable_any waits.
    [[nodiscard]] std::stop_token stop_token() const noexcept;

private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quarry::platform
