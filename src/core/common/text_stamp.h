#pragma once
// Texts of times and amounts as the engine's output lines write them.

#include <cstdint>
#include <string>

namespace quarry::progress {

[[nodiscard]] std::string stamp();                      // "2024-06-01T12:00:00Z", UTC
[[nodiscard]] std::string stamp_at(int64_t unix_secs);  // the same for a given second
[[nodiscard]] std::string commas(uint64_t n);           // "1,234,567"
[[nodiscard]] std::string short_count(uint64_t n);      // "9,999", "10K", "1.23M", "2.50B"
[[nodiscard]] std::string human_bytes(uint64_t n);      // "1023 B", "2 KB", "1.5 MB", "1.00 GB"
// A number written by a printf format of one double ("%.1f": 2.5 → "2.5").
[[nodiscard]] std::string fmt(const char* format, double value);

// Test hook: replaces the wall clock read by `stamp` (nullptr restores it).
using WallClock = int64_t (*)();
void set_wall_clock(WallClock clock) noexcept;

}  // namespace quarry::progress
