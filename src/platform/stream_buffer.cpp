#include "platform/stream_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/socket.h"

namespace quarry::platform {

ReadBuffer::ReadBuffer(ByteStream& stream, size_t capacity)
    : stream_(&stream), buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity) {}

size_t ReadBuffer::fill() {
    pos_ = end_ = 0;
    size_t n = stream_->read_some({buf_.get(), capacity_});
    end_ = n;
    return n;
}

void ReadBuffer::read_exact(std::span<uint8_t> out) {
    while (!out.empty()) {
        if (pos_ == end_) {
            // A large request skips the buffer, as a read buffer does.
            if (out.size() >= capacity_) {
                size_t n = stream_->read_some(out);
                if (n == 0) throw IoError::unexpected_eof();
                out = out.subspan(n);
                continue;
            }
            if (fill() == 0) throw IoError::unexpected_eof();
        }
        size_t n = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), buf_.get() + pos_, n);
        pos_ += n;
        out = out.subspan(n);
    }
}

size_t ReadBuffer::read_direct(std::span<uint8_t> out) { return stream_->read_some(out); }

bool ReadBuffer::put_back(std::span<const uint8_t> bytes) noexcept {
    if (pos_ != end_ || bytes.size() > capacity_) return false;
    std::memcpy(buf_.get(), bytes.data(), bytes.size());
    pos_ = 0;
    end_ = bytes.size();
    return true;
}

void RecvBuf::reserve(size_t cap) {
    if (cap <= cap_) return;
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (len_ > 0) std::memcpy(grown.get(), data_.get(), len_);
    data_ = std::move(grown);
    cap_ = cap;
}

void RecvBuf::append(std::span<const uint8_t> bytes) {
    if (cap_ - len_ < bytes.size()) reserve(std::max(cap_ * 2, len_ + bytes.size()));
    if (!bytes.empty()) std::memcpy(data_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
}

void RecvBuf::erase_front(size_t n) noexcept {
    if (n == 0) return;
    std::memmove(data_.get(), data_.get() + n, len_ - n);
    len_ -= n;
}

WriteBuffer::WriteBuffer(ByteStream& stream, size_t capacity)
    : stream_(&stream), buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity) {}

void WriteBuffer::write(std::span<const uint8_t> data) {
    // An empty body (CopyDone's) may come without any data pointer, which memcpy must not see.
    if (data.empty()) return;
    if (len_ + data.size() <= capacity_) {
        std::memcpy(buf_.get() + len_, data.data(), data.size());
        len_ += data.size();
        return;
    }
    // The buffered bytes go first; a body as large as the buffer then goes
    // to the socket directly.
    stream_->write_all({buf_.get(), len_});
    len_ = 0;
    if (data.size() >= capacity_) {
        stream_->write_all(data);
        return;
    }
    std::memcpy(buf_.get(), data.data(), data.size());
    len_ = data.size();
}

void WriteBuffer::flush() {
    if (len_ > 0) {
        stream_->write_all({buf_.get(), len_});
        len_ = 0;
    }
    stream_->flush();
}

}  // namespace quarry::platform
