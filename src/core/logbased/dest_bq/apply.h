#pragma once
// The replica apply of a window into BigQuery: per member, the staging rows
// loaded into the run's staging table and one MERGE (or, for a table only
// truncated, one DELETE) queued in the unit, which commits them with the
// state rows at its close. The plan and the MERGE text are `ApplyPlan`'s
// (staging.h); this module holds what checks and builds them.

#include <span>
#include <string>

namespace quarry::logbased::dest_bq {

// Refuses (InvalidInput) the first source column that the staging table
// reserves: `_quarry_op`, `_quarry_mask`, or a name beginning `_quarry_from_`.
void check_reserved_columns(std::span<const std::string> columns);

}  // namespace quarry::logbased::dest_bq
