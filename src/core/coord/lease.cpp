/*
 * Bounds the raw time-to-live setting, derives the renewal period from it, and decides when a
 * closing unit must extend its claim itself. That decision subtracts the same period from the
 * time-to-live, so changing the period moves both.
 */
#include "core/coord/lease.h"

#include <cstdlib>
#include <limits>

#include "core/common/run_context.h"
#include "platform/utf8.h"

namespace quarry::lease {
namespace {

constexpr uint64_t kDefaultTtl = 300;
constexpr uint64_t kMinTtl = 30;
constexpr uint64_t kMaxTtl = 3600;

}  // namespace

uint64_t ttl_from(const char* raw) {
    if (raw == nullptr) return kDefaultTtl;
    const std::string_view all(raw);
    if (!platform::is_valid_utf8(all)) return kDefaultTtl;
    std::string_view text = platform::trim_unicode(all);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return kDefaultTtl;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultTtl;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. A number too
        // big for 64 bits gives 300, while one that fits, such as 5000, is clamped to 3600.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultTtl;
        value = value * 10 + digit;
    }
    if (value < kMinTtl) return kMinTtl;
    if (value > kMaxTtl) return kMaxTtl;
    return value;
}

uint64_t ttl_secs() { return run_context::settings().lease_ttl_secs; }

std::chrono::seconds renew_period(uint64_t ttl_secs) noexcept {
    return std::chrono::seconds(static_cast<int64_t>(ttl_secs / 10));
}

bool extend_due(int64_t left_ms, std::chrono::steady_clock::duration held_for, uint64_t ttl_secs) noexcept {
    const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count();
    // For a time-to-live of 300 this is 270000 ms. A claim taken with 290000 ms left and held for
    // 25 s stands at 265000 and is due; held for 20 s it stands at exactly 270000 and is not.
    const auto fresh_ms = static_cast<int64_t>(ttl_secs) * 1000 - renew_period(ttl_secs).count() * 1000;
    return left_ms - held_ms < fresh_ms;
}

Error no_longer_holds(std::span<const std::string> keys) {
    std::string joined;
    for (const auto& key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    return Error::locked(joined +
                         ": this drain no longer holds the table — another run collected its "
                         "claim, so it is not allowed to write. Nothing more was written. Re-run; "
                         "the other run either finished or will be collected in turn.");
}

}  // namespace quarry::lease
