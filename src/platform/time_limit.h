#pragma once
// A token that cancels itself once a time limit has passed: for work that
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

}  // namespace quarry::platform
