#pragma once
// Text seen as bytes and bytes seen as text, without a copy: the wire
// clients, digests and row writers hand the same memory to APIs of both kinds.

#include <cstdint>
#include <span>
#include <string_view>

namespace quarry::platform {

[[nodiscard]] inline std::span<const uint8_t> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

[[nodiscard]] inline std::string_view text_of(std::span<const uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quarry::platform
