#pragma once
// Backend message pieces of the PostgreSQL protocol (version 3) that do not
// need a connection: error bodies, data rows, and how tags show in messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace quarry::wire::walsender {

// The largest message length field accepted (2^30, the "1 GB" of the texts).
inline constexpr uint32_t kMaxMessageLen = 1u << 30;

// One backend message: its tag and its body (length field minus 4 bytes).
struct Message {
    uint8_t tag = 0;
    std::vector<uint8_t> body;
};

// One result cell: absent for SQL NULL, else its text.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

// The tag as a quoted character literal with escapes: 'T', '\0', '\u{1b}'.
[[nodiscard]] std::string quote_tag(uint8_t tag);
// A text as a double-quoted literal with escapes (zero bytes as \0).
[[nodiscard]] std::string quote_text(std::string_view text);

// "server error {code}: {message}" from an ErrorResponse body.
[[nodiscard]] Error parse_error(std::span<const uint8_t> body);

// Decodes a DataRow body into `row`; false when the body is truncated.
[[nodiscard]] bool decode_data_row(std::span<const uint8_t> body, Row& row);

// "{prefix}message announces {len} bytes, past the 1 GB protocol limit — …"
[[nodiscard]] Error too_large(std::string_view prefix, uint32_t len);

[[nodiscard]] inline uint32_t be32(const uint8_t* p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace quarry::wire::walsender
