#pragma once
// What every stage of a change-capture group knows about one member table,
// what a group returns per member, and the names of a PostgreSQL group's
// replication slot.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/schema_check.h"

namespace quarry::logbased {

// Both sources describe a member with the same fields; only who fills them
// (and how `qualified` reads) differs.
struct MemberRecord {
    std::string table;                 // as the call named it
    std::string qualified;             // "schema.table" (PostgreSQL) or "database.table" (MySQL)
    std::string dest;                  // destination table name: state rows, lease, write units
    std::vector<std::string> keys;     // source primary-key columns
    std::vector<std::string> columns;  // every source column, in order, as the run probed them
    std::vector<std::string> nullable;  // of `columns`, those the source lets hold NULL
    std::string source_id;             // the state rows' source key
    uint64_t stored = 0;               // the member's watermark as the run found it (0 before its bootstrap)
};

// One (rows, lanes) pair per member, in member order.
using MemberCount = std::pair<uint64_t, size_t>;
using GroupCounts = std::vector<MemberCount>;

}  // namespace quarry::logbased

namespace quarry::logbased::run {

struct TableCtx : MemberRecord {
    uint32_t relid = 0;        // the source table's pg_class oid when the call's names were probed
    bool partitioned = false;  // followed through its root
    std::vector<uint32_t> column_types;  // each of `columns`' type id, as probed
};

// The first n digits of the lower-case hexadecimal MD5 of `bytes` (n <= 32).
[[nodiscard]] std::string hex_prefix(std::string_view bytes, size_t n);

// The two candidate slot names of a group: first with the destination origin
// taking part, second without it. `single` uses only the first member and
// gives "quarry_" + 12 digits; otherwise "quarry_g" + 11 digits over the
// members in byte order, so the order the call named them in does not matter.
struct SlotNames {
    std::string with_origin;
    std::string without_origin;
};
[[nodiscard]] SlotNames slot_names(const std::vector<TableCtx>& members, bool single, std::string_view dest_origin);

// True for the only two forms a slot name can take; nothing else ever reaches
// a replication statement.
[[nodiscard]] bool is_slot_name(std::string_view name) noexcept;

// The member's clause from the per-table map (by `table`, then `qualified`,
// then the part of `qualified` after its last "."), else the default.
[[nodiscard]] std::optional<std::string> ddl_for(const MemberRecord& member,
                                                 const std::map<std::string, std::string>& per_table,
                                                 const std::optional<std::string>& fallback);

}  // namespace quarry::logbased::run

namespace quarry::logbased::myrun {

struct MyCtx : MemberRecord {
    // The key's columns as the source compares them (its text key under its
    // collation), in key order.
    std::vector<SourceKey> source_keys;
};

}  // namespace quarry::logbased::myrun
