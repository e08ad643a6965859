#include "core/common/my_tls.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/common/urlerr.h"
#include "platform/url.h"

namespace quarry::dialect::mysql {
namespace {

// Four decimal octets of one to three digits, no leading zeros, each at most 255.
std::optional<std::array<uint8_t, 4>> parse_dotted_quad(std::string_view s) {
    std::array<uint8_t, 4> out{};
    size_t i = 0;
    for (size_t k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
        }
        const size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[k] = static_cast<uint8_t>(value);
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

}  // namespace

bool host_is_loopback(std::string_view url) {
    const auto parsed = platform::Url::parse(url);
    if (!parsed || !parsed.url().host()) return false;
    std::string_view view = *parsed.url().host();
    while (!view.empty() && view.front() == '[') view.remove_prefix(1);
    while (!view.empty() && view.back() == ']') view.remove_suffix(1);
    std::string host(view);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost" || host == "::1") return true;
    if (host.size() <= 15) {
        if (const auto v4 = parse_dotted_quad(host)) return (*v4)[0] == 127;
    }
    const auto v6 = platform::parse_ipv6(host);
    if (!v6) return false;
    for (size_t i = 0; i < 7; ++i)
        if ((*v6)[i] != 0) return false;
    return (*v6)[7] == 1;
}

bool has_explicit_ssl_mode(std::string_view url) {
    const auto parsed = platform::Url::parse(url);
    if (!parsed) return false;
    for (const auto& [key, value] : parsed.url().query_pairs())
        if (key == "sslmode" || key == "ssl-mode") return true;
    return false;
}

std::string tls_required_hint(std::string_view url) {
    std::string host = "the server";
    const auto parsed = platform::Url::parse(url);
    if (parsed && !parsed.url().host_missing()) {
        // When the user-info holds a character that ends an authority, the
        // parser's host is a piece of the password, not the host the user meant.
        const size_t sep = url.find("://");
        const auto auth =
            urlerr::split_authority(sep == std::string_view::npos ? std::string_view{} : url.substr(sep + 3));
        if (!auth.userinfo || auth.userinfo->find_first_of("/?#\\") == std::string_view::npos)
            host = std::string(*parsed.url().host());
    }
    return "quarry requires TLS for MySQL connections to non-loopback hosts since 0.55.1, and " + host +
           " is not loopback. If this server genuinely has no TLS, add ?ssl-mode=disabled to the "
           "URL to send credentials and data in clear on purpose; ?ssl-mode=required encrypts "
           "without verifying the certificate, and verify_identity checks it and the host name.";
}

}  // namespace quarry::dialect::mysql
