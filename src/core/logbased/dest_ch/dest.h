#pragma once
// The texts and small rules that shape the ClickHouse tables of change
// capture beside the plain replica: the insert-only replica (a
// ReplacingMergeTree whose rows carry a version and a tombstone flag) and
// the change log with its current-state view.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::logbased::dest_ch {

// Adds _quarry_ver and _quarry_deleted to `table` where missing.
[[nodiscard]] std::string insert_only_columns_ddl(std::string_view table);
// The columns followed by _quarry_ver and _quarry_deleted.
[[nodiscard]] std::vector<std::string> insert_only_cols(std::span<const std::string> columns);
// Ends the TabSeparated line in `line` with the version and the tombstone flag.
void insert_only_suffix(std::string& line, uint64_t version, uint8_t deleted);
// The "{table}__current" view of a change log: after the newest truncate
// marker, each key's latest row (a base row losing a tie), deletes left out.
[[nodiscard]] std::string current_view_sql(std::string_view table, std::span<const std::string> key_columns);
// The change-log rows written before (lsn, seq), with the base rows at lsn.
[[nodiscard]] std::string before_window(uint64_t lsn, uint32_t seq);
// The change log's partition expression: toYYYYMM(_quarry_at) without one,
// toYYYYMM of the column for a bare (or backquoted) name, any other
// expression as given once check_changelog_clause passed it.
[[nodiscard]] std::string ch_partition_expr(std::optional<std::string_view> expr);
// Refuses (InvalidInput) a changelog clause of option `option` (partition_by,
// order_by) that would not stay one clause in the DDL it is pasted into: a
// ";", a comment opener, an unterminated quoted text or unbalanced
// parentheses, read as ClickHouse reads them.
void check_changelog_clause(std::string_view option, std::string_view clause);
// The type of a change-log column that can hold NULL; none where the
// column keeps its own type (already Nullable, or a composite type).
[[nodiscard]] std::optional<std::string> cl_nullable(std::string_view type);
// Whether `engine` may take change apply on `table`: a replicated engine only
// with QUARRY_CH_CDC_ALLOW_REPLICATED=1 exactly (then with a note);
// InvalidInput otherwise.
void ch_engine_ok(std::string_view table, std::string_view engine);

}  // namespace quarry::logbased::dest_ch
