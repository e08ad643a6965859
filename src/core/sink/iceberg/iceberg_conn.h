#pragma once
// The engine's client of an Iceberg REST catalog: one catalog and one
// namespace in it, and the S3 settings of the tables' storage.
//
// An `IcebergConn` is made once per destination URL ("iceberg://host[:port]/
// namespace?…") and never changes afterwards; copies share one HTTP client
// and its pool of connections, so every table of a call and every apply lane
// takes a copy. Every catalog call goes to the catalog's own origin: URLs are
// built from `base_url` alone and the HTTP client follows no redirect, so the
// bearer token reaches nothing else. No call retries; a commit answers with a
// three-way outcome so that its callers retry conflicts and settle uncertain
// answers themselves.
//
// No message carries the bearer token, the S3 secret or the session token:
// catalog answers quoted in errors are cleaned of all three.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/net/aws.h"
#include "core/net/http.h"
#include "core/sink/iceberg/iceberg_meta.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink::iceberg {

// One component of an iceberg:// URL (the path, a query key or value)
// percent-decoded: "%" must start a two-digit escape, "+" stays "+", the
// result must be UTF-8. Throws InvalidInput.
[[nodiscard]] std::string dec(std::string_view text);

// One path segment or query value of a catalog URL: ASCII letters, digits
// and "-._~" stay, every other byte becomes "%XX".
[[nodiscard]] std::string enc_q(std::string_view text);

struct S3Uri {
    std::string bucket;
    // Without leading or trailing "/"; empty at the bucket's root.
    std::string key;
};

// "s3://bucket/key" or "s3a://bucket/key". Throws InvalidInput for any other
// scheme.
[[nodiscard]] S3Uri split_s3_uri(std::string_view location);

// What a table's files are read and written through.
struct TableStorage {
    s3::S3Conn s3;
    // The table's location without trailing "/".
    std::string location;
    // The location's key followed by "/", or empty at the bucket's root.
    std::string key_prefix;
};

// The outcome of a commit that reached a decision.
struct CommitOutcome {
    enum class Kind : uint8_t {
        Committed,  // 2xx with a JSON body
        Conflict,   // 409 or 412: a requirement did not hold, nothing changed
        // No (whole) answer, 5xx, 408, 429, or a 2xx without a JSON body
        // (204 included): the commit may or may not have taken effect.
        Ambiguous,
    };
    Kind kind = Kind::Committed;
    // What happened, for Ambiguous (a Transfer error).
    std::optional<Error> cause;
};

class IcebergConn {
public:
    // Reads the URL and settles everything but the catalog prefix: no
    // request. `env_region` is AWS_REGION as the caller read it (none when
    // unset or not UTF-8); the credentials the URL lacks come from the AWS_*
    // variables. Throws InvalidInput.
    [[nodiscard]] static IcebergConn from_url(std::string_view url, std::optional<std::string_view> env_region);
    // from_url, then the catalog's configuration request for the prefix.
    // Throws InvalidInput for the URL, Transfer for the request.
    [[nodiscard]] static IcebergConn parse(std::string_view url, std::optional<std::string_view> env_region,
                                           const platform::CancelToken& cancel);

    // "scheme://host[:port][/base]", never ending in "/".
    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    // Without leading or trailing "/"; empty when the catalog gives none.
    [[nodiscard]] const std::string& prefix() const noexcept { return prefix_; }
    [[nodiscard]] const std::optional<std::string>& warehouse() const noexcept { return warehouse_; }
    [[nodiscard]] bool has_token() const noexcept { return token_.has_value(); }
    [[nodiscard]] const std::string& namespace_name() const noexcept { return namespace_; }
    [[nodiscard]] const std::optional<std::string>& endpoint() const noexcept { return endpoint_; }
    [[nodiscard]] const std::string& region() const noexcept { return region_; }
    // Whether the catalog takes updates of a namespace's properties, which
    // the protocol leaves optional: unless its configuration answer lists
    // the endpoints it serves without that one.
    [[nodiscard]] bool keeps_namespace_properties() const noexcept { return namespace_properties_; }
    [[nodiscard]] const aws::AwsCreds& creds() const noexcept { return creds_; }

    // A copy that shares the HTTP client.
    [[nodiscard]] IcebergConn clone() const { return *this; }

    // The configuration request's URL: base_url, "/v1/config" and, with a
    // warehouse, "?warehouse=" and the encoded warehouse.
    [[nodiscard]] std::string config_url() const;
    // A catalog path's URL: base_url, "/v1/", the prefix and "/" when there
    // is one, then `path` as given (already encoded).
    [[nodiscard]] std::string catalog_url(std::string_view path) const;
    // "namespaces/{ns}" and "namespaces/{ns}/tables/{table}", encoded.
    [[nodiscard]] std::string namespace_path() const;
    [[nodiscard]] std::string table_path(std::string_view table) const;

