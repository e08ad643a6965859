/*
 * Walks the residue once, in order, folding each change into the open segment and writing finished
 * segments to the plan. A planner keeps the open operations in `segment_` and finds them by key
 * through `at_`; `close` groups them by kind and column set, then clears both. Cell values are not
 * copied: operations point to blocks of cell pointers in `plan_.cells`, and keys are borrowed from
 * the window or held in `plan_.keys`. `written_` outlives the segments, since a key change asks
 * about the whole window. The last segment reaches the plan only through `finish`.
 */
#include "core/logbased/residue_plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace quarry::logbased {

namespace pgo = wire::pgoutput;

namespace {

// The maps hold the address of the planner's own `hash_`, so a planner must stay where it was
// built; a copy's maps would still point into the first one.
struct KeyPtrHash {
    const KeyHash* hash;
    size_t operator()(const Key* k) const { return (*hash)(*k); }
};
struct KeyPtrEq {
    bool operator()(const Key* a, const Key* b) const { return *a == *b; }
};
using KeySlots = std::unordered_map<const Key*, size_t, KeyPtrHash, KeyPtrEq>;
using KeySet = std::unordered_set<const Key*, KeyPtrHash, KeyPtrEq>;

bool unchanged(const pgo::Cell* c) { return c == nullptr || std::holds_alternative<pgo::UnchangedCell>(*c); }

// A key part that is missing or is not a byte value becomes an empty part, so the key always has
// one part per key column.
Key key_of_cells(const Cells& cells, const Layout& layout) {
    Key out;
    out.reserve(layout.key_idx.size());
    for (size_t at : layout.key_idx) {
        const auto* bytes = at < cells.size() ? std::get_if<wire::SharedBytes>(&cells[at]) : nullptr;
        out.emplace_back(bytes ? bytes->text() : std::string_view());
    }
    return out;
}

class Planner {
public:
    Planner(ResiduePlan& plan, const Layout& layout)
        : plan_(plan),
          layout_(layout),
          width_(layout.columns.size()),
          at_(16, KeyPtrHash{&hash_}, KeyPtrEq{}),
          written_(16, KeyPtrHash{&hash_}, KeyPtrEq{}) {
        for (size_t i = 0; i < width_; ++i)
            is_key_.push_back(std::find(layout.key_idx.begin(), layout.key_idx.end(), i) != layout.key_idx.end());
    }

