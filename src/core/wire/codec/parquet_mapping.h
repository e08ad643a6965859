#pragma once
// How the Parquet lane maps a delivered column type onto a Parquet field, and
// which source columns may travel in that lane at all.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/common/plan.h"
#include "platform/parquet/schema.h"

namespace quarry::wire {

// How a destination stores decimal columns: every precision as a 16-byte
// FIXED_LEN_BYTE_ARRAY, or in the narrowest type that the precision fits
// (INT32 up to 9 digits, INT64 up to 18, else the fewest bytes of a
// FIXED_LEN_BYTE_ARRAY), as the Iceberg table format asks.
enum class DecimalStore : uint8_t { Fixed16, Narrowest };

// The destination a Parquet lane writes for: its name, as refusals of values
// it cannot hold say it ("BigQuery", "S3", "Cloud Storage", "Iceberg"; a
// text that outlives the encoder), and how it stores decimals.
struct ParquetTarget {
    std::string_view name;
    DecimalStore decimals = DecimalStore::Fixed16;
};

// The physical type of a decimal of `precision` digits (1..38) and, for a
// FIXED_LEN_BYTE_ARRAY, its length.
struct DecimalForm {
    platform::parquet::PhysicalType type = platform::parquet::PhysicalType::FixedLenByteArray;
    int32_t length = 16;
};
[[nodiscard]] DecimalForm decimal_form(int32_t precision, DecimalStore store) noexcept;

// The Parquet field of one column: OPTIONAL, carrying the field id, with the
// physical and logical type that the delivered type maps to. Throws Transfer
// "parquet schema: {}" when the schema builder refuses it.
[[nodiscard]] platform::parquet::Field parquet_field(std::string_view name, const Delivered& kind, int32_t id,
                                                     DecimalStore decimals);

// The DECIMAL precision and scale that a Decimal column becomes: the declared
// precision when it lies in 1..38 (else 38), the declared scale capped at 38,
// and the precision widened to the scale when the scale is larger.
[[nodiscard]] std::pair<int32_t, int32_t> parquet_decimal(const Delivered& kind) noexcept;

// What a destination does with binary source columns (bytea, blob, binary,
// varbinary): a file destination keeps their bytes as a Parquet binary column;
// a warehouse destination's load has no such column and refuses them.
enum class BinaryCols : uint8_t { Refused, Carried };

// Whether a source column of this catalog type name (and declared numeric
// precision) may travel in the Parquet lane to a destination with the given
// rule for binary columns.
[[nodiscard]] bool parquet_col_ok(std::string_view type_name, std::optional<uint32_t> precision,
                                  BinaryCols binary = BinaryCols::Refused) noexcept;

}  // namespace quarry::wire
