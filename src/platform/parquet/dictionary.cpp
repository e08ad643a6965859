#include "platform/parquet/dictionary.h"

namespace quarry::platform::parquet {

uint64_t hash_bytes(std::string_view v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    size_t n = v.size();
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xff51afd7ed558ccdULL);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ mix64(w)) * 0xbf58476d1ce4e5b9ULL;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ mix64(w ^ 0x94d049bb133111ebULL)) * 0xbf58476d1ce4e5b9ULL;
    }
    return mix64(h);
}

void BytesDictionary::clear() {
    data_.clear();
    offsets_.resize(1);
    if (!slots_.empty()) std::memset(slots_.data(), 0, slots_.size() * sizeof(Slot));
}

uint32_t BytesDictionary::insert(std::string_view v, bool& added) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    const uint64_t h = hash_bytes(v);
    size_t i = h & mask_;
    for (;;) {
        Slot& s = slots_[i];
        if (s.idx1 == 0) {
            data_.insert(data_.end(), v.begin(), v.end());
            offsets_.push_back(data_.size());
            s.hash = h;
            s.idx1 = static_cast<uint32_t>(size());
            added = true;
            return s.idx1 - 1;
        }
        if (s.hash == h && value(s.idx1 - 1) == v) {
            added = false;
            return s.idx1 - 1;
        }
        i = (i + 1) & mask_;
    }
}

void BytesDictionary::grow() {
    const size_t cap = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<Slot> old(cap);
    old.swap(slots_);
    mask_ = cap - 1;
    for (const Slot& s : old) {
        if (s.idx1 == 0) continue;
        size_t i = s.hash & mask_;
        while (slots_[i].idx1 != 0) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

}  // namespace quarry::platform::parquet
