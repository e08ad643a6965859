#pragma once
// The buffered halves of a wire-client connection, whatever its protocol: one
// read buffer that callers may scan in place, and one write buffer that each
// message leaves through.

#include <cstdint>
#include <memory>
#include <span>

namespace quarry::platform {

class ByteStream;

// Reads through a fixed buffer: one stream read refills it when it is empty.
// Socket failures are thrown as IoError.
class ReadBuffer {
public:
    ReadBuffer(ByteStream& stream, size_t capacity);

    // The bytes read and not yet consumed.
    [[nodiscard]] std::span<const uint8_t> buffered() const noexcept { return {buf_.get() + pos_, end_ - pos_}; }
    void consume(size_t n) noexcept { pos_ += n; }
    // One stream read into the buffer; only when nothing is buffered. Returns
    // the bytes read, 0 at the end of the stream.
    size_t fill();
    // Fills `out` completely; an IoError marked eof when the stream ends first.
    void read_exact(std::span<uint8_t> out);
    // One read past the buffer (the buffer must be empty): for callers that
    // keep their own storage.
    size_t read_direct(std::span<uint8_t> out);
    // Hands bytes taken out through read_direct back to the buffer, which
    // must be empty; false when they do not fit.
    [[nodiscard]] bool put_back(std::span<const uint8_t> bytes) noexcept;
    [[nodiscard]] size_t capacity() const noexcept { return capacity_; }

private:
    ByteStream* stream_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t capacity_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// A growable byte buffer whose free room is not zero-filled: socket reads
// land in it directly.
class RecvBuf {
public:
    [[nodiscard]] const uint8_t* data() const noexcept { return data_.get(); }
    [[nodiscard]] size_t size() const noexcept { return len_; }
    [[nodiscard]] size_t capacity() const noexcept { return cap_; }
    [[nodiscard]] std::span<uint8_t> room() noexcept { return {data_.get() + len_, cap_ - len_}; }
    void commit(size_t n) noexcept { len_ += n; }
    void reserve(size_t cap);
    void append(std::span<const uint8_t> bytes);
    void erase_front(size_t n) noexcept;
    void clear() noexcept { len_ = 0; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// Gathers writes; `flush` puts everything on the socket.
class WriteBuffer {
public:
    WriteBuffer(ByteStream& stream, size_t capacity);

    void write(std::span<const uint8_t> data);
    void flush();

private:
    ByteStream* stream_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t capacity_;
    size_t len_ = 0;
};

}  // namespace quarry::platform
