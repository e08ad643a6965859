#include "core/sink/iceberg/iceberg_conn.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/common/urlerr.h"
#include "core/net/percent.h"
#include "platform/cancel.h"
#include "platform/url.h"

namespace quarry::sink::iceberg {
namespace {

constexpr std::string_view kNeedsHost =
    "iceberg url needs the REST catalog host: iceberg://<host[:port]>/<namespace>?warehouse=…[&base=catalog]"
    "[&endpoint=…][&access_key_id=…&secret_access_key=…]";
constexpr std::string_view kNeedsNamespace = "iceberg url needs a namespace: iceberg://host:port/<namespace>";
constexpr std::string_view kSupported =
    "(supported: warehouse, base, token, tls, endpoint, region, access_key_id, secret_access_key, session_token)";
constexpr std::string_view kBadEscape =
    "iceberg url: invalid percent-escape in a url component — percent-encode it fully, e.g. quote(value, safe='')";
constexpr uint64_t kIdleSecs = 90;

// The keys whose values are secrets, or may run into one.
constexpr std::array<std::string_view, 4> kSecretKeys = {"token", "access_key_id", "secret_access_key",
                                                         "session_token"};

bool is_secret_key(std::string_view key) {
    for (const auto k : kSecretKeys)
        if (key == k) return true;
    return false;
}

// Inner slashes stay: "//a/b/" becomes "a/b", and a text of slashes alone becomes empty. The
// result is a view into the argument and must not outlive it.
std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The URL as far as a refusal may show it: cut before the first query piece
// whose key is a secret one. urlerr::sanitized reads the user-info up to the
// last "@" anywhere in the text (a password may hold "?" and "#"), so an
// "@" inside a secret would otherwise show the secret's start as a user name.
std::string_view before_secrets(std::string_view url) {
    for (size_t i = url.find_first_of("?&"); i != std::string_view::npos; i = url.find_first_of("?&", i + 1)) {
        const std::string_view rest = url.substr(i + 1);
        // Decoded before the comparison, so that a key spelled with escapes, such as "to%6Ben", is
        // still recognised as "token".
        const std::string key = platform::percent_decode_lenient(rest.substr(0, rest.find_first_of("=&")));
        if (is_secret_key(key)) return url.substr(0, i);
    }
    return url;
}

}  // namespace

// Decodes one URL component, and is also handed to read_query for the query's part. Both kinds of
// fault become invalid-input errors; the one for a bad escape is a fixed text that doesn't quote
// the component.
std::string dec(std::string_view text) {
    return net::decode_component(text, [](net::DecodeFault fault, std::string_view detail) {
        if (fault == net::DecodeFault::BadEscape) return Error::invalid_input(std::string(kBadEscape));
        return Error::invalid_input("iceberg url is not UTF-8: " + std::string(detail));
    });
}

// Serves both the warehouse query value and the namespace and table path segments, so a change to
// the escaping has to suit both places.
std::string enc_q(std::string_view text) { return net::enc_seg(text); }

S3Uri split_s3_uri(std::string_view location) {
    std::string_view rest;
    if (location.starts_with("s3://")) {
        rest = location.substr(5);
    } else if (location.starts_with("s3a://")) {
        rest = location.substr(6);
    } else {
        throw Error::invalid_input("iceberg: table location '" + std::string(location) +
                                   "' isn't s3:// — only S3-compatible storage is supported for now");
    }
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {std::string(rest), {}};
    return {std::string(rest.substr(0, slash)), std::string(strip_slashes(rest.substr(slash + 1)))};
}

IcebergConn IcebergConn::from_url(std::string_view url, std::optional<std::string_view> env_region) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url("iceberg url", before_secrets(url), parsed.error());
    const platform::Url& u = parsed.url();
    if (u.host_missing()) throw Error::invalid_input(std::string(kNeedsHost));
    const std::string host(*u.host());

    // The outer slashes go before decoding, so an escaped one survives: "/a%2Fb" becomes "a/b" and
    // is refused below as multi-level, as is "a.b".
    std::string ns = dec(strip_slashes(u.path()));
    if (ns.empty()) throw Error::invalid_input(std::string(kNeedsNamespace));
    if (ns.find_first_of("./") != std::string::npos)
        throw Error::invalid_input("iceberg: multi-level namespace '" + ns +
                                   "' isn't supported yet — use a single-level namespace");

    std::optional<std::string> warehouse, base, token, tls, endpoint, region, access_key_id, secret_access_key,
        session_token;
    // The four slots marked true are the same keys as in kSecretKeys. A new secret key has to go
    // into both lists, or before_secrets would leave its value in a refusal; kSupported names the
    // accepted keys for the user and must follow too.
    const std::array<net::QuerySlot, 9> known{{
        {"warehouse", &warehouse},
        {"base", &base},
        {"token", &token, true},
        {"tls", &tls},
        {"endpoint", &endpoint},
        {"region", &region},
        {"access_key_id", &access_key_id, true},
        {"secret_access_key", &secret_access_key, true},
        {"session_token", &session_token, true},
    }};
    net::read_query(u.query() ? std::string_view(*u.query()) : std::string_view{}, known, dec, "iceberg", kSupported);

    // Plain http by default only where the traffic stays on this machine:
    // the bearer token goes in a header.
    const bool https = tls ? (*tls == "1" || *tls == "true") : !platform::url_host_is_loopback(url);
    std::string base_url = (https ? "https://" : "http://") + host;
    if (u.port()) base_url += ":" + std::to_string(*u.port());
    if (base) {
        const std::string_view path = strip_slashes(*base);
        if (!path.empty()) base_url += "/" + std::string(path);
    }

