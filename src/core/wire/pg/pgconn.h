#pragma once
// Connection settings of the engine's own PostgreSQL client, parsed from a
// postgres:// (or postgresql://) URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::wire::walsender {

// How TLS is negotiated. "allow" is read as Prefer (TLS first).
enum class SslMode : uint8_t {
    Unset,       // TLS tried without verification; silent cleartext fallback
    Prefer,      // as Unset, but a cleartext fallback is warned about once
    Disable,     // no SSLRequest
    Require,     // TLS or fail; the certificate is not verified
    VerifyFull,  // TLS or fail; chain and host name verified
};

struct ConnInfo {
    std::string host;  // IPv6 without its brackets
    uint16_t port = 5432;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string database;  // the path without leading and trailing "/", percent-decoded
    SslMode ssl_mode = SslMode::Unset;
    std::optional<std::string> root_cert;  // "sslrootcert": PEM file of trusted CAs
};

// Throws Error::InvalidInput for a URL this client cannot honour. Pure.
[[nodiscard]] ConnInfo parse_url(std::string_view url);
// parse_url for its refusal only.
void check_ssl_mode(std::string_view url);
// Decodes %XX escapes; a "%" among the last two bytes is kept as it is. The
// result must be UTF-8. Throws Error::InvalidInput.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Fails with "url not utf-8: {}" when `bytes` is not UTF-8.
void require_utf8(std::string_view bytes);

// QUARRY_DECODE_WORKMEM: nothing (keep the server's logical_decoding_work_mem),
// the trimmed size text to hand to the server, or Error::InvalidInput.
[[nodiscard]] std::optional<std::string> decode_workmem_override();
// The same rules over the setting's text as the run context holds it (absent: unset).
[[nodiscard]] std::optional<std::string> decode_workmem_of(const std::optional<std::string>& setting);
// The same rules over a given value (for tests and callers that hold it).
[[nodiscard]] std::optional<std::string> decode_workmem_value(std::string_view raw);

}  // namespace quarry::wire::walsender
