#pragma once
// Absolute URLs parsed by the WHATWG URL Standard, for every scheme the engine
// reads: the database schemes (postgres, mysql, clickhouse, ...) and the
// web-API ones (gsheets, github, github+api, ...) are non-special, so their
// hosts stay as written and only bracketed IPv6 addresses are parsed; http and
// https are special (lower-cased hosts, IPv4 forms, default ports dropped).
//
// There is no base URL: a relative text is refused. Internationalised domain
// names of special schemes are refused instead of being mapped to ASCII.
//
// Parse errors are fixed texts that never quote the input, so a caller may put
// them into a message without leaking any part of a URL (passwords included).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarry::platform {

enum class UrlError : uint8_t {
    RelativeWithoutBase,   // no scheme
    EmptyHost,             // an authority with user-info but no host, or a special URL without host
    InvalidPort,           // a port that is not digits or is above 65535
    InvalidIpv4,           // a special host that ends in a number but is no IPv4 address
    InvalidIpv6,           // a bracketed host that is no IPv6 address
    InvalidHostCharacter,  // a host holding a character that hosts cannot hold
    UnsupportedIdn,        // a non-ASCII host of a special scheme
};

// The fixed message of an error, such as "invalid port number".
[[nodiscard]] std::string_view url_error_text(UrlError error) noexcept;

enum class HostKind : uint8_t {
    None,    // no authority at all ("gsheets:sheet1", "postgres:/db")
    Empty,   // an authority with an empty host ("postgres:///db")
    Domain,  // a host name of a special scheme, lower-cased
    Opaque,  // the host of a non-special scheme, as written (percent-encoded where needed)
    Ipv4,    // an IPv4 address of a special scheme, serialised as dotted quad
    Ipv6,    // a bracketed IPv6 address, serialised compressed in brackets
};

class UrlParse;

class Url {
public:
    [[nodiscard]] static UrlParse parse(std::string_view input);

    // Lower-case scheme without the ":".
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    [[nodiscard]] bool is_special() const noexcept;

    // User name and password as serialised (percent-encoded); empty when absent.
    [[nodiscard]] const std::string& username() const noexcept { return username_; }
    [[nodiscard]] const std::string& password() const noexcept { return password_; }

    [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
    // The serialised host ("[::1]" for IPv6); none when the URL has no authority.
    [[nodiscard]] std::optional<std::string_view> host() const noexcept;
    // The host without the brackets of an IPv6 address; "" when there is none.
    [[nodiscard]] std::string_view bare_host() const noexcept;
    // True when the URL has no host or an empty one.
    [[nodiscard]] bool host_missing() const noexcept {
        return host_kind_ == HostKind::None || host_kind_ == HostKind::Empty;
    }

    // The explicit port; none when absent or equal to the special scheme's default.
    [[nodiscard]] std::optional<uint16_t> port() const noexcept { return port_; }
    // The port, else the default port of a special scheme.
    [[nodiscard]] std::optional<uint16_t> port_or_known_default() const noexcept;

    // The serialised path: "" or "/a/b" with a host, an opaque text after
    // "scheme:" otherwise. Segments stay percent-encoded.
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }

    // Query and fragment without their "?" and "#"; none when absent.
    [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
    [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    // The query read as application/x-www-form-urlencoded pairs; empty without a query.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;

    // The whole URL serialised. Carries the password: never put it in a message.
    [[nodiscard]] std::string serialize() const;

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The outcome of Url::parse: a URL or the reason it does not parse.
class UrlParse {
public:
    UrlParse(Url url) : url_(std::move(url)) {}  // NOLINT: implicit by design
    UrlParse(UrlError error) : error_(error) {}  // NOLINT: implicit by design

    [[nodiscard]] bool ok() const noexcept { return url_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // Only when ok().
    [[nodiscard]] const Url& url() const& { return *url_; }
    [[nodiscard]] Url&& url() && { return std::move(*url_); }
    // Only when !ok().
    [[nodiscard]] UrlError error() const noexcept { return error_; }
    [[nodiscard]] std::string_view message() const noexcept { return url_error_text(error_); }

private:
    std::optional<Url> url_;
    UrlError error_ = UrlError::RelativeWithoutBase;
};

// application/x-www-form-urlencoded parsing: pieces split at "&" (empty ones
// skipped), each at its first "=", "+" read as a space, percent-escapes
// decoded leniently, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);

// Percent-decoding as the URL Standard does it: a "%" not followed by two hex
// digits stays as it is. The result is bytes (not checked for UTF-8).
// One URL path segment written with the URL Standard's path percent-encode
// set plus "/" and "%", so that the text stays one segment and decodes back
// to itself; every other printable ASCII byte ("'", "!", ":" among them) is
// kept, a space becomes %20.
[[nodiscard]] std::string percent_encode_path_segment(std::string_view text);
[[nodiscard]] std::string percent_decode_lenient(std::string_view input);

// Percent-decoding as database drivers read user names and passwords: a "%"
// followed by two bytes must start a hex escape (nullopt when it does not);
// a "%" among the last two bytes stays as it is. The result is bytes.
[[nodiscard]] std::optional<std::string> percent_decode_strict(std::string_view input);

// The IPv6 parser of the URL Standard (no brackets): eight 16-bit pieces.
[[nodiscard]] std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input);

// True when the URL's host is localhost, 127.0.0.0/8 or ::1: the one rule of
// what counts as this machine, for every client that relaxes a transport
// requirement for a local peer.
[[nodiscard]] bool url_host_is_loopback(std::string_view url);

}  // namespace quarry::platform
