#pragma once
// The layout of a BigQuery changelog target and its bootstrap: every loaded
// row rebuilt into one bootstrap row ("B") carrying the four reserved
// columns, the table partitioned by month and clustered on the key (or the
// caller's clauses), and a "{table}__current" view that shows the current
// row of every key. A target lost between the rebuild's drop and rename is
// healed from the scratch table it was rebuilt into.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cancel.h"

namespace quarry::logbased::dest_bq {

class BqUnit;

// The cluster list of an `order_by` clause: one to four target columns,
// backquoted and joined by ", ". Refuses (InvalidInput) a piece that is not
// a column of `columns`, no column at all, or more than four.
[[nodiscard]] std::string bq_cluster_list(std::string_view order_by, const std::map<std::string, std::string>& columns);
// The monthly partition expression on a DATE, DATETIME or TIMESTAMP column
// of `columns`. Refuses (InvalidInput) any other column.
[[nodiscard]] std::string bq_partition_expr(std::string_view column, const std::map<std::string, std::string>& columns);
// The current-state view over a changelog table: after the latest
// truncate, the newest row of each key unless it is a delete.
[[nodiscard]] std::string current_view_sql(std::string_view view_fq, std::string_view table_fq,
                                           std::span<const std::string> keys);
// The rebuild of a loaded table into the changelog layout, into `scratch_fq`.
// Empty `partition` is the monthly one on `_quarry_at`; empty `cluster` no
// clustering.
[[nodiscard]] std::string changelog_rebuild_sql(std::string_view scratch_fq, std::string_view target_fq,
                                                std::string_view select_list, std::string_view partition,
                                                std::string_view cluster, uint64_t position);
// `columns` with the four reserved columns added, as the rebuild makes them.
[[nodiscard]] std::map<std::string, std::string> with_reserved(std::map<std::string, std::string> columns);

// Creates or replaces "{bare}__current" behind the unit's guarded DDL.
void ensure_current_view(const BqUnit& unit, std::string_view bare, std::span<const std::string> keys,
                         const platform::CancelToken& cancel);

// Makes `bare` a changelog target: rebuilds a loaded table (no reserved
// column) at `position`, leaves a changelog as it is, refuses one to three
// reserved columns, and heals a missing target from a scratch table.
void changelog_bootstrap_unit(const BqUnit& unit, std::string_view bare, std::span<const std::string> keys,
                              uint64_t position, const std::optional<std::string>& partition_by,
                              const std::optional<std::string>& order_by, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_bq
