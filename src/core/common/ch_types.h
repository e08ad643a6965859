#pragma once
// The ClickHouse column types: the type each delivered column type is
// written as (the destination's columns, the source's casts), the reduced
// form in which an existing column's type and a delivered one are compared,
// and the time zone a date-time type names.

#include <optional>
#include <string>
#include <string_view>

#include "core/common/plan.h"

namespace quarry {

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

}  // namespace quarry
