// The column writer's refusing defaults, and the typed writer for a field's
// physical type. The typed writers cut pages at `page_row_limit` rows or
// `data_page_limit` encoded bytes, encode with a dictionary until it outgrows
// `dictionary_page_limit` (then PLAIN for the rest of the chunk), and keep
// statistics per page (for the column index) and per chunk.

#include <bit>
#include <string>

#include "platform/parquet/column_chunk.h"

namespace quarry::platform::parquet {

static_assert(std::endian::native == std::endian::little,
              "PLAIN values are copied in the machine's little-endian order");

// The default typed calls refuse: each concrete writer overrides its own.
namespace {
[[noreturn]] void wrong_type(const char* call) {
    throw ParquetError(std::string(call) + " on a column of another physical type");
}
}  // namespace

void ColumnWriter::write_bool(std::span<const int16_t>, std::span<const uint8_t>) { wrong_type("write_bool"); }
void ColumnWriter::write_int32(std::span<const int16_t>, std::span<const int32_t>) { wrong_type("write_int32"); }
void ColumnWriter::write_int64(std::span<const int16_t>, std::span<const int64_t>) { wrong_type("write_int64"); }
void ColumnWriter::write_float(std::span<const int16_t>, std::span<const float>) { wrong_type("write_float"); }
void ColumnWriter::write_double(std::span<const int16_t>, std::span<const double>) { wrong_type("write_double"); }
void ColumnWriter::write_fixed(std::span<const int16_t>, std::span<const uint8_t>) { wrong_type("write_fixed"); }
void ColumnWriter::write_bytes(std::span<const int16_t>, ByteArrays) { wrong_type("write_bytes"); }

std::unique_ptr<ColumnWriter> make_column_writer(FileWriter::Context& ctx, const Field& field) {
    switch (field.type) {
        case PhysicalType::Boolean: return make_bool_writer(ctx, field);
        case PhysicalType::Int32: return make_num_writer<int32_t>(ctx, field);
        case PhysicalType::Int64: return make_num_writer<int64_t>(ctx, field);
        case PhysicalType::Float: return make_num_writer<float>(ctx, field);
        case PhysicalType::Double: return make_num_writer<double>(ctx, field);
        case PhysicalType::ByteArray:
        case PhysicalType::FixedLenByteArray: return make_bytes_writer(ctx, field);
        case PhysicalType::Int96: break;
    }
    throw ParquetError("field '" + field.name + "': unsupported physical type");
}

}  // namespace quarry::platform::parquet
