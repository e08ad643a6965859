#include "core/logbased/changelog.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/common/error.h"

namespace quarry::logbased::changelog {

namespace pgo = wire::pgoutput;

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// Keys in packed form (each part's 32-bit length, then its bytes) so that a
// row's key is compared and hashed without building a Key.
void pack_part(std::string& out, std::string_view part) {
    const auto len = static_cast<uint32_t>(part.size());
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(part);
}

// key_of's parts: NULL, unchanged-TOAST and missing cells are empty.
void pack_row_key(const pgo::Tuple& row, std::span<const size_t> key_idx, std::string& out) {
    out.clear();
    for (size_t i : key_idx) {
        const pgo::CellView c = i < row.size() ? row.cell(i) : pgo::CellView{};
        pack_part(out, c.kind == pgo::CellKind::Value
                           ? std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())
                           : std::string_view());
    }
}

void pack_key(const Key& key, std::string& out) {
    out.clear();
    for (const std::string& part : key) pack_part(out, part);
}

bool has_unchanged(const pgo::Tuple& row) noexcept {
    return std::any_of(row.cells().begin(), row.cells().end(),
                       [](const pgo::CellSpan& c) { return c.kind == pgo::CellKind::Unchanged; });
}

// Distinct packed keys with dense ids, open-addressed with room for
// `capacity` keys at half load: the window walk asks it once per row, and a
// key that is not there costs one probe of the index for most rows.
class PackedKeys {
public:
    explicit PackedKeys(size_t capacity)
        : index_(std::bit_ceil(std::max<size_t>(16, capacity * 2))), mask_(index_.size() - 1) {}

    // The id of `packed`, added when new; at most `capacity` keys are added.
    size_t add(std::string_view packed) {
        const uint64_t h = hash_.packed(packed);
        for (size_t at = h & mask_;; at = (at + 1) & mask_) {
            Probe& p = index_[at];
            if (p.id1 == 0) {
                p = {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(keys_.size() + 1)};
                keys_.emplace_back(arena_.size(), packed.size());
                arena_.append(packed);
                return keys_.size() - 1;
            }
            if (p.tag == static_cast<uint32_t>(h >> 32) && key(p.id1 - 1) == packed) return p.id1 - 1;
        }
    }
    // The id of `packed`, or kNone.
    [[nodiscard]] size_t find(std::string_view packed) const {
        const uint64_t h = hash_.packed(packed);
        for (size_t at = h & mask_;; at = (at + 1) & mask_) {
            const Probe& p = index_[at];
            if (p.id1 == 0) return kNone;
            if (p.tag == static_cast<uint32_t>(h >> 32) && key(p.id1 - 1) == packed) return p.id1 - 1;
        }
    }
    [[nodiscard]] size_t size() const noexcept { return keys_.size(); }

private:
    struct Probe {
        uint32_t tag = 0;  // the hash's high half
        uint32_t id1 = 0;  // 1 + the key's id; 0 for a free slot
    };
    [[nodiscard]] std::string_view key(size_t id) const noexcept {
        return std::string_view(arena_).substr(keys_[id].first, keys_[id].second);
    }

    std::vector<Probe> index_;
    size_t mask_;
    std::string arena_;
    std::vector<std::pair<size_t, size_t>> keys_;  // offset and length in the arena
    KeyHash hash_;
};

Error torn(const Layout& layout, size_t column) {
    const std::string name = column < layout.columns.size() ? layout.columns[column] : std::string("?");
    return Error::transfer("log_based changelog: column '" + name +
                           "' arrived as unchanged-TOAST for a row the destination has never seen \u2014 the window "
                           "is torn. Clear this table's _quarry_state row to re-bootstrap")
        .asking_reload();
}

// A filled cell's source while its row is assembled.
struct CellSource {
    pgo::CellKind kind = pgo::CellKind::Null;
    const char* data = nullptr;
    size_t len = 0;
};

}  // namespace

const pgo::Tuple* ResolvedRows::find(size_t position) const noexcept {
    auto it =
        std::lower_bound(rows_.begin(), rows_.end(), position, [](const auto& r, size_t p) { return r.first < p; });
    return it != rows_.end() && it->first == position ? &it->second : nullptr;
}

namespace {

// key_of into `key`, reusing its parts' storage.
void fill_key(const pgo::Tuple& row, std::span<const size_t> key_idx, Key& key) {
    key.resize(key_idx.size());
    for (size_t k = 0; k < key_idx.size(); ++k) {
        const size_t i = key_idx[k];
        if (i >= row.size() || row.cell(i).kind != pgo::CellKind::Value) {
            key[k].clear();
            continue;
        }
        auto bytes = row.cell(i).bytes;
        key[k].assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

}  // namespace

Key key_of(const pgo::Tuple& row, std::span<const size_t> key_idx) {
    Key key;
    fill_key(row, key_idx, key);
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

MaskPlan Changes::mask_plan() const {
    MaskPlan plan;
    std::vector<bool> masked_column;
    const auto masked_rows = static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Change& e) {
        return e.op != Op::Delete && e.row && has_unchanged(*e.row);
    }));
    PackedKeys seen(masked_rows);
    std::string packed;
    for (const Change& e : entries_) {
        if (e.op == Op::Delete || !e.row) continue;
        bool any = false;
        for (size_t c = 0; c < e.row->size(); ++c) {
            if (e.row->cells()[c].kind != pgo::CellKind::Unchanged) continue;
            if (c >= masked_column.size()) masked_column.resize(c + 1);
            masked_column[c] = true;
            any = true;
        }
        if (!any) continue;
        if (e.old_key) {
            pack_key(*e.old_key, packed);
            if (seen.add(packed) == plan.keys.size()) plan.keys.push_back(*e.old_key);
        } else {
            pack_row_key(*e.row, layout_->key_idx, packed);
            if (seen.add(packed) == plan.keys.size()) plan.keys.push_back(key_of(*e.row, layout_->key_idx));
        }
    }
    for (size_t c = 0; c < masked_column.size(); ++c)
        if (masked_column[c]) plan.columns.push_back(c);
    return plan;
}

