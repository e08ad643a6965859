#pragma once
// Connection URLs in messages: the display form that hides the password, and
// the errors for a URL that does not parse and for a connection that fails.
//
// Every text built here is safe to show: the password appears only as its
// length, and an error text handed in by a parser or a database driver is
// cleaned of the password before it is embedded, since drivers that misread a
// URL tend to quote the pieces they choked on.

#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "platform/url.h"

namespace quarry::urlerr {

// The authority of the text after "://": the user-info is everything before
// the last "@" anywhere in the text (so a password holding "/", "?", "#" or
// "@" stays in it); the host runs from there to the first "/", "?" or "#".
struct Authority {
    std::optional<std::string_view> userinfo;
    std::string_view host;
};
[[nodiscard]] Authority split_authority(std::string_view rest);

// The display form of a URL: "scheme://user:<N chars, hidden>@host", never
// the path, the query or the fragment. A text without "://" shows its first
// 12 characters and "…", and when it holds a ":" before its last "@" the part
// between them is hidden the same way.
[[nodiscard]] std::string sanitized(std::string_view url);

// "<N chars, hidden>": how a password is shown, N counting characters.
[[nodiscard]] std::string hidden_length(std::string_view secret);

// An InvalidInput error for a URL that did not parse:
// "{context}: {parser error}\n  read as: {sanitized url}" and, when the
// URL's password holds URL syntax characters, those characters and the advice
// to percent-encode the password.
[[nodiscard]] Error bad_url(std::string_view context, std::string_view url, std::string_view parser_error);
[[nodiscard]] Error bad_url(std::string_view context, std::string_view url, platform::UrlError parser_error);

// A Connect error "{context}: {driver error}", with a diagnosis when the
// password holds characters that are URL syntax.
[[nodiscard]] Error connect_err(std::string_view context, std::string_view url, std::string_view driver_error);

// The text with every trace of the URL's secrets replaced: the password as
// written and percent-decoded, the whole URL, (when the password holds URL
// syntax, so a parser may have split it) each piece of it of three or more
// characters, and the values of the query keys secret_access_key,
// session_token and token as written and decoded.
[[nodiscard]] std::string scrub(std::string_view text, std::string_view url);

}  // namespace quarry::urlerr
