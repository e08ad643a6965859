#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/output_sink.h"

namespace quarry::wire {

// A shared handle to one mutex-held growable byte vector: the Parquet writer
// appends through one handle while a loader takes the bytes out through
// another, possibly on another thread. Copies share the vector.
class SharedBuf {
public:
    SharedBuf();

    // Appends all the bytes; returns their count. Never fails.
    size_t write(std::span<const uint8_t> bytes);
    void flush() {}
    // The whole vector once it holds at least `ready` bytes (8 MiB by
    // default), leaving an empty one; otherwise nothing.
    [[nodiscard]] std::optional<std::vector<uint8_t>> take_ready(size_t ready = kReadyBytes);
    // The whole vector, empty or not, leaving an empty one.
    [[nodiscard]] std::vector<uint8_t> take_all();
    [[nodiscard]] size_t size() const;

    static constexpr size_t kReadyBytes = 8388608;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A file writer's sink that is one more handle of a SharedBuf.
class SharedBufSink final : public platform::OutputSink {
public:
    explicit SharedBufSink(SharedBuf buf) : buf_(std::move(buf)) {}
    void write(std::span<const uint8_t> bytes) override { (void)buf_.write(bytes); }

private:
    SharedBuf buf_;
};

}  // namespace quarry::wire
