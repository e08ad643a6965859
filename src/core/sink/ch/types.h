#pragma once
// The ClickHouse column types of the destination: the type written for each
// delivered column type, the reduced form in which an existing column's type
// and a delivered one are compared, and the time zone a date-time type names.

#include <optional>
#include <string>
#include <string_view>

#include "core/common/plan.h"

namespace quarry::sink {

// "Int32", "UInt64", "Decimal(12, 2)", "DateTime64(6, 'UTC')", "String", ...
// Never Nullable: the caller wraps a nullable column.
[[nodiscard]] std::string ch_type_of(const Delivered& d);

// The type without Nullable and LowCardinality wrappers, a date-time without
// its zone (DateTime64 keeps its precision), and Bool as UInt8, so that two
// columns holding the same kind of value compare equal.
[[nodiscard]] std::string ch_base_type(std::string_view type);

// The zone a DateTime or DateTime64 type names between single quotes (not
// unescaped); none for any other type or one without a zone.
[[nodiscard]] std::optional<std::string> ch_explicit_tz(std::string_view type);

}  // namespace quarry::sink
