#include "core/logbased/changelog.h"

namespace quarry::logbased::changelog {

namespace pgo = wire::pgoutput;

Key key_of(const pgo::Tuple& row, std::span<const size_t> key_idx) {
    Key key;
    key.reserve(key_idx.size());
    for (size_t i : key_idx) {
        if (i >= row.size() || row.cell(i).kind != pgo::CellKind::Value) {
            key.emplace_back();
            continue;
        }
        auto bytes = row.cell(i).bytes;
        key.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return key;
}

void Changes::note_mask(const pgo::Tuple& row) noexcept {
    if (masked_) return;
    for (const auto& c : row.cells())
        if (c.kind == pgo::CellKind::Unchanged) {
            masked_ = true;
            return;
        }
}

void Changes::insert(pgo::Tuple row) {
    ++count_;
    note_mask(row);
    entries_.push_back(Change{std::move(row), std::nullopt, Op::Insert});
}

void Changes::update(const pgo::Tuple* old, pgo::Tuple new_row) {
    ++count_;
    note_mask(new_row);
    if (old != nullptr) {
        Key old_key = key_of(*old, layout_->key_idx);
        if (old_key != key_of(new_row, layout_->key_idx)) {
            entries_.push_back(Change{*old, std::nullopt, Op::Delete});
            entries_.push_back(Change{std::move(new_row), std::move(old_key), Op::Update});
            return;
        }
    }
    entries_.push_back(Change{std::move(new_row), std::nullopt, Op::Update});
}

void Changes::delete_row(pgo::Tuple old) {
    ++count_;
    entries_.push_back(Change{std::move(old), std::nullopt, Op::Delete});
}

void Changes::truncate() {
    ++count_;
    entries_.push_back(Change{std::nullopt, std::nullopt, Op::Truncate});
}

}  // namespace quarry::logbased::changelog
