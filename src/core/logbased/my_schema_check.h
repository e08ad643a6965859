#pragma once
// Whether a MySQL member's columns, as the source catalog has them now, still
// fit the table the destination holds: every column there under its name, and
// no number column wider or finer than the destination's, which would take a
// changed value silently (a DECIMAL(14,4) stored into numeric(12,2) rounds).

#include <optional>
#include <span>
#include <string>

#include "core/logbased/schema_check.h"
#include "core/wire/my/mybinlog.h"

namespace quarry::logbased::mysource {

// What no longer fits, for schema_changed; none when the destination can
// take the source's rows as the bulk load would have written them.
[[nodiscard]] std::optional<Misfit> dest_misfit(const wire::mybinlog::TableSchema& source,
                                                std::span<const DestColumn> dest);

}  // namespace quarry::logbased::mysource
