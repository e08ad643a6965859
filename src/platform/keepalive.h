#pragma once
// How every database connection of the engine notices a peer that went
// silent: TCP keepalive probes on an idle connection, and a limit on how long
// sent data may stay unacknowledged. The engine's own clients, libpq and the
// MySQL library's connections all set them.

#include <chrono>

namespace quarry::platform {

struct KeepAlive {
    std::chrono::seconds idle;      // quiet time before the first probe
    std::chrono::seconds interval;  // between probes
    int count;                      // unanswered probes that end the connection
    // How long written data may stay unacknowledged before the connection
    // ends; as long as the probes take to give up.
    std::chrono::milliseconds user_timeout;
};

inline constexpr KeepAlive kKeepAlive{std::chrono::seconds(60), std::chrono::seconds(10), 6, std::chrono::seconds(120)};

// Every MySQL connection's, the engine's own client and the pooled library
// connections alike: probes after 30 s of quiet, every 10 s, three of them;
// unacknowledged data ends the connection when the probes would.
inline constexpr KeepAlive kMyKeepAlive{std::chrono::seconds(30), std::chrono::seconds(10), 3,
                                        std::chrono::seconds(60)};

// SO_KEEPALIVE with the given probes, and TCP_USER_TIMEOUT, on a connected
// TCP socket; failures ignored.
void apply_keepalive(int fd, const KeepAlive& keepalive) noexcept;

}  // namespace quarry::platform