    std::string chosen_region = region ? *region : env_region ? std::string(*env_region) : std::string("us-east-1");
    // The views point into the optionals above, which must stay alive and unmoved until
    // read_credentials returns.
    auto opt = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    aws::AwsCreds creds = aws::read_credentials(opt(access_key_id), opt(secret_access_key), opt(session_token));

    IcebergConn conn(http::client_idle(kIdleSecs));
    conn.base_url_ = std::move(base_url);
    conn.warehouse_ = std::move(warehouse);
    conn.token_ = std::move(token);
    conn.namespace_ = std::move(ns);
    conn.endpoint_ = std::move(endpoint);
    conn.region_ = std::move(chosen_region);
    conn.creds_ = std::move(creds);
    return conn;
}

IcebergConn IcebergConn::parse(std::string_view url, std::optional<std::string_view> env_region,
                               const platform::CancelToken& cancel) {
    IcebergConn conn = from_url(url, env_region);
    conn.fetch_config(cancel);
    return conn;
}

// Carries no prefix, since the answer to this request is what supplies it.
std::string IcebergConn::config_url() const {
    std::string url = base_url_ + "/v1/config";
    if (warehouse_) url += "?warehouse=" + enc_q(*warehouse_);
    return url;
}

// Joins the path as given, so callers must have encoded its names already. The prefix isn't
// encoded either and may span several segments: prefix "ws/a" and path "namespaces/db" end in
// "/v1/ws/a/namespaces/db".
std::string IcebergConn::catalog_url(std::string_view path) const {
    std::string url = base_url_ + "/v1/";
    if (!prefix_.empty()) url += prefix_ + "/";
    url += path;
    return url;
}

std::string IcebergConn::namespace_path() const { return "namespaces/" + enc_q(namespace_); }

std::string IcebergConn::table_path(std::string_view table) const {
    return namespace_path() + "/tables/" + enc_q(table);
}

void IcebergConn::fetch_config(const platform::CancelToken& cancel) {
    const std::string url = config_url();
    http::Response response;
    try {
        response = send("GET", url, std::nullopt, cancel);
    } catch (const http::BodyBroken& e) {
        // BodyBroken is itself an Error, so its handler has to come first. Keeping the head lets
        // body_ok report a failing status as such, rather than as a lost connection.
        response = e.head();
        response.body.clear();
    } catch (const Error& e) {
        // A cancelled request also surfaces as an Error; without this check it would be reported
        // as a transfer failure.
        if (cancel.cancelled()) throw Error::cancelled("iceberg catalog config: cancelled");
        throw Error::transfer("iceberg catalog config: " + e.message());
    }
    const Json answer = body_ok(response, "config", url);
    // "overrides" wins over "defaults"; a member of another type counts as absent.
    auto prefix_in = [&](std::string_view section) -> std::optional<std::string> {
        if (!answer.is_object()) return std::nullopt;
        const auto s = answer.find(section);
        if (s == answer.end() || !s->is_object()) return std::nullopt;
        const auto p = s->find("prefix");
        if (p == s->end() || !p->is_string()) return std::nullopt;
        return p->get<std::string>();
    };
    // Presence decides, not content: an empty "prefix" in "overrides" still beats "x" in
    // "defaults" and leaves the paths without a prefix.
    const std::optional<std::string> prefix = prefix_in("overrides") ? prefix_in("overrides") : prefix_in("defaults");
    prefix_ = prefix ? std::string(strip_slashes(*prefix)) : std::string();
    // A catalog that lists what it serves says whether it takes namespace
    // properties; one that lists nothing serves the protocol's default set,
    // which has them.
    if (!answer.is_object()) return;
    const auto endpoints = answer.find("endpoints");
    // Returning here leaves namespace_properties_ at the value it already had. An empty array does
    // go on, and sets it to false.
    if (endpoints == answer.end() || !endpoints->is_array()) return;
    // The entry must match in full, with the placeholders in braces taken literally and not filled
    // in with this connection's prefix or namespace.
    namespace_properties_ = std::any_of(endpoints->begin(), endpoints->end(), [](const Json& e) {
        return e.is_string() && e.get<std::string>() == "POST /v1/{prefix}/namespaces/{namespace}/properties";
    });
}

TableStorage storage_for(const IcebergConn& conn, const TableMetadata& metadata, s3::S3Hooks hooks) {
    if (metadata.format_version == 1)
        throw Error::invalid_input(
            "iceberg: this is a format-version 1 table — quarry writes v2 tables only (v1 is legacy; recreate the "
            "table as v2)");
    // The manifests written later carry no row lineage, which a version 3
    // table requires of every writer.
    if (metadata.format_version >= 3)
        throw Error::invalid_input("iceberg: this is a format-version " + std::to_string(metadata.format_version) +
                                   " table — quarry writes v2 tables only (v3 row lineage is not written yet)");
    std::string_view location = metadata.location;
    while (!location.empty() && location.back() == '/') location.remove_suffix(1);
    S3Uri where = split_s3_uri(location);
    // Stays empty for a table at the bucket's root, since a lone "/" would put a leading slash
    // into every key.
    std::string key_prefix = where.key.empty() ? std::string() : where.key + "/";
    const auto& endpoint = conn.endpoint();
    s3::S3Conn s3 =
        s3::S3Conn::for_bucket(conn.creds(), std::move(where.bucket), conn.region(),
                               endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt, std::move(hooks));
    return {std::move(s3), std::string(location), std::move(key_prefix)};
}

}  // namespace quarry::sink::iceberg
