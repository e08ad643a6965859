#pragma once
// Connection settings of the engine's MySQL connections, parsed from a
// mysql:// URL, and the TLS mode each connection runs under. `parse_my_url`
// is the one validator of MySQL URLs: the pooled connections and the
// engine's own client read a URL the same way and refuse the same URLs.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mysql.h"

namespace quarry::wire {

enum class SslMode : uint8_t {
    // No ssl mode in the URL of a loopback host: TLS when the server offers
    // it, plaintext otherwise, silently.
    Preferred,
    // "preferred": as above, with a warning (once per process) when the
    // connection falls back to plaintext.
    PreferredExplicit,
    Disabled,        // "disabled": never TLS
    Required,        // "required": TLS always, the certificate not verified
    VerifyIdentity,  // "verify_identity", and every remote host without a mode of its own
};

// Which end of a transfer a URL serves: a destination refuses "preferred".
enum class MyEnd : uint8_t { Source, Destination };

// The URL word of a mode ("preferred", "disabled", "required", "verify_identity").
[[nodiscard]] std::string_view ssl_mode_name(SslMode mode) noexcept;

struct MyConnInfo {
    std::string host;      // an IPv6 literal without its brackets
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string database;  // the path without leading and trailing "/", not decoded
    uint16_t port = 3306;
    SslMode ssl_mode = SslMode::Preferred;
};

// Throws Error::InvalidInput for a URL no MySQL connection of the engine
// accepts at `end`. Pure. A host that is not loopback, in a URL without an
// ssl mode key, reads as VerifyIdentity. This is the one reader of the ssl
// mode: each refusal names only the modes that work at `end`.
[[nodiscard]] MyConnInfo parse_my_url(std::string_view url, MyEnd end = MyEnd::Source);
// parse_my_url for its refusal only.
void check_ssl_mode(std::string_view url);
// Decodes %XX escapes of a user name or password; a "%" among the last two
// bytes stays as it is. The result must be UTF-8. Throws Error::InvalidInput.
[[nodiscard]] std::string pct(std::string_view text);

// What a pooled connection makes of the parsed URL: an explicit "preferred"
// asks for TLS without verification and takes plaintext when the server
// offers no TLS (the caller warns then); a loopback URL without a mode
// connects in plaintext.
[[nodiscard]] platform::MyConnectOptions my_pool_options(const MyConnInfo& info);

// The cleartext warning of an explicit "preferred" that fell back to
// plaintext; issued at most once per process.
void warn_cleartext_once(std::string_view host, uint16_t port);

}  // namespace quarry::wire
