#pragma once
// What a PostgreSQL change-capture group learns on its source before it
// bootstraps or follows: the server version and the probes that make each
// table a member (its names, kind and key) or refuse it. Its slot and
// publication are pg_slot.h's.
//
// Every statement runs on the group's control pool with its values bound;
// table names reach SQL only quoted, schema and name separately, since
// either may hold dots.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/members.h"
#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::logbased::run {

// What the catalog says about one table of the call.
struct ProbedTable {
    std::string schema;
    std::string name;
    std::string kind;  // pg_class.relkind; "p" for a partitioned parent
    uint32_t oid = 0;
    std::vector<std::string> keys;       // primary-key columns in key order, INCLUDE columns left out
    std::vector<std::string> columns;    // every column, in order
    std::vector<uint32_t> column_types;  // their type ids
    std::vector<uint32_t> key_types;     // the key columns' type ids
    std::vector<PgKeyColumn> key_columns;  // the key columns with their types, in key order
    std::vector<PgColumn> typed_columns;   // every column with its type, in order
    std::vector<std::string> nullable;     // the columns that may hold NULL
    std::vector<std::string> generated;  // stored generated columns, which the change stream never carries

    // "{schema}.{name}", unquoted.
    [[nodiscard]] std::string qualified() const { return schema + "." + name; }
};

// A member's table as the publication statements address it.
struct PubTable {
    std::string schema;
    std::string name;
};

// The first server version that publishes a partitioned table through its
// root (publish_via_partition_root).
inline constexpr int32_t kRootPublishing = 130000;

// The probes of a group, in the call's order: the server version, every
// table's probes, the members (`dest_table` names the destination only for a
// group of one table) and the refusal of two members with one destination. A
// source URL that already names a snapshot is refused first. Throws
// quarry::Error.
struct ProbedGroup {
    std::vector<TableCtx> members;
    std::vector<PubTable> pub_tables;                 // the members' tables, in member order
    std::vector<std::vector<std::string>> generated;  // each member's generated columns, in member order
    std::vector<std::vector<uint32_t>> key_types;     // each member's key column type ids, in key order
    std::vector<std::vector<PgKeyColumn>> key_columns;  // each member's key columns, in key order
    std::vector<std::vector<PgColumn>> typed_columns;   // each member's columns with their types, in order
};
[[nodiscard]] ProbedGroup probe_group(const platform::PgPool& pool, std::string_view src,
                                      std::span<const std::string> tables, const std::optional<std::string>& dest_table,
                                      const platform::CancelToken& cancel = platform::CancelToken());

// server_version_num. Throws Transfer "log_based: {}".
[[nodiscard]] int32_t server_version(const platform::PgPool& pool,
                                     const platform::CancelToken& cancel = platform::CancelToken());

// The kind, key and replica-identity probes of one table as the call named
// it ("schema.table", each part as written, as the single-table path reads
// it). Throws the refusals (InvalidInput) and query failures (Transfer).
[[nodiscard]] ProbedTable probe_table(const platform::PgPool& pool, std::string_view table, int32_t version,
                                      const platform::CancelToken& cancel = platform::CancelToken());

// The refusal of a partitioned parent on a server that cannot publish it
// through its root; none when the table may be replicated.
[[nodiscard]] std::optional<std::string> partitioned_refusal(std::string_view qualified, std::string_view kind,
                                                             int32_t version);

// InvalidInput: a member has generated columns and the destination cannot
// compute them (every destination but PostgreSQL); none when it may follow.
[[nodiscard]] std::optional<Error> generated_refusal(const ProbedGroup& group, bool computes);

// Throws InvalidInput when two members share a destination name.
void refuse_shared_dest(std::span<const std::string> dests);

}  // namespace quarry::logbased::run
