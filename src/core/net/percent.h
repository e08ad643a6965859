#pragma once
// Percent-encoding of URL components, both ways, for every client that puts
// names into request paths (S3, BigQuery, the Iceberg catalog) and every URL
// reader that takes names out of the user's URLs (S3, GitHub, Iceberg).
//
// One encoder: a path a client writes and the text it signs must agree byte
// for byte, and two copies of the rule drift. One strict decoder: each caller
// words its own refusals, the rule itself does not vary.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace quarry::net {

// Whether a segment that is exactly "." or ".." keeps its dots. A client
// resolves such a segment away, so a request would address the parent
// resource; escaped ("%2E"), it stays a name.
enum class DotSegments : uint8_t { Keep, Escape };

// One path segment or query value: ASCII letters, digits and "-._~" stay,
// every other byte ("/" and the space included) becomes "%XX" with
// upper-case digits.
[[nodiscard]] std::string enc_seg(std::string_view text, DotSegments dots = DotSegments::Keep);

enum class DecodeFault : uint8_t {
    BadEscape,  // a "%" not followed by two hexadecimal digits
    NotUtf8,    // the decoded bytes are not UTF-8
};

// The caller's error for a component that does not decode. `detail` is, for
// NotUtf8, the description of the first bad sequence with its byte position
// ("invalid utf-8 sequence of 1 bytes from index 3"); empty otherwise.
using DecodeRefusal = std::function<Error(DecodeFault fault, std::string_view detail)>;

// One URL component decoded strictly: every "%" starts a two-digit
// hexadecimal escape (either case), every other byte stays as it is ("+"
// included: it is not a space here), and the result must be UTF-8. Throws
// what `refuse` makes of the first fault.
[[nodiscard]] std::string decode_component(std::string_view text, const DecodeRefusal& refuse);

// One query key that a URL reader knows, and where its value goes.
struct QuerySlot {
    std::string_view key;
    std::optional<std::string>* value;
    // A secret, or a value that may run into one: a pasted value whose "&"
    // was not encoded ends early, and the rest reads as the next key, which a
    // refusal then must not show.
    bool secret = false;
};

// Reads a URL query (without its "?"): split at every "&", empty pieces
// skipped, each piece split at its first "=" (a piece without one is a key
// with an empty value), the key and then the value decoded with `decode`. A
// known key fills its slot, a repeated one keeping its last value. Any other
// key throws InvalidInput "unknown {label} url parameter '{key}' {supported}",
// or, right after a secret, the same with the key shown only as its length
// ("<N chars, hidden> right after {secret key} — a '&' inside that value
// must be percent-encoded as %26").
void read_query(std::string_view query, std::span<const QuerySlot> slots,
                const std::function<std::string(std::string_view)>& decode, std::string_view label,
                std::string_view supported);

}  // namespace quarry::net
