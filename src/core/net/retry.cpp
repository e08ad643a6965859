#include "core/net/retry.h"

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "core/net/scaled_sleep.h"
#include "platform/cancel.h"

namespace quarry::net {
namespace {

using std::chrono::milliseconds;

bool server_error(const http::Response& r) { return r.status >= 500 && r.status <= 599; }

// A 429 is the service asking for less: the write rate of one object name,
// the request rate of a project.
bool server_error_or_throttled(const http::Response& r) { return server_error(r) || r.status == 429; }

// BigQuery's rate limits come as 403 as well as 429.
bool bigquery_passing(const http::Response& r) { return server_error_or_throttled(r) || r.status == 403; }

// A 502 to 504 without a ClickHouse exception in its body came from a proxy
// in front of the server: whether the statement ran is not known.
bool clickhouse_proxy_answer(const http::Response& r) {
    return r.status >= 502 && r.status <= 504 && !r.header("X-ClickHouse-Exception-Code").has_value() &&
           r.body.find("DB::Exception") == std::string::npos;
}

bool rate_limit_status(uint16_t status) { return status == 403 || status == 429; }

constexpr std::array<milliseconds, 2> kLadder{milliseconds(500), milliseconds(1000)};
constexpr std::array<milliseconds, 3> kClickHouseLadder{milliseconds(500), milliseconds(2000), milliseconds(4500)};
constexpr std::array<milliseconds, 4> kBigQueryChunkLadder{milliseconds(400), milliseconds(800), milliseconds(1600),
                                                           milliseconds(3200)};
constexpr std::array<milliseconds, 5> kBigQueryJobLadder{milliseconds(800), milliseconds(1600), milliseconds(3200),
                                                         milliseconds(6400), milliseconds(12800)};
constexpr std::array<milliseconds, 5> kBigQueryScriptLadder{milliseconds(400), milliseconds(800), milliseconds(1600),
                                                            milliseconds(3200), milliseconds(6400)};

const RetryRule kS3{.name = "s3", .waits = kLadder, .passing = &server_error};
const RetryRule kGcs{.name = "gcs", .waits = kLadder, .passing = &server_error_or_throttled};
const RetryRule kGithubApi{.name = "github+api",
                           .waits = kLadder,
                           .passing = &server_error,
                           .names_wait = &rate_limit_status,
                           .longest_named_wait = std::chrono::seconds(120)};
const RetryRule kClickHouse{.name = "clickhouse",
                            .waits = kClickHouseLadder,
                            .passing = &clickhouse_proxy_answer,
                            .resend_unanswered = false,
                            .broken_answer_is_final = true,
                            .failure_kind = ErrorKind::Connect};
const RetryRule kBigQueryChunk{.name = "bigquery", .waits = kBigQueryChunkLadder, .passing = &bigquery_passing};
const RetryRule kBigQueryJob{.name = "bigquery", .waits = kBigQueryJobLadder, .passing = &server_error_or_throttled};
const RetryRule kBigQueryScript{.name = "bigquery",
                                .waits = kBigQueryScriptLadder,
                                .passing = &server_error_or_throttled};

// An unsigned decimal header value: visible ASCII only, an optional "+",
// then digits that fit in 64 bits. Any other form (an HTTP date) is nothing.
std::optional<uint64_t> header_number(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
    }
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

int64_t system_now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wait an answer names, in seconds: its "retry-after", else the time
// left until its "x-ratelimit-reset" (the reset itself when the clock reads
// before the epoch).
std::optional<uint64_t> named_wait(const http::Response& r, int64_t now) {
    if (auto after = header_number(r.header("retry-after"))) return after;
    const auto reset = header_number(r.header("x-ratelimit-reset"));
    if (!reset) return std::nullopt;
    if (now < 0) return reset;
    return *reset > static_cast<uint64_t>(now) ? *reset - static_cast<uint64_t>(now) : 0;
}

}  // namespace

const RetryRule& s3_rule() noexcept { return kS3; }
const RetryRule& gcs_rule() noexcept { return kGcs; }
const RetryRule& github_api_rule() noexcept { return kGithubApi; }
const RetryRule& clickhouse_rule() noexcept { return kClickHouse; }
const RetryRule& bigquery_chunk_rule() noexcept { return kBigQueryChunk; }
const RetryRule& bigquery_job_rule() noexcept { return kBigQueryJob; }
const RetryRule& bigquery_script_rule() noexcept { return kBigQueryScript; }

Failure failure_of(const http::Failed& failed) noexcept {
    if (dynamic_cast<const http::NotConnected*>(&failed) != nullptr) return Failure::NotConnected;
    if (dynamic_cast<const http::StaleConnection*>(&failed) != nullptr) return Failure::Stale;
    return Failure::Unanswered;
}

Verdict Retrier::judge(size_t attempt, Idempotent idempotent, const http::Response& answer) const {
    const RetryRule& r = *rule_;
    if (last(attempt)) return {};
    if (r.names_wait != nullptr && r.names_wait(answer.status)) {
        const int64_t now = hooks_.now_secs ? hooks_.now_secs() : system_now_secs();
        if (const auto named = named_wait(answer, now)) {
            if (*named > static_cast<uint64_t>(r.longest_named_wait.count())) return {};
            return {true, std::chrono::seconds(*named == 0 ? 1 : *named)};
        }
    }
    if (r.passing != nullptr && r.passing(answer) && idempotent == Idempotent::Yes) return {true, r.waits[attempt]};
    return {};
}

Verdict Retrier::judge(size_t attempt, Idempotent idempotent, Failure failure) const {
    if (last(attempt)) return {};
    switch (failure) {
        case Failure::NotConnected: return {true, rule_->waits[attempt]};
        // The server never read it: a fresh connection serves at once.
        case Failure::Stale: return {idempotent == Idempotent::Yes, milliseconds(0)};
        case Failure::Unanswered:
            if (rule_->resend_unanswered && idempotent == Idempotent::Yes) return {true, rule_->waits[attempt]};
            return {};
    }
    return {};
}

void Retrier::pause(milliseconds wait, const platform::CancelToken& cancel) const {
    if (wait.count() <= 0) return;
    if (hooks_.wait) {
        hooks_.wait(wait, cancel);
    } else {
        scaled_sleep(wait, cancel, rule_->name);
    }
}

void Retrier::pause_after(size_t attempt, const platform::CancelToken& cancel) const {
    pause(rule_->waits[attempt], cancel);
}

http::Response Retrier::send(const http::Client& client, const RetryCall& call,
                             const platform::CancelToken& cancel) const {
    const std::string label(call.label);
    bool reauthorised = false;
    for (size_t attempt = 0;;) {
        http::Request req = call.build();
        req.cancel = &cancel;
        req.may_resend = call.idempotent == Idempotent::Yes;
        Verdict verdict;
        try {
            http::Response answer = client.send(req);
            // A token may lapse between the attempts of one call: renewed
            // once, the request goes again at once.
            if (answer.status == 401 && call.reauthorise && !reauthorised) {
                reauthorised = true;
                call.reauthorise();
                continue;
            }
            verdict = judge(attempt, call.idempotent, answer);
            if (!verdict.again) return answer;
        } catch (const http::Failed& e) {
            if (cancel.cancelled()) throw Error::cancelled(label + ": cancelled");
            const auto* broken = dynamic_cast<const http::BodyBroken*>(&e);
            if (broken != nullptr && rule_->broken_answer_is_final && !broken->head().ok()) {
                http::Response head = broken->head();
                head.body.clear();
                return head;
            }
            verdict = judge(attempt, call.idempotent, failure_of(e));
            if (!verdict.again) throw Error(rule_->failure_kind, label + ": " + e.message());
        }
        pause(verdict.wait, cancel);
        ++attempt;
    }
}

}  // namespace quarry::net
