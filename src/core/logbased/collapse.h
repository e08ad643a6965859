#pragma once
// Per-key collapsing of one table's changes in a replica window: the keys
// whose destination row must go, one final image per live key, and, in
// arrival order, the operations that cannot become an image because the new
// image lacks values (unchanged-TOAST cells) or their key already has such an
// operation.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/logbased/layout.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased {

using Cells = std::vector<wire::pgoutput::Cell>;

// Keys hashed with a per-map random seed (SipHash-1-3): the source data
// chooses the keys, so a fixed hash would let crafted keys make every lookup
// of a window collide. A key is hashed in its packed form: each part's 32-bit
// length, then its bytes, so part boundaries count.
struct KeyHash {
    KeyHash();
    size_t operator()(const Key& key) const;
    [[nodiscard]] uint64_t packed(std::string_view bytes) const noexcept;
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
    // How many of `rows` are of keys the window first met in an update (or
    // as the new key of a key change): rows the destination likely holds.
    uint64_t updated_rows = 0;
    bool truncate = false;
    // Where the transaction of the window's last truncate commits (a
    // replay that starts before it ends before the truncate); 0 when that is
    // not known (the window's end bounds it).
    uint64_t truncated_at = 0;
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
    // `commit`: where the truncate's transaction commits, 0 when not known.
    void truncate(uint64_t commit = 0);
    void put_delete(Key key);
    // Room for `changes` more changes, `images` of them inserts or updates,
    // so that folding a known number of them grows nothing on the way.
    void reserve(size_t changes, size_t images);

    [[nodiscard]] Collapsed finish() &&;
    [[nodiscard]] const std::shared_ptr<const Layout>& layout() const noexcept { return layout_; }
    [[nodiscard]] uint64_t events() const noexcept { return events_; }
    // The weight of the images that a later image of their key took the
    // place of: what the window no longer holds of them.
    [[nodiscard]] uint64_t replaced() const noexcept { return replaced_; }

private:
    enum class Tag : uint8_t { Free, Live, Deleted, Residue };
    // One key's state, in the order keys were first seen; its packed bytes
    // live in `keys_`.
    struct Entry {
        uint64_t off = 0;
        uint64_t len = 0;
        uint64_t row = 0;  // Live only
        Tag tag = Tag::Free;
        bool deleted_before = false;
    };
    // One open-addressed index slot: the key's 32-bit hash and 1 + its
    // position in `entries_`, 0 for a free slot. Slots are small so that a
    // probe, mostly a cache miss on a large window, touches little memory.
    struct Slot {
        uint32_t hash = 0;
        uint32_t entry = 0;
    };

    // Packs the key of `image` into `out`; the refusals of key_of_row.
    void pack_key(const wire::pgoutput::Tuple& image, std::string& out) const;
    [[nodiscard]] Key unpack(std::string_view packed) const;
    // Refuses a change when the index could not number the keys it may add.
    void check_room() const;
    // The slot of a packed key, a free one (to claim) when the key is unseen.
    [[nodiscard]] Slot& find(std::string_view packed, uint32_t hash);
    [[nodiscard]] Entry* entry_of(const Slot& s) noexcept { return s.entry == 0 ? nullptr : &entries_[s.entry - 1]; }
    [[nodiscard]] Tag tag_of(const Slot& s) const noexcept {
        return s.entry == 0 ? Tag::Free : entries_[s.entry - 1].tag;
    }
    Entry& claim(Slot& s, std::string_view packed, uint32_t hash, Tag tag, bool deleted_before);
    // Makes the index hold `keys` keys within its load.
    void grow(size_t keys);
    // The flag a key carries into Residue: Deleted → true, Live or Residue →
    // its own flag, unseen → false.
    [[nodiscard]] bool carried_flag(const Slot& s) const noexcept;
    // `updated`: the image is an update's, not an insert's.
    void fold_new(std::string_view packed, wire::pgoutput::Tuple row, bool unchanged, bool updated);
    void put_delete_packed(std::string_view packed);
    void empty_row(uint64_t row);

    std::vector<wire::pgoutput::Tuple> rows_;
    std::vector<uint64_t> emptied_;  // positions in rows_ whose image a delete dropped
    std::vector<ResidueOp> residue_;
    std::shared_ptr<const Layout> layout_;
    KeyHash hash_;
    std::vector<Slot> index_;  // power-of-two size, or empty
    std::vector<Entry> entries_;
    std::string keys_;
    std::string key_, old_key_;  // scratch for the keys of the change being folded
    uint64_t events_ = 0;
    uint64_t updated_rows_ = 0;  // Live rows first met in an update
    uint64_t replaced_ = 0;
    bool truncate_ = false;
    uint64_t truncated_at_ = 0;
};

}  // namespace quarry::logbased
