#pragma once
// What a database server will still give a client: the connections left
// below the slots it keeps back, and below the limits of the login and of the
// database the client connects to (a PostgreSQL role's and database's
// CONNECTION LIMIT, a MySQL account's max_user_connections). Each end of a
// transfer reports its own; the sizing adds them up.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
class MyConn;
}  // namespace quarry::platform

namespace quarry {

// What one end's server will still give this client, read in one statement.
struct ConnRoom {
    std::string server;                     // the server's identity: equal texts name one server
    std::string role;                       // the role the end connects as
    std::string database;                   // the database it connects to
    uint64_t server_free = 0;               // connections left below the reserved slots
    std::optional<uint64_t> role_free;      // none: the role has no limit (or is exempt)
    std::optional<uint64_t> database_free;  // none: the database has no limit (or the role is exempt)
    std::string server_text;                // "max_connections 100 with 3 reserved, 97 in use"
    std::string role_text;                  // "role app: CONNECTION LIMIT 5, 4 in use"; empty without a limit
    std::string database_text;              // "database db: CONNECTION LIMIT 5, 4 in use"; empty without a limit
};

// The room of the server behind `pool`, asked on one of its connections.
// Throws PgError.
[[nodiscard]] ConnRoom pg_conn_room(const platform::PgPool& pool, const platform::CancelToken& cancel);

// The same of a MySQL or MariaDB server, asked on `conn`: max_connections
// less the sessions open, and the account's max_user_connections (its own
// limit, or the server's) less the account's sessions. Throws MyError.
[[nodiscard]] ConnRoom my_conn_room(platform::MyConn& conn, const platform::CancelToken& cancel);

}  // namespace quarry
