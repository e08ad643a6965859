#pragma once
// How a blocking wait learns that its caller gave up.
//
// Waits in the platform layer that sit on a socket or a condition variable
// look at the check every few tens of milliseconds and end with their own
// "cancelled" failure once it answers true. An empty check never cancels.

#include <chrono>
#include <functional>

#include "platform/cancel.h"

namespace quarry::platform {

using CancelCheck = std::function<bool()>;

// How long a cancellable wait sleeps between two looks at its check.
inline constexpr std::chrono::milliseconds cancel_poll_interval{25};

[[nodiscard]] inline bool is_cancelled(const CancelCheck& check) { return check && check(); }

// The check of a cancel token. It holds a share of the token, so it may
// outlive the caller's copy.
[[nodiscard]] inline CancelCheck check_of(const CancelToken& cancel) {
    return [cancel] { return cancel.cancelled(); };
}

}  // namespace quarry::platform
