#pragma once
// Bytes shown in messages: valid UTF-8 stays as it is, every invalid
// sequence becomes U+FFFD, so a message can always cross into the host.

#include <string>
#include <string_view>

namespace quarry::wire {

[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace quarry::wire
