#include "core/wire/codec/shared_buf.h"

#include <mutex>

namespace quarry::wire {

struct SharedBuf::State {
    mutable std::mutex mu;
    std::vector<uint8_t> bytes;
};

SharedBuf::SharedBuf() : state_(std::make_shared<State>()) {}

size_t SharedBuf::write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(state_->mu);
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

namespace {

// The vector left behind by a take: empty, with room for a whole ready piece
// and the column chunk that completes it, so that refilling it does not copy
// the piece again and again while it doubles. Untouched capacity costs no
// memory.
std::vector<uint8_t> fresh_buffer() {
    std::vector<uint8_t> v;
    v.reserve(2 * SharedBuf::kReadyBytes);
    return v;
}

}  // namespace

std::optional<std::vector<uint8_t>> SharedBuf::take_ready(size_t ready) {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(state_->mu);
        if (state_->bytes.size() < ready) return std::nullopt;
        out.swap(state_->bytes);
    }
    // Allocated outside the lock; an empty vector in between is what a
    // concurrent writer would have seen anyway.
    std::vector<uint8_t> fresh = fresh_buffer();
    std::lock_guard lock(state_->mu);
    if (state_->bytes.empty()) state_->bytes.swap(fresh);
    return out;
}

std::vector<uint8_t> SharedBuf::take_all() {
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(state_->mu);
        out.swap(state_->bytes);
    }
    std::vector<uint8_t> fresh = fresh_buffer();
    std::lock_guard lock(state_->mu);
    if (state_->bytes.empty()) state_->bytes.swap(fresh);
    return out;
}

size_t SharedBuf::size() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes.size();
}

}  // namespace quarry::wire
