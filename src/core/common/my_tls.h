#pragma once
// The MySQL TLS rule: a connection to a host that is not loopback and whose
// URL sets no ssl mode of its own must use verified TLS.

#include <string>
#include <string_view>

namespace quarry::dialect::mysql {

// True when the URL's host is localhost, 127.0.0.0/8 or ::1
// (platform::url_host_is_loopback), a host the rule leaves alone.
[[nodiscard]] bool host_is_loopback(std::string_view url);
// True when the query has a key "sslmode" or "ssl-mode", whatever its value.
[[nodiscard]] bool has_explicit_ssl_mode(std::string_view url);
// The message that explains the TLS requirement for the URL's host.
[[nodiscard]] std::string tls_required_hint(std::string_view url);

}  // namespace quarry::dialect::mysql
