#pragma once
// The BigQuery REST client every BigQuery-facing part of the engine shares.
//
// A `BqConn` is made from a destination URL ("bigquery://project/dataset"),
// holds one HTTP client, the key file's text, one cached access token and the
// dataset's location as BigQuery reports it. Copies share all of those, so
// the loaders, guard and lease code each take a copy and reuse one token and
// one location lookup.
//
// Every call is one request that never retries; the callers that retry look
// at `retryable`. Each path segment and query value is percent-encoded, so no
// name from a source catalog can address another resource, and the bearer
// token only ever goes to the configured REST base.

#include <chrono>
#include <variant>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/net/gcp.h"
#include "core/net/http.h"
#include "platform/cancel.h"

namespace quarry::sink::bigquery {

// The dataset's state table, shared by the bulk loads and the change capture.
inline constexpr std::string_view kStateTable = "_quarry_state";

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/bigquery";
inline constexpr size_t kNameLimit = 1024;

// For tests: the clock that ages the cached token.
struct ConnHooks {
    std::function<Clock::time_point()> now = &Clock::now;
};

// The error of one job run.
struct ScriptErr {
    enum class Kind : uint8_t { Transport, Failed };
    Kind kind = Kind::Transport;
    std::string message;
    // The job is known to have ended (done, with its error); otherwise it may still run.
    bool ended = false;

    [[nodiscard]] static ScriptErr transport(const Error& e);
    [[nodiscard]] static ScriptErr failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    [[nodiscard]] static ScriptErr ended_with(std::string message) { return {Kind::Failed, std::move(message), true}; }
};

// A REST call that BigQuery answered with a status outside 2xx: the engine's
// Transfer error, with the status and the first error reason of the answer
// kept, so that callers decide by them and never by the message text (which
// holds the request URL and the answer's own words).
class BqStatusError : public Error {
public:
    BqStatusError(std::string message, uint16_t status, std::string reason)
        : Error(ErrorKind::Transfer, std::move(message)), status_(status), reason_(std::move(reason)) {}

    [[nodiscard]] uint16_t status() const noexcept { return status_; }
    // "notFound", "duplicate", "backendError", ...; empty when the answer named none.
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

private:
    uint16_t status_;
    std::string reason_;
};

// Whether `e` is BigQuery's answer with this status.
[[nodiscard]] bool answered(const Error& e, uint16_t status) noexcept;
// The error reason BigQuery put into an error answer (parsed, or nothing for
// a body that is no JSON), or empty.
[[nodiscard]] std::string error_reason(const std::optional<Json>& answer);

// A job run's outcome: the finished job resource, or its error.
using JobResult = std::variant<Json, ScriptErr>;

// The session a query job runs in: a new one (`create`), the one named `id`,
// or none.
struct JobSession {
    bool create = false;
    std::string id;
};

// What a destination URL names. `credentials` is the URL's key file path.
struct UrlParts {
    std::string project;
    std::string dataset;
    std::optional<std::string> location;
    std::optional<std::string> credentials;
};
// Checks and splits "bigquery://project/dataset?location=..&credentials=..".
// Throws InvalidInput.
[[nodiscard]] UrlParts parse_url(std::string_view url);

class BqConn {
public:
    // Parses the URL, reads the key file and obtains a first token. Throws
    // InvalidInput for the URL and the key file, the token service's error
    // otherwise.
    [[nodiscard]] static BqConn parse(std::string_view url, const platform::CancelToken& cancel, ConnHooks hooks = {});

    std::string project;
    std::string dataset;
    std::optional<std::string> location;

    // "{base}/bigquery/v2".
    [[nodiscard]] const std::string& api_root() const noexcept;
    // "{base}/upload/bigquery/v2".
    [[nodiscard]] const std::string& upload_root() const noexcept;
    // Whether `url` lies on the REST base's own origin (scheme, host, port):
    // the only place a bearer token may go.
    [[nodiscard]] bool on_own_origin(std::string_view url) const noexcept;
    // The shared client, for the requests that are not JSON calls (uploads).
    [[nodiscard]] const http::Client& http() const noexcept;

    // A token obtained less than 3300 s ago.
    [[nodiscard]] std::string bearer(const platform::CancelToken& cancel) const;
    // One authorised call; null for an empty success body. Throws Transfer.
    [[nodiscard]] Json api(std::string_view method, const std::string& url, const Json* body,
                           const platform::CancelToken& cancel) const;
    // As `api`, but nothing for a missing resource (404).
    [[nodiscard]] std::optional<Json> api_opt(std::string_view method, const std::string& url, const Json* body,
                                              const platform::CancelToken& cancel) const;

