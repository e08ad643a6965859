#pragma once
// A sleep that a cancel ends early.

#include <chrono>

#include "platform/cancel.h"

namespace quarry::platform {

// Sleeps for `duration` unless `cancel` fires first. Returns true when the
// whole time passed, false when the sleep was cut short by the cancel (or the
// token was cancelled already).
[[nodiscard]] bool sleep_for(std::chrono::nanoseconds duration, const CancelToken& cancel);

}  // namespace quarry::platform
