#pragma once
// TCP sockets whose blocking waits can be cancelled and bounded in time.
//
// Every wait is a poll() on the socket and on the eventfd of an `Interrupt`,
// so firing the interrupt from any thread wakes a blocked read, write or
// connect at once. A deadline, when set, bounds each wait as well.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/keepalive.h"

namespace quarry::platform {

using Clock = std::chrono::steady_clock;

// A failed read, write or connect. `eof` marks an unexpected end of the stream
// (the peer closed while more bytes were expected).
class IoError : public std::exception {
public:
    IoError(int os_code, std::string text, bool eof = false) : os_code_(os_code), eof_(eof), text_(std::move(text)) {}

    // "{description} (os error {n})" for an errno value.
    [[nodiscard]] static IoError from_errno(int code);
    [[nodiscard]] static IoError unexpected_eof();

    [[nodiscard]] int os_code() const noexcept { return os_code_; }
    [[nodiscard]] bool eof() const noexcept { return eof_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    int os_code_;
    bool eof_;
    std::string text_;
};

// A one-shot cancellation signal for the waits of the sockets it is handed to.
// Thread-safe; once fired it stays fired.
class Interrupt {
public:
    Interrupt();
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    void fire() noexcept;
    [[nodiscard]] bool fired() const noexcept;
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_;
    std::atomic<bool> fired_{false};
};

// What the wire clients read from and write to: plain TCP or TLS over it.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Waits for at least one byte; returns 0 at the end of the stream.
    virtual size_t read_some(std::span<uint8_t> buf) = 0;
    // Waits until at least one byte is taken; returns how many.
    virtual size_t write_some(std::span<const uint8_t> buf) = 0;
    // Pushes out whatever the stream still holds.
    virtual void flush() = 0;

    void write_all(std::span<const uint8_t> buf);
};

enum class Wait : uint8_t { Read, Write };

// How a wait of a socket in soft-read mode ended without the socket ready.
enum class EarlyEnd : uint8_t { None, Woken, Deadline };

class TcpSocket final : public ByteStream {
public:
    // Resolves `host` and tries each address in turn until one accepts; on
    // failure the IoError carries the last attempt's error text.
    static std::unique_ptr<TcpSocket> connect(std::string_view host, uint16_t port,
                                              std::shared_ptr<Interrupt> interrupt,
                                              std::optional<Clock::time_point> deadline);
    ~TcpSocket() override;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    size_t read_some(std::span<uint8_t> buf) override;
    size_t write_some(std::span<const uint8_t> buf) override;
    void flush() override {}

    // Blocks until the socket is ready; throws IoError on cancel or deadline.
    // In soft-read mode a read wait ended by a wake descriptor or the
    // deadline returns that end instead of throwing.
    EarlyEnd wait(Wait what);
    // Throws the cancellation IoError once the interrupt has fired.
    void check_cancel() const;
    // Reads one byte-range without waiting: nothing available gives nullopt.
    std::optional<size_t> try_read(std::span<uint8_t> buf);
    std::optional<size_t> try_write(std::span<const uint8_t> buf);

    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
    // Descriptors whose readability ends a wait that has nothing to read
    // yet, with IoError EINTR ("woken"); -1 for none. The socket's own data wins.
    void set_wake_fd(int fd, int other = -1, int third = -1) noexcept {
        wake_fd_ = fd;
        other_wake_fd_ = other;
        third_wake_fd_ = third;
    }
    // Soft-read mode, for a reader that waits on the stream most of its life
    // and is woken or timed out as often as it reads: a read whose wait ends
    // early returns 0 bytes and `early_end()` says why (None: the stream's
    // end), with no exception thrown. Writes and cancels are unchanged.
    void set_soft_reads(bool on) noexcept { soft_reads_ = on; }
    [[nodiscard]] EarlyEnd early_end() const noexcept { return early_end_; }
    void clear_early_end() noexcept { early_end_ = EarlyEnd::None; }
    void set_nodelay() noexcept;
    // SO_KEEPALIVE with the given probes, and TCP_USER_TIMEOUT; failures ignored.
    void set_keepalive(const KeepAlive& keepalive) noexcept;
    [[nodiscard]] int fd() const noexcept { return fd_; }

    // Adopts a connected, non-blocking socket.
    TcpSocket(int fd, std::shared_ptr<Interrupt> interrupt);

private:
    int fd_;
    std::shared_ptr<Interrupt> interrupt_;
    std::optional<Clock::time_point> deadline_;
    int wake_fd_ = -1;
    int other_wake_fd_ = -1;
    int third_wake_fd_ = -1;
    bool soft_reads_ = false;
    EarlyEnd early_end_ = EarlyEnd::None;
};

}  // namespace quarry::platform