    [[nodiscard]] std::optional<Json> table_get(std::string_view table, const platform::CancelToken& cancel) const;
    // True when this call created the table, false when it existed already
    // (BigQuery answered 409); a missing dataset is the 404 it answers.
    bool table_create(std::string_view table, const Json& fields, const platform::CancelToken& cancel) const;
    // A missing table counts as deleted.
    void table_delete(std::string_view table, const platform::CancelToken& cancel) const;
    void ensure_dataset(const platform::CancelToken& cancel) const;
    // The URL's location, else the dataset's, looked up once for all copies.
    [[nodiscard]] std::string job_location(const platform::CancelToken& cancel) const;
    // The dataset's table names that begin with `prefix`, over every page.
    [[nodiscard]] std::vector<std::string> tables_with_prefix(std::string_view prefix,
                                                              const platform::CancelToken& cancel) const;

    // "`project.dataset.table`", parts as they are (they passed `bq_ident`).
    [[nodiscard]] std::string fq(std::string_view table) const;
    // `fq` of the state table.
    [[nodiscard]] std::string state_fq() const;

    // "{root}/projects/{project}" and "{root}/projects/{project}/datasets/{dataset}", encoded.
    [[nodiscard]] std::string project_url() const;
    [[nodiscard]] std::string dataset_url() const;

    // ---- jobs, queries and scripts (bq_jobs.cpp) ----
    // The finished job, or how the run failed. Never retries a request.
    [[nodiscard]] JobResult run_job(std::string_view sql, std::string_view job_id, const platform::CancelToken& cancel,
                                    const JobSession& session = {}) const;
    [[nodiscard]] JobResult poll(std::string_view job_id, const std::optional<std::string>& location,
                                 const platform::CancelToken& cancel) const;
    // `poll` with a ScriptErr turned into Transfer.
    [[nodiscard]] Json poll_job(std::string_view job_id, const std::optional<std::string>& location,
                                const platform::CancelToken& cancel) const;
    [[nodiscard]] std::vector<std::vector<std::optional<std::string>>> query(std::string_view sql,
                                                                             const platform::CancelToken& cancel) const;
    // Runs a bookkeeping script, retrying transient failures. Throws Locked
    // when the script reports a lost claim, else Transfer.
    void cdc_script(std::string_view sql, const platform::CancelToken& cancel) const;
    // Runs `scripts` in order as the jobs of one new session, the first
    // opening a transaction that the last commits, so that they commit
    // together or not at all, then ends the session. No job is retried: the
    // first failure aborts the session, which rolls back what it left open,
    // and is thrown as `cdc_script` throws it.
    void cdc_session_scripts(std::span<const std::string> scripts, const platform::CancelToken& cancel) const;

private:
    struct Shared;
    BqConn(std::string project, std::string dataset, std::optional<std::string> location,
           std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// "`project.dataset._quarry_fence{suffix}`".
[[nodiscard]] std::string fence_fq(const BqConn& conn, std::string_view suffix);

// Refuses names BigQuery cannot hold or quote: empty, past 1024 bytes, or
// holding a control character, a backslash or a backtick. Throws InvalidInput.
void bq_ident(std::string_view kind, std::string_view name);
// `name` as one quoted BigQuery identifier ("`name`"), once `bq_ident` passed
// it: what a name goes into SQL text as.
[[nodiscard]] std::string bq_quoted(std::string_view kind, std::string_view name);
// Escaped for the inside of a single-quoted literal: backslash, quote, and
// the line breaks that BigQuery refuses raw inside quotes.
[[nodiscard]] std::string sql_str(std::string_view text);
// Whether an error text marks a transient BigQuery failure.
[[nodiscard]] bool retryable(std::string_view message);
// Percent-encodes everything but the unreserved characters; a "." or ".."
// segment is escaped too.
[[nodiscard]] std::string url_part(std::string_view text);
// Accepts a location of letters, digits, "-" and "_". Throws InvalidInput.
void check_location(std::string_view location);

using Rows = std::vector<std::vector<std::optional<std::string>>>;
[[nodiscard]] Rows rows_of(const Json& answer);
// A query job's insert body, in `session` (none by default).
[[nodiscard]] Json script_body(std::string_view sql, std::string_view project, std::string_view job_id,
                               std::string_view location, const JobSession& session = {});
[[nodiscard]] bool adopt_existing(const Json& job, std::string_view sql);
[[nodiscard]] bool adopt_existing_load(const Json& job, std::string_view project, std::string_view dataset,
                                       std::string_view table);
// The value at `names` through nested objects; null where a step is missing.
[[nodiscard]] const Json* json_at(const Json& v, std::initializer_list<std::string_view> names);
// A count as BigQuery writes one ("numRows", "outputRows"): text of an
// optional "+" and decimal digits that fit 64 bits; none for anything else.
[[nodiscard]] std::optional<uint64_t> json_count(const Json* v);
// `text` without the blanks and line breaks around it.
[[nodiscard]] std::string_view trim_blank(std::string_view text) noexcept;
// "quarry_cdc_" and a random version-4 UUID in its simple form.
[[nodiscard]] std::string mint_job_id();

}  // namespace quarry::sink::bigquery
