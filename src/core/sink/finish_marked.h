#pragma once
// A loader's stream to the task that talks to the destination, with an
// explicit end marker.
//
// A streaming loader sends `Msg::data` for every buffer and `Msg::finish` only
// from its `finish` (or when it ends one request to start the next). The
// reading side, `FinishMarked`, ends cleanly only after the marker: when the
// channel closes without it (the loader was aborted or dropped, its worker
// failed or was cancelled) the read fails, so a destination that commits a
// request body only on its clean end never commits a partial one.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/queue.h"

namespace quarry::sink {

// A buffer that the loader and a retrying request body may both hold.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

template <class B>
class Msg {
public:
    [[nodiscard]] static Msg data(B buf) { return Msg(std::move(buf)); }
    [[nodiscard]] static Msg finish() { return Msg(); }

    [[nodiscard]] bool is_finish() const noexcept { return !buf_.has_value(); }
    // The buffer of a data message.
    [[nodiscard]] B& buffer() { return *buf_; }

private:
    Msg() = default;
    explicit Msg(B buf) : buf_(std::move(buf)) {}
    std::optional<B> buf_;
};

inline constexpr std::string_view kStreamClosedWithoutFinish =
    "quarry: stream closed without Finish — discarded, never committed";

// The I/O failure of a request body whose stream ended without its marker.
class StreamBroken : public std::runtime_error {
public:
    StreamBroken() : std::runtime_error(std::string(kStreamClosedWithoutFinish)) {}
};

template <class B = SharedBytes>
class FinishMarked {
public:
    explicit FinishMarked(platform::Receiver<Msg<B>> rx) : rx_(std::move(rx)) {}

    // The next buffer, or none once the stream has ended. Throws StreamBroken
    // once when the channel closed without the marker, or when `cancel` fired
    // while waiting; it has ended after that.
    [[nodiscard]] std::optional<B> next(const platform::CancelToken& cancel) {
        if (!rx_) return std::nullopt;
        std::optional<Msg<B>> msg = rx_.recv(cancel);
        if (msg && !msg->is_finish()) return std::move(msg->buffer());
        rx_.close();
        if (msg) return std::nullopt;  // the marker: a clean end
        throw StreamBroken();
    }

    [[nodiscard]] bool ended() const noexcept { return !rx_; }

private:
    platform::Receiver<Msg<B>> rx_;
};

}  // namespace quarry::sink
