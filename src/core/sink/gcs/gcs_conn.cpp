#include "core/sink/gcs/gcs_conn.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/common/rfc3339.h"
#include "core/common/urlerr.h"
#include "core/net/endpoints.h"
#include "core/net/gcp.h"
#include "core/net/json_answer.h"
#include "core/net/percent.h"
#include "core/net/resumable.h"
#include "core/net/shown.h"
#include "core/sink/object_keys.h"
#include "platform/cancel.h"
#include "platform/url.h"

namespace quarry::sink::gcs {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kForm = "gcs://<bucket>[/prefix]?format=csv|parquet[&credentials=/path/key.json]";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr uint64_t kIdleSecs = 90;
constexpr size_t kShownChars = 400;

std::string enc(std::string_view text) { return net::enc_seg(text, net::DotSegments::Escape); }

// An answer body as a message shows it: its first 400 characters, with
// `secret` and any bearer credential hidden.
std::string shown(std::string_view body, std::string_view secret) {
    const std::array<std::string_view, 1> secrets{secret};
    return net::shown_body(body, secrets, {.chars = kShownChars});
}

// Only visible ASCII, spaces and tabs: a header value that may become a URL.
bool printable(std::string_view s) noexcept {
    for (const char c : s)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

// The last byte offset a 308's "range" confirms: the number after its last "-".
std::optional<uint64_t> confirmed_last(const http::Response& r) {
    const auto range = r.header("range");
    if (!range || !printable(*range)) return std::nullopt;
    const size_t dash = range->rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = range->substr(dash + 1);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::string shown_offset(std::optional<uint64_t> n) {
    return n ? "Some(" + std::to_string(*n) + ")" : std::string("None");
}

Error out_of_sync(std::optional<uint64_t> confirmed, uint64_t expected) {
    return Error::transfer("gcs chunk upload: 308 confirmed bytes up to " + shown_offset(confirmed) + ", expected " +
                           std::to_string(expected) + " — resumable session out of sync");
}

Error chunk_refused(const http::Response& r, bool final) {
    return Error::transfer("gcs chunk upload (" + status_text(r.status) + ", final=" + (final ? "true" : "false") +
                           "): " + shown(r.body, {}));
}

}  // namespace

struct GcsConn::Shared {
    http::Client client;
    std::string key;
    std::string api;     // "{base}/storage/v1"
    std::string upload;  // "{base}/upload/storage/v1"
    gcp::TokenKeeper tokens;
    net::Retrier retry;
    net::ChunkRules chunks;

    Shared(http::Client c, std::string key_text, const std::string& base, GcsHooks hooks)
        : client(std::move(c)),
          key(std::move(key_text)),
          api(base + "/storage/v1"),
          upload(base + "/upload/storage/v1"),
          tokens(hooks.now ? std::move(hooks.now) : &gcp::TokenKeeper::Clock::now,
                 gcp::TokenKeeper::Fetching::EachCaller),
          retry(net::gcs_rule(), {std::move(hooks.wait), {}}),
          chunks(retry) {
        chunks.held = [](const http::Response& r) -> std::optional<uint64_t> {
            if (const auto last = confirmed_last(r)) return *last + 1;
            return std::nullopt;
        };
        chunks.resume_last = false;
        chunks.send_failed = [](std::string_view why) {
            return Error::transfer("gcs chunk upload: " + std::string(why));
        };
        chunks.refused = chunk_refused;
        chunks.no_range = [](const http::Response&, bool, uint64_t, uint64_t end) {
            return out_of_sync(std::nullopt, end - 1);
        };
        chunks.outside = [](uint64_t held, uint64_t, uint64_t end) {
            return out_of_sync(held == 0 ? std::nullopt : std::optional<uint64_t>(held - 1), end - 1);
        };
        chunks.completed_early = [] {
            return Error::transfer("gcs chunk upload: the upload completed before its last chunk");
        };
    }
};

std::string decode_component(std::string_view component) {
    return net::decode_component(component, [](net::DecodeFault fault, std::string_view detail) {
        if (fault == net::DecodeFault::BadEscape)
            return Error::invalid_input(
                "gcs url: invalid percent-escape in a url component — percent-encode it fully, e.g. "
                "quote(value, safe='')");
        return Error::invalid_input("gcs url path is not UTF-8: " + std::string(detail));
    });
}

GcsUrl parse_url(std::string_view url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url("gcs url", url, parsed.error());
    const platform::Url& u = parsed.url();
    if (u.host_missing() || u.host().value_or("").empty())
        throw Error::invalid_input("gcs url needs a bucket: " + std::string(kForm));
    GcsUrl out;
    out.bucket = std::string(*u.host());
    // Checked before any request: the service's answer to a name it cannot
    // have would not say what is wrong with it.
    if (const std::optional<std::string> fault = gcs_bucket_fault(out.bucket))
        throw Error::invalid_input("gcs url: " + *fault);

    std::string_view path = u.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty()) {
        for (size_t from = 0;;) {
            const size_t slash = path.find('/', from);
            out.prefix +=
                decode_component(path.substr(from, slash == std::string_view::npos ? path.npos : slash - from));
            if (slash == std::string_view::npos) break;
            out.prefix += '/';
            from = slash + 1;
        }
        if (!out.prefix.empty() && out.prefix.back() != '/') out.prefix += '/';
    }

    std::optional<std::string> format;
    const std::array<net::QuerySlot, 2> known{{{"format", &format}, {"credentials", &out.credentials}}};
    net::read_query(
        u.query() ? std::string_view(*u.query()) : std::string_view{}, known,
        [](std::string_view c) { return decode_component(c); }, "gcs", "(supported: format, credentials)");
    if (format) {
        if (*format == "csv") {
            out.format = Format::Csv;
        } else if (*format == "parquet") {
            out.format = Format::Parquet;
        } else {
            throw Error::invalid_input("gcs url: unknown format '" + *format + "' (supported: csv, parquet)");
        }
    }
    return out;
}

GcsConn GcsConn::parse(std::string_view url, const platform::CancelToken& cancel, GcsHooks hooks) {
    GcsUrl parts = parse_url(url);
    // The setting is checked before the key file is read.
    const std::string base = endpoints::base_url(endpoints::Service::Gcs);
    gcp::KeyFile key = gcp::read_key_file(parts.credentials, "gcs");
    gcp::check_key(key);

    GcsConn conn;
    conn.bucket_ = std::move(parts.bucket);
    conn.prefix_ = std::move(parts.prefix);
    conn.format_ = parts.format;
    conn.shared_ = std::make_shared<Shared>(http::client_idle(kIdleSecs), std::move(key.text), base, std::move(hooks));
    conn.shared_->tokens.put(gcp::fetch_access_token(conn.shared_->client, conn.shared_->key, kScope, cancel));
    return conn;
}

std::string GcsConn::bearer(const platform::CancelToken& cancel) const {
    if (cancel.cancelled()) throw Error::cancelled("gcs token: cancelled");
    return shared_->tokens.get([&] { return gcp::fetch_access_token(shared_->client, shared_->key, kScope, cancel); },
                               cancel);
}

std::string GcsConn::objects(const std::string& root) const { return root + "/b/" + enc(bucket_) + "/o"; }

http::Response GcsConn::authorised(std::string_view label, std::string method, std::string url,
                                   std::vector<http::Header> headers, std::string_view body,
                                   const platform::CancelToken& cancel,
                                   std::initializer_list<uint16_t> also_fine) const {
    // One token for every attempt of the operation, unless the service
    // refuses it: a token may lapse while the attempts wait.
    std::string token = bearer(cancel);
    const std::string call = "gcs " + std::string(label);
    net::RetryCall attempt(call, [&] {
        http::Request req;
        req.method = method;
        req.url = url;
        req.headers.emplace_back("Authorization", "Bearer " + token);
        for (const auto& h : headers) req.headers.push_back(h);
        req.body_in_place = body;
        return req;
    });
    attempt.reauthorise = [&] {
        shared_->tokens.refused(token);
        token = bearer(cancel);
    };
    http::Response r = shared_->retry.send(shared_->client, attempt, cancel);
    if (r.ok() || std::find(also_fine.begin(), also_fine.end(), r.status) != also_fine.end()) return r;
    throw Error::transfer(call + " (" + status_text(r.status) + "): " + shown(r.body, token));
}

std::vector<GcsListed> GcsConn::list(std::string_view prefix, const platform::CancelToken& cancel) const {
    std::vector<GcsListed> names;
    std::optional<std::string> page;
    for (;;) {
        std::string url =
            objects(shared_->api) + "?prefix=" + enc(prefix) + "&fields=items(name,updated),nextPageToken";
        if (page) url += "&pageToken=" + enc(*page);
        const http::Response r = authorised("list", "GET", url, {}, {}, cancel);
        const Json doc = net::parse_answer(r.body, {.label = "gcs list", .url = url});
        if (!doc.is_object()) throw Error::transfer("gcs list response: the answer is not a JSON object");
        // The lease reads the times and the run removes what the listing
        // names: an item that does not say both is no listing to act on.
        auto unread = [&](const Json& item, std::string_view why) {
            return Error::transfer("gcs list of '" + std::string(prefix) + "': an item " + std::string(why) + ": " +
                                   net::shown_json(item, kShownChars));
        };
        if (const auto items = doc.find("items"); items != doc.end()) {
            if (!items->is_array()) throw unread(*items, "list that is no array");
            for (const Json& item : *items) {
                if (!item.is_object()) throw unread(item, "that is no object");
                const auto name = item.find("name");
                if (name == item.end() || !name->is_string()) throw unread(item, "without its name");
                check_listed("gcs list", prefix, name->get_ref<const std::string&>());
                const auto at = item.find("updated");
                if (at == item.end() || !at->is_string()) throw unread(item, "without its time");
                const std::variant<int64_t, std::string> micros = rfc3339_micros_of(at->get<std::string>());
                const int64_t* m = std::get_if<int64_t>(&micros);
                if (m == nullptr) throw unread(item, "whose time is no RFC 3339 time");
                names.push_back({name->get<std::string>(), *m});
            }
        }
        const auto next = doc.find("nextPageToken");
        if (next == doc.end() || !next->is_string()) return names;
        page = next->get<std::string>();
    }
}

void GcsConn::remove(std::string_view name, const platform::CancelToken& cancel) const {
    // An object already gone counts as deleted.
    (void)authorised("delete", "DELETE", objects(shared_->api) + "/" + enc(name), {}, {}, cancel, {404});
}

void GcsConn::simple_upload(std::string_view name, std::string_view bytes, const platform::CancelToken& cancel) const {
    std::vector<http::Header> headers{{"content-type", "application/octet-stream"}};
    // The client states a body's length itself; an empty one still needs it.
    if (bytes.empty()) headers.emplace_back("content-length", "0");
    (void)authorised("upload", "POST", objects(shared_->upload) + "?uploadType=media&name=" + enc(name),
                     std::move(headers), bytes, cancel);
}

std::string GcsConn::begin_resumable(std::string_view name, const platform::CancelToken& cancel) const {
    const http::Response r =
        authorised("resumable begin", "POST", objects(shared_->upload) + "?uploadType=resumable&name=" + enc(name),
                   {{"content-length", "0"}}, {}, cancel);
    const auto loc = r.header("location");
    if (!loc || loc->empty() || !printable(*loc)) throw Error::transfer("gcs resumable begin: no session Location");
    return std::string(*loc);
}

void GcsConn::put_chunk(const std::string& session, uint64_t offset, std::span<const uint8_t> bytes, bool final,
                        uint64_t total, const platform::CancelToken& cancel) const {
    if (bytes.empty() && !final) return;
    (void)net::put_chunk(shared_->client, session, offset, bytes, final ? std::optional<uint64_t>(total) : std::nullopt,
                         shared_->chunks, cancel);
}

void GcsConn::cancel_upload(const std::string& session, const platform::CancelToken& cancel) const noexcept {
    try {
        http::Request req;
        req.method = "DELETE";
        req.url = session;
        req.cancel = &cancel;
        (void)shared_->client.send(req);
    } catch (...) {
        // The session expires by itself; nothing was made of it.
    }
}

void GcsConn::compose(const std::vector<std::string>& sources, std::string_view destination,
                      const platform::CancelToken& cancel) const {
    // Written by hand: the members must go out in this order.
    std::string body = R"({"destination":{"contentType":"application/gzip"},"sourceObjects":[)";
    for (size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) body += ',';
        body += R"({"name":)" + Json(sources[i]).dump() + "}";
    }
    body += "]}";
    (void)authorised("compose", "POST", objects(shared_->api) + "/" + enc(destination) + "/compose",
                     {{"content-type", "application/json"}}, body, cancel);
}

