#pragma once
// The progress counters of one call, which its lanes bump and its reporter
// reads. Each call with progress output has its own: two calls on two host
// threads report their own tables and rows. A thread finds its call's counters
// through `current()`; the reporter sets them on the calling thread, and the
// call's other threads adopt them (`Adopt`) when they are spawned.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quarry::progress {

struct Counters {
    std::atomic<uint64_t> rows{0};
    std::atomic<bool> rows_exact{false};  // rows counts rows as they move
    std::atomic<uint64_t> bytes{0};       // bytes sent through the lanes of transfers
    std::atomic<uint64_t> tables_done{0};
    std::atomic<uint64_t> tables_total{0};  // 0 for a single-table call
    std::atomic<uint64_t> window{0};        // change-capture windows begun
    std::atomic<uint64_t> pipes{0};         // lanes of the current table
    // -2 not yet known, -1 unknown, else the estimate; see publish_estimate.
    std::atomic<int64_t> est_rows{-2};

    void set_label(std::string_view label);
    [[nodiscard]] std::string label() const;

private:
    mutable std::mutex label_mu_;
    std::string label_;
};

// The counters of the call this thread works for; null while that call has
// no progress output (or the thread works for no call).
[[nodiscard]] Counters* current() noexcept;

// What row-counting workers and lane sends call: counted only while the
// thread's call has counters; add_rows also marks its rows as counted as they
// move.
void add_rows(uint64_t n) noexcept;
void add_bytes(uint64_t n) noexcept;

// Makes `counters` this thread's for the object's lifetime, then restores the
// thread's previous ones. Every thread a call spawns to do its work adopts the
// spawning thread's counters, so that what it moves counts towards that call.
class Adopt {
public:
    explicit Adopt(Counters* counters) noexcept;
    ~Adopt();
    Adopt(const Adopt&) = delete;
    Adopt& operator=(const Adopt&) = delete;

private:
    Counters* previous_;
};

}  // namespace quarry::progress
