#pragma once
// Progress output on standard error: a live bar on a terminal, key=value
// lines otherwise, JSON lines on request (QUARRY_PROGRESS), nothing when off.
//
// Workers bump the process-wide counters below while a reporter is on; the
// reporter thread renders them every interval and a final line when the call
// ends. Notes, warnings and named events of other modules go out through the
// same channel (`warn_or_note`, `gauge`) so they never tear a live bar.
//
// Nested runs (the bootstrap loads of a log-based run, several slot groups at
// once) share the outermost run's reporter: only the outermost `start` resets
// the counters and starts the thread, only its finish or drop stops it; a
// nested `start` only sets the label.
//
// Text that comes from outside (table names, notes) is made inert: JSON lines
// escape backslashes and control characters, the bar and key=value forms drop
// C0 control characters, so a hostile name cannot forge an event or drive the
// terminal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/progress_counters.h"

namespace quarry::progress {

enum class ProgressMode : uint8_t { Bar = 0, Lines = 1, Json = 2, Off = 3 };

// The form chosen by QUARRY_PROGRESS (read anew at each call).
[[nodiscard]] ProgressMode env_choice();

// Process-wide counters beyond ON and BYTES (progress_counters.h, which the
// lanes include). Workers add to ROWS and BYTES only while ON is set.
inline std::atomic<uint64_t> ROWS{0};
inline std::atomic<bool> ROWS_EXACT{false};  // ROWS counts rows as they move
inline std::atomic<uint64_t> TABLES_DONE{0};
inline std::atomic<uint64_t> TABLES_TOTAL{0};  // 0 for a single-table call
inline std::atomic<uint64_t> WINDOW{0};        // change-capture windows begun
inline std::atomic<uint64_t> PIPES{0};         // lanes of the current table
// -2 not yet known, -1 unknown, else the estimate; publish with publish_estimate.
inline std::atomic<int64_t> EST_ROWS{-2};
inline std::atomic<bool> RUNNING{false};

// Publishes the call's row estimate (-1 for unknown) unless one is published
// already: the first publisher wins.
void publish_estimate(int64_t estimate) noexcept;

// What row-counting workers and lane sends call: counted only while ON is
// set; add_rows also marks ROWS as counting rows as they move.
void add_rows(uint64_t n) noexcept;
void add_bytes(uint64_t n) noexcept;

// Replaces the label shown on every line, while a reporter is on.
void set_label(std::string_view label);

class Reporter {
public:
    // None when progress output is off. An `est_rows` at or above 2^64 - 2
    // (the default) means not yet known; `tables_total` is 0 for one table.
    [[nodiscard]] static std::optional<Reporter> start(std::string_view label, bool changes,
                                                       uint64_t est_rows = UINT64_MAX,
                                                       uint64_t tables_total = 0);

    Reporter(Reporter&& other) noexcept;
    Reporter& operator=(Reporter&&) = delete;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    // Stops the reporter without a final line (a failed or abandoned call).
    ~Reporter();

    // Stops the reporter and prints the final line with the call's row count.
    void finish(uint64_t rows) &&;

    [[nodiscard]] bool outermost() const noexcept { return outermost_; }

private:
    Reporter(bool outermost, bool changes, ProgressMode mode,
             std::chrono::steady_clock::time_point started)
        : outermost_(outermost), changes_(changes), mode_(mode), started_(started) {}
    void stop();

    bool outermost_;
    bool changes_;
    ProgressMode mode_;
    std::chrono::steady_clock::time_point started_;
    bool live_ = true;
};

// A warning prints in every mode; a note is dropped when progress is off.
void warn_or_note(std::string_view text, bool warning);

// A named event with fields, e.g. gauge("slot.wal", {{"bytes", "123"}}).
void gauge(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields);

// One progress line, without line end, from the counters and the label.
[[nodiscard]] std::string render(ProgressMode mode, bool changes,
                                 std::chrono::nanoseconds elapsed, uint64_t rows, uint64_t bytes,
                                 uint64_t rows_per_s, uint64_t bytes_per_s, bool done);

}  // namespace quarry::progress
