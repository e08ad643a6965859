#pragma once
// The dictionaries of dictionary-encoded column chunks: open-addressing hash
// tables from a value to its index in insertion order, plus the values in
// PLAIN form for the dictionary page. Cleared per chunk, keeping capacity.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quarry::platform::parquet {

[[nodiscard]] inline uint64_t mix64(uint64_t x) {
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    return x;
}

[[nodiscard]] uint64_t hash_bytes(std::string_view v);

// Doubles an open-addressing table (1024 slots to start), re-placing the
// occupied slots (idx1 != 0) by their hash.
template <class Slot, class HashOf>
void grow_table(std::vector<Slot>& slots, size_t& mask, HashOf&& hash_of) {
    const size_t cap = slots.empty() ? 1024 : slots.size() * 2;
    std::vector<Slot> old(cap);
    old.swap(slots);
    mask = cap - 1;
    for (const Slot& s : old) {
        if (s.idx1 == 0) continue;
        size_t i = hash_of(s) & mask;
        while (slots[i].idx1 != 0) i = (i + 1) & mask;
        slots[i] = s;
    }
}

// Empties a table for the next chunk. One much larger than its last chunk
// needed (a column that left its dictionary early) is cut back to that
// need, so that emptying it costs no more than filling it did.
template <class Slot>
void reset_table(std::vector<Slot>& slots, size_t& mask, size_t used) {
    size_t cap = 1024;
    while (cap < 2 * used) cap *= 2;
    if (slots.size() > 2 * cap) {
        std::vector<Slot>(cap).swap(slots);
        mask = cap - 1;
    } else if (!slots.empty()) {
        std::memset(slots.data(), 0, slots.size() * sizeof(Slot));
    }
}

// Fixed-width values, keyed by their bit pattern (so -0.0 and +0.0, and NaNs
// with other payloads, stay distinct and round-trip exactly).
template <class Bits>
class BitsDictionary {
public:
    void clear() {
        reset_table(slots_, mask_, values_.size());
        values_.clear();
    }
    [[nodiscard]] size_t size() const noexcept { return values_.size(); }
    [[nodiscard]] size_t plain_bytes() const noexcept { return values_.size() * sizeof(Bits); }
    [[nodiscard]] const std::vector<Bits>& values() const noexcept { return values_; }

    // The index of v; `added` tells whether it was new.
    uint32_t insert(Bits v, bool& added) {
        if ((values_.size() + 1) * 2 > slots_.size()) grow();
        size_t i = mix64(static_cast<uint64_t>(v)) & mask_;
        for (;;) {
            Slot& s = slots_[i];
            if (s.idx1 == 0) {
                values_.push_back(v);
                s.key = v;
                s.idx1 = static_cast<uint32_t>(values_.size());
                added = true;
                return s.idx1 - 1;
            }
            if (s.key == v) {
                added = false;
                return s.idx1 - 1;
            }
            i = (i + 1) & mask_;
        }
    }

private:
    struct Slot {
        Bits key;
        uint32_t idx1;  // index + 1; 0 marks an empty slot
    };
    void grow() {
        grow_table(slots_, mask_, [](const Slot& s) { return mix64(static_cast<uint64_t>(s.key)); });
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<Bits> values_;
};

// Byte strings (variable or fixed length).
class BytesDictionary {
public:
    explicit BytesDictionary(bool length_prefixed) : length_prefixed_(length_prefixed) {}

    void clear();
    [[nodiscard]] size_t size() const noexcept { return offsets_.size() - 1; }
    // The dictionary page's size: values with their 4-byte length when prefixed.
    [[nodiscard]] size_t plain_bytes() const noexcept { return data_.size() + (length_prefixed_ ? 4 * size() : 0); }
    [[nodiscard]] std::string_view value(size_t i) const noexcept {
        return {reinterpret_cast<const char*>(data_.data()) + offsets_[i], offsets_[i + 1] - offsets_[i]};
    }
    uint32_t insert(std::string_view v, bool& added);

private:
    struct Slot {
        uint64_t hash;
        uint32_t idx1;
        uint32_t len;
    };
    void grow();

    bool length_prefixed_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<uint8_t> data_;
    std::vector<size_t> offsets_{0};
};

}  // namespace quarry::platform::parquet
