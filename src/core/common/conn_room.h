#pragma once
// How many lanes the servers at both ends can still take connections for: a
// lane costs each end one connection, and a server refuses every client
// beyond its max_connections (less the slots it keeps for superusers and
// reserved roles), beyond a role's CONNECTION LIMIT and beyond a database's
// CONNECTION LIMIT. Both ends of a transfer may be one server, one role and
// one database; their needs then add up against the same limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/server_room.h"

namespace quarry {

// One end of the transfer: its room and what it opens per lane.
struct ConnEnd {
    std::string_view label;  // "postgres source", "postgres destination"
    ConnRoom room;
};

// One limit that ends draw on: a server's max_connections, a role's or a
// database's CONNECTION LIMIT, with the ends that share it counted together.
struct SharedLimit {
    uint64_t free = 0;         // connections it still gives
    std::vector<size_t> ends;  // the indexes of the ends that draw on it
    std::string text;          // "postgres destination: max_connections 100 with 3 reserved, 97 in use"
};
// Every limit the ends draw on, in the order the ends first name them.
[[nodiscard]] std::vector<SharedLimit> shared_limits(std::span<const ConnEnd> ends);

// The number of lanes up to `wanted` for which every end can open one more
// connection per lane, with the ends that share a server, a role or a
// database counted together; 0 when not even one lane fits. `limit` says
// which limit decided, when it is below `wanted`.
struct LaneRoom {
    uint64_t lanes = 0;
    std::string limit;  // "postgres destination: max_connections 100 with 3 reserved, 97 in use"
    std::vector<size_t> ends;  // the indexes of the ends that draw on that limit
};
[[nodiscard]] LaneRoom lanes_by_connections(uint64_t wanted, std::span<const ConnEnd> ends);

}  // namespace quarry
