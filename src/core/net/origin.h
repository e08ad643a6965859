#pragma once
// Whether a URL that a server handed back (a next-page link, an upload
// session's location) may receive the credentials the client holds for its
// base URL.

#include <string_view>

namespace quarry::net {

// True when `url` and `base` both parse as absolute URLs with a host and
// share their whole origin: the scheme, the host as the URL parser
// normalises it (a domain in lower case) and the port, a scheme's default
// port counting as written ("https://h" and "https://h:443" agree). A URL
// that carries user information never matches: a token is not sent along
// with someone else's credentials.
[[nodiscard]] bool same_origin(std::string_view url, std::string_view base) noexcept;

}  // namespace quarry::net