void GcsConn::rewrite(std::string_view source, std::string_view destination,
                      const platform::CancelToken& cancel) const {
    std::optional<std::string> token;
    for (;;) {
        std::string url =
            objects(shared_->api) + "/" + enc(source) + "/rewriteTo/b/" + enc(bucket_) + "/o/" + enc(destination);
        if (token) url += "?rewriteToken=" + enc(*token);
        const http::Response r = authorised("rewrite", "POST", url, {{"content-length", "0"}}, {}, cancel);
        const Json doc = net::parse_answer(r.body, {.label = "gcs rewrite", .url = url});
        if (doc.is_object()) {
            if (const auto done = doc.find("done"); done != doc.end() && done->is_boolean() && done->get<bool>())
                return;
            if (const auto next = doc.find("rewriteToken"); next != doc.end() && next->is_string()) {
                token = next->get<std::string>();
                continue;
            }
        }
        throw Error::transfer("gcs rewrite: not done and no rewriteToken");
    }
}

std::optional<std::string> GcsConn::generation(std::string_view name, const platform::CancelToken& cancel) const {
    const std::string url = objects(shared_->api) + "/" + enc(name) + "?fields=generation";
    const http::Response r = authorised("get", "GET", url, {}, {}, cancel, {404});
    if (r.status == 404) return std::nullopt;
    const std::optional<Json> doc = net::parse_answer_if_json(r.body, {.label = "gcs get", .url = url});
    const Json* found = nullptr;
    if (doc && doc->is_object())
        if (const auto it = doc->find("generation"); it != doc->end() && it->is_string()) found = &*it;
    if (found == nullptr) throw Error::transfer("gcs get " + std::string(name) + ": no generation");
    return found->get<std::string>();
}

