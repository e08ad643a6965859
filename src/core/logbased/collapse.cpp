#include "core/logbased/collapse.h"

#include <cstring>
#include <random>

namespace quarry::logbased {

namespace pgo = wire::pgoutput;

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
    uint64_t v0, v1, v2, v3;
    Sip(uint64_t k0, uint64_t k1)
        : v0(k0 ^ 0x736f6d6570736575ull), v1(k1 ^ 0x646f72616e646f6dull), v2(k0 ^ 0x6c7967656e657261ull),
          v3(k1 ^ 0x7465646279746573ull) {}
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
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

}  // namespace

KeyHash::KeyHash() {
    std::random_device rd;
    k0 = (uint64_t{rd()} << 32) | rd();
    k1 = (uint64_t{rd()} << 32) | rd();
}

size_t KeyHash::operator()(const Key& key) const noexcept {
    Sip s(k0, k1);
    // Each part's length goes in first, so that part boundaries count.
    for (const std::string& part : key) {
        s.word(part.size());
        const char* p = part.data();
        size_t n = part.size();
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t m;
            std::memcpy(&m, p, 8);
            s.word(m);
        }
        uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        s.word(tail);
    }
    s.word(key.size());
    return static_cast<size_t>(s.finish());
}

Collapser::Collapser(std::shared_ptr<const Layout> layout) : layout_(std::move(layout)) {}

Key Collapser::key_of_row(const Layout& layout, const pgo::Tuple& image) { return image.key_cells(layout.key_idx); }

bool Collapser::carried_flag(const Key& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    if (it->second.tag == Slot::Tag::Deleted) return true;
    return it->second.deleted_before;
}

void Collapser::insert(pgo::Tuple row) {
    ++events_;
    Key k = key_of_row(*layout_, row);
    fold_new(std::move(k), std::move(row), false);
}

// An image without unchanged cells (insert, or the new image of an update
// that keeps its key), or with them (`unchanged`, updates only).
void Collapser::fold_new(Key k, pgo::Tuple row, bool unchanged) {
    auto it = index_.find(k);
    if (unchanged) {
        bool flag = it == index_.end() ? false : it->second.tag == Slot::Tag::Deleted ? true : it->second.deleted_before;
        residue_.push_back(Patch{k, row.to_cells()});
        if (it == index_.end()) index_.emplace(std::move(k), Slot{Slot::Tag::Residue, flag, 0});
        else it->second = Slot{Slot::Tag::Residue, flag, 0};
        return;
    }
    if (it == index_.end()) {
        rows_.emplace_back(std::move(row));
        index_.emplace(std::move(k), Slot{Slot::Tag::Live, false, rows_.size() - 1});
        return;
    }
    Slot& s = it->second;
    switch (s.tag) {
        case Slot::Tag::Live: rows_[s.row] = std::move(row); break;
        case Slot::Tag::Deleted:
            rows_.emplace_back(std::move(row));
            s = Slot{Slot::Tag::Live, true, rows_.size() - 1};
            break;
        case Slot::Tag::Residue: residue_.push_back(Upsert{row.to_cells()}); break;
    }
}

void Collapser::update(const pgo::Tuple* old, pgo::Tuple new_row) {
    ++events_;
    Key k = key_of_row(*layout_, new_row);
    bool unchanged = has_unchanged(new_row);
    if (old != nullptr) {
        Key ko = key_of_row(*layout_, *old);
        if (ko != k) {
            if (!unchanged) {
                put_delete(std::move(ko));
                fold_new(std::move(k), std::move(new_row), false);
                return;
            }
            bool old_flag = carried_flag(ko);
            bool new_flag = carried_flag(k);
            residue_.push_back(Rekey{ko, k, new_row.to_cells()});
            index_.insert_or_assign(std::move(ko), Slot{Slot::Tag::Residue, old_flag, 0});
            index_.insert_or_assign(std::move(k), Slot{Slot::Tag::Residue, new_flag, 0});
            return;
        }
    }
    fold_new(std::move(k), std::move(new_row), unchanged);
}

void Collapser::delete_row(const pgo::Tuple& old) {
    ++events_;
    put_delete(key_of_row(*layout_, old));
}

void Collapser::put_delete(Key k) {
    auto it = index_.find(k);
    if (it == index_.end()) {
        index_.emplace(std::move(k), Slot{Slot::Tag::Deleted, false, 0});
        return;
    }
    Slot& s = it->second;
    switch (s.tag) {
        case Slot::Tag::Live:
            rows_[s.row].reset();
            s = Slot{Slot::Tag::Deleted, false, 0};
            break;
        case Slot::Tag::Deleted: break;
        case Slot::Tag::Residue: residue_.push_back(DeleteOp{std::move(k)}); break;
    }
}

void Collapser::truncate() {
    ++events_;
    index_.clear();
    rows_.clear();
    residue_.clear();
    truncate_ = true;
}

Collapsed Collapser::finish() && {
    Collapsed out;
    for (auto it = index_.begin(); it != index_.end();) {
        auto cur = it++;
        const Slot& s = cur->second;
        if (s.tag == Slot::Tag::Deleted || s.deleted_before) out.deletes.push_back(std::move(index_.extract(cur).key()));
    }
    out.rows.reserve(rows_.size());
    for (auto& r : rows_)
        if (r) out.rows.push_back(std::move(*r));
    out.residue = std::move(residue_);
    out.events = events_;
    out.truncate = truncate_;
    return out;
}

}  // namespace quarry::logbased