    // Adds the keys of the final images to `written_`. The set stores pointers, which stay valid
    // because `plan_.keys` is a deque and appending to it does not move its elements.
    void images(const std::vector<pgo::Tuple>& rows) {
        for (const pgo::Tuple& row : rows) {
            Key& k = plan_.keys.emplace_back();
            for (size_t at : layout_.key_idx) {
                const pgo::CellView c = at < row.size() ? row.cell(at) : pgo::CellView{};
                k.emplace_back(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
            }
            written_.insert(&k);
        }
    }

    void add(const ResidueOp& op) {
        std::visit([&](const auto& o) { fold(o); }, op);
    }

    void finish() { close(); }

private:
    struct Pending {
        BatchKind kind;
        PlannedOp op;
    };

    // Appends one block of exactly `width_` pointers and returns its offset. With 3 columns and 6
    // pointers already present, the block is 6 to 8 and the result is 6. A column the change lacks
    // gets null, which `unchanged` treats like an unchanged cell.
    size_t take_cells(const Cells& cells) {
        const size_t at = plan_.cells.size();
        for (size_t i = 0; i < width_; ++i) plan_.cells.push_back(i < cells.size() ? &cells[i] : nullptr);
        return at;
    }
    // Only cells that carry a value replace the earlier pointers, so two updates setting columns 1
    // and 2 leave one operation that sets both.
    void overlay(size_t at, const Cells& cells) {
        for (size_t i = 0; i < width_ && i < cells.size(); ++i)
            if (!std::holds_alternative<pgo::UnchangedCell>(cells[i])) plan_.cells[at + i] = &cells[i];
    }
    void overwrite(size_t at, const Cells& cells) {
        for (size_t i = 0; i < width_; ++i) plan_.cells[at + i] = i < cells.size() ? &cells[i] : nullptr;
    }

    // The operation of `key` in this segment, none when it has none; a key
    // change of it ends the segment first.
    Pending* current(const Key& key) {
        const auto it = at_.find(&key);
        if (it == at_.end()) return nullptr;
        // A key change is listed under both its keys, so a later change of either one ends the
        // segment. The caller then sees null and pushes its operation into the new, empty segment.
        if (segment_[it->second].kind == BatchKind::Rekey) {
            close();
            return nullptr;
        }
        return &segment_[it->second];
    }

    void push(BatchKind kind, PlannedOp op) {
        segment_.push_back({kind, op});
        at_.emplace(op.key, segment_.size() - 1);
        if (op.new_key != nullptr) at_.emplace(op.new_key, segment_.size() - 1);
    }

    void fold(const Patch& p) {
        if (Pending* cur = current(p.key)) {
            // An update of a deleted row changes nothing.
            if (cur->kind != BatchKind::Delete) overlay(cur->op.cells, p.cells);
            return;
        }
        push(BatchKind::Patch, {&p.key, nullptr, take_cells(p.cells), false});
    }

    void fold(const Upsert& u) {
        Key& key = plan_.keys.emplace_back(key_of_cells(u.cells, layout_));
        written_.insert(&key);
        if (Pending* cur = current(key)) {
            // A whole row replaces whatever the row went through before.
            if (cur->kind == BatchKind::Delete) {
                // A Delete pushed as such has offset 0, which is not a block of its own.
                // Overwriting there would change another operation's cells, so a new block is
                // taken.
                cur->op.cells = take_cells(u.cells);
            } else {
                overwrite(cur->op.cells, u.cells);
            }
            cur->kind = BatchKind::Upsert;
            return;
        }
        push(BatchKind::Upsert, {&key, nullptr, take_cells(u.cells), false});
    }

    // A folded delete may keep its old cell offset; `columns_of` ignores the cells of a Delete.
    void fold(const DeleteOp& d) {
        if (Pending* cur = current(d.key)) {
            cur->kind = BatchKind::Delete;
            return;
        }
        push(BatchKind::Delete, {&d.key, nullptr, 0, false});
    }

    void fold(const Rekey& r) {
        // Both keys must be free in the segment, because the change touches the rows of both.
        if (at_.contains(&r.old_key) || at_.contains(&r.new_key)) close();
        // Read before the new key is inserted, or a change with equal old and new keys would find
        // itself. For A to B, then B to C, the second ends the segment and finds B in `written_`,
        // so its `written_before` is true.
        const bool before = written_.contains(&r.old_key);
        written_.insert(&r.new_key);
        push(BatchKind::Rekey, {&r.old_key, &r.new_key, take_cells(r.cells), before});
    }

    std::vector<bool> columns_of(const Pending& p) const {
        std::vector<bool> out(width_, false);
        if (p.kind == BatchKind::Delete) return out;
        for (size_t i = 0; i < width_; ++i) {
            if (p.kind == BatchKind::Upsert) {
                out[i] = true;
            } else {
                // Key columns are left out even when they carry a value. For a key in column 0 and
                // cells {value, unchanged, value}, the result is {false, false, true}.
                out[i] = !is_key_[i] && !unchanged(plan_.cells[p.op.cells + i]);
            }
        }
        return out;
    }

    void close() {
        if (segment_.empty()) return;
        std::vector<ResidueBatch> batches;
        for (const Pending& p : segment_) {
            std::vector<bool> cols = columns_of(p);
            // An update that carries no column changes nothing.
            if (p.kind == BatchKind::Patch && std::none_of(cols.begin(), cols.end(), [](bool b) { return b; }))
                continue;
            auto it = std::find_if(batches.begin(), batches.end(),
                                   [&](const ResidueBatch& b) { return b.kind == p.kind && b.columns == cols; });
            if (it == batches.end()) {
                batches.push_back({p.kind, std::move(cols), {}});
                // The push may reallocate `batches`, so the iterator is taken again.
                it = batches.end() - 1;
            }
            it->ops.push_back(p.op);
        }
        if (!batches.empty()) plan_.segments.push_back(std::move(batches));
        segment_.clear();
        // `at_` holds positions in `segment_`, so the two are cleared together.
        at_.clear();
    }

    ResiduePlan& plan_;
    const Layout& layout_;
    size_t width_;
    std::vector<bool> is_key_;
    KeyHash hash_;
    std::vector<Pending> segment_;
    KeySlots at_;
    KeySet written_;
};

}  // namespace

ResiduePlan ResiduePlan::make(const Collapsed& body, const Layout& layout) {
    ResiduePlan plan;
    // Each change takes at most one block of cells, so this is an upper bound; deletes take none.
    plan.cells.reserve(body.residue.size() * layout.columns.size());
    Planner planner(plan, layout);
    const bool rekeys = std::any_of(body.residue.begin(), body.residue.end(),
                                    [](const ResidueOp& op) { return std::holds_alternative<Rekey>(op); });
    // Only a key change asks whether its old row was written in the window.
    if (rekeys) planner.images(body.rows);
    for (const ResidueOp& op : body.residue) planner.add(op);
    planner.finish();
    return plan;
}

// Upserts and Deletes give at most one shape each, as their column sets do not depend on the
// cells; only Patch and Rekey can give several.
std::vector<std::vector<bool>> ResiduePlan::shapes(BatchKind kind) const {
    std::vector<std::vector<bool>> out;
    for (const auto& segment : segments) {
        for (const ResidueBatch& b : segment) {
            if (b.kind != kind) continue;
            if (std::find(out.begin(), out.end(), b.columns) == out.end()) out.push_back(b.columns);
        }
    }
    return out;
}

}  // namespace quarry::logbased