std::optional<std::pair<std::string, std::string>> GcsConn::download(std::string_view name,
                                                                     const platform::CancelToken& cancel) const {
    // The bytes of the generation just read: an object replaced in between
    // is read again.
    for (int attempt = 0;; ++attempt) {
        const std::optional<std::string> gen = generation(name, cancel);
        if (!gen) return std::nullopt;
        http::Response r = authorised(
            "download", "GET", objects(shared_->api) + "/" + enc(name) + "?alt=media&generation=" + enc(*gen), {}, {},
            cancel, attempt < 2 ? std::initializer_list<uint16_t>{404} : std::initializer_list<uint16_t>{});
        if (r.status == 404) continue;
        return std::pair{std::move(r.body), *gen};
    }
}

bool GcsConn::upload_if(std::string_view name, std::string_view bytes, std::string_view generation,
                        const platform::CancelToken& cancel) const {
    std::vector<http::Header> headers{{"content-type", "application/octet-stream"}};
    if (bytes.empty()) headers.emplace_back("content-length", "0");
    const http::Response r =
        authorised("upload", "POST",
                   objects(shared_->upload) + "?uploadType=media&name=" + enc(name) +
                       "&ifGenerationMatch=" + enc(generation),
                   std::move(headers), bytes, cancel, {412});
    return r.status != 412;
}

void GcsConn::remove_if(std::string_view name, std::string_view generation, const platform::CancelToken& cancel) const {
    (void)authorised("delete", "DELETE",
                     objects(shared_->api) + "/" + enc(name) + "?ifGenerationMatch=" + enc(generation), {}, {}, cancel,
                     {404, 412});
}

}  // namespace quarry::sink::gcs
