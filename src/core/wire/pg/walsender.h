#pragma once
// The engine's own PostgreSQL frontend/backend protocol client (version 3.0).
//
// A `Walsender` is one authenticated connection, driven by one thread at a
// time. It is in one of three conversations: idle (simple queries), COPY OUT,
// or CopyBoth (replication), which refuses the other two. Failures throw
// quarry::Error; every blocking wait can be cancelled through `cancel()` or
// the CancelToken handed to connect, which makes the wait fail with ECANCELED.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/pg/pgconn.h"
#include "core/wire/pg/pgio.h"
#include "core/wire/pg/pgmsg.h"
#include "core/wire/pg/replication.h"
#include "platform/cancel.h"

namespace quarry::platform {
class ByteStream;
class Interrupt;
class TcpSocket;
}  // namespace quarry::platform

namespace quarry::wire::walsender {

class ScramState;

// Connecting and the start-up exchange together must finish within this.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{60'000};
inline constexpr size_t kReadBufferBytes = 1 << 20;
inline constexpr size_t kWriteBufferBytes = 64 << 10;
// The least free room of the COPY OUT window before a socket read.
inline constexpr size_t kCopyWindowRoom = 256 << 10;

struct ConnectControl {
    // Cancelling it fails the attempt and, later, every wait of the connection
    // at once (as an I/O error "Operation canceled").
    std::optional<platform::CancelToken> cancel;
    std::chrono::milliseconds time_limit = kConnectTimeLimit;
};

}  // namespace quarry::wire::walsender

namespace quarry::wire {

class Walsender {
public:
    // A logical replication connection, with the decoding work-memory
    // override of QUARRY_DECODE_WORKMEM when one is set.
    [[nodiscard]] static Walsender connect(std::string_view url, const walsender::ConnectControl& control = {});
    // A connection with exactly these settings.
    [[nodiscard]] static Walsender connect_with(std::string_view url, std::optional<std::string_view> options,
                                                bool replication, const walsender::ConnectControl& control = {});

    Walsender(Walsender&&) noexcept;
    Walsender& operator=(Walsender&&) noexcept;
    ~Walsender();

    // Wakes and fails every present and future wait of this connection.
    // Thread-safe.
    void cancel() noexcept;

    // Message layer.
    [[nodiscard]] walsender::Message read_message();
    void send_msg(uint8_t tag, std::span<const uint8_t> body);
    void send_password(std::span<const uint8_t> answer);
    [[nodiscard]] walsender::Rows simple_query(std::string_view sql);
    void drain_to_ready();
    [[nodiscard]] bool copy_both() const noexcept { return copy_both_; }

    // COPY OUT: start, then read through either the copying reader
    // (copy_out_next) or the window reader (co_refill / co_window /
    // co_advance / co_control). Both consume through ReadyForQuery.
    // `copy_out_next` hands over about `want` payload bytes at a time, cutting
    // through a CopyData message where it is longer.
    void copy_out_start(std::string_view sql);
    [[nodiscard]] bool copy_out_next(std::vector<uint8_t>& out, size_t want);
    void co_refill();
    [[nodiscard]] std::span<const uint8_t> co_window() const noexcept {
        return {co_buf_.data() + co_pos_, co_buf_.size() - co_pos_};
    }
    // Marks `n` bytes at the front of the window consumed.
    void co_advance(size_t n) noexcept { co_pos_ += n; }
    [[nodiscard]] bool co_control();
    [[nodiscard]] bool co_done() const noexcept { return co_done_; }
    // The window reader for a caller that takes the payload bytes as they
    // come, whatever the message boundaries: the next run of CopyData payload
    // in the window, taken out of it. `left` counts the payload bytes of the
    // current message still to come (0 at a message boundary) and is kept up
    // to date; the other messages are handled on the way. An empty run means
    // the copy has ended. A run stays valid until the next window call.
    [[nodiscard]] std::span<const uint8_t> co_payload(uint64_t& left) {
        return co_payload(
            left, [this] { co_refill(); }, [this] { return co_control(); });
    }
    // The same, with `refill()` and `control()` standing in for co_refill and
    // co_control, for a caller that adds its context to their failures.
    template <class Refill, class Control>
    [[nodiscard]] std::span<const uint8_t> co_payload(uint64_t& left, Refill&& refill, Control&& control);

