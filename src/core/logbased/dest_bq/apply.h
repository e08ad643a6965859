#pragma once
// The replica apply of a window into BigQuery: per member, the staging rows
// loaded into the run's staging table and one MERGE (or, for a table only
// truncated, one DELETE) queued in the unit, which commits them with the
// state rows at its close. The plan and the MERGE text are `ApplyPlan`'s
// (staging.h); this module holds what checks and builds them.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/collapse.h"
#include "core/logbased/layout.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_bq {

class BqUnit;

// Refuses (InvalidInput) the first source column that the staging table
// reserves: `_quarry_op`, `_quarry_mask`, or a name beginning `_quarry_from_`.
void check_reserved_columns(std::span<const std::string> columns);

// What one member's window puts into the staging table: one row per key it
// touched, so the MERGE meets each target row at most once.
struct Staged {
    std::string body;       // newline-delimited JSON rows
    bool masked = false;    // some row still misses cells it takes from the target under its old key
    bool truncate = false;  // the window truncated the table first
    uint64_t rows = 0;
};

// Folds a member's collapsed window into the final operation of every key
// (resolve.h), staged in key order: a delete, a whole row, or a row that
// takes its unchanged cells from the target row it started from (a key
// change keeps the first old key of a chain). A row that still lacks cells
// and started from no row the target keeps (the window truncated the table,
// or deleted that row) refuses the window (Transfer).
[[nodiscard]] Staged stage_window(std::string_view table, const Collapsed& body, const Layout& layout);

// Stages one member's part of a window for `unit`: refuses the reserved
// column names first, plans the casts into the target's column types, loads
// the staging rows and gives the MERGE (or, for a window that only
// truncated, the DELETE) to queue for the unit's close; nothing for a part
// without rows. Members of one unit may stage at the same time.
// `part_no` above 0: the part of a transaction that comes in parts, staged
// beside the earlier ones (the first replaces what the table held) and
// merged from its own rows only, after theirs; `loaded` (when given) tells
// whether rows went into the staging table.
[[nodiscard]] std::vector<std::string> stage_member(const BqUnit& unit, std::string_view table,
                                                    const TableWindow<Collapsed>& part,
                                                    const std::map<std::string, std::string>& target,
                                                    const platform::CancelToken& cancel, uint32_t part_no = 0,
                                                    bool* loaded = nullptr);
// `body` (newline-delimited JSON objects) with the part field set to
// `part_no` in every row.
[[nodiscard]] std::string with_part(std::string_view body, uint32_t part_no);

}  // namespace quarry::logbased::dest_bq
