#include "core/common/size_text.h"

#include "platform/utf8.h"

namespace quarry {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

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
    text = platform::trim_unicode(text);
    if (text.empty()) return std::nullopt;
    uint64_t mult = 1;
    switch (text.back()) {
        case 'K':
        case 'k': mult = kKiB; break;
        case 'M':
        case 'm': mult = kMiB; break;
        case 'G':
        case 'g': mult = kGiB; break;
        default: break;
    }
    if (mult != 1) text = platform::trim_unicode(text.substr(0, text.size() - 1));
    const std::optional<uint64_t> n = parse_whole(text);
    if (!n) return std::nullopt;
    if (*n != 0 && *n > UINT64_MAX / mult) return UINT64_MAX;
    return *n * mult;
}

}  // namespace quarry
