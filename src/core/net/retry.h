#pragma once
// The one retry rule of the engine's web clients.
//
// Each client sends its requests under its own `RetryRule`, a row of data
// (the rows are in retry.cpp, side by side): which outcomes go again (by how
// the attempt failed, by the answer's status and body, by whether the
// request may run twice, by a wait the service names), and the ladder of
// waits between attempts. A `Retrier` applies one rule: `send` runs the
// attempts of one request; `judge` and `pause_after` serve the loops whose
// attempt is more than one request (a job insert and its polls, a chunk of
// an upload and the offset query after it). Every wait is bounded by its
// rule and ends at once when the call's cancel token fires.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "core/common/error.h"
#include "core/net/http.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::net {

// One wait between two attempts. Throws Cancelled when `cancel` fires first.
using RetryWait = std::function<void(std::chrono::milliseconds, const platform::CancelToken&)>;

// Whether sending a request twice leaves what sending it once leaves.
enum class Idempotent : uint8_t { No, Yes };

// How an attempt ended without an answer.
enum class Failure : uint8_t {
    NotConnected,  // no connection was made: not a byte went out
    Stale,         // it went into a pooled connection the server had closed: nothing was answered
    Unanswered,    // it went out and no whole answer came (a reset, a time-out, a body broken off)
};
[[nodiscard]] Failure failure_of(const http::Failed& failed) noexcept;

struct RetryRule {
    // Names the client's waits: a cancelled one is Cancelled "{name} wait: cancelled".
    std::string_view name;
    // The waits after attempts 1, 2, …: one attempt more than there are waits.
    std::span<const std::chrono::milliseconds> waits;
    // Answers a later attempt may not meet: an idempotent request goes again
    // after the ladder's wait.
    bool (*passing)(const http::Response&) = nullptr;
    // Statuses with which the service names its own wait ("retry-after" in
    // seconds, else "x-ratelimit-reset"): the request goes again after that
    // wait (at least 1 s) when it is at most `longest_named_wait`; a longer
    // one is final; an answer that names none is judged by `passing`.
    bool (*names_wait)(uint16_t status) = nullptr;
    std::chrono::seconds longest_named_wait{0};
    // Whether an idempotent request goes again after an `Unanswered`
    // failure. A `NotConnected` one always goes again, a `Stale` one when
    // the request is idempotent, at once.
    bool resend_unanswered = true;
    // Whether a non-2xx answer whose body broke off is that answer without
    // a body, and final; otherwise every broken body is `Unanswered`.
    bool broken_answer_is_final = false;
    // The kind of the error a final failure becomes.
    ErrorKind failure_kind = ErrorKind::Transfer;
};

// The rules, one per client.
[[nodiscard]] const RetryRule& s3_rule() noexcept;
[[nodiscard]] const RetryRule& gcs_rule() noexcept;
[[nodiscard]] const RetryRule& github_api_rule() noexcept;
// ClickHouse statements: only a proxy's 502 to 504 goes again, never an
// answer of the server itself.
[[nodiscard]] const RetryRule& clickhouse_rule() noexcept;
[[nodiscard]] const RetryRule& bigquery_chunk_rule() noexcept;
// BigQuery's load jobs and the upload starts (their failures judged by
// BigQuery's own words), and its scripts.
[[nodiscard]] const RetryRule& bigquery_job_rule() noexcept;
[[nodiscard]] const RetryRule& bigquery_script_rule() noexcept;

// What the rule says after one attempt.
struct Verdict {
    bool again = false;
    std::chrono::milliseconds wait{0};
};

// For tests: the waits, and the clock a rate-limit reset is read against.
struct RetryHooks {
    RetryWait wait;                     // default: scaled_sleep under the rule's name
    std::function<int64_t()> now_secs;  // default: the system clock, seconds since the epoch
};

// One request sent under a rule.
struct RetryCall {
    RetryCall(std::string_view label_, std::function<http::Request()> build_, Idempotent idempotent_ = Idempotent::Yes)
        : label(label_), idempotent(idempotent_), build(std::move(build_)) {}

    // "s3 send", "gcs list": a final failure is "{label}: {error}", a cancel
    // Cancelled "{label}: cancelled".
    std::string_view label;
    Idempotent idempotent;
    // Each attempt's request, made anew (signed or authorised afresh).
    std::function<http::Request()> build;
    // Renews the credentials `build` uses after a 401; the request then goes
    // again at once, once per call. Empty: a 401 is an answer like any other.
    std::function<void()> reauthorise;
};

class Retrier {
public:
    explicit Retrier(const RetryRule& rule, RetryHooks hooks = {}) : rule_(&rule), hooks_(std::move(hooks)) {}

    [[nodiscard]] const RetryRule& rule() const noexcept { return *rule_; }
    [[nodiscard]] size_t attempts() const noexcept { return rule_->waits.size() + 1; }
    // Whether `attempt` (0 first) is the last one.
    [[nodiscard]] bool last(size_t attempt) const noexcept { return attempt + 1 >= attempts(); }

    // The rule after attempt `attempt` (0 first) got this answer, or failed so.
    [[nodiscard]] Verdict judge(size_t attempt, Idempotent idempotent, const http::Response& answer) const;
    [[nodiscard]] Verdict judge(size_t attempt, Idempotent idempotent, Failure failure) const;

    // Waits `wait` (nothing for none). Throws Cancelled "{name} wait: cancelled".
    void pause(std::chrono::milliseconds wait, const platform::CancelToken& cancel) const;
    // The ladder's wait after `attempt`, which must not be the last.
    void pause_after(size_t attempt, const platform::CancelToken& cancel) const;

    // Sends `call` until an answer or a failure is final, and returns the
    // last answer, whatever its status. A final failure throws
    // "{label}: {error}" of the rule's kind; a cancel Cancelled
    // "{label}: cancelled"; an error of `build` or `reauthorise` comes out
    // unchanged.
    [[nodiscard]] http::Response send(const http::Client& client, const RetryCall& call,
                                      const platform::CancelToken& cancel) const;

private:
    const RetryRule* rule_;
    RetryHooks hooks_;
};

}  // namespace quarry::net
