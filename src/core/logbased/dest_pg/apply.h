#pragma once
// One member table's part of a window applied to its PostgreSQL table inside
// the member's unit: the truncate, then every touched key removed through a
// key table and every final row added through a row table (both temporary,
// loaded by COPY in text form, dropped at the unit's commit), then the
// residue in batches of its plan (residue_plan.h), each loaded by COPY into a
// temporary table typed as the destination's columns and applied by one
// statement (three for a key change). Nothing here commits; no value is ever
// spliced into SQL and no type is taken from the source.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/applied.h"
#include "core/logbased/collapse.h"
#include "core/logbased/dest_pg/store.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_pg {

// The bytes of one COPY stream are sent in pieces a little over this size.
inline constexpr size_t kCopyFlushBytes = 4194304;

// Applies `part` (nullptr: the table had no change in the window) to
// `table` on the unit's transaction; returns the event count and the mark at
// `end`. Throws Transfer "log_based: {}" for any failure of the destination.
// `refuses`: whether a key already in the table refuses a new row at once
// (what the direct load needs), when known; set once the apply looks it up.
[[nodiscard]] Applied apply_unit(PgUnit& unit, const sink::PgParts& table, std::string_view dest_table,
                                 std::string_view source_id, const TableWindow<Collapsed>* part, uint64_t start,
                                 uint64_t end, std::optional<bool>& refuses, const platform::CancelToken& cancel);
[[nodiscard]] inline Applied apply_unit(PgUnit& unit, const sink::PgParts& table, std::string_view dest_table,
                                        std::string_view source_id, const TableWindow<Collapsed>* part,
                                        uint64_t start, uint64_t end, const platform::CancelToken& cancel) {
    std::optional<bool> refuses;
    return apply_unit(unit, table, dest_table, source_id, part, start, end, refuses, cancel);
}

// One COPY text line of key cells: escaped, tab-separated, newline-ended.
void render_key_row(std::span<const std::string> key_cells, std::string& out);

}  // namespace quarry::logbased::dest_pg
