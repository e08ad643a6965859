/*
 * Folds a stream of row changes into one state per key, so that a window ends as deletes, final
 * images and a residue list. Each change packs its key into a scratch string, hashes it, finds its
 * slot in an open-addressed index and then moves the key's entry between free, live, deleted and
 * residue. Slots number entries, and entries point into the shared key bytes and the row list, so
 * those positions must hold until the end. Finishing closes the gaps deletes left in the row list
 * and moves the results out, so it comes last.
 */
#include "core/logbased/collapse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <random>

#include "core/common/error.h"
#include "core/logbased/stream_op.h"

namespace quarry::logbased {

namespace pgo = wire::pgoutput;

namespace {

// `b` must stay within 1 to 63: a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The state is seeded from both keys, takes each 8-byte word with one round, and `finish` mixes
// three more before folding it to 64 bits.
struct Sip {
    uint64_t v0, v1, v2, v3;
    Sip(uint64_t k0, uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ull),
          v1(k1 ^ 0x646f72616e646f6dull),
          v2(k0 ^ 0x6c7967656e657261ull),
          v3(k1 ^ 0x7465646279746573ull) {}
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void word(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t finish() {
        v2 ^= 0xff;
        for (int i = 0; i < 3; ++i) round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

bool has_unchanged(const pgo::Tuple& t) {
    for (const auto& c : t.cells())
        if (c.kind == pgo::CellKind::Unchanged) return true;
    return false;
}

// The length prefix keeps part boundaries: ("ab", "c") and ("a", "bc") pack differently. It is
// written in native byte order, which `unpack` reads back the same way.
void append_part(std::string& out, const void* data, size_t n) {
    const auto len = static_cast<uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(static_cast<const char*>(data), n);
}

// At most this share of the index is in use; linear probing stays short.
constexpr size_t kLoadNum = 1, kLoadDen = 2;
// A power of two, and growth only doubles it, so `size - 1` works as the probe mask.
constexpr size_t kMinIndex = 16;
// A slot numbers its entry from 1 in 32 bits.
constexpr size_t kMaxKeys = std::numeric_limits<uint32_t>::max() - 1;

}  // namespace

KeyHash::KeyHash() {
    // Drawn once per thread: a window's index needs keys no sender can
    // guess, not new ones for every window, and the device costs system
    // calls on each draw.
    thread_local const std::array<uint64_t, 2> keys = [] {
        std::random_device rd;
        return std::array<uint64_t, 2>{(uint64_t{rd()} << 32) | rd(), (uint64_t{rd()} << 32) | rd()};
    }();
    k0 = keys[0];
    k1 = keys[1];
}

// Thirteen bytes give one full word, then a last word with the 5 remaining bytes low and 13 in the
// top byte. The tail is at most 7 bytes, so it never overlaps the length, of which only the low 8
// bits survive the shift.
uint64_t KeyHash::packed(std::string_view bytes) const noexcept {
    Sip s(k0, k1);
    const char* p = bytes.data();
    size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t m;
        std::memcpy(&m, p, 8);
        s.word(m);
    }
    uint64_t last = 0;
    std::memcpy(&last, p, n);
    s.word(last | (uint64_t{bytes.size()} << 56));
    return s.finish();
}

size_t KeyHash::operator()(const Key& key) const {
    std::string packed;
    for (const std::string& part : key) append_part(packed, part.data(), part.size());
    return static_cast<size_t>(this->packed(packed));
}

Collapser::Collapser(std::shared_ptr<const Layout> layout) : layout_(std::move(layout)) {}

Key Collapser::key_of_row(const Layout& layout, const pgo::Tuple& image) { return image.key_cells(layout.key_idx); }

// Part lengths are 32-bit: a cell of a row image is never longer.
void Collapser::pack_key(const pgo::Tuple& image, std::string& out) const {
    out.clear();
    const auto& cells = image.cells();
    for (size_t i : layout_->key_idx) {
        if (i >= cells.size() || cells[i].kind != pgo::CellKind::Value) {
            (void)key_of_row(*layout_, image);  // throws the refusal of the first bad key cell
            continue;
        }
        append_part(out, image.buf().data() + cells[i].start, cells[i].len);
    }
}

// Reverses `append_part` over bytes it wrote. The lengths are not checked against what is left.
Key Collapser::unpack(std::string_view packed) const {
    Key key;
    key.reserve(layout_->key_idx.size());
    while (!packed.empty()) {
        uint32_t len;
        std::memcpy(&len, packed.data(), sizeof len);
        key.emplace_back(packed.substr(sizeof len, len));
        packed.remove_prefix(sizeof len + len);
    }
    return key;
}

// A change adds at most two keys (a rekey both of its own).
void Collapser::check_room() const {
    // Runs before the key is packed or the index touched, so a refusal leaves only the event count
    // changed.
    if (entries_.size() + 2 > kMaxKeys)
        throw Error::transfer("log_based: one table's window holds " + std::to_string(entries_.size()) +
                              " distinct keys, the most it can index \u2014 set a smaller QUARRY_CDC_WINDOW_BYTES");
}

Collapser::Slot& Collapser::find(std::string_view packed, uint32_t hash) {
    // Growing before the probe keeps at least half the slots free, which is what ends the loop
    // below. With 16 slots and 8 entries, 9 * 2 exceeds 16, so the index goes to 32 even if the
    // key is already known. A slot reference from an earlier `find` may dangle afterwards.
    if ((entries_.size() + 1) * kLoadDen > index_.size() * kLoadNum) grow(entries_.size() + 1);
    const size_t mask = index_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& s = index_[i];
        if (s.entry == 0) return s;
        // The stored hash spares most mismatches a visit to the entry, but distinct keys can share
        // 32 bits, so the bytes decide.
        if (s.hash != hash) continue;
        const Entry& e = entries_[s.entry - 1];
        if (e.len == packed.size() && std::memcmp(keys_.data() + e.off, packed.data(), e.len) == 0) return s;
    }
}

// `s` must be what `find` returned for this same key, with no other `find` in between. A known key
// keeps its entry and bytes, and only its tag and flag are overwritten.
Collapser::Entry& Collapser::claim(Slot& s, std::string_view packed, uint32_t hash, Tag tag, bool deleted_before) {
    if (s.entry == 0) {
        entries_.push_back(Entry{keys_.size(), packed.size()});
        keys_.append(packed);
        s.hash = hash;
        s.entry = static_cast<uint32_t>(entries_.size());
    }
    Entry& e = entries_[s.entry - 1];
    e.tag = tag;
    e.deleted_before = deleted_before;
    return e;
}

// Slots keep their hash, so growing moves them without rehashing a key.
void Collapser::grow(size_t keys) {
    size_t size = std::max(kMinIndex, index_.size() * 2);
    while (keys * kLoadDen > size * kLoadNum) size *= 2;
    std::vector<Slot> old = std::move(index_);
    index_.assign(size, Slot{});
    const size_t mask = size - 1;
    // Keys in the index are distinct, so the first free slot will do and no bytes are compared.
    for (const Slot& s : old) {
        if (s.entry == 0) continue;
        size_t i = s.hash & mask;
        while (index_[i].entry != 0) i = (i + 1) & mask;
        index_[i] = s;
    }
}

void Collapser::reserve(size_t changes, size_t images) {
    // At least twofold, as pushing grows, so that many small reservations do
    // not each move everything.
    const auto room = [](auto& v, size_t more) {
        // The clamp keeps the sum from overflowing. With size 100 and capacity 128, 10 more
        // reserves nothing, while 40 more needs 140 and reserves 256.
        const size_t need = v.size() + std::min(more, v.max_size() - v.size());
        if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
    };
    room(rows_, images);
    room(entries_, changes);
    const size_t keys = entries_.size() + std::min(changes, kMaxKeys - entries_.size());
    if (keys * kLoadDen > index_.size() * kLoadNum) grow(keys);
}

bool Collapser::carried_flag(const Slot& s) const noexcept {
    switch (tag_of(s)) {
        case Tag::Free: return false;
        case Tag::Deleted: return true;
        default: return entries_[s.entry - 1].deleted_before;
    }
}

// The row is blanked in place, not erased, because other entries hold positions in `rows_`.
void Collapser::empty_row(uint64_t row) {
    rows_[row] = pgo::Tuple();
    emptied_.push_back(row);
}

void Collapser::insert(pgo::Tuple row) {
    ++events_;
    check_room();
    pack_key(row, key_);
    fold_new(key_, std::move(row), false, false);
}

// An image without unchanged cells (insert, or the new image of an update
// that keeps its key), or with them (`unchanged`, updates only).
void Collapser::fold_new(std::string_view k, pgo::Tuple row, bool unchanged, bool updated) {
    const auto h = static_cast<uint32_t>(hash_.packed(k));
    Slot& s = find(k, h);
    if (unchanged) {
        // Read before `claim` overwrites the tag, or a pending delete of this key would be lost. A
        // live image stays in `rows_`, with the patch queued in the residue.
        const bool flag = carried_flag(s);
        residue_.push_back(Patch{unpack(k), row.to_cells()});
        claim(s, k, h, Tag::Residue, flag);
        return;
    }
    switch (tag_of(s)) {
        case Tag::Free:
            rows_.push_back(std::move(row));
            claim(s, k, h, Tag::Live, false).row = rows_.size() - 1;
            updated_rows_ += updated;
            break;
        // The new image takes the old one's position, so the entry needs no change and keeps its
        // `deleted_before`.
        case Tag::Live: {
            pgo::Tuple& live = rows_[entry_of(s)->row];
            replaced_ = add_sat(replaced_, weight(live));
            live = std::move(row);
            break;
        }
        // The flag remembers the delete: deleting a key and inserting it again yields both an
        // entry in `deletes` and a row.
        case Tag::Deleted:
            rows_.push_back(std::move(row));
            claim(s, k, h, Tag::Live, true).row = rows_.size() - 1;
            break;
        // Once a key has a queued operation, later images queue behind it, as arrival order would
        // otherwise be lost.
        case Tag::Residue: residue_.push_back(Upsert{row.to_cells()}); break;
    }
}

void Collapser::update(const pgo::Tuple* old, pgo::Tuple new_row) {
    ++events_;
    check_room();
    pack_key(new_row, key_);
    const bool unchanged = has_unchanged(new_row);
    if (old != nullptr) {
        pack_key(*old, old_key_);
        if (old_key_ != key_) {
            // A complete image can stand alone, so moving key 1 to key 2 becomes a delete of 1 and
            // a fresh image for 2. An image with unchanged cells still needs the old row's values
            // and so goes on as a `Rekey`.
            if (!unchanged) {
                put_delete_packed(old_key_);
                fold_new(key_, std::move(new_row), false, true);
                return;
            }
            const auto ho = static_cast<uint32_t>(hash_.packed(old_key_));
            const auto hn = static_cast<uint32_t>(hash_.packed(key_));
            // Both flags are taken before either claim, since claiming replaces a Deleted tag with
            // Residue.
            const bool old_flag = carried_flag(find(old_key_, ho));
            const bool new_flag = carried_flag(find(key_, hn));
            residue_.push_back(Rekey{unpack(old_key_), unpack(key_), new_row.to_cells()});
            // Each claim may have grown the index: look each key up afresh.
            claim(find(old_key_, ho), old_key_, ho, Tag::Residue, old_flag);
            claim(find(key_, hn), key_, hn, Tag::Residue, new_flag);
            return;
        }
    }
    fold_new(key_, std::move(new_row), unchanged, true);
}

void Collapser::delete_row(const pgo::Tuple& old) {
    ++events_;
    check_room();
    pack_key(old, key_);
    put_delete_packed(key_);
}

// Counts no event, unlike `delete_row`. The parts must be in the layout's key order to match keys
// packed from images.
void Collapser::put_delete(Key k) {
    check_room();
    key_.clear();
    for (const std::string& part : k) append_part(key_, part.data(), part.size());
    put_delete_packed(key_);
}

void Collapser::put_delete_packed(std::string_view k) {
    const auto h = static_cast<uint32_t>(hash_.packed(k));
    Slot& s = find(k, h);
    switch (tag_of(s)) {
        case Tag::Free: claim(s, k, h, Tag::Deleted, false); break;
        // The entry stays and turns Deleted, so the key still goes out as a delete, even if its
        // row first appeared in this window.
        case Tag::Live: {
            Entry& e = *entry_of(s);
            empty_row(e.row);
            e.tag = Tag::Deleted;
            e.deleted_before = false;
            break;
        }
        case Tag::Deleted: break;
        case Tag::Residue: residue_.push_back(DeleteOp{unpack(k)}); break;
    }
}

void Collapser::truncate(uint64_t commit) {
    ++events_;
    // Slots must be cleared along with the entries they number. The index keeps its size for the
    // changes that follow, and the event and replaced totals carry on.
    std::fill(index_.begin(), index_.end(), Slot{});
    entries_.clear();
    keys_.clear();
    rows_.clear();
    emptied_.clear();
    residue_.clear();
    updated_rows_ = 0;
    truncate_ = true;
    truncated_at_ = commit;
}

Collapsed Collapser::finish() && {
    Collapsed out;
    // A residue key that was deleted earlier still needs its delete, which only the flag records
    // by now.
    for (const Entry& e : entries_)
        if (e.tag == Tag::Deleted || ((e.tag == Tag::Live || e.tag == Tag::Residue) && e.deleted_before))
            out.deletes.push_back(unpack(std::string_view(keys_).substr(e.off, e.len)));
    if (!emptied_.empty()) {
        // Deletes empty rows in any order, while the pass below walks the holes upward. With rows
        // A, B, C, D and position 1 emptied, C moves to 1, D to 2 and the list shrinks to 3.
        // Starting at the first hole means no row is moved onto itself.
        std::sort(emptied_.begin(), emptied_.end());
        size_t to = emptied_.front(), hole = 0;
        for (size_t from = to; from < rows_.size(); ++from) {
            if (hole < emptied_.size() && emptied_[hole] == from) {
                ++hole;
                continue;
            }
            rows_[to++] = std::move(rows_[from]);
        }
        rows_.resize(to);
    }
    out.rows = std::move(rows_);
    out.residue = std::move(residue_);
    out.events = events_;
    out.updated_rows = updated_rows_;
    out.truncate = truncate_;
    out.truncated_at = truncated_at_;
    return out;
}

}  // namespace quarry::logbased
