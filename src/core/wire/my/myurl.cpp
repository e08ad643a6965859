#include "core/wire/my/myurl.h"

#include <mutex>

#include "core/common/error.h"
#include "core/common/my_tls.h"
#include "core/common/progress.h"
#include "core/common/urlerr.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quarry::wire {

namespace {

std::string normalised(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return out;
}

SslMode ssl_mode_value(std::string_view raw, MyEnd end) {
    const std::string value = normalised(raw);
    const bool destination = end == MyEnd::Destination;
    if (value == "disabled") return SslMode::Disabled;
    if (value == "required") return SslMode::Required;
    if (value == "verify_identity") return SslMode::VerifyIdentity;
    if (value == "preferred") {
        if (!destination) return SslMode::PreferredExplicit;
        throw Error::invalid_input(
            "ssl-mode=preferred is not available for a MySQL DESTINATION — the client here connects with TLS or "
            "without it, with no attempt-and-fall-back. Choose disabled, required or verify_identity.");
    }
    if (value == "verify_ca") {
        throw Error::invalid_input(
            "ssl-mode=verify_ca is not available — it checks the certificate chain while skipping the hostname, "
            "which neither MySQL client here can express. Use verify_identity (chain AND hostname) or required "
            "(encrypt without verifying).");
    }
    throw Error::invalid_input("ssl-mode=" + value + " is not a MySQL ssl mode — use disabled, " +
                               (destination ? "" : "preferred, ") + "required or verify_identity");
}

// Every connection speaks utf8mb4: the engine's quoting and text handling
// depend on it, so a URL asking for another character set is refused rather
// than ignored.
void refuse_charset(std::string_view key, std::string_view value) {
    if (key != "charset") return;
    if (normalised(value) == "utf8mb4") return;
    throw Error::invalid_input("mysql url: charset=" + std::string(value) +
                               " is not available — every MySQL connection of the engine uses utf8mb4");
}

}  // namespace

std::string pct(std::string_view text) {
    auto out = platform::percent_decode_strict(text);
    if (!out) throw Error::invalid_input("bad percent-escape in url");
    if (auto bad = platform::utf8_check(*out)) throw Error::invalid_input("url not utf-8: " + bad->describe());
    return std::move(*out);
}

std::string_view ssl_mode_name(SslMode mode) noexcept {
    switch (mode) {
        case SslMode::Preferred:
        case SslMode::PreferredExplicit: return "preferred";
        case SslMode::Disabled: return "disabled";
        case SslMode::Required: return "required";
        case SslMode::VerifyIdentity: return "verify_identity";
    }
    return "preferred";
}

MyConnInfo parse_my_url(std::string_view url, MyEnd end) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url("mysql url", url, parsed.error());
    const platform::Url& u = parsed.url();
    if (u.host_missing()) throw Error::invalid_input("mysql url needs a host");
    MyConnInfo info;
    info.host = std::string(u.bare_host());
    for (const auto& [key, value] : u.query_pairs()) {
        if (key == "sslmode" || key == "ssl-mode") info.ssl_mode = ssl_mode_value(value, end);
        refuse_charset(key, value);
    }
    // A remote server's identity is verified unless the URL says otherwise.
    if (!dialect::mysql::has_explicit_ssl_mode(url) && !dialect::mysql::host_is_loopback(url)) {
        info.ssl_mode = SslMode::VerifyIdentity;
    }
    info.port = u.port().value_or(3306);
    info.user = pct(u.username());
    info.password = pct(u.password());
    std::string_view path = u.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    info.database = std::string(path);
    return info;
}

void check_ssl_mode(std::string_view url) { (void)parse_my_url(url); }

platform::MyConnectOptions my_pool_options(const MyConnInfo& info) {
    platform::MyConnectOptions o;
    o.host = info.host;
    o.port = info.port;
    o.user = info.user;
    o.password = info.password;
    o.database = info.database;
    switch (info.ssl_mode) {
        case SslMode::Preferred:
        case SslMode::Disabled: o.tls = platform::MyTls::Disabled; break;
        case SslMode::PreferredExplicit: o.tls = platform::MyTls::Preferred; break;
        case SslMode::Required: o.tls = platform::MyTls::Required; break;
        case SslMode::VerifyIdentity: o.tls = platform::MyTls::VerifyIdentity; break;
    }
    return o;
}

void warn_cleartext_once(std::string_view host, uint16_t port) {
    static std::once_flag once;
    std::call_once(once, [&] {
        progress::warn_or_note("mysql " + std::string(host) + ":" + std::to_string(port) +
                                   " offers no TLS and ssl-mode=preferred permits cleartext — this connection "
                                   "is NOT encrypted. ssl-mode=required makes that a failure instead.",
                               true);
    });
}

}  // namespace quarry::wire
