/*
 * Ranks TLS modes from 0 to 3 so that the mode the own client parses from a URL can be compared
 * with the mode libpq reports for the same URL. One entry point only answers the comparison; the
 * other appends query keys where the own reading ranks lower or lacks the root file.
 */
#include "core/wire/pg/tls_reading.h"

#include "core/net/percent.h"
#include "platform/pq.h"

namespace quarry::wire {

int tls_strictness(walsender::SslMode mode) noexcept {
    using walsender::SslMode;
    switch (mode) {
        case SslMode::Disable: return 0;
        case SslMode::Unset:
        case SslMode::Prefer: return 1;
        case SslMode::Require: return 2;
        case SslMode::VerifyFull: return 3;
    }
    return 3;
}

int tls_strictness(std::string_view libpq_mode) noexcept {
    if (libpq_mode == "disable") return 0;
    if (libpq_mode == "allow" || libpq_mode == "prefer") return 1;
    if (libpq_mode == "require") return 2;
    // verify-ca, verify-full and an unknown name all rank highest, so a doubtful mode raises the
    // demand.
    return 3;
}

bool own_tls_as_strict(std::string_view url) {
    return tls_strictness(walsender::parse_url(url).ssl_mode) >= tls_strictness(platform::pq_ssl_mode(url));
}

std::string own_url_as_strict(std::string_view url) {
    const walsender::ConnInfo own = walsender::parse_url(url);
    const int theirs = tls_strictness(platform::pq_ssl_mode(url));
    std::string out(url);
    // The first key on a URL without a query follows '?', the next '&': own rank 1 against 3
    // appends "?sslmode=verify-full", then "&sslrootcert=" and the path.
    const auto add = [&](std::string_view key, std::string_view value) {
        out += out.find('?') == std::string::npos ? '?' : '&';
        out += key;
        out += '=';
        out += value;
    };
    // A later key wins in the own client's reading.
    if (tls_strictness(own.ssl_mode) < theirs) add("sslmode", theirs >= 3 ? "verify-full" : "require");
    if (!own.root_cert && theirs >= 2) {
        const std::string root = platform::pq_root_cert(url);
        if (!root.empty()) add("sslrootcert", net::enc_seg(root));
    }
    return out;
}

}  // namespace quarry::wire