    // Logical replication (CopyBoth): start at `start` with the richest
    // pgoutput options the server takes (binary proto 2, then proto 2 with
    // streamed transactions, then proto 1); read events; confirm positions;
    // stop, after which simple queries work again. Slot and publication
    // names must be 1 to 63 characters of [a-z0-9_] (Error::InvalidInput).
    // Without `in_progress` no transaction is streamed before its commit:
    // each comes whole after it.
    void start_replication(std::string_view slot, std::string_view publication, uint64_t start, bool binary,
                           bool in_progress = true);
    // None once the server has ended the stream with CopyDone.
    [[nodiscard]] std::optional<walsender::ReplEvent> next_event();
    // The same, but none with `ended` clear once `limit` is reached or one
    // of `wake_fds` (-1: none) turns readable while nothing is there to read.
    [[nodiscard]] std::optional<walsender::ReplEvent> next_event_until(
        std::optional<walsender::MonoClock::time_point> limit, std::array<int, 3> wake_fds, bool& ended);
    [[nodiscard]] bool streaming() const noexcept { return copy_both_; }
    // Tells the server `position` is flushed (the slot may move on to it)
    // and that everything it has sent has been received: a server that
    // hears of less than it sent asks again with a keep-alive of its own
    // after every transaction it decodes, the followed tables' or not.
    void standby_status(uint64_t position, bool reply_requested);
    void stop_replication();
    [[nodiscard]] bool binary_stream() const noexcept { return binary_stream_; }

private:
    Walsender(std::unique_ptr<platform::ByteStream> stream, platform::TcpSocket& socket,
              std::shared_ptr<platform::Interrupt> interrupt);

    void startup(const walsender::ConnInfo& info, std::optional<std::string_view> options, bool replication);
    void authenticate(std::span<const uint8_t> body, const walsender::ConnInfo& info,
                      std::unique_ptr<walsender::ScramState>& scram);
    void clear_deadline() noexcept;
    // Drains to ReadyForQuery from the current read position, keeping `first`
    // unless the drain itself fails.
    [[noreturn]] void fail_after_drain(Error first);
    void co_drain_in_window();
    // The COPY has ended inside the window: bytes after it go back to the
    // read buffer, so that the next query reads them.
    void co_finish_window() noexcept;

    std::shared_ptr<platform::Interrupt> interrupt_;
    platform::CancelRegistration cancel_registration_;
    std::unique_ptr<platform::ByteStream> stream_;
    std::unique_ptr<walsender::ReadBuffer> reader_;
    std::unique_ptr<walsender::WriteBuffer> writer_;
    platform::TcpSocket* socket_ = nullptr;  // inside stream_
    bool copy_both_ = false;
    std::unique_ptr<walsender::FrameScanner> scanner_;
    // How far the stream has reached: the furthest position of a message or
    // keep-alive received.
    uint64_t received_ = 0;
    bool binary_stream_ = false;

    // COPY OUT: the window reader.
    walsender::ByteBuf co_buf_;
    size_t co_pos_ = 0;
    // COPY OUT: the copying reader's scanning position.
    uint8_t co_tag_ = 0;
    uint64_t co_remaining_ = 0;
    uint8_t co_header_[5] = {};
    uint8_t co_header_len_ = 0;
    std::vector<uint8_t> co_error_body_;
    bool co_done_ = false;
};

template <class Refill, class Control>
std::span<const uint8_t> Walsender::co_payload(uint64_t& left, Refill&& refill, Control&& control) {
    while (left == 0) {
        while (co_window().size() < 5) refill();
        const uint8_t* head = co_window().data();
        if (head[0] != 'd') {
            if (control()) return {};
            continue;
        }
        const uint32_t len = walsender::be32(head + 1);
        if (len < 4) throw Error::transfer("copy_out: bad message length");
        co_pos_ += 5;
        left = len - 4;
    }
    if (co_window().empty()) refill();
    const std::span<const uint8_t> window = co_window();
    const std::span<const uint8_t> run = window.first(static_cast<size_t>(std::min<uint64_t>(left, window.size())));
    co_pos_ += run.size();
    left -= run.size();
    return run;
}

namespace walsender {
// Prints the cleartext-fallback warning on the first call in the process.
void warn_cleartext_once(std::string_view host, uint16_t port);
}  // namespace walsender

}  // namespace quarry::wire
