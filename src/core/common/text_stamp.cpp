/*
 * Builds the strings from integers and small stack buffers. `stamp` picks a clock and leaves the
 * formatting to `stamp_at`, while the amount functions choose a unit by size and pass the scaled
 * value to `fmt`. The replaceable clock is the one piece of shared state, and it is atomic.
 */
#include "core/common/text_stamp.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "core/common/civil_date.h"
#include "core/common/civil_text.h"

namespace quarry::progress {
namespace {

std::atomic<WallClock> g_wall_clock{nullptr};

int64_t system_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

std::string fmt(const char* format, double value) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string stamp() {
    // Loaded once, so the null check and the call use the same pointer even if `set_wall_clock`
    // runs in between.
    const WallClock clock = g_wall_clock.load();
    return stamp_at(clock ? clock() : system_unix_seconds());
}

std::string stamp_at(int64_t unix_secs) {
    // A negative remainder would reach `put_clock` otherwise, since C++ division truncates toward
    // zero. Second 90061 splits into day 1 and 3661 seconds: "1970-01-02T01:01:01Z".
    if (unix_secs < 0) unix_secs = 0;
    const CivilDate c = civil_from_days(unix_secs / 86400);
    char buf[kMaxYearText + 16];
    char* p = put_year(buf, static_cast<uint64_t>(c.year));
    p = put_month_day(p, c.month, c.day);
    *p++ = 'T';
    p = put_clock(p, unix_secs % 86400);
    *p++ = 'Z';
    return std::string(buf, p);
}

std::string commas(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // For "1234567" the remaining length is 6 at i = 1 and 3 at i = 4, giving "1,234,567"; `i
        // > 0` keeps "123456" from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string short_count(uint64_t n) {
    if (n < 10000) return commas(n);
    const auto d = static_cast<double>(n);
    if (n <= 999'999) return fmt("%.0f", d / 1e3) + "K";
    if (n <= 999'999'999) return fmt("%.2f", d / 1e6) + "M";
    return fmt("%.2f", d / 1e9) + "B";
}

std::string human_bytes(uint64_t n) {
    const auto d = static_cast<double>(n);
    if (n < 1024) return std::to_string(n) + " B";
    if (n < (uint64_t{1} << 20)) return fmt("%.0f", d / 1024) + " KB";
    if (n < (uint64_t{1} << 30)) return fmt("%.1f", d / 1048576) + " MB";
    return fmt("%.2f", d / 1073741824) + " GB";
}

void set_wall_clock(WallClock clock) noexcept { g_wall_clock.store(clock); }

}  // namespace quarry::progress
