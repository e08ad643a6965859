#include "core/wire/pg/pgconn.h"

#include <cmath>
#include <cstdlib>

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "platform/pq.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quarry::wire::walsender {

namespace {

// Escapes decoded; a "%" among the last two bytes is kept as it is.
std::string percent_decode_bytes(std::string_view text) {
    auto out = platform::percent_decode_strict(text);
    if (!out) throw Error::invalid_input("bad percent-escape in url");
    return std::move(*out);
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || (s.front() >= 0x09 && s.front() <= 0x0D))) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= 0x09 && s.back() <= 0x0D))) s.remove_suffix(1);
    return s;
}

// A decimal number with digits and at most one point, at least one digit.
std::optional<double> parse_decimal(std::string_view s) {
    size_t digits = 0, points = 0;
    for (char c : s) {
        if (c == '.') ++points;
        else if (c >= '0' && c <= '9') ++digits;
        else return std::nullopt;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    std::string z(s);
    return std::strtod(z.c_str(), nullptr);
}

}  // namespace

void require_utf8(std::string_view bytes) {
    if (auto bad = platform::utf8_check(bytes)) throw Error::invalid_input("url not utf-8: " + bad->describe());
}

std::string percent_decode(std::string_view text) {
    std::string out = percent_decode_bytes(text);
    require_utf8(out);
    return out;
}

namespace {

SslMode ssl_mode_value(const std::string& value) {
    if (value == "disable") return SslMode::Disable;
    if (value == "allow" || value == "prefer") return SslMode::Prefer;
    if (value == "require") return SslMode::Require;
    if (value == "verify-full") return SslMode::VerifyFull;
    if (value == "verify-ca")
        throw Error::invalid_input(
            "sslmode=verify-ca is not implemented — it verifies the certificate chain while skipping the "
            "hostname check, which this client cannot express. Use verify-full (chain AND hostname) or "
            "require (encrypt without verifying).");
    throw Error::invalid_input("sslmode=" + value +
                               " is not a Postgres ssl mode — use disable, prefer, require or verify-full");
}

// The start-up message carries zero-terminated texts: a NUL would cut the
// value short (or smuggle in another parameter), so it is refused outright.
void refuse_nul(const std::string& value, std::string_view what) {
    if (value.find('\0') != std::string::npos)
        throw Error::invalid_input("postgres url: the " + std::string(what) +
                                   " contains a NUL byte (%00), which the protocol cannot carry");
}

}  // namespace

ConnInfo parse_url(std::string_view url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url("postgres url", url, parsed.error());
    const platform::Url& u = parsed.url();
    if (u.host_missing()) throw Error::invalid_input("postgres url needs a host");

    ConnInfo info;
    info.host = std::string(u.bare_host());
    auto pairs = u.query_pairs();
    for (const auto& [name, value] : pairs) {
        if (name == "sslmode") info.ssl_mode = ssl_mode_value(value);
        // The spelling of MySQL URLs, read as libpq reads it (platform::libpq_conninfo).
        else if (name == "ssl-mode")
            info.ssl_mode = ssl_mode_value(std::string(platform::libpq_ssl_mode(value).value_or(value)));
        else if (name == "sslrootcert") info.root_cert = value;
    }
    for (const auto& [name, value] : pairs) {
        if (name == "sslkey" || name == "sslcert")
            throw Error::invalid_input(
                name +
                " is not supported on the replication connection — quarry does not do client-certificate "
                "authentication there yet. Remove it and authenticate with a password, or use "
                "mode='replace'/'append', whose lane does support it.");
    }
    info.port = u.port().value_or(5432);
    info.user = percent_decode(u.username());
    refuse_nul(info.user, "user name");
    info.password = percent_decode(u.password());
    refuse_nul(info.password, "password");
    // The path decoded the way libpq decodes a URI's database name, so that
    // both clients open the same database.
    std::string_view path = u.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    info.database = percent_decode_bytes(path);
    refuse_nul(info.database, "database name");
    return info;
}

void check_ssl_mode(std::string_view url) { (void)parse_url(url); }

std::optional<std::string> decode_workmem_value(std::string_view raw) {
    std::string_view text = platform::trim_unicode(raw);
    if (text.empty() || text == "0" || text == "off") return std::nullopt;
    size_t split = 0;
    while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.')) ++split;
    std::string shown(text);
    auto not_a_size = [&] {
        return Error::invalid_input("QUARRY_DECODE_WORKMEM='" + shown +
                                    "' is not a Postgres size (e.g. '64MB', '256MB')");
    };
    auto number = parse_decimal(trim_ascii(text.substr(0, split)));
    if (!number || !std::isfinite(*number) || *number < 0) throw not_a_size();
    std::string unit(platform::trim_unicode(text.substr(split)));
    for (char& c : unit)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    double mult;
    if (unit.empty() || unit == "b") mult = 1;
    else if (unit == "k" || unit == "kb") mult = 1024.0;
    else if (unit == "m" || unit == "mb") mult = 1048576.0;
    else if (unit == "g" || unit == "gb") mult = 1073741824.0;
    else if (unit == "t" || unit == "tb") mult = 1099511627776.0;
    else throw not_a_size();
    double bytes_f = *number * mult;
    // Truncating conversion that saturates at both ends.
    uint64_t bytes = bytes_f >= 18446744073709551615.0 ? UINT64_MAX : bytes_f <= 0 ? 0 : static_cast<uint64_t>(bytes_f);
    if (bytes > 268435456)
        throw Error::invalid_input(
            "QUARRY_DECODE_WORKMEM='" + shown +
            "' exceeds the 256 MiB cap: this setting is applied to the SOURCE database's decoding session, so "
            "a larger value risks the source's memory. Lower it, or leave it unset to follow the server's own "
            "logical_decoding_work_mem.");
    return shown;
}

std::optional<std::string> decode_workmem_override() { return run_context::settings().decode_workmem.get(); }

std::optional<std::string> decode_workmem_of(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view raw(*v);
    if (platform::utf8_check(raw)) return std::nullopt;
    return decode_workmem_value(raw);
}

}  // namespace quarry::wire::walsender
