#pragma once
// Which WAL a PostgreSQL server writes: its system identifier, which a
// primary and its standbys share (their WAL is one), and the size of its WAL
// files. A follow compares its source's with a PostgreSQL destination's: a
// destination that writes into the source's own WAL makes WAL that the slot
// then sees go by.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::logbased {

struct PgWal {
    std::string system;    // pg_control_system().system_identifier, as text
    uint64_t segment = 0;  // wal_segment_size in bytes
};

// The server's; none when it does not say (pg_control_system revoked, say).
// A cancel fires the cancelled error; nothing else throws.
[[nodiscard]] std::optional<PgWal> pg_wal(const platform::PgPool& pool, const platform::CancelToken& cancel);

}  // namespace quarry::logbased
