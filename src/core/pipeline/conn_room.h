#pragma once
// How many lanes the servers at both ends can still take connections for: a
// lane costs each end one connection, and a server refuses every client
// beyond its max_connections (less the slots it keeps for superusers and
// reserved roles), beyond a role's CONNECTION LIMIT and beyond a database's
// CONNECTION LIMIT. Both ends of a transfer may be one server, one role and
// one database; their needs then add up against the same limit.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::pipeline {

// What one end's server will still give this client, read in one statement.
struct ConnRoom {
    std::string server;    // the server's identity: equal texts name one server
    std::string role;      // the role the end connects as
    std::string database;  // the database it connects to
    uint64_t server_free = 0;              // connections left below the reserved slots
    std::optional<uint64_t> role_free;     // none: the role has no limit (or is exempt)
    std::optional<uint64_t> database_free; // none: the database has no limit (or the role is exempt)
    std::string server_text;    // "max_connections 100 with 3 reserved, 97 in use"
    std::string role_text;      // "role app: CONNECTION LIMIT 5, 4 in use"; empty without a limit
    std::string database_text;  // "database db: CONNECTION LIMIT 5, 4 in use"; empty without a limit
};

// One end of the transfer: its room and what it opens per lane.
struct ConnEnd {
    std::string_view label;  // "postgres source", "postgres destination"
    ConnRoom room;
};

// The number of lanes up to `wanted` for which every end can open one more
// connection per lane, with the ends that share a server, a role or a
// database counted together; 0 when not even one lane fits. `limit` says
// which limit decided, when it is below `wanted`.
struct LaneRoom {
    uint64_t lanes = 0;
    std::string limit;  // "postgres destination: max_connections 100 with 3 reserved, 97 in use"
};
[[nodiscard]] LaneRoom lanes_by_connections(uint64_t wanted, std::span<const ConnEnd> ends);

// The room of the server behind `pool`, asked on one of its connections.
// Throws PgError.
[[nodiscard]] ConnRoom pg_conn_room(const platform::PgPool& pool, const platform::CancelToken& cancel);

}  // namespace quarry::pipeline
