#include "core/wire/row_image.h"

#include <algorithm>
#include <cstring>

#include "core/common/error.h"

namespace quarry::wire {

Tuple::Tuple(std::vector<CellSpan> cells, SharedBytes buf)
    : buf_(std::move(buf)), n_(static_cast<uint32_t>(cells.size())), apart_(true) {
    auto own = std::make_unique_for_overwrite<CellSpan[]>(cells.size());
    std::copy(cells.begin(), cells.end(), own.get());
    cells_ = own.release();
}

Tuple::Tuple(const Tuple& other) : buf_(other.buf_), n_(other.n_), apart_(other.apart_) {
    if (!apart_) {
        // In the block that the shared buffer keeps alive.
        cells_ = other.cells_;
        return;
    }
    auto own = std::make_unique_for_overwrite<CellSpan[]>(n_);
    std::copy_n(other.cells_, n_, own.get());
    cells_ = own.release();
}

Tuple Tuple::packed(std::span<const CellSpan> cells, std::span<const uint8_t> text) {
    const size_t head = sizeof(CellSpan) * cells.size();
    // Words, so that the cells are aligned and the count's place is known.
    const size_t words = (head + text.size() + 7) / 8;
    std::shared_ptr<uint64_t[]> store = std::make_shared_for_overwrite<uint64_t[]>(words);
    auto* block = reinterpret_cast<uint8_t*>(store.get());
    if (head != 0) std::memcpy(block, cells.data(), head);
    if (!text.empty()) std::memcpy(block + head, text.data(), text.size());
    Tuple t;
    t.buf_ = SharedBytes(std::move(store), block + head, text.size());
    t.cells_ = reinterpret_cast<const CellSpan*>(block);
    t.n_ = static_cast<uint32_t>(cells.size());
    return t;
}

std::vector<Cell> Tuple::to_cells() const {
    std::vector<Cell> out;
    out.reserve(n_);
    for (const CellSpan& s : cells()) {
        switch (s.kind) {
            case CellKind::Null: out.emplace_back(NullCell{}); break;
            case CellKind::Unchanged: out.emplace_back(UnchangedCell{}); break;
            case CellKind::Value: out.emplace_back(buf_.slice(s.start, s.len)); break;
        }
    }
    return out;
}

std::vector<std::string> Tuple::key_cells(std::span<const size_t> key_columns) const {
    std::vector<std::string> key;
    key.reserve(key_columns.size());
    for (size_t index : key_columns) {
        if (index >= n_ || cells_[index].kind == CellKind::Null)
            throw Error::transfer(
                "log_based: NULL/missing replica-identity key column in row image — is REPLICA IDENTITY sane on "
                "the source table?");
        if (cells_[index].kind == CellKind::Unchanged)
            throw Error::transfer(
                "log_based: replica-identity key column arrived as unchanged-TOAST — unsupported layout");
        auto bytes = cell(index).bytes;
        key.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return key;
}

}  // namespace quarry::wire
