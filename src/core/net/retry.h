#pragma once
// The retry ladder the engine's web clients share (S3, GitHub's REST API):
// three attempts of one request, 500 ms and then 1000 ms apart, for the
// failures that a later attempt may not meet (no answer, a 5xx). One table,
// so the clients back off alike; the wait is a function, so C++ tests can
// count the waits instead of sleeping them.

#include <array>
#include <chrono>
#include <functional>

namespace quarry::platform {
class CancelToken;
}

namespace quarry::net {

// The waits after attempts 1 and 2 of one request; the third attempt's
// failure is final.
inline constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits{std::chrono::milliseconds(500),
                                                                        std::chrono::milliseconds(1000)};

// A wait between two attempts (or any other wait a client makes before it
// sends again). Throws Cancelled when `cancel` fires first. The engine's
// default is `scaled_sleep` under the client's label.
using RetryWait = std::function<void(std::chrono::milliseconds, const platform::CancelToken&)>;

}  // namespace quarry::net
