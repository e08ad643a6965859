#include "core/sink/s3/s3_conn.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "core/net/percent.h"
#include "core/net/shown.h"
#include "core/sink/object_keys.h"
#include "platform/cancel.h"
#include "platform/replace_all.h"
#include "platform/url.h"

namespace quarry::sink::s3 {
namespace {

constexpr std::string_view kNeedsBucket =
    "s3 url needs a bucket: s3://<bucket>[/prefix]?format=parquet[&endpoint=…][&region=…]"
    "[&access_key_id=…&secret_access_key=…]";
constexpr std::string_view kSupported =
    "(supported: format, region, endpoint, access_key_id, secret_access_key, session_token)";
constexpr std::string_view kBadEscape =
    "s3 url: invalid percent-escape in a url component — percent-encode it fully, e.g. quote(value, safe='')";
constexpr std::string_view kCsv =
    "s3: format=csv is not supported yet (the single-object CSV guarantee needs an S3-side concat that is still "
    "on the roadmap) — use format=parquet";
// Completes the virtual-hosted host name "{bucket}.s3.{region}.".
constexpr std::string_view kAwsDomain = "amazonaws.com";
constexpr uint64_t kIdleSecs = 90;
// How much of an answer body a check failure quotes.
constexpr size_t kShownBytes = 400;

// The refusal of a URL that does not parse. Its display form reads the
// user-info up to the last "@" anywhere in the text (a password may hold
// "?" and "#"), so a credential in the query that holds "@" would show its
// tail where the host goes: every piece of the text from the first
// credential parameter on is hidden.
Error unparsable(std::string_view url, platform::UrlError error) {
    std::string message = urlerr::bad_url("s3 url", url, error).message();
    size_t from = std::string_view::npos;
    for (const std::string_view name : {"access_key_id=", "secret_access_key=", "session_token="})
        from = std::min(from, url.find(name));
    if (from == std::string_view::npos) return Error::invalid_input(std::move(message));
    std::vector<std::string_view> pieces;
    const std::string_view tail = url.substr(from);
    for (size_t start = 0; start < tail.size();) {
        size_t end = tail.find_first_of(":/?#[]@&=+%", start);
        if (end == std::string_view::npos) end = tail.size();
        if (end - start >= 3) pieces.push_back(tail.substr(start, end - start));
        start = end + 1;
    }
    // Longest first, so a short piece never cuts a longer one apart.
    std::stable_sort(pieces.begin(), pieces.end(), [](auto a, auto b) { return a.size() > b.size(); });
    for (const auto piece : pieces) platform::replace_all(message, piece, "<hidden>");
    return Error::invalid_input(std::move(message));
}

}  // namespace

std::string decode_component(std::string_view text) {
    return net::decode_component(text, [](net::DecodeFault fault, std::string_view detail) {
        if (fault == net::DecodeFault::BadEscape) return Error::invalid_input(std::string(kBadEscape));
        return Error::invalid_input("s3 url path is not UTF-8: " + std::string(detail));
    });
}

S3Conn S3Conn::parse(std::string_view url, std::optional<std::string_view> env_region, S3Hooks hooks) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw unparsable(url, parsed.error());
    const platform::Url& u = parsed.url();
    if (u.host_missing() || u.host()->empty()) throw Error::invalid_input(std::string(kNeedsBucket));
    // A name the service cannot have would only come back as a refusal that
    // speaks of signatures or hosts.
    if (const std::optional<std::string> fault = s3_bucket_fault(*u.host()))
        throw Error::invalid_input("s3 url: " + *fault);

    // Segments decoded one by one, so an encoded "/" joins the prefix as a
    // separator and empty segments between two slashes stay.
    std::string prefix;
    {
        std::string_view path = u.path();
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        for (size_t start = 0; !path.empty() && start <= path.size();) {
            size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            if (start > 0) prefix += '/';
            prefix += decode_component(path.substr(start, end - start));
            start = end + 1;
        }
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    }

    std::optional<std::string> format, region, endpoint, access_key_id, secret_access_key, session_token;
    const std::array<net::QuerySlot, 6> known{{
        {"format", &format},
        {"region", &region},
        {"endpoint", &endpoint},
        {"access_key_id", &access_key_id, true},
        {"secret_access_key", &secret_access_key, true},
        {"session_token", &session_token, true},
    }};
    net::read_query(u.query() ? std::string_view(*u.query()) : std::string_view{}, known, decode_component, "s3",
                    kSupported);

    if (format && *format != "parquet") {
        if (*format == "csv") throw Error::invalid_input(std::string(kCsv));
        throw Error::invalid_input("s3 url: unknown format '" + *format + "' (supported: parquet)");
    }

