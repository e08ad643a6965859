#pragma once
// The cells of one result row, from either client: cut out of a
// binary-protocol row packet of the engine's own client, or taken from a row
// of the pooled client. Both give the cell form of wire/codec/mycell.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/error.h"
#include "core/wire/codec/arrowcol.h"
#include "core/wire/codec/mycell.h"
#include "core/wire/my/mywire.h"
#include "platform/mysql.h"

namespace quarry::wire {

// "mysql wire: truncated row".
[[nodiscard]] Error truncated_row();

// Hands `visit(column, cell)` every column of the binary-protocol row packet
// `row` (its 0x00 header first), in order, `cell` none for NULL. `kinds`
// gives each column's cell shape; its length is the column count. Reads the
// packet in place; the cells borrow from it. Stops at the first error, of
// the walk or of the visitor.
template <class Visit>
void walk_raw_cells(std::span<const uint8_t> row, std::span<const mycell::ArKind> kinds, Visit&& visit) {
    const size_t n = kinds.size();
    const size_t bitmap = (n + 9) / 8;
    if (row.size() <= bitmap) throw truncated_row();
    const uint8_t* nulls = row.data() + 1;
    size_t p = 1 + bitmap;
    const size_t end = row.size();
    auto text = [&](size_t at, size_t len) {
        return std::string_view(reinterpret_cast<const char*>(row.data()) + at, len);
    };
    for (size_t i = 0; i < n; ++i) {
        if (nulls[(i + 2) / 8] & (1u << ((i + 2) % 8))) {
            visit(i, mycell::Cell{});
            continue;
        }
        const int width = mycell::fixed_width(kinds[i].tag);
        if (width > 0) {
            if (end - p < static_cast<size_t>(width)) throw truncated_row();
            visit(i, mycell::Cell{text(p, static_cast<size_t>(width))});
            p += static_cast<size_t>(width);
        } else if (width == 0) {
            if (p >= end) throw truncated_row();
            const MyLenenc len = lenenc(row.subspan(p));
            if (len.value > end - p - len.used) throw truncated_row();
            visit(i, mycell::Cell{text(p + len.used, static_cast<size_t>(len.value))});
            p += len.used + static_cast<size_t>(len.value);
        } else {
            // A date: its length byte, then the packed value, which is the cell.
            if (p >= end) throw truncated_row();
            const size_t len = row[p];
            if (len > end - p - 1) throw truncated_row();
            visit(i, mycell::Cell{text(p + 1, len)});
            p += 1 + len;
        }
    }
}

// One non-NULL cell as the Arrow cell of its column's kind (the read path
// derives the column kinds from the same choosers, so the variant always
// matches): unsigned bigints as scale-0 decimals, decimals scaled by
// `kind.scale`, text and bytes borrowed from the cell. A zero date (an empty
// date cell, or a zero month or day) reads as NULL on either plane, as on the
// typed transfer lanes.
// "mysql cell width {} (want {})" for a fixed-width cell of another length.
[[nodiscard]] arrowcol::ArrowCell ar_cell(std::string_view cell, mycell::ArKind kind);

// The walk of one binary-protocol row into the lane's builder, one cell per
// column; the caller ends the row.
void walk_raw_row(std::span<const uint8_t> row, std::span<const mycell::ArKind> kinds, arrowcol::BatchBuilder& builder);

// Column `col` of the pooled client's current row: "column {}: {}" past the
// row's columns.
[[nodiscard]] mycell::Cell raw_cell(const platform::MyRowStream& row, size_t col);

}  // namespace quarry::wire
