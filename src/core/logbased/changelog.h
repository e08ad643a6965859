#pragma once
// The change list of one table in a changelog window: every row event in
// arrival order, for destinations that append a change log instead of
// keeping the current rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logbased/collapse.h"
#include "core/logbased/layout.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased::changelog {

enum class Op : uint8_t { Insert, Update, Delete, Truncate };

struct Change {
    std::optional<wire::pgoutput::Tuple> row;  // absent for a truncate
    std::optional<Key> old_key;                // on the update that follows a key change
    Op op = Op::Insert;
};

// What must be read back from the destination to fill unchanged-TOAST
// cells: the lookup keys of the masked rows (distinct, in order of first
// appearance) and the masked column positions (distinct, ascending).
struct MaskPlan {
    std::vector<Key> keys;
    std::vector<size_t> columns;
};

// Destination rows by key (in key_of's form): one value per column of the
// mask plan, in its order; none for NULL.
using ReadBack = std::unordered_map<Key, std::vector<std::optional<std::string>>, KeyHash>;

// The rows whose unchanged-TOAST cells were filled, each over one new
// buffer, by the position of their entry, ascending. Entries without such a
// cell are not here: they keep their own row.
class ResolvedRows {
public:
    [[nodiscard]] const wire::pgoutput::Tuple* find(size_t position) const noexcept;
    [[nodiscard]] size_t size() const noexcept { return rows_.size(); }
    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }
    [[nodiscard]] auto begin() const noexcept { return rows_.begin(); }
    [[nodiscard]] auto end() const noexcept { return rows_.end(); }

private:
    friend class Changes;
    std::vector<std::pair<size_t, wire::pgoutput::Tuple>> rows_;
};

// The key values of a row image; NULL, unchanged-TOAST and missing key
// cells give empty parts. Never fails.
[[nodiscard]] Key key_of(const wire::pgoutput::Tuple& row, std::span<const size_t> key_idx);

class Changes {
public:
    explicit Changes(std::shared_ptr<const Layout> layout) : layout_(std::move(layout)) {}

    // Each call counts one event. A key-changing update appends a Delete of
    // the old image, then the Update carrying the old key.
    void insert(wire::pgoutput::Tuple row);
    void update(const wire::pgoutput::Tuple* old, wire::pgoutput::Tuple new_row);
    void delete_row(wire::pgoutput::Tuple old);
    void truncate();

    [[nodiscard]] const std::vector<Change>& entries() const noexcept { return entries_; }
    [[nodiscard]] const std::shared_ptr<const Layout>& layout() const noexcept { return layout_; }
    [[nodiscard]] uint64_t count() const noexcept { return count_; }
    // An inserted row or the new row of an update held an unchanged-TOAST cell.
    [[nodiscard]] bool masked() const noexcept { return masked_; }

    // A masked row is looked up under its old key after a key change.
    [[nodiscard]] MaskPlan mask_plan() const;
    // Fills every unchanged-TOAST cell from the last value an earlier row of
    // the window gave its lookup key, else from `read_back` (`columns` being
    // the plan's), which is not consulted after a truncate. Throws
    // Error::Transfer for a cell that neither can fill.
    [[nodiscard]] ResolvedRows resolve_masked(std::span<const size_t> columns, const ReadBack& read_back) const;

private:
    void note_mask(const wire::pgoutput::Tuple& row) noexcept;

    std::vector<Change> entries_;
    std::shared_ptr<const Layout> layout_;
    uint64_t count_ = 0;
    bool masked_ = false;
};

}  // namespace quarry::logbased::changelog
