#pragma once
// One member table's part of a window applied to its PostgreSQL table inside
// the member's unit: the truncate, then every touched key removed through a
// key table and every final row added through a row table (both temporary,
// loaded by COPY in text form, dropped at the unit's commit), then the
// residue statements one by one in arrival order. Nothing here commits.
//
// Residue statements bind their values as text parameters and cast each to
// the type the destination's catalogue gives the column, so no value is ever
// spliced into SQL and no type is taken from the source.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logbased/applied.h"
#include "core/logbased/collapse.h"
#include "core/logbased/dest_pg/store.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"
#include "platform/pq.h"

namespace quarry::logbased::dest_pg {

// Column name → the destination's type text of it (format_type).
using TypeMap = std::unordered_map<std::string, std::string>;

// Residue parameters of one statement; each value borrows the window's bytes
// or a converted copy held alongside.
using Params = std::vector<platform::PgParam>;

// The bytes of one COPY stream are sent in pieces a little over this size.
inline constexpr size_t kCopyFlushBytes = 4194304;

// Applies `part` (nullptr: the table had no change in the window) on the
// unit's transaction; returns the event count and the mark at `end`. Throws
// Transfer "log_based: {}" for any failure of the destination.
[[nodiscard]] Applied apply_unit(PgUnit& unit, std::string_view dest_table,
                                          std::string_view source_id,
                                          const TableWindow<Collapsed>* part, uint64_t start,
                                          uint64_t end, const platform::CancelToken& cancel);

// The mapped type of `column`, "text" when the map lacks it.
[[nodiscard]] std::string_view cast_of(const TypeMap& types, std::string_view column);
// "{key} = ${n}::{cast}" per key column (as many as both lists have), joined
// by " AND "; binds each key cell as the next parameter.
[[nodiscard]] std::string key_pred_bound(std::span<const std::string> key_names,
                                         std::span<const std::string> key_cells,
                                         const TypeMap& types, Params& params);
// One COPY text line of key cells: escaped, tab-separated, newline-ended.
void render_key_row(std::span<const std::string> key_cells, std::string& out);

}  // namespace quarry::logbased::dest_pg
