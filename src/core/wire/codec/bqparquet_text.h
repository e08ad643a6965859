#pragma once
// Watermark texts of date and timestamp cursors; the `_to` forms render into
// caller buffers, so that tracking a cursor costs no allocation per row.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarry::wire {

// "+262142-12-31" is the longest date; a timestamp adds " 23:59:59.999999+00".
inline constexpr size_t kMaxDateText = 16;
inline constexpr size_t kMaxTsText = 40;

// The date `days` after 1970-01-01 as "%Y-%m-%d"; returns its length.
// Throws Transfer "pg binary COPY: unexpected cursor date range" outside the
// years -262143..262142.
size_t render_date_to(char* buf, int64_t days);
// Microseconds since 1970-01-01 00:00:00 as "%Y-%m-%d %H:%M:%S", a trimmed
// fraction when not whole, and "+00" when utc. Throws Transfer
// "pg binary COPY: unexpected cursor ts range" outside those years.
size_t render_ts_to(char* buf, int64_t micros, bool utc);

// Watermark texts: "%Y-%m-%d" for days since 1970-01-01, and
// "%Y-%m-%d %H:%M:%S[.ffffff][+00]" for microseconds since 1970-01-01.
// Outside the years -262143..262142 they throw Transfer
// "pg binary COPY: unexpected cursor date range" / "... cursor ts range".
[[nodiscard]] std::string render_date_days(int64_t days);
[[nodiscard]] std::string render_ts_micros(int64_t micros, bool utc);

// The first and last day of the years 0000..9999, where the texts sort like
// the day and microsecond counts behind them.
inline constexpr int64_t kFourDigitFirstDay = -719528;
inline constexpr int64_t kFourDigitLastDay = 2932896;

}  // namespace quarry::wire