    // One catalog request: the bearer token when there is one, a JSON body
    // when `body` is given. Throws what the HTTP client throws; a request
    // that must not run twice (`may_resend` false, http::Request) fails when
    // the pooled connection it went out on turns out closed.
    [[nodiscard]] http::Response send(std::string_view method, const std::string& url,
                                      const std::optional<std::string>& body, const platform::CancelToken& cancel,
                                      bool may_resend = true) const;

    // The answer's body parsed as JSON for a 2xx status. Any other status
    // throws Transfer "iceberg catalog {name}: {status} {reason} {body cut to
    // 500 bytes}"; a body that is not JSON "iceberg catalog {name}: bad JSON: …",
    // one nested past any catalog's answer net::parse_answer's refusal naming `url`.
    [[nodiscard]] Json body_ok(const http::Response& response, std::string_view name, std::string_view url) const;

    // Makes sure the namespace exists, creating it when the catalog does not
    // have it (another writer creating it meanwhile is fine). Throws Transfer.
    void ensure_namespace(const platform::CancelToken& cancel) const;
    // The namespace's properties; none of them for a namespace the catalog
    // does not have. Throws Transfer.
    [[nodiscard]] std::map<std::string, std::string> namespace_properties(const platform::CancelToken& cancel) const;
    // Sets `updates` among the namespace's properties; the others stay.
    // An answer outside 2xx comes back as its status and the failure it
    // makes, Transfer "iceberg catalog update namespace properties: {status}
    // …"; a request that got no answer throws it.
    struct Refused {
        uint16_t status = 0;
        Error failure;
    };
    [[nodiscard]] std::optional<Refused> set_namespace_properties(const std::map<std::string, std::string>& updates,
                                                                  const platform::CancelToken& cancel) const;
    // The table's metadata; none when the catalog answers 404. Throws
    // Transfer.
    [[nodiscard]] std::optional<TableMetadata> load_table(std::string_view table,
                                                          const platform::CancelToken& cancel) const;
    // The create-table request of an unpartitioned, unsorted table at the
    // location the catalog chooses, every field as `schema` gives it. None
    // when the catalog answers 409 (another writer created it meanwhile).
    // Throws Transfer.
    [[nodiscard]] std::optional<TableMetadata> create_table(std::string_view table, const Schema& schema,
                                                            const platform::CancelToken& cancel) const;
    // Drops the table from the catalog (its files stay, as the catalog's
    // default has it); a table the catalog does not have counts as dropped.
    // Throws Transfer.
    void drop_table(std::string_view table, const platform::CancelToken& cancel) const;
    // Its body.
    [[nodiscard]] static std::string create_body(std::string_view table, const Schema& schema);
    // One commit request whose arrays keep the order of the lists. Throws
    // Transfer for a definite failure (another status) and Cancelled on a
    // cancel.
    [[nodiscard]] CommitOutcome commit_table(std::string_view table, const std::vector<TableRequirement>& requirements,
                                             const std::vector<TableUpdate>& updates,
                                             const platform::CancelToken& cancel) const;
    // The commit request's body.
    [[nodiscard]] std::string commit_body(std::string_view table, const std::vector<TableRequirement>& requirements,
                                          const std::vector<TableUpdate>& updates) const;

private:
    explicit IcebergConn(http::Client client) : http_(std::move(client)) {}

    void fetch_config(const platform::CancelToken& cancel);
    // The Transfer error of an answer outside 2xx: "iceberg catalog {name}:
    // {status} {reason} {body cut to 500 bytes}".
    [[nodiscard]] Error status_failure(const http::Response& response, std::string_view name) const;
    // A text of the catalog's fit for a message (net::shown_body): the
    // secrets hidden, on one line, valid UTF-8, at most `max_bytes` bytes
    // (0: all).
    [[nodiscard]] std::string shown(std::string_view text, size_t max_bytes = 0) const;
    // The token and keys that no message shows.
    [[nodiscard]] std::array<std::string_view, 3> secrets() const;

    http::Client http_;
    std::string base_url_;
    std::string prefix_;
    std::optional<std::string> warehouse_;
    std::optional<std::string> token_;
    std::string namespace_;
    std::optional<std::string> endpoint_;
    std::string region_;
    aws::AwsCreds creds_;
    bool namespace_properties_ = true;
};

// The S3 client, location and key prefix of a table: its location's bucket,
// addressed path-style at the connection's endpoint, else virtual-hosted on
// AWS. Refuses (InvalidInput) tables of format version 1 and 3, a location
// that is not s3:// or s3a://, and an endpoint without a scheme.
[[nodiscard]] TableStorage storage_for(const IcebergConn& conn, const TableMetadata& metadata, s3::S3Hooks hooks = {});

}  // namespace quarry::sink::iceberg