// The window memory is a chain per lookup key of the rows recorded under it,
// newest first: a column's last value is that cell of the newest row long
// enough to hold it (its filled image when it was filled). Only rows whose
// key some masked row looks up are recorded, and nothing is copied: the
// walk allocates only for the masked rows.
ResolvedRows Changes::resolve_masked(std::span<const size_t> columns, const ReadBack& read_back) const {
    ResolvedRows out;
    if (!masked_) return out;
    const std::vector<size_t>& key_idx = layout_->key_idx;

    struct Slot {
        size_t last = kNone;  // newest node, valid in `epoch` only
        uint64_t epoch = 0;
        bool looked_back = false;
        const std::vector<std::optional<std::string>>* back = nullptr;
    };
    struct Node {
        size_t entry;
        size_t filled;  // index in out.rows_, or kNone
        size_t prev;
    };
    std::vector<size_t> masked_at;  // positions of the masked rows
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Change& e = entries_[i];
        if (e.op != Op::Delete && e.row && has_unchanged(*e.row)) masked_at.push_back(i);
    }
    if (masked_at.empty()) return out;
    // The lookup keys, one slot each.
    PackedKeys slot_of(masked_at.size());
    std::vector<size_t> masked_slots;  // the lookup slot of each masked row, in order
    masked_slots.reserve(masked_at.size());
    std::string packed;
    for (size_t i : masked_at) {
        const Change& e = entries_[i];
        if (e.old_key) pack_key(*e.old_key, packed);
        else pack_row_key(*e.row, key_idx, packed);
        masked_slots.push_back(slot_of.add(packed));
    }
    std::vector<Slot> slots(slot_of.size());

    std::vector<Node> nodes;
    std::vector<CellSource> sources;
    Key probe;  // reused, so that a read-back lookup allocates nothing once warm
    uint64_t epoch = 0;
    bool truncated = false;
    size_t next_masked = 0;
    for (size_t i = 0; i <= masked_at.back(); ++i) {
        const Change& e = entries_[i];
        if (e.op == Op::Delete) continue;
        if (e.op == Op::Truncate || !e.row) {
            ++epoch;  // empties the memory
            truncated = true;
            continue;
        }
        const pgo::Tuple& row = *e.row;
        size_t filled = kNone;
        if (i == masked_at[next_masked]) {
            Slot& slot = slots[masked_slots[next_masked++]];
            sources.assign(row.size(), CellSource{});
            size_t total = 0;
            for (size_t c = 0; c < row.size(); ++c) {
                CellSource& s = sources[c];
                const pgo::CellView own = row.cell(c);
                if (own.kind != pgo::CellKind::Unchanged) {
                    s = {own.kind, reinterpret_cast<const char*>(own.bytes.data()), own.bytes.size()};
                    total += s.len;
                    continue;
                }
                bool found = false;
                if (slot.epoch == epoch) {
                    for (size_t n = slot.last; n != kNone && !found; n = nodes[n].prev) {
                        const pgo::Tuple& seen = nodes[n].filled == kNone ? *entries_[nodes[n].entry].row
                                                                          : out.rows_[nodes[n].filled].second;
                        if (c >= seen.size()) continue;
                        const pgo::CellView v = seen.cell(c);
                        s = {v.kind, reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()};
                        found = true;
                    }
                }
                if (!found && !truncated) {
                    const auto p = std::find(columns.begin(), columns.end(), c);
                    if (!slot.looked_back) {
                        slot.looked_back = true;
                        if (!read_back.empty()) {
                            if (!e.old_key) fill_key(row, key_idx, probe);
                            auto hit = read_back.find(e.old_key ? *e.old_key : probe);
                            if (hit != read_back.end()) slot.back = &hit->second;
                        }
                    }
                    const auto at = static_cast<size_t>(p - columns.begin());
                    if (p != columns.end() && slot.back != nullptr && slot.back->size() > at) {
                        const std::optional<std::string>& v = (*slot.back)[at];
                        s = v ? CellSource{pgo::CellKind::Value, v->data(), v->size()} : CellSource{};
                        found = true;
                    }
                }
                if (!found) throw torn(*layout_, c);
                total += s.len;
            }
            std::shared_ptr<uint8_t[]> store = std::make_shared_for_overwrite<uint8_t[]>(total);
            std::vector<pgo::CellSpan> spans(row.size());
            size_t at = 0;
            for (size_t c = 0; c < row.size(); ++c) {
                if (sources[c].kind != pgo::CellKind::Value) continue;
                if (sources[c].len > 0) std::memcpy(store.get() + at, sources[c].data, sources[c].len);
                spans[c] = {pgo::CellKind::Value, static_cast<uint32_t>(at), static_cast<uint32_t>(sources[c].len)};
                at += sources[c].len;
            }
            const uint8_t* data = store.get();
            filled = out.rows_.size();
            out.rows_.emplace_back(i, pgo::Tuple(std::move(spans), wire::SharedBytes(std::move(store), data, total)));
        }
        // Record the row under its own key when some masked row looks it up.
        pack_row_key(row, key_idx, packed);
        const size_t id = slot_of.find(packed);
        if (id == kNone) continue;
        Slot& own = slots[id];
        nodes.push_back(Node{i, filled, own.epoch == epoch ? own.last : kNone});
        own.last = nodes.size() - 1;
        own.epoch = epoch;
    }
    return out;
}

}  // namespace quarry::logbased::changelog
