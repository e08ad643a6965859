#pragma once
// How a blocking wait learns that its caller gave up.
//
// Waits in the platform layer that sit on a socket or a condition variable
// look at the check every few tens of milliseconds and end with their own
// "cancelled" failure once it answers true. An empty check never cancels.

#include <chrono>
#include <functional>

namespace quarry::platform {

using CancelCheck = std::function<bool()>;

// How long a cancellable wait sleeps between two looks at its check.
inline constexpr std::chrono::milliseconds cancel_poll_interval{25};

[[nodiscard]] inline bool is_cancelled(const CancelCheck& check) {
    return check && check();
}

}  // namespace quarry::platform
