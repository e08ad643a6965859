#pragma once
// The buffering shared by the transcoders that read a binary COPY stream
// (to RowBinary, to MySQL text): input may be cut anywhere, even inside the
// header or a field, and each tuple must be transcoded exactly once.
//
// Whole tuples are read in place from the caller's buffer whenever nothing
// is pending. Only an incomplete header or tuple is copied into the carry;
// while it is in use, input is appended in chunks of 4 KiB doubling up to
// 1 MiB with a transcoding attempt after each, so a row that straddles two
// buffers costs a bounded copy and the rest of a large buffer is again read
// in place. The carry is compacted only past 1 MiB of consumed bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/wire/codec/pgcopy.h"

namespace quarry::wire {

class TupleCarry {
public:
    // Feeds the next piece of the stream. `step(bytes, out)` transcodes the
    // tuple at the start of `bytes` into `out` and reports what it found
    // (pgcopy::TupleStep); its exceptions end the stream. After the trailer,
    // every later input is ignored.
    template <class Step>
    void push(std::string_view in, std::string& out, Step&& step);

    [[nodiscard]] bool finished() const noexcept { return finished_; }
    // Tuples completed since the last call.
    [[nodiscard]] uint64_t take_rows() noexcept { return std::exchange(rows_, 0); }

private:
    static constexpr size_t kFirstChunk = 4096;
    static constexpr size_t kMaxChunk = 1 << 20;

    // Transcodes whole tuples at the front of `bytes`; returns the bytes consumed.
    template <class Step>
    size_t drain(std::string_view bytes, std::string& out, Step& step);

    std::string carry_;
    size_t pos_ = 0;  // bytes at the front of carry_ already consumed
    uint64_t rows_ = 0;
    bool header_done_ = false;
    bool finished_ = false;
};

template <class Step>
size_t TupleCarry::drain(std::string_view bytes, std::string& out, Step& step) {
    size_t off = 0;
    for (;;) {
        const pgcopy::TupleStep st = step(bytes.substr(off), out);
        if (st.status == pgcopy::TupleStatus::Incomplete) return off;
        off += st.consumed;
        if (st.status == pgcopy::TupleStatus::Trailer) {
            finished_ = true;
            return off;
        }
        ++rows_;
    }
}

template <class Step>
void TupleCarry::push(std::string_view in, std::string& out, Step&& step) {
    if (finished_) return;
    if (pos_ != 0 && pos_ == carry_.size()) {
        carry_.clear();
        pos_ = 0;
    }
    size_t chunk = kFirstChunk;
    while (!in.empty() && (!header_done_ || pos_ < carry_.size())) {
        const size_t take = std::min(in.size(), chunk);
        chunk = std::min(chunk * 2, kMaxChunk);
        carry_.append(in.data(), take);
        in.remove_prefix(take);
        if (!header_done_) {
            const auto len = pgcopy::header_length(std::string_view(carry_).substr(pos_));
            if (!len) continue;
            pos_ += *len;
            header_done_ = true;
        }
        pos_ += drain(std::string_view(carry_).substr(pos_), out, step);
        if (finished_) return;
        if (pos_ == carry_.size()) {
            carry_.clear();
            pos_ = 0;
        } else if (pos_ > kMaxChunk) {
            carry_.erase(0, pos_);
            pos_ = 0;
        }
    }
    if (in.empty()) return;
    const size_t used = drain(in, out, step);
    if (!finished_) carry_.append(in.data() + used, in.size() - used);
}

}  // namespace quarry::wire
