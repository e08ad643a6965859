#include "core/common/text_stamp.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace quarry::progress {
namespace {

std::atomic<WallClock> g_wall_clock{nullptr};

int64_t system_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string fmt(const char* format, double value) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, format, value);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string stamp() {
    const WallClock clock = g_wall_clock.load();
    return stamp_at(clock ? clock() : system_unix_seconds());
}

std::string stamp_at(int64_t unix_secs) {
    if (unix_secs < 0) unix_secs = 0;
    const int64_t days = unix_secs / 86400;
    const int64_t rem = unix_secs % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    return buf;
}

std::string commas(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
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
