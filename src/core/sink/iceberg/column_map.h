#pragma once
// How delivered columns become an Iceberg table's fields: the type each
// delivered type is declared as, the schema of a new table, and the field
// ids of the delivered columns in an existing one.
//
// One mapping serves both directions, and its decimal is the one the Parquet
// writer writes into the data files, so that the table never declares a
// scale its files do not hold.

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/plan.h"
#include "core/sink/iceberg/iceberg_meta.h"
#include "core/wire/codec/parquet_mapping.h"

namespace quarry::sink::iceberg {

// How the Parquet lane writes an Iceberg table's data files: decimals in
// the narrowest type their precision fits, as the table format asks.
inline constexpr wire::ParquetTarget kParquetTarget{"Iceberg", wire::DecimalStore::Narrowest};

// The Iceberg type of a delivered type. Unsigned 8-byte integers map to
// long here too; `prepare` refuses them before any mapping is used.
[[nodiscard]] Type iceberg_type_of(const Delivered& delivered);

// A new table's schema: field i gets id i + 1, the column's name, the mapped
// type and is optional. Throws Transfer "iceberg schema: {}" when the model
// refuses it (two columns of one name).
[[nodiscard]] Schema build_schema(const std::vector<std::string>& names, const std::vector<Delivered>& types);

// The field id of every delivered column in the table's current schema,
// matched by exact name. Throws InvalidInput for another column count, a
// column the table lacks, or a column of another type.
[[nodiscard]] std::vector<int32_t> conform_ids(const TableMetadata& metadata, const std::vector<std::string>& names,
                                               const std::vector<Delivered>& types);

}  // namespace quarry::sink::iceberg
