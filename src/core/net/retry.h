#pragma once
// The retry ladder of the engine's web clients: a request goes at most once
// more than there are waits, and after a failed attempt the client waits the
// next step of the table. The waits go through `scaled_sleep` unless a test
// hands in its own, so the C++ tests can watch them without sleeping.

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string_view>

namespace quarry::platform {
class CancelToken;
}

namespace quarry::net {

// One wait between two attempts. Throws Cancelled when `cancel` fires first.
using RetryWait = std::function<void(std::chrono::milliseconds, const platform::CancelToken&)>;

// Three attempts, 500 ms and 1000 ms apart: the S3, Cloud Storage and GitHub
// clients' ladder.
inline constexpr std::array<std::chrono::milliseconds, 2> kLadderWaits{std::chrono::milliseconds(500),
                                                                       std::chrono::milliseconds(1000)};

struct Ladder {
    std::span<const std::chrono::milliseconds> waits = kLadderWaits;
    // Empty: `scaled_sleep` under `label`.
    RetryWait wait;
    std::string_view label;

    [[nodiscard]] size_t attempts() const noexcept { return waits.size() + 1; }
    // Whether `attempt` (0 first) is the last one.
    [[nodiscard]] bool last(size_t attempt) const noexcept { return attempt >= waits.size(); }
    // The wait after `attempt` (0 first), which must not be the last.
    void pause(size_t attempt, const platform::CancelToken& cancel) const;
};

}  // namespace quarry::net
