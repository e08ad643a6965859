#pragma once
// Progress output on standard error: a live bar on a terminal, key=value
// lines otherwise, JSON lines on request (QUARRY_PROGRESS), nothing when off.
//
// Each call's outermost reporter owns the call's counters (progress_counters.h)
// and a thread that renders them every interval; it prints a final line when
// the call ends. Notes, warnings and named events of other modules go out
// through the same channel (`warn_or_note`, `gauge`) so they never tear a live
// bar.
//
// Nested runs (the bootstrap loads of a log-based run, several slot groups at
// once) share the outermost run's reporter: a `start` on a thread that already
// works for a call with counters (its own, or adopted ones) only sets the
// label; only the outermost `start` resets the counters and starts the thread,
// only its finish or drop stops it. Calls on other threads are not nested:
// each has its own counters and lines.
//
// Text that comes from outside (table names, notes) is made inert: JSON lines
// escape backslashes and control characters, the bar and key=value forms drop
// C0 control characters, so a hostile name cannot forge an event or drive the
// terminal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/progress_counters.h"
#include "core/common/run_context.h"

namespace quarry::progress {

enum class ProgressMode : uint8_t { Bar = 0, Lines = 1, Json = 2, Off = 3 };

// The form chosen by QUARRY_PROGRESS (read anew at each call).
[[nodiscard]] ProgressMode env_choice();
// QUARRY_PROGRESS's text as the choice it makes (absent: null).
[[nodiscard]] run_context::ProgressChoice choice_setting(const char* raw);
// QUARRY_PROGRESS_INTERVAL's text in seconds; none when absent or not above 0.05.
[[nodiscard]] std::optional<double> interval_setting(const char* raw);

// Publishes the call's row estimate (-1 for unknown) unless one is published
// already: the first publisher wins.
void publish_estimate(int64_t estimate) noexcept;

// Replaces the label shown on every line of the thread's call, if it has counters.
void set_label(std::string_view label);

class Reporter {
public:
    // None when progress output is off. An `est_rows` at or above 2^64 - 2
    // (the default) means not yet known; `tables_total` is 0 for one table.
    [[nodiscard]] static std::optional<Reporter> start(std::string_view label, bool changes,
                                                       uint64_t est_rows = UINT64_MAX, uint64_t tables_total = 0);

    Reporter(Reporter&& other) noexcept;
    Reporter& operator=(Reporter&&) = delete;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    // Stops the reporter without a final line (a failed or abandoned call).
    ~Reporter();

    // Stops the reporter and prints the final line with the call's row count.
    void finish(uint64_t rows) &&;

    [[nodiscard]] bool outermost() const noexcept { return live_ != nullptr; }

    // The call's counters and the thread that renders them (progress.cpp).
    struct Live;

private:
    Reporter(std::unique_ptr<Live> live, bool changes, ProgressMode mode,
             std::chrono::steady_clock::time_point started);
    void stop();

    std::unique_ptr<Live> live_;  // the outermost reporter of a call only
    bool changes_;
    ProgressMode mode_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = true;
};

// A warning prints in every mode; a note is dropped when progress is off.
void warn_or_note(std::string_view text, bool warning);

// A named event with fields, e.g. gauge("slot.wal", {{"bytes", "123"}}).
void gauge(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields);

// One progress line, without line end, from a call's counters and label.
[[nodiscard]] std::string render(const Counters& counters, ProgressMode mode, bool changes,
                                 std::chrono::nanoseconds elapsed, uint64_t rows, uint64_t bytes, uint64_t rows_per_s,
                                 uint64_t bytes_per_s, bool done);

}  // namespace quarry::progress
