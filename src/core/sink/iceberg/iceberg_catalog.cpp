// The catalog calls of IcebergConn: the answer check, the namespace and its
// properties, the table load, creation and drop, and the commit.

#include <array>
#include <nlohmann/json.hpp>

#include "core/sink/iceberg/iceberg_conn.h"
#include "platform/cancel.h"
#include "core/net/json_answer.h"
#include "core/net/shown.h"

namespace quarry::sink::iceberg {
namespace {

// How much of an error answer's body a message quotes.
constexpr size_t kShownBytes = 500;

bool is_ambiguous_status(uint16_t status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

}  // namespace

std::array<std::string_view, 3> IcebergConn::secrets() const {
    return {token_ ? std::string_view(*token_) : std::string_view(), creds_.secret_access_key,
            creds_.session_token ? std::string_view(*creds_.session_token) : std::string_view()};
}

std::string IcebergConn::shown(std::string_view text, size_t max_bytes) const {
    const std::array<std::string_view, 3> hidden = secrets();
    return net::shown_body(text, hidden, {.bytes = max_bytes});
}

http::Response IcebergConn::send(std::string_view method, const std::string& url,
                                 const std::optional<std::string>& body, const platform::CancelToken& cancel,
                                 bool may_resend) const {
    http::Request req;
    req.method = std::string(method);
    req.url = url;
    req.cancel = &cancel;
    req.may_resend = may_resend;
    if (token_) req.headers.emplace_back("Authorization", "Bearer " + *token_);
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = *body;
    }
    return http_.send(req);
}

Error IcebergConn::status_failure(const http::Response& response, std::string_view name) const {
    return Error::transfer("iceberg catalog " + std::string(name) + ": " + http::status_text(response.status) + " " +
                           shown(response.body, kShownBytes));
}

Json IcebergConn::body_ok(const http::Response& response, std::string_view name, std::string_view url) const {
    if (!response.ok()) throw status_failure(response, name);
    const std::string label = "iceberg catalog " + std::string(name);
    const std::string malformed = label + ": bad JSON";
    const std::array<std::string_view, 3> hidden = secrets();
    return net::parse_answer(response.body, {.label = label, .url = url, .malformed = malformed, .secrets = hidden});
}

namespace {

// A catalog request whose failure to be sent or answered is fatal: the
// answer, with the part of a body that broke off counted as empty.
template <class Send>
http::Response answered(Send&& send, const platform::CancelToken& cancel) {
    try {
        return send();
    } catch (const http::BodyBroken& e) {
        http::Response head = e.head();
        head.body.clear();
        return head;
    } catch (const Error& e) {
        if (cancel.cancelled()) throw Error::cancelled("iceberg catalog: cancelled");
        throw Error::transfer("iceberg catalog: " + e.message());
    }
}

}  // namespace

void IcebergConn::ensure_namespace(const platform::CancelToken& cancel) const {
    const http::Response check =
        answered([&] { return send("GET", catalog_url(namespace_path()), std::nullopt, cancel); }, cancel);
    if (check.ok()) return;
    Json body = Json::object();
    body["namespace"] = Json::array({namespace_});
    body["properties"] = Json::object();
    const http::Response created =
        answered([&] { return send("POST", catalog_url("namespaces"), body.dump(), cancel); }, cancel);
    // 409: another writer created it meanwhile.
    if (created.ok() || created.status == 409) return;
    throw status_failure(created, "create namespace");
}

std::map<std::string, std::string> IcebergConn::namespace_properties(const platform::CancelToken& cancel) const {
    const std::string url = catalog_url(namespace_path());
    const http::Response response = answered([&] { return send("GET", url, std::nullopt, cancel); }, cancel);
    if (response.status == 404) return {};
    const Json answer = body_ok(response, "load namespace", url);
    std::map<std::string, std::string> out;
    if (!answer.is_object()) return out;
    const auto properties = answer.find("properties");
    if (properties == answer.end() || !properties->is_object()) return out;
    for (const auto& [key, value] : properties->items())
        if (value.is_string()) out.emplace(key, value.get<std::string>());
    return out;
}

std::optional<IcebergConn::Refused> IcebergConn::set_namespace_properties(
    const std::map<std::string, std::string>& updates, const platform::CancelToken& cancel) const {
    Json body = Json::object();
    body["removals"] = Json::array();
    body["updates"] = Json::object();
    for (const auto& [key, value] : updates) body["updates"][key] = value;
    const std::string url = catalog_url(namespace_path() + "/properties");
    const http::Response response = answered([&] { return send("POST", url, body.dump(), cancel); }, cancel);
    if (response.ok()) return std::nullopt;
    return Refused{response.status, status_failure(response, "update namespace properties")};
}

std::optional<TableMetadata> IcebergConn::load_table(std::string_view table,
                                                     const platform::CancelToken& cancel) const {
    const std::string url = catalog_url(table_path(table));
    const http::Response response = answered([&] { return send("GET", url, std::nullopt, cancel); }, cancel);
    if (response.status == 404) return std::nullopt;
    const Json answer = body_ok(response, "load table", url);
    static const Json kNull;
    const Json* metadata = &kNull;
    if (answer.is_object()) {
        const auto it = answer.find("metadata");
        if (it != answer.end()) metadata = &*it;
    }
    try {
        return parse_table_metadata(*metadata);
    } catch (const MetaError& e) {
        throw Error::transfer("iceberg: table metadata didn't parse: " + shown(e.what()));
    } catch (const Json::exception& e) {
        throw Error::transfer("iceberg: table metadata didn't parse: " + shown(e.what()));
    }
}

std::string IcebergConn::create_body(std::string_view table, const Schema& schema) {
    Json body = Json::object();
    body["name"] = std::string(table);
    // The manifests are written in format version 2: a table the catalog
    // would create in its own default version could not take them.
    body["properties"] = {
        {"created-by", "quarry"}, {"format-version", "2"}, {"write.parquet.compression-codec", "zstd"}};
    try {
        body["schema"] = schema_json(schema);
    } catch (const Json::exception& e) {
        throw Error::transfer(std::string("iceberg: schema serialize: ") + e.what());
    }
    body["stage-create"] = false;
    return body.dump();
}

std::optional<TableMetadata> IcebergConn::create_table(std::string_view table, const Schema& schema,
                                                       const platform::CancelToken& cancel) const {
    const std::string body = create_body(table, schema);
    const std::string url = catalog_url(namespace_path() + "/tables");
    const http::Response response = answered([&] { return send("POST", url, body, cancel); }, cancel);
    if (response.status == 409) return std::nullopt;
    const Json answer = body_ok(response, "create table", url);
    static const Json kNull;
    const Json* metadata = &kNull;
    if (answer.is_object()) {
        const auto it = answer.find("metadata");
        if (it != answer.end()) metadata = &*it;
    }
    try {
        return parse_table_metadata(*metadata);
    } catch (const MetaError& e) {
        throw Error::transfer("iceberg: created metadata didn't parse: " + shown(e.what()));
    } catch (const Json::exception& e) {
        throw Error::transfer("iceberg: created metadata didn't parse: " + shown(e.what()));
    }
}

void IcebergConn::drop_table(std::string_view table, const platform::CancelToken& cancel) const {
    const http::Response response =
        answered([&] { return send("DELETE", catalog_url(table_path(table)), std::nullopt, cancel); }, cancel);
    if (response.ok() || response.status == 404) return;
    throw status_failure(response, "drop table");
}

std::string IcebergConn::commit_body(std::string_view table, const std::vector<TableRequirement>& requirements,
                                     const std::vector<TableUpdate>& updates) const {
    Json body = Json::object();
    Json identifier = Json::object();
    identifier["namespace"] = Json::array({namespace_});
    identifier["name"] = std::string(table);
    body["identifier"] = std::move(identifier);
    Json reqs = Json::array();
    for (const TableRequirement& r : requirements) reqs.push_back(requirement_json(r));
    body["requirements"] = std::move(reqs);
    Json ups = Json::array();
    for (const TableUpdate& u : updates) ups.push_back(update_json(u));
    body["updates"] = std::move(ups);
    return body.dump();
}

CommitOutcome IcebergConn::commit_table(std::string_view table, const std::vector<TableRequirement>& requirements,
                                        const std::vector<TableUpdate>& updates,
                                        const platform::CancelToken& cancel) const {
    const std::string url = catalog_url(table_path(table));
    http::Response response;
    try {
        // A commit the catalog applied and whose answer was lost must not go
        // again blindly: its 409 would read as another writer's. The loss is
        // an ambiguous outcome, settled by reading the table back.
        response = send("POST", url, commit_body(table, requirements, updates), cancel, false);
    } catch (const Error& e) {
        if (cancel.cancelled()) throw Error::cancelled("iceberg commit: cancelled");
        // Also an answer whose body broke off: its head came, so the
        // catalog decided, but what it said is not known in full.
        return {CommitOutcome::Kind::Ambiguous, Error::transfer("iceberg commit: " + e.message())};
    }
    if (response.ok()) {
        // A 2xx without the new metadata (204, or a body that is not JSON)
        // does not say that this commit is the one the table now holds: a
        // proxy or a catalog bug may answer so either way, so the outcome
        // stays unknown until the table is read back.
        try {
            (void)body_ok(response, "commit", url);
        } catch (const Error& e) {
            return {CommitOutcome::Kind::Ambiguous, e};
        }
        return {CommitOutcome::Kind::Committed, std::nullopt};
    }
    if (response.status == 409 || response.status == 412) return {CommitOutcome::Kind::Conflict, std::nullopt};
    Error failure = status_failure(response, "commit");
    if (is_ambiguous_status(response.status)) return {CommitOutcome::Kind::Ambiguous, std::move(failure)};
    throw failure;
}

}  // namespace quarry::sink::iceberg
