/*
 * Maps each distinct byte string to its index in insertion order. An insert makes room in the
 * table if needed, hashes the value and probes slot by slot: a match returns the stored index, an
 * empty slot takes the value. The bytes lie end to end in data_, and offsets_ holds one entry more
 * than there are values, so both ends of a value can be looked up.
 */
#include "platform/parquet/dictionary.h"

namespace quarry::platform::parquet {

namespace {

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The bytes of a string of 1 to 16 bytes as two words (overlapping loads,
// no loop); equal strings of equal length give equal words.
void short_words(const uint8_t* p, size_t n, uint64_t& a, uint64_t& b) {
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else if (n > 0) {
        a = static_cast<uint64_t>(p[0]) << 16 | static_cast<uint64_t>(p[n >> 1]) << 8 | p[n - 1];
        b = 0;
    } else {
        a = b = 0;
    }
}

}  // namespace

uint64_t hash_bytes(std::string_view v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    size_t n = v.size();
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
    // The last 1 to 16 bytes are left for short_words: a 40-byte string goes 40, 24, 8.
    while (n > 16) {
        h = (h ^ load64(p) * 0xbf58476d1ce4e5b9ULL) * 0x94d049bb133111ebULL;
        h ^= load64(p + 8) * 0xff51afd7ed558ccdULL;
        h = (h << 31) | (h >> 33);
        p += 16;
        n -= 16;
    }
    uint64_t a, b;
    short_words(p, n, a, b);
    h ^= a * 0xbf58476d1ce4e5b9ULL;
    h ^= ((b << 29) | (b >> 35)) * 0x94d049bb133111ebULL;
    return mix64(h);
}

void BytesDictionary::clear() {
    // The table is reset first because size() is read from offsets_, and reset_table needs the old
    // count. The leading 0 stays in offsets_ as the first value's start.
    reset_table(slots_, mask_, size());
    data_.clear();
    offsets_.resize(1);
}

namespace {

// Equality of two byte strings of the same length n, without a library call
// for the short ones that make up most dictionaries.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    uint64_t a0, a1, b0, b1;
    short_words(a, n, a0, a1);
    short_words(b, n, b0, b1);
    if (n < 4) return n == 0 || (a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1]);
    return a0 == b0 && a1 == b1;
}

}  // namespace

uint32_t BytesDictionary::insert(std::string_view v, bool& added) {
    // Keeps the table at most half full, so the probe loop meets an empty slot and ends. With 1024
    // slots, a call made at 512 values doubles the table. The first call creates it.
    if ((size() + 1) * 2 > slots_.size()) grow();
    const uint64_t h = hash_bytes(v);
    size_t i = h & mask_;
    for (;;) {
        Slot& s = slots_[i];
        if (s.idx1 == 0) {
            const auto* b = reinterpret_cast<const uint8_t*>(v.data());
            data_.insert(data_.end(), b, b + v.size());
            offsets_.push_back(data_.size());
            s.hash = h;
            s.len = static_cast<uint32_t>(v.size());
            s.idx1 = static_cast<uint32_t>(size());
            added = true;
            return s.idx1 - 1;
        }
        if (s.hash == h && s.len == v.size() &&
            same_bytes(data_.data() + offsets_[s.idx1 - 1], reinterpret_cast<const uint8_t*>(v.data()), v.size())) {
            added = false;
            return s.idx1 - 1;
        }
        i = (i + 1) & mask_;
    }
}

void BytesDictionary::grow() {
    grow_table(slots_, mask_, [](const Slot& s) { return s.hash; });
}

}  // namespace quarry::platform::parquet
