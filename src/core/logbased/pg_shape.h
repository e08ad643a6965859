#pragma once
// What a PostgreSQL group's bootstrap saw of each member at the source, kept
// with the group's publication, and the checks of every later run against
// it. Some source changes never reach the change stream: a table dropped and
// created again under its name between two runs, a partition attached or
// detached, a TRUNCATE of one partition of a table published through its
// root. Following on after any of them reports success while the destination
// keeps rows the source lost or misses rows it gained, so the run fails
// instead, naming the table, the change and the remedy.
//
// A partition's storage (pg_class.relfilenode) changes with every TRUNCATE,
// which is all the catalogue keeps of one. A TRUNCATE of the whole table does
// reach the stream; the partitions it gave new storage carry its transaction
// id (their pg_class row's xmin), which is how the run tells the two apart.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::logbased::run {

// One partition (at any depth) of a partitioned member.
struct PartShape {
    uint32_t oid = 0;
    uint32_t filenode = 0;  // 0 for a partitioned partition, which has no storage
    std::string name;       // "schema.name", for the messages
    uint32_t xmin = 0;      // read, never recorded: who last wrote its catalogue row
};

struct TableShape {
    std::string table;  // the member's "schema.name"
    uint32_t relid = 0;
    std::vector<PartShape> parts;  // by oid; empty for a table that is not partitioned
};

// The member's shape now, through `pool` or inside `conn`'s transaction (the
// bootstrap reads it at its slot's snapshot).
[[nodiscard]] TableShape read_shape(const platform::PgPool& pool, std::string_view table, uint32_t relid,
                                    bool partitioned, const platform::CancelToken& cancel);
[[nodiscard]] TableShape read_shape(platform::PgConn& conn, std::string_view table, uint32_t relid, bool partitioned,
                                    const platform::CancelToken& cancel);

// The oid the table `named` (as the call named it) has now; none when no
// table has that name any more.
[[nodiscard]] std::optional<uint32_t> current_relid(const platform::PgPool& pool, std::string_view named,
                                                    const platform::CancelToken& cancel);

// The refusal of a member whose name no longer leads to the table its
// bootstrap loaded; none when it still does.
[[nodiscard]] std::optional<Error> remade(const TableShape& recorded, std::optional<uint32_t> now);

// The record's text and back; none for a text of any other form (a
// publication made before records were kept, or a comment set by hand).
[[nodiscard]] std::string encode_shapes(std::span<const TableShape> shapes);
[[nodiscard]] std::optional<std::vector<TableShape>> decode_shapes(std::string_view text);

// The record kept on the group's publication; none when it has none.
[[nodiscard]] std::optional<std::vector<TableShape>> read_record(const platform::PgPool& pool,
                                                                 std::string_view publication,
                                                                 const platform::CancelToken& cancel);
void write_record(const platform::PgPool& pool, std::string_view publication, std::span<const TableShape> shapes,
                  const platform::CancelToken& cancel);

// Transfer "log_based: {table}: {what} — clear the table's state and re-run
// to bootstrap it".
[[nodiscard]] Error source_remade(std::string_view table, std::string_view what);

// The refusal of a member made anew or whose partition set moved since the
// record; none when both still hold.
[[nodiscard]] std::optional<Error> identity_change(const TableShape& recorded, const TableShape& now);

// Takes into `recorded` each partition of `now` that it lacks and that holds
// no row written before the partition became one (its catalogue row): one
// made with CREATE TABLE … PARTITION OF, or attached empty, has every row it
// holds from the change stream, through the root's publication. A partition
// attached with rows in it stays out, for identity_change to refuse. Whether
// any was taken.
[[nodiscard]] bool adopt_new_parts(const platform::PgPool& pool, TableShape& recorded, const TableShape& now,
                                   const platform::CancelToken& cancel);

// Partitions whose storage differs from the record's (truncated or
// rewritten since), by oid.
[[nodiscard]] std::set<uint32_t> restored_parts(const TableShape& recorded, const TableShape& now);

// After a run read the stream: `truncated` holds the transaction ids of the
// member's whole-table truncates it read. A partition whose new storage one
// of them made is taken into the record; a partition of `suspects` (changed
// before the run began) that none explains, once the run has read past the
// point where it began, refuses the run. `recorded` is brought up to date
// either way.
[[nodiscard]] std::optional<Error> settle_parts(TableShape& recorded, const TableShape& now,
                                                const std::set<uint32_t>& truncated, const std::set<uint32_t>& suspects,
                                                bool read_past_start);

}  // namespace quarry::logbased::run
