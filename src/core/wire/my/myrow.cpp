#include "core/wire/my/myrow.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quarry::wire {

Error truncated_row() { return Error::transfer("mysql wire: truncated row"); }

namespace {

template <class T>
T fixed(std::string_view cell) {
    if (cell.size() != sizeof(T)) {
        throw Error::transfer("mysql cell width " + std::to_string(cell.size()) + " (want " +
                              std::to_string(sizeof(T)) + ")");
    }
    T v;
    std::memcpy(&v, cell.data(), sizeof(T));  // little-endian on every supported host
    return v;
}

}  // namespace

arrowcol::ArrowCell ar_cell(std::string_view cell, mycell::ArKind kind) {
    using A = mycell::ArKind::Tag;
    switch (kind.tag) {
        case A::TinyInt: return static_cast<int16_t>(fixed<int8_t>(cell));
        case A::TinyIntUnsigned: return static_cast<int16_t>(fixed<uint8_t>(cell));
        case A::SmallInt:
        case A::Year: return fixed<int16_t>(cell);
        case A::SmallIntUnsigned: return static_cast<int32_t>(fixed<uint16_t>(cell));
        case A::Int: return fixed<int32_t>(cell);
        case A::IntUnsigned: return static_cast<int64_t>(fixed<uint32_t>(cell));
        case A::Float: return fixed<float>(cell);
        case A::BigInt: return fixed<int64_t>(cell);
        case A::BigIntUnsigned: return static_cast<__int128>(fixed<uint64_t>(cell));
        case A::Double: return fixed<double>(cell);
        case A::Decimal:
            return mycell::dec_bytes_to_scaled_i128(cell, static_cast<uint32_t>(std::max<int32_t>(kind.scale, 0)));
        case A::Date:
            if (mycell::is_zero_date(cell)) return std::monostate{};
            return arrowcol::Days{mycell::bin_date_days(cell)};
        case A::DateTime:
            if (mycell::is_zero_date(cell)) return std::monostate{};
            return arrowcol::Micros{mycell::bin_datetime_micros(cell)};
        case A::Text: return cell;
        case A::Bytes: return arrowcol::BinaryCell{cell};
    }
    throw Error::transfer("mysql cell: unknown kind");
}

void walk_raw_row(std::span<const uint8_t> row, std::span<const mycell::ArKind> kinds,
                  arrowcol::BatchBuilder& builder) {
    walk_raw_cells(row, kinds, [&](size_t i, mycell::Cell c) {
        builder.append_cell(i, c ? ar_cell(*c, kinds[i]) : arrowcol::ArrowCell{});
    });
}

mycell::Cell raw_cell(const platform::MyRowStream& row, size_t col) {
    const size_t count = row.columns().size();
    if (col >= count) {
        throw Error::transfer("column " + std::to_string(col) + ": index out of range: the row has " +
                              std::to_string(count) + " columns");
    }
    const platform::MyCell cell = row.cell(col);
    if (!cell) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(cell->data()), cell->size());
}

}  // namespace quarry::wire
