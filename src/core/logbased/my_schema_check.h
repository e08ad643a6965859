#pragma once
// Whether a MySQL member's columns, as the source catalog has them now, still
// fit the table the destination holds: every column there under its name, and
// no number column wider or finer than the destination's, which would take a
// changed value silently (a DECIMAL(14,4) stored into numeric(12,2) rounds).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/logbased/schema_check.h"
#include "core/wire/my/mybinlog.h"

namespace quarry::logbased::mysource {

// What no longer fits, for schema_changed; none when the destination can
// take the source's rows as the bulk load would have written them.
[[nodiscard]] std::optional<Misfit> dest_misfit(const wire::mybinlog::TableSchema& source,
                                                std::span<const DestColumn> dest);

// Whether a MySQL column of type `dest` holds every value of a MySQL number
// type `source` exactly ("bigint" holds "int(11)", "decimal(14,4)" holds
// "decimal(12,2)"); none when either is no integer or decimal type.
[[nodiscard]] std::optional<bool> number_holds(std::string_view dest, std::string_view source);

}  // namespace quarry::logbased::mysource
