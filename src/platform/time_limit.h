#pragma once
// Tokens that cancel themselves once a time limit has passed: for work that
// must run after its caller's own token was cancelled (the clean-up of a
// cancelled run) and still may not wait without end.

#include <chrono>

#include "platform/cancel.h"
#include "platform/sleep.h"
#include "platform/task.h"

namespace quarry::platform {

class TimeLimit {
public:
    // Starts the clock: `token()` is cancelled once `limit` has passed.
    explicit TimeLimit(std::chrono::nanoseconds limit)
        : timer_(Task<>::spawn([token = token_, limit](const CancelToken& own) {
              if (sleep_for(limit, own)) token.cancel();
          })) {}

    // Dropping the limit ends its timer at once and leaves the token as it is.
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    [[nodiscard]] const CancelToken& token() const noexcept { return token_; }

private:
    CancelToken token_;  // before the timer, which holds a share of it
    Task<> timer_;
};

// How long one clean-up may take before it is given up on.
inline constexpr std::chrono::seconds kCleanupLimit{30};

// The token of clean-up work: a roll-back, a give-back, a discard of what a
// run staged. The clean-up runs to its end after the run was cancelled (a
// run given up by its caller still leaves the destination as it found it),
// yet never waits without end: its token fires once `limit` has passed since
// the clean-up began, and at once when the run is abandoned (the caller's
// second stop). Whatever a clean-up cut short leaves behind lapses and is
// collected by a later run.
class CleanupToken {
public:
    // For clean-up that no run's stop reaches (a unit dropped on unwinding).
    explicit CleanupToken(std::chrono::nanoseconds limit = kCleanupLimit) : limit_(limit) {}
    explicit CleanupToken(const CancelToken& run, std::chrono::nanoseconds limit = kCleanupLimit)
        : limit_(limit), abandoned_(run.on_abandon([token = limit_.token()] { token.cancel(); })) {}

    CleanupToken(const CleanupToken&) = delete;
    CleanupToken& operator=(const CleanupToken&) = delete;

    [[nodiscard]] const CancelToken& token() const noexcept { return limit_.token(); }

private:
    TimeLimit limit_;
    CancelRegistration abandoned_;  // after the limit, whose token it cancels
};

}  // namespace quarry::platform
