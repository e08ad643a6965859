#pragma once
// A MySQL group before its lease: the control pool to the source, the
// members resolved against the source catalog, the check that their stored
// binlog positions come from the server the URL reaches now, and the file
// prefix rule of the binlog follow loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/members.h"
#include "platform/cancel_check.h"

namespace quarry {
struct TransferOptions;
}
namespace quarry::platform {
class MyPool;
}

namespace quarry::logbased::myrun {

// The group's pool of at most 2 connections for its control statements, under
// the ssl-mode rule of every MySQL connection of the engine.
[[nodiscard]] platform::MyPool control_pool(std::string_view source_url, const platform::CancelCheck& cancelled = {});

// The URL's database: its path without the leading and trailing "/".
[[nodiscard]] std::string default_database(std::string_view source_url);

// The group's members in the call's order, each table's columns read from
// the catalog once: a name is split at its first "." into database and
// table, a name without one is a table of `default_db`. Refuses a table
// without a primary key, and two members with one destination name.
[[nodiscard]] std::vector<MyCtx> resolve(const platform::MyPool& pool, std::string_view default_db,
                                         std::span<const std::string> tables, const TransferOptions& options,
                                         const platform::CancelCheck& cancelled = {});

// The source key of a member's identity row at the destination.
[[nodiscard]] std::string identity_key(const MyCtx& member);

// The destination's stored value for (destination table, source key); none
// without a row.
using ReadState = std::function<std::optional<uint64_t>(std::string_view dest, std::string_view source_key)>;

// A member whose identity row is still to be written: (dest, identity key).
using IdentityRow = std::pair<std::string, std::string>;

// Refuses a member whose identity row names another server than `identity`
// (the value of the server the URL reaches now); returns the members without
// a row, in member order, for stamping once the run succeeds.
[[nodiscard]] std::vector<IdentityRow> identity_check(const ReadState& read_state, std::span<const MyCtx> members,
                                                      uint64_t identity);

// The binlog file name before its last "."; "binlog" when it has none.
[[nodiscard]] std::string prefix_of(std::string_view file);

}  // namespace quarry::logbased::myrun
