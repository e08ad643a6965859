/*
 * Connects to BigQuery's REST API: a URL is split and checked, a key is exchanged for an access
 * token, and the connection then sends authorized JSON requests. Dataset and table calls go
 * through api(), or through api_opt() where a 404 is an ordinary answer; a failed status becomes a
 * BqStatusError, which answered() tests by number. The HTTP client, the tokens and the looked-up
 * dataset location live in one Shared behind the connection. Free functions check and quote names
 * and text for SQL and URLs.
 */
#include "core/sink/bq/conn.h"

#include <array>
#include <condition_variable>
#include <utility>

#include "core/common/urlerr.h"
#include "core/net/endpoints.h"
#include "core/net/json_answer.h"
#include "core/net/origin.h"
#include "core/net/percent.h"
#include "core/net/shown.h"
#include "platform/url.h"

namespace quarry::sink::bigquery {
namespace {

constexpr std::string_view kForm = "bigquery://<project>/<dataset>";
constexpr int64_t kIdleSecs = 90;

// One code point of valid UTF-8 at `i`, and its length; a stray byte reads
// as itself with length 1.
std::pair<uint32_t, size_t> decode(std::string_view s, size_t i) noexcept {
    // The lead byte's high bits give the length, and each following byte adds six bits. For C3 A9
    // the lead leaves 3, so (3 << 6) | 0x29 gives 0xE9 with length 2. The size tests keep a
    // sequence cut off at the end from being read past the text.
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) return {((b & 0x1Fu) << 6) | cont(1), 2};
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) return {((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
    if ((b & 0xF8) == 0xF0 && i + 3 < s.size())
        return {((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    return {b, 1};
}

// Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F. It needs a decoded code point: a lone
// continuation byte of an ordinary letter can fall into the C1 range.
bool is_control(uint32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The text between `quote`s with the escapes of a debug rendering.
std::string in_quotes(std::string_view s, char quote) {
    std::string out(1, quote);
    for (size_t i = 0; i < s.size();) {
        const auto [cp, len] = decode(s, i);
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                // Only the quote in use is escaped, so a double quote inside single quotes stays
                // as it is.
                if (cp == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += quote;
                } else if (is_control(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
                    out += buf;
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += quote;
    return out;
}

}  // namespace

// The constructor sets the client, key and URL roots, and nothing here changes them afterwards.
// The loc_ fields do change and are read and written only under loc_mutex.
struct BqConn::Shared {
    http::Client http;
    std::string key;
    std::string root;           // "{base}/bigquery/v2"
    std::string upload;         // "{base}/upload/bigquery/v2"
    std::string origin_prefix;  // the REST base and "/": the only place the token goes
    gcp::TokenKeeper tokens;

    std::mutex loc_mutex;
    // The _any variant is needed because its wait accepts a stop token, which lets a cancel wake a
    // waiting thread.
    std::condition_variable_any loc_changed;
    // True while one thread asks for the location without holding the mutex. It must be cleared on
    // every way out, or the waiters would sleep until cancelled.
    bool loc_filling = false;
    // Empty until a lookup succeeds; a failed lookup leaves it empty, so a later caller tries
    // again.
    std::optional<std::string> loc_value;

    Shared(http::Client client, std::string key_text, std::string base, ConnHooks hooks)
        : http(std::move(client)),
          key(std::move(key_text)),
          root(base + "/bigquery/v2"),
          upload(base + "/upload/bigquery/v2"),
          origin_prefix(base + "/"),
          tokens(std::move(hooks.now)) {}
};

BqConn::BqConn(std::string project_, std::string dataset_, std::optional<std::string> location_,
               std::shared_ptr<Shared> shared)
    : project(std::move(project_)),
      dataset(std::move(dataset_)),
      location(std::move(location_)),
      shared_(std::move(shared)) {}

// Works on the text alone and sends nothing. Both names pass bq_ident here, which fq() relies on
// when it puts them between backticks.
UrlParts parse_url(std::string_view url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed) throw urlerr::bad_url("bigquery url", url, parsed.error());
    const platform::Url& u = parsed.url();
    if (u.host_missing() || u.host().value_or("").empty())
        throw Error::invalid_input("bigquery url needs a project: " + std::string(kForm));
    std::string project(*u.host());

    std::string_view path = u.path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // With the outer slashes gone, "/sales/" leaves "sales" and no slash, while "/sales/orders"
    // still has one and is refused below as an extra segment.
    const size_t slash = path.find('/');
    const std::string dataset(path.substr(0, slash));
    if (dataset.empty()) throw Error::invalid_input("bigquery url needs a dataset: " + std::string(kForm));
    if (slash != std::string_view::npos)
        throw Error::invalid_input(
            "bigquery url has extra path segments after the dataset — use bigquery://<project>/<dataset> and "
            "pass the table via dest_table");
    bq_ident("project", project);
    bq_ident("dataset", dataset);

    std::optional<std::string> location;
    std::optional<std::string> credentials;
    // Unknown keys are refused rather than ignored, so a misspelled parameter is noticed. When a
    // key is repeated, the last value wins.
    for (auto& [k, v] : u.query_pairs()) {
        if (k == "location") {
            location = v;
        } else if (k == "credentials") {
            credentials = v;
        } else {
            throw Error::invalid_input("unknown bigquery url parameter '" + k + "' (supported: credentials, location)");
        }
    }
    // A location that is present but empty is refused as well, rather than treated as absent.
    if (location) check_location(*location);
    return {std::move(project), dataset, std::move(location), std::move(credentials)};
}

// Cheap local checks come first, then the key file, then the network. The first token is fetched
// here, so credentials that cannot obtain one fail this call and not a later request.
BqConn BqConn::parse(std::string_view url, const platform::CancelToken& cancel, ConnHooks hooks) {
    UrlParts parts = parse_url(url);
    // The setting is checked before the key file is read.
    const std::string base = endpoints::base_url(endpoints::Service::BigQuery);
    gcp::KeyFile key = gcp::read_key_file(parts.credentials, "bigquery");
    gcp::check_key(key);

    auto shared = std::make_shared<Shared>(http::client_idle(kIdleSecs), std::move(key.text), base, std::move(hooks));
    shared->tokens.put(gcp::fetch_access_token(shared->http, shared->key, kScope, cancel));
    return BqConn(std::move(parts.project), std::move(parts.dataset), std::move(parts.location), std::move(shared));
}

const std::string& BqConn::api_root() const noexcept { return shared_->root; }
const std::string& BqConn::upload_root() const noexcept { return shared_->upload; }
const http::Client& BqConn::http() const noexcept { return shared_->http; }

// Compares origins only, while api() demands the whole configured base as a prefix.
bool BqConn::on_own_origin(std::string_view url) const noexcept {
    return net::same_origin(url, shared_->origin_prefix);
}

// A cancelled call fails here even if a usable token is at hand. The lambda tells the keeper how
// to fetch a new one when it needs it.
std::string BqConn::bearer(const platform::CancelToken& cancel) const {
    if (cancel.cancelled()) throw Error::cancelled("bigquery token: cancelled");
    return shared_->tokens.get([&] { return gcp::fetch_access_token(shared_->http, shared_->key, kScope, cancel); },
                               cancel);
}

// Sends one request and returns the parsed answer. An empty success body gives a null Json, a
// failure to send gives a transfer error, and any unsuccessful status gives a BqStatusError. A
// null `body` sends neither a body nor a content type.
Json BqConn::api(std::string_view method, const std::string& url, const Json* body,
                 const platform::CancelToken& cancel) const {
    // Only URLs under the configured base carry the token; anything else is a bug.
    if (url.compare(0, shared_->origin_prefix.size(), shared_->origin_prefix) != 0)
        throw Error::invalid_input("bigquery request outside the REST base: " + urlerr::sanitized(url));
    const std::string token = bearer(cancel);
    http::Request req;
    req.method = std::string(method);
    req.url = url;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (body != nullptr) {
        req.body = body->dump();
        req.headers.emplace_back("Content-Type", "application/json");
    }
    req.cancel = &cancel;
    http::Response resp;
    try {
        resp = shared_->http.send(req);
    } catch (const Error& e) {
        // Once the caller has cancelled, any send failure is reported as the cancellation,
        // whatever its text says.
        if (cancel.cancelled()) throw Error::cancelled("bigquery " + req.method + " " + url + ": cancelled");
        // The client's text begins with the method and URL already.
        std::string_view why = e.message();
        // The prefix is built from the sanitized URL to match the client's text; cutting it keeps
        // the method and URL from appearing twice in the new message.
        const std::string shown = req.method + " " + urlerr::sanitized(url) + ": ";
        if (why.starts_with(shown)) why.remove_prefix(shown.size());
        throw Error::transfer("bigquery " + req.method + " " + url + ": error sending request: " + std::string(why));
    }
    const std::string_view text = trim_blank(resp.body);
    // The token is named as a secret to the parser and to shown_body, because the errors they
    // build quote the server's answer.
    const std::array<std::string_view, 1> secrets{token};
    const std::string label = "bigquery " + req.method;
    const net::AnswerOf from{.label = label, .url = url, .malformed = "bigquery response parse", .secrets = secrets};
    if (resp.ok()) {
        if (text.empty()) return nullptr;
        return net::parse_answer(text, from);
    }
    net::AnswerOf failed = from;
    failed.status = resp.status;
    // An error body need not be JSON; the reason is then empty and the status alone identifies the
    // failure.
    const std::string reason = error_reason(net::parse_answer_if_json(text, failed));
    throw BqStatusError("bigquery " + http::status_text(resp.status) + " on " + url + ": " +
                            net::shown_body(text, secrets),
                        resp.status, reason);
}

// Only a 404 turns into nullopt. An empty success body comes back as an engaged optional holding a
// null Json, so callers can tell "absent" from "no content".
std::optional<Json> BqConn::api_opt(std::string_view method, const std::string& url, const Json* body,
                                    const platform::CancelToken& cancel) const {
    try {
        return api(method, url, body, cancel);
    } catch (const Error& e) {
        if (answered(e, 404)) return std::nullopt;
        throw;
    }
}

// The cast gives null for other kinds of error, so a transfer failure or a cancellation never
// counts as an HTTP status.
bool answered(const Error& e, uint16_t status) noexcept {
    const auto* s = dynamic_cast<const BqStatusError*>(&e);
    return s != nullptr && s->status() == status;
}

std::string error_reason(const std::optional<Json>& answer) {
    // {"error": {"code": .., "message": .., "errors": [{"reason": ..}], "status": ..}}
    const Json* errors = answer ? json_at(*answer, {"error", "errors"}) : nullptr;
    // Only the first entry is consulted; a missing or empty list gives an empty reason instead of
    // an error.
    if (errors == nullptr || !errors->is_array() || errors->empty()) return "";
    const Json* reason = json_at(errors->front(), {"reason"});
    return reason != nullptr && reason->is_string() ? reason->get<std::string>() : "";
}

std::string BqConn::project_url() const { return shared_->root + "/projects/" + url_part(project); }

std::string BqConn::dataset_url() const { return project_url() + "/datasets/" + url_part(dataset); }

std::optional<Json> BqConn::table_get(std::string_view table, const platform::CancelToken& cancel) const {
    return api_opt("GET", dataset_url() + "/tables/" + url_part(table), nullptr, cancel);
}

// Returns true if this call made the table and false if it already existed. In the second case the
// existing schema is not compared with `fields`.
bool BqConn::table_create(std::string_view table, const Json& fields, const platform::CancelToken& cancel) const {
    const Json body = {
        {"tableReference", {{"projectId", project}, {"datasetId", dataset}, {"tableId", std::string(table)}}},
        {"schema", {{"fields", fields}}}};
    try {
        (void)api("POST", dataset_url() + "/tables", &body, cancel);
    } catch (const Error& e) {
        // 409 Conflict: another run created it first.
        if (answered(e, 409)) return false;
        throw;
    }
    return true;
}

// A table that is already gone counts as deleted, since api_opt turns the 404 into nullopt; the
// call can be repeated.
void BqConn::table_delete(std::string_view table, const platform::CancelToken& cancel) const {
    (void)api_opt("DELETE", dataset_url() + "/tables/" + url_part(table), nullptr, cancel);
}

void BqConn::ensure_dataset(const platform::CancelToken& cancel) const {
    // Tests whether the optional is engaged, not what the answer says: any successful reply means
    // the dataset exists.
    if (api_opt("GET", dataset_url(), nullptr, cancel)) return;
    Json body = {{"datasetReference", {{"projectId", project}, {"datasetId", dataset}}}};
    // Sent only when the URL names a location; otherwise the choice is left to BigQuery.
    if (location) body["location"] = *location;
    try {
        (void)api("POST", project_url() + "/datasets", &body, cancel);
    } catch (const Error& e) {
        // Made meanwhile, by another table of the same call or another run.
        if (!answered(e, 409)) throw;
    }
}

// A location in the URL wins without a request. Otherwise one thread asks for the dataset's
// location and stores it for later callers. If it fails, it throws its own error and clears the
// flag, and a waiter that wakes starts a lookup itself.
std::string BqConn::job_location(const platform::CancelToken& cancel) const {
    if (location) return *location;
    Shared& s = *shared_;
    {
        std::unique_lock lock(s.loc_mutex);
        // One lookup at a time; the others wait for its outcome.
        s.loc_changed.wait(lock, cancel.stop_token(), [&] { return !s.loc_filling; });
        // The wait also ends on a stop request, with the flag possibly still set, so the cancel
        // must be checked before the lookup is claimed.
        if (cancel.cancelled()) throw Error::cancelled("bigquery dataset location: cancelled");
        if (s.loc_value) return *s.loc_value;
        // Claimed under the lock, then the lock is released, so the request below does not run
        // with the mutex held.
        s.loc_filling = true;
    }
    std::optional<std::string> found;
    auto finish = [&] {
        std::lock_guard lock(s.loc_mutex);
        s.loc_filling = false;
        if (found) s.loc_value = found;
        s.loc_changed.notify_all();
    };
    try {
        const Json ds = api("GET", dataset_url(), nullptr, cancel);
        // An empty answer arrives as a null Json and ends in the same error as a missing location.
        const auto it = ds.is_object() ? ds.find("location") : ds.end();
        if (it == ds.end() || !it->is_string())
            throw Error::transfer("bigquery dataset " + project + "." + dataset + " reports no location");
        found = it->get<std::string>();
    } catch (...) {
        // Runs with `found` still empty, so it clears the flag and wakes the waiters without
        // storing a value.
        finish();
        throw;
    }
    finish();
    return *found;
}

// Walks the paged listing and filters by prefix on this side; an empty prefix matches every listed
// table. It uses api(), so a missing dataset throws instead of giving an empty list.
std::vector<std::string> BqConn::tables_with_prefix(std::string_view prefix,
                                                    const platform::CancelToken& cancel) const {
    std::vector<std::string> out;
    std::optional<std::string> page;
    for (;;) {
        // Rebuilt for each page so that it carries just the latest page token, which is encoded
        // because it goes into the query string.
        std::string url = dataset_url() + "/tables?maxResults=1000";
        if (page) url += "&pageToken=" + url_part(*page);
        const Json answer = api("GET", url, nullptr, cancel);
        if (!answer.is_object()) break;
        if (const auto t = answer.find("tables"); t != answer.end() && t->is_array()) {
            for (const Json& item : *t) {
                // Entries without the expected shape are skipped, so one of them does not fail the
                // whole listing.
                if (!item.is_object()) continue;
                const auto ref = item.find("tableReference");
                if (ref == item.end() || !ref->is_object()) continue;
                const auto id = ref->find("tableId");
                if (id == ref->end() || !id->is_string()) continue;
                const auto& name = id->get_ref<const std::string&>();
                if (name.starts_with(prefix)) out.push_back(name);
            }
        }
        const auto next = answer.find("nextPageToken");
        if (next == answer.end() || !next->is_string()) break;
        page = next->get<std::string>();
    }
    return out;
}

// One pair of backticks encloses the whole dotted path. The table name is not checked here and
// must hold nothing that bq_ident refuses.
std::string BqConn::fq(std::string_view table) const {
    return "`" + project + "." + dataset + "." + std::string(table) + "`";
}

std::string BqConn::state_fq() const { return fq(kStateTable); }

// The suffix is appended as it is, so it must bring its own separator: "_a" gives a table named
// _quarry_fence_a.
std::string fence_fq(const BqConn& conn, std::string_view suffix) {
    return conn.fq("_quarry_fence" + std::string(suffix));
}

// Strips the four characters JSON counts as whitespace. The result points into the caller's text
// and must not outlive it.
std::string_view trim_blank(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void bq_ident(std::string_view kind, std::string_view name) {
    const std::string k(kind);
    if (name.empty()) throw Error::invalid_input("bigquery: empty " + k + " name");
    if (name.size() > kNameLimit)
        throw Error::invalid_input("bigquery: " + k + " name is " + std::to_string(name.size()) +
                                   " characters, past BigQuery's limit");
    for (size_t i = 0; i < name.size();) {
        // Steps by code point, not by byte: C3 80 is a letter, but its second byte alone would
        // look like a control character.
        const auto [cp, len] = decode(name, i);
        if (is_control(cp) || cp == '\\' || cp == '`') {
            throw Error::invalid_input("bigquery: " + k + " name " + in_quotes(name, '"') + " contains " +
                                       in_quotes(name.substr(i, len), '\'') +
                                       ", which cannot be written inside a BigQuery quoted identifier — BigQuery "
                                       "has no escape for it. Rename the " +
                                       k + " at the source, or exclude it.");
        }
        i += len;
    }
}

// Wrapping is enough after the check, since no backtick or backslash can be left in the name.
std::string bq_quoted(std::string_view kind, std::string_view name) {
    bq_ident(kind, name);
    return "`" + std::string(name) + "`";
}

// Returns only the inside of a literal; the caller adds the quotes, which must be single ones
// because a double quote is not escaped. For example, it's becomes it\'s. Backslashes are doubled
// so that one at the end cannot swallow the closing quote.
std::string sql_str(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            // BigQuery refuses raw line breaks inside a quoted literal.
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

bool retryable(std::string_view message) {
    std::string lower(message);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Matched anywhere in the lowercased message, so entries must be lower case: rateLimitExceeded
    // is found as "ratelimitexceeded".
    static constexpr std::string_view kWords[] = {"concurrent update",
                                                  "aborted",
                                                  "ratelimitexceeded",
                                                  "rate limit",
                                                  "backenderror",
                                                  "internalerror",
                                                  "internal error",
                                                  "500 ",
                                                  "502 ",
                                                  "503 ",
                                                  "504 "};
    for (const auto w : kWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

// Dot segments are escaped too, because a name such as ".." would otherwise act as a step in the
// path.
std::string url_part(std::string_view text) { return net::enc_seg(text, net::DotSegments::Escape); }

void check_location(std::string_view location) {
    // Starting from "not empty" makes the empty text fail, although the loop never runs for it.
    bool ok = !location.empty();
    for (const char c : location)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok)
        throw Error::invalid_input("bigquery location " + in_quotes(location, '\'') +
                                   " may hold only letters, digits, '-' and '_'");
}

}  // namespace quarry::sink::bigquery
