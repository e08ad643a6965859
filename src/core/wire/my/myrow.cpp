#include "core/wire/my/myrow.h"

#include <string>

namespace quarry::wire {

Error truncated_row() { return Error::transfer("mysql wire: truncated row"); }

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
