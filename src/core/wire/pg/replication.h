#pragma once
// The client side of a logical-replication stream (CopyBoth): the frame
// scanner that owns the read buffer while the stream exists, the events the
// stream yields, and the stream's settings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/wire/pg/shared_bytes.h"

namespace quarry::platform {
class ReadBuffer;
class TcpSocket;
}  // namespace quarry::platform

namespace quarry::wire::walsender {

using platform::ReadBuffer;

using MonoClock = std::chrono::steady_clock;

inline constexpr size_t kScanBufferBytes = 1 << 20;
inline constexpr std::chrono::seconds kDefaultSilence{120};
inline constexpr uint64_t kDefaultCoalesceUs = 500;
// The coalescing pause only gathers small messages into fewer reads; longer
// pauses would just delay the stream (and the silence check) for nothing.
inline constexpr uint64_t kMaxCoalesceUs = 5'000;
// How long the server may take to finish the conversation after CopyDone.
inline constexpr std::chrono::seconds kStopTimeLimit{30};

// QUARRY_REPLICATION_SILENCE_SECS, QUARRY_READ_COALESCE_US and QUARRY_PG_BINARY
// over a given value (nullopt: unset); invalid values give the defaults.
[[nodiscard]] std::chrono::seconds silence_value(std::optional<std::string_view> raw) noexcept;
[[nodiscard]] uint64_t coalesce_value(std::optional<std::string_view> raw) noexcept;
[[nodiscard]] std::optional<bool> pg_binary_value(std::optional<std::string_view> raw) noexcept;
// The same, from the call's settings: on, off or automatic (nullopt).
[[nodiscard]] std::optional<bool> pg_binary_setting();

// One backend message: its tag and its body, a view that shares the
// scanner's storage.
struct Frame {
    uint8_t tag = 0;
    SharedBytes body;
};

struct XLogData {
    uint64_t start = 0;
    SharedBytes data;  // one pgoutput message, possibly empty
};
struct Keepalive {
    uint64_t end = 0;
    bool reply_requested = false;
};
using ReplEvent = std::variant<XLogData, Keepalive>;

// Cuts frames off the front of its buffer. Storage is taken in chunks of at
// least 1 MiB: frames handed out keep their chunk alive, new bytes only ever
// land after everything handed out, and a full chunk is replaced (carrying
// over the partial frame at its end) rather than moved under the views.
class FrameScanner {
public:
    // Settings as the call's run context parsed them.
    FrameScanner();
    FrameScanner(std::chrono::seconds silence, uint64_t coalesce_us);

    // The next complete frame, none until one is buffered; an impossible
    // length is a Transfer error (and stays, so every later call fails too).
    [[nodiscard]] std::optional<Frame> step();
    // The next frame, reading as needed under the silence limit. With a
    // `limit`, reaching it yields none instead of an error.
    [[nodiscard]] std::optional<Frame> next_raw(ReadBuffer& reader, platform::TcpSocket& socket,
                                                std::optional<MonoClock::time_point> limit = std::nullopt);
    // One attempt to add bytes; false when `limit` was reached first.
    [[nodiscard]] bool refill(ReadBuffer& reader, platform::TcpSocket& socket,
                              std::optional<MonoClock::time_point> limit = std::nullopt);

    // Bytes that arrived by another way (the read half's leftovers).
    void push(std::span<const uint8_t> bytes);
    // What was last read was the server's answer to a status, not a flowing
    // stream: the next read does not pause to gather more.
    void settle() noexcept { flowing_ = false; }
    // Bytes not yet cut into frames.
    [[nodiscard]] std::span<const uint8_t> pending() const noexcept { return {chunk_.get() + begin_, end_ - begin_}; }
    [[nodiscard]] std::chrono::seconds silence() const noexcept { return silence_; }
    [[nodiscard]] uint64_t coalesce_us() const noexcept { return coalesce_us_; }

private:
    // Makes room for at least one more byte (more when a frame header tells
    // how much the frame needs).
    void make_room();

    std::shared_ptr<uint8_t[]> chunk_;
    size_t cap_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    MonoClock::time_point last_arrival_;
    std::chrono::seconds silence_;
    uint64_t coalesce_us_;
    // The last read found its bytes within the coalescing pause: the next
    // one pauses first. A read that waited longer (or found nothing) clears it.
    bool flowing_ = true;
};

}  // namespace quarry::wire::walsender
