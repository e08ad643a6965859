#include "core/common/my_tls.h"

#include "core/common/urlerr.h"
#include "platform/url.h"

namespace quarry::dialect::mysql {

bool host_is_loopback(std::string_view url) { return platform::url_host_is_loopback(url); }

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