    const std::string chosen_region = region       ? *region
                                      : env_region ? std::string(*env_region)
                                                   : std::string("us-east-1");
    auto opt = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    aws::AwsCreds creds = aws::read_credentials(opt(access_key_id), opt(secret_access_key), opt(session_token));

    S3Conn conn = for_bucket(std::move(creds), std::string(*u.host()), chosen_region,
                             endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt, std::move(hooks));
    conn.prefix_ = std::move(prefix);
    return conn;
}

S3Conn S3Conn::for_bucket(aws::AwsCreds creds, std::string bucket, std::string region,
                          std::optional<std::string_view> endpoint, S3Hooks hooks) {
    std::string host, base_url;
    bool path_style = false;
    if (endpoint) {
        std::string_view trimmed = *endpoint;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        const size_t sep = trimmed.find("://");
        if (sep == std::string_view::npos)
            throw Error::invalid_input("s3 endpoint must include a scheme, e.g. http://127.0.0.1:9000 — got '" +
                                       urlerr::sanitized(trimmed) + "'");
        host = std::string(trimmed.substr(sep + 3));
        base_url = std::string(trimmed);
        path_style = true;
    } else {
        host = bucket + ".s3." + region + "." + std::string(kAwsDomain);
        base_url = "https://" + host;
    }

    S3Conn conn(http::client_idle(kIdleSecs), std::move(hooks));
    conn.creds_ = std::move(creds);
    conn.bucket_ = std::move(bucket);
    conn.region_ = std::move(region);
    conn.base_url_ = std::move(base_url);
    conn.host_ = std::move(host);
    conn.path_style_ = path_style;
    return conn;
}

std::string S3Conn::uri_for(std::string_view key) const {
    std::string out = bucket_root();
    if (out.size() > 1) out += '/';
    for (size_t start = 0;;) {
        const size_t end = key.find('/', start);
        out += enc_seg(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        out += '/';
        start = end + 1;
    }
    return out;
}

std::string S3Conn::bucket_root() const { return path_style_ ? "/" + enc_seg(bucket_) : std::string("/"); }

http::Request S3Conn::signed_request(std::string_view method, std::string_view path, const std::vector<Pair>& query,
                                     std::string body, std::string_view payload_hash, const std::vector<Pair>& headers,
                                     std::string_view amz_date) const {
    http::Request req;
    req.method = std::string(method);
    req.url = base_url_;
    req.url += path;
    for (size_t i = 0; i < query.size(); ++i) {
        req.url += i == 0 ? '?' : '&';
        req.url += enc_seg(query[i].first);
        req.url += '=';
        req.url += enc_seg(query[i].second);
    }
    req.headers = aws::sigv4_headers(creds_, method, host_, path, query, region_, amz_date, payload_hash, headers);
    req.body = std::move(body);
    return req;
}

http::Response S3Conn::request(std::string_view method, std::string_view path, const std::vector<Pair>& query,
                               std::string body, std::string_view payload_hash, const std::vector<Pair>& headers,
                               const platform::CancelToken& cancel) const {
    return send_signed("s3 send", method, path, query, body, payload_hash, headers, cancel);
}

http::Response S3Conn::send_signed(std::string_view label, std::string_view method, std::string_view path,
                                   const std::vector<Pair>& query, std::string_view body, std::string_view payload_hash,
                                   const std::vector<Pair>& headers, const platform::CancelToken& cancel) const {
    // Each attempt is signed anew, so its time stays inside the server's
    // window; the body is the same bytes every time.
    const net::RetryCall call(label, [&] {
        http::Request req = signed_request(method, path, query, {}, payload_hash, headers, now_amz_date());
        req.body_in_place = body;
        return req;
    });
    return retry_.send(http_, call, cancel);
}

std::string S3Conn::check(http::Response response, std::string_view op) const {
    if (response.ok()) return std::move(response.body);
    throw Error::transfer("s3 " + std::string(op) + ": " + status_text(response.status) + " " +
                          net::shown_body(response.body, secrets(), {.bytes = kShownBytes}));
}

std::string S3Conn::shown_text(std::string_view body) const { return net::shown_body(body, secrets()); }

std::array<std::string_view, 2> S3Conn::secrets() const {
    // A service may quote the signed request back (a signature mismatch
    // shows the canonical headers), and with it the session token.
    return {creds_.secret_access_key, creds_.session_token ? std::string_view(*creds_.session_token) : ""};
}

std::string S3Conn::now_amz_date() const {
    if (hooks_.amz_date) return hooks_.amz_date();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(buf, n);
}

}  // namespace quarry::sink::s3
