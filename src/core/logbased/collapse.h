#pragma once
// Per-key collapsing of one table's changes in a replica window: the keys
// whose destination row must go, one final image per live key, and, in
// arrival order, the operations that cannot become an image because the new
// image lacks values (unchanged-TOAST cells) or their key already has such an
// operation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/logbased/layout.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased {

using Cells = std::vector<wire::pgoutput::Cell>;

// Keys hashed with a per-map random seed (SipHash-1-3): the source data
// chooses the keys, so a fixed hash would let crafted keys make every lookup
// of a window collide.
struct KeyHash {
    KeyHash();
    size_t operator()(const Key& key) const noexcept;
    uint64_t k0, k1;
};

struct Patch {
    Key key;
    Cells cells;
};
struct Upsert {
    Cells cells;
};
struct DeleteOp {
    Key key;
};
struct Rekey {
    Key old_key;
    Key new_key;
    Cells cells;
};
using ResidueOp = std::variant<Patch, Upsert, DeleteOp, Rekey>;

struct Collapsed {
    std::vector<Key> deletes;  // no particular order
    std::vector<wire::pgoutput::Tuple> rows;
    std::vector<ResidueOp> residue;
    uint64_t events = 0;
    bool truncate = false;
};

class Collapser {
public:
    explicit Collapser(std::shared_ptr<const Layout> layout);

    // The key of a row image; Transfer errors for a NULL, missing or
    // unchanged-TOAST key cell.
    [[nodiscard]] static Key key_of_row(const Layout& layout, const wire::pgoutput::Tuple& image);

    // Each counts one event, also when it fails; a failure leaves everything
    // else as it was.
    void insert(wire::pgoutput::Tuple row);
    void update(const wire::pgoutput::Tuple* old, wire::pgoutput::Tuple new_row);
    void delete_row(const wire::pgoutput::Tuple& old);
    void truncate();
    void put_delete(Key key);

    [[nodiscard]] Collapsed finish() &&;
    [[nodiscard]] const std::shared_ptr<const Layout>& layout() const noexcept { return layout_; }
    [[nodiscard]] uint64_t events() const noexcept { return events_; }

private:
    struct Slot {
        enum class Tag : uint8_t { Live, Deleted, Residue };
        Tag tag = Tag::Deleted;
        bool deleted_before = false;
        size_t row = 0;
    };
    // The flag a key carries into Residue: Deleted → true, Live or Residue →
    // its own flag, unseen → false.
    [[nodiscard]] bool carried_flag(const Key& key) const;
    void fold_new(Key key, wire::pgoutput::Tuple row, bool unchanged);

    std::vector<std::optional<wire::pgoutput::Tuple>> rows_;
    std::vector<ResidueOp> residue_;
    std::shared_ptr<const Layout> layout_;
    std::unordered_map<Key, Slot, KeyHash> index_;
    uint64_t events_ = 0;
    bool truncate_ = false;
};

}  // namespace quarry::logbased
