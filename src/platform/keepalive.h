#pragma once
// How every database connection of the engine notices a peer that went
// silent: TCP keepalive probes on an idle connection, and a limit on how long
// sent data may stay unacknowledged. Both the engine's own client and libpq
// connections use these numbers.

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

inline constexpr KeepAlive kKeepAlive{std::chrono::seconds(60), std::chrono::seconds(10), 6,
                                      std::chrono::seconds(120)};

}  // namespace quarry::platform
