#pragma once
// The change list of one table in a changelog window: every row event in
// arrival order, for destinations that append a change log instead of
// keeping the current rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/logbased/layout.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased::changelog {

enum class Op : uint8_t { Insert, Update, Delete, Truncate };

struct Change {
    std::optional<wire::pgoutput::Tuple> row;  // absent for a truncate
    std::optional<Key> old_key;                // on the update that follows a key change
    Op op = Op::Insert;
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

private:
    void note_mask(const wire::pgoutput::Tuple& row) noexcept;

    std::vector<Change> entries_;
    std::shared_ptr<const Layout> layout_;
    uint64_t count_ = 0;
    bool masked_ = false;
};

}  // namespace quarry::logbased::changelog
