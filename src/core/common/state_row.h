#pragma once
// Checks of a stored state row against the run that wants to resume from it.
//
// A cursor run (append, merge) resumes from a watermark in its cursor
// column's terms, a log-based run from a log position; neither may take the
// other's row, and a cursor run may not take a watermark of another column.
// Reading the row from `_quarry_state` (or Iceberg's table properties) is
// each destination's own work; these rules are shared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/error.h"

namespace quarry::naming {

struct StateRow {
    std::string cursor_col;                // "_lsn" for log-based rows; may be empty
    std::string mode;                      // the mode that wrote the row
    std::optional<std::string> watermark;  // none when the column is NULL
};

// The source key of the state row that no table's name keys (an empty
// dest_table): what a destination keeps to be known by.
inline constexpr std::string_view kIdentityKey = "quarry-destination";

// The remedy every refusal names.
inline constexpr std::string_view kClearStateRemedy =
    "clear this table's quarry state (its _quarry_state rows; on Iceberg, its "
    "quarry.watermark* table properties)";

// The watermark a cursor run on `cursor` resumes from; throws InvalidInput for
// a row of another cursor column or of a log-based run.
[[nodiscard]] std::optional<std::string> cursor_watermark(std::string_view table, std::string_view cursor,
                                                          const std::optional<StateRow>& row);

// The log position a log-based run resumes from; throws Transfer for a NULL
// or malformed position and InvalidInput for a row of a cursor run.
[[nodiscard]] std::optional<uint64_t> cdc_watermark(std::string_view table, const std::optional<StateRow>& row);

// The refusal of an append whose source's stored watermark moved from `seen`
// to `now` while it was starting: another run of the same source finished
// in between, and resuming from the old watermark would load its rows twice.
[[nodiscard]] Error watermark_moved(std::string_view table, const std::optional<std::string>& seen,
                                    const std::optional<std::string>& now);

// The two keys a PostgreSQL table's row may be stored under: (bare, qualified).
[[nodiscard]] std::pair<std::string, std::string> pg_state_keys(std::string_view name);

}  // namespace quarry::naming
