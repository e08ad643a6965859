#pragma once
// The graceful stop of log-based runs.
//
// The stop flag REQUESTED is set by `request_stop` and by the first SIGTERM
// that arrives while a drain runs; the drains read it and wind down through
// their normal path. A second SIGTERM does not wait: it ends the process by
// the signal's default action.
//
// The handler is installed only while at least one Guard lives (each drain
// holds one). The first guard clears the flag and installs the handler,
// chaining to a plain handler the host had; it leaves alone a host that
// ignores SIGTERM or handles it with SA_SIGINFO, and installs nothing when
// QUARRY_GRACEFUL_STOP is "0". The last guard restores the host's complete
// previous action (handler, mask and flags).

#include <atomic>
#include <cstdint>

namespace quarry::shutdown {

inline std::atomic<bool> REQUESTED{false};
// SIGTERMs taken by on_sigterm since the first guard of the current drain set.
inline std::atomic<uint64_t> SIGNALS{0};

// Sets the stop flag and makes the stop descriptor readable.
void request_stop() noexcept;
// An eventfd that turns readable with the stop flag (the SIGTERM handler
// writes it too: write(2) is async-signal-safe), so that a wait in poll()
// sees a stop at once. Created on first use; -1 if it could not be.
[[nodiscard]] int stop_fd() noexcept;
[[nodiscard]] inline bool stop_requested() noexcept { return REQUESTED.load(); }

// The SIGTERM handler (only atomics and async-signal-safe calls).
void on_sigterm(int signal);

class Guard {
public:
    [[nodiscard]] static Guard install();

    Guard(Guard&& other) noexcept : live_(other.live_) { other.live_ = false; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

private:
    Guard() = default;
    bool live_ = true;
};

}  // namespace quarry::shutdown
