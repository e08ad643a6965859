#pragma once
// What every stage of a change-capture group knows about one member table,
// and what a group returns per member.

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
