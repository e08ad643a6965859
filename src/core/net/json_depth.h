#pragma once
// JSON answers of outside services. nlohmann parses and frees a document
// without recursion, but renders, copies and compares one by recursion, so an
// answer nested deep enough overflows the stack and kills the process: a
// broken or hostile endpoint, or a proxy in front of one, must not be able
// to. Every such answer is measured before it is parsed, and nesting no
// service sends is refused.

#include <cstddef>
#include <string_view>

namespace quarry::net {

// Far past any answer of the services read here (a few levels), far below
// what the recursion can take on a thread's stack.
inline constexpr size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in a JSON text, strings and
// their escapes skipped; it stops counting at `limit + 1`. Malformed text is
// measured as far as it goes (the parser refuses it afterwards).
[[nodiscard]] size_t json_depth(std::string_view text, size_t limit = kMaxJsonDepth) noexcept;

// Throws Transfer "{label}: the answer of {url} is JSON nested more than 512
// levels deep, which the service never sends; check that the endpoint, or a
// proxy on the way, is the service" when `text` nests deeper than
// kMaxJsonDepth. The URL is shown without its query and with its password
// hidden.
void refuse_deep_json(std::string_view text, std::string_view label, std::string_view url);

}  // namespace quarry::net
