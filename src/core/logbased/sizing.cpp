#include "core/logbased/sizing.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/pipeline/cgroup.h"
#include "platform/utf8.h"

namespace quarry::logbased::run {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kWindowFloor = kMiB;
constexpr uint64_t kHeldBack = 24 * kMiB;
constexpr uint64_t kSmallestBudget = 2 * kMiB;
constexpr uint64_t kLargestBudget = 256 * kMiB;
constexpr uint64_t kBqHeldBack = 96 * kMiB;
constexpr uint64_t kBqPerLane = 12 * kMiB;

// The Unicode White_Space characters beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> kWideBlanks = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    for (bool moved = true; moved && !s.empty();) {
        moved = false;
        if (ascii_blank(s.front())) {
            s.remove_prefix(1);
            moved = true;
            continue;
        }
        for (std::string_view b : kWideBlanks) {
            if (s.starts_with(b)) {
                s.remove_prefix(b.size());
                moved = true;
                break;
            }
        }
    }
    for (bool moved = true; moved && !s.empty();) {
        moved = false;
        if (ascii_blank(s.back())) {
            s.remove_suffix(1);
            moved = true;
            continue;
        }
        for (std::string_view b : kWideBlanks) {
            if (s.ends_with(b)) {
                s.remove_suffix(b.size());
                moved = true;
                break;
            }
        }
    }
    return s;
}

}  // namespace

std::optional<uint64_t> parse_whole(std::string_view text) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint64_t> parse_size(std::string_view text) noexcept {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    uint64_t mult = 1;
    switch (text.back()) {
        case 'K': case 'k': mult = kKiB; break;
        case 'M': case 'm': mult = kMiB; break;
        case 'G': case 'g': mult = kGiB; break;
        default: break;
    }
    if (mult != 1) text = trim(text.substr(0, text.size() - 1));
    const std::optional<uint64_t> n = parse_whole(text);
    if (!n) return std::nullopt;
    if (*n != 0 && *n > UINT64_MAX / mult) return UINT64_MAX;
    return *n * mult;
}

std::optional<std::string_view> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !platform::is_valid_utf8(v)) return std::nullopt;
    return std::string_view(v);
}

namespace {
std::optional<uint64_t> env_whole(const char* name) {
    const auto raw = env_text(name);
    return raw ? parse_whole(*raw) : std::nullopt;
}
}  // namespace

std::optional<uint64_t> follow_secs() {
    const auto v = env_whole("QUARRY_FOLLOW_SECS");
    if (!v || *v == 0) return std::nullopt;
    return v;
}

uint64_t window_max_secs() {
    const auto v = env_whole("QUARRY_WINDOW_MAX_SECS");
    return v && *v >= 5 ? *v : 3600;
}

std::optional<uint64_t> env_window_override() {
    const auto v = env_whole("QUARRY_CDC_WINDOW_BYTES");
    if (!v) return std::nullopt;
    return std::max(*v, kWindowFloor);
}

uint64_t full_window_budget_for(std::optional<uint64_t> mem_limit) noexcept {
    if (!mem_limit) return kLargestBudget;
    const uint64_t rest = *mem_limit > kHeldBack ? *mem_limit - kHeldBack : 0;
    return std::clamp(rest / 8, kSmallestBudget, kLargestBudget);
}

uint64_t cdc_full_window_budget() {
    if (const auto v = env_window_override()) return *v;
    return full_window_budget_for(pipeline::mem_limit_bytes());
}

size_t bq_lanes_for(std::optional<uint64_t> mem_limit) noexcept {
    if (!mem_limit) return 8;
    const uint64_t rest = *mem_limit > kBqHeldBack ? *mem_limit - kBqHeldBack : 0;
    return static_cast<size_t>(std::clamp<uint64_t>(rest / kBqPerLane, 1, 8));
}

std::string human_bytes(uint64_t n) {
    const auto d = static_cast<double>(n);
    char out[48];
    if (n < kMiB) std::snprintf(out, sizeof out, "%.0f KB", d / static_cast<double>(kKiB));
    else if (n < kGiB) std::snprintf(out, sizeof out, "%.0f MB", d / static_cast<double>(kMiB));
    else std::snprintf(out, sizeof out, "%.1f GB", d / static_cast<double>(kGiB));
    return out;
}

size_t bq_apply_lanes() {
    if (const auto v = env_whole("QUARRY_BQ_APPLY_LANES")) return static_cast<size_t>(std::clamp<uint64_t>(*v, 1, 64));
    return bq_lanes_for(pipeline::mem_limit_bytes());
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(uint64_t secs) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (secs >= static_cast<uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

}  // namespace quarry::logbased::run
