#include "core/net/retry.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/net/shown.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::net {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// An answer: its status, headers and body.
struct Answer {
    uint16_t status;
    std::vector<http::Header> headers = {};
    std::string body = {};
};

// One attempt of a client's request and what its rule says of it: go again
// after `wait`, or (none) stop there.
struct Case {
    const char* what;
    const RetryRule& (*rule)();
    size_t attempt;  // 0 first
    Idempotent idempotent;
    std::variant<Answer, Failure> outcome;
    std::optional<Ms> again;
};

constexpr int64_t kNow = 1'700'000'000;
constexpr auto Yes = Idempotent::Yes;
constexpr auto No = Idempotent::No;

TEST(RetryRule, WhatEachClientSendsAgainAndAfterWhichWait) {
    const std::vector<Case> cases = {
        // S3: transport failures and 5xx, three attempts 500 and 1000 ms apart.
        {"s3 503 first", &s3_rule, 0, Yes, Answer{503}, 500ms},
        {"s3 503 second", &s3_rule, 1, Yes, Answer{503}, 1000ms},
        {"s3 503 third is returned", &s3_rule, 2, Yes, Answer{503}, std::nullopt},
        {"s3 404", &s3_rule, 0, Yes, Answer{404}, std::nullopt},
        {"s3 429 is the caller's", &s3_rule, 0, Yes, Answer{429}, std::nullopt},
        {"s3 no answer", &s3_rule, 1, Yes, Failure::Unanswered, 1000ms},
        {"s3 no answer, third", &s3_rule, 2, Yes, Failure::Unanswered, std::nullopt},
        {"s3 closed pooled connection", &s3_rule, 0, Yes, Failure::Stale, 0ms},
        // Cloud Storage: 5xx and 429 with the same waits.
        {"gcs 429", &gcs_rule, 0, Yes, Answer{429, {{"Retry-After", "30"}}}, 500ms},
        {"gcs 429 second", &gcs_rule, 1, Yes, Answer{429}, 1000ms},
        {"gcs 429 third", &gcs_rule, 2, Yes, Answer{429}, std::nullopt},
        {"gcs 500", &gcs_rule, 0, Yes, Answer{500}, 500ms},
        {"gcs 403", &gcs_rule, 0, Yes, Answer{403}, std::nullopt},
        {"gcs 401 is an answer", &gcs_rule, 0, Yes, Answer{401}, std::nullopt},
        {"gcs not connected", &gcs_rule, 0, Yes, Failure::NotConnected, 500ms},
        // GitHub API: 5xx on the ladder; 403 and 429 only after the wait the service names.
        {"github 502", &github_api_rule, 0, Yes, Answer{502}, 500ms},
        {"github retry-after 0", &github_api_rule, 0, Yes, Answer{429, {{"retry-after", "0"}}}, 1000ms},
        {"github retry-after +7", &github_api_rule, 1, Yes, Answer{403, {{"Retry-After", "+7"}}}, 7000ms},
        {"github retry-after 120", &github_api_rule, 0, Yes, Answer{429, {{"retry-after", "120"}}}, 120000ms},
        {"github retry-after 121 is final, reset unread", &github_api_rule, 0, Yes,
         Answer{403, {{"retry-after", "121"}, {"x-ratelimit-reset", std::to_string(kNow + 5)}}}, std::nullopt},
        {"github date retry-after, reset 30 s ahead", &github_api_rule, 0, Yes,
         Answer{403,
                {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-reset", std::to_string(kNow + 30)}}},
         30000ms},
        {"github reset passed", &github_api_rule, 0, Yes,
         Answer{429, {{"x-ratelimit-reset", std::to_string(kNow - 30)}}}, 1000ms},
        {"github 403 naming no wait", &github_api_rule, 0, Yes, Answer{403}, std::nullopt},
        {"github 429 naming no wait", &github_api_rule, 0, Yes, Answer{429}, std::nullopt},
        {"github 429 on the last attempt", &github_api_rule, 2, Yes, Answer{429, {{"retry-after", "1"}}},
         std::nullopt},
        // ClickHouse statements: a proxy's 502-504 when idempotent; the server's own answers never.
        {"clickhouse 503 from a proxy", &clickhouse_rule, 0, Yes, Answer{503}, 500ms},
        {"clickhouse 504 second", &clickhouse_rule, 1, Yes, Answer{504, {}, "gateway"}, 2000ms},
        {"clickhouse 502 third", &clickhouse_rule, 2, Yes, Answer{502}, 4500ms},
        {"clickhouse 502 fourth", &clickhouse_rule, 3, Yes, Answer{502}, std::nullopt},
        {"clickhouse 503 with an exception", &clickhouse_rule, 0, Yes,
         Answer{503, {}, "Code: 202. DB::Exception: Too many simultaneous queries (TOO_MANY_SIMULTANEOUS_QUERIES)"},
         std::nullopt},
        {"clickhouse 500", &clickhouse_rule, 0, Yes, Answer{500}, std::nullopt},
        {"clickhouse 503 not idempotent", &clickhouse_rule, 0, No, Answer{503}, std::nullopt},
        {"clickhouse not connected, not idempotent", &clickhouse_rule, 2, No, Failure::NotConnected, 4500ms},
        {"clickhouse no answer", &clickhouse_rule, 0, Yes, Failure::Unanswered, std::nullopt},
        {"clickhouse closed pooled connection", &clickhouse_rule, 0, Yes, Failure::Stale, 0ms},
        {"clickhouse closed pooled connection, not idempotent", &clickhouse_rule, 0, No, Failure::Stale,
         std::nullopt},
        // BigQuery: chunks ride out 5xx, 429 and 403 five times, 400 ms doubling; jobs and scripts six times.
        {"bigquery chunk 403", &bigquery_chunk_rule, 0, Yes, Answer{403}, 400ms},
        {"bigquery chunk 503 fourth", &bigquery_chunk_rule, 3, Yes, Answer{503}, 3200ms},
        {"bigquery chunk 503 fifth", &bigquery_chunk_rule, 4, Yes, Answer{503}, std::nullopt},
        {"bigquery chunk 404", &bigquery_chunk_rule, 0, Yes, Answer{404}, std::nullopt},
        {"bigquery job start 429", &bigquery_job_rule, 0, Yes, Answer{429}, 800ms},
        {"bigquery job start fifth", &bigquery_job_rule, 4, Yes, Answer{500}, 12800ms},
        {"bigquery job start sixth", &bigquery_job_rule, 5, Yes, Answer{500}, std::nullopt},
        {"bigquery job 403", &bigquery_job_rule, 0, Yes, Answer{403}, std::nullopt},
        {"bigquery script", &bigquery_script_rule, 4, Yes, Failure::Unanswered, 6400ms},
        {"bigquery script sixth", &bigquery_script_rule, 5, Yes, Failure::Unanswered, std::nullopt},
    };
    for (const Case& c : cases) {
        const Retrier retry(c.rule(), {{}, [] { return kNow; }});
        Verdict v;
        if (const auto* a = std::get_if<Answer>(&c.outcome)) {
            http::Response r;
            r.status = a->status;
            r.headers = a->headers;
            r.body = a->body;
            v = retry.judge(c.attempt, c.idempotent, r);
        } else {
            v = retry.judge(c.attempt, c.idempotent, std::get<Failure>(c.outcome));
        }
        EXPECT_EQ(v.again, c.again.has_value()) << c.what;
        if (c.again && v.again) {
            EXPECT_EQ(v.wait, *c.again) << c.what;
        }
    }
}

TEST(RetryRule, AResetReadBeforeTheEpochIsTheWaitItself) {
    const Retrier retry(github_api_rule(), {{}, [] { return int64_t{-5}; }});
    http::Response r;
    r.status = 403;
    r.headers = {{"x-ratelimit-reset", "30"}};
    EXPECT_EQ(retry.judge(0, Yes, r).wait, 30000ms);
}

TEST(RetryRule, FailuresAreToldApartByTheirType) {
    EXPECT_EQ(failure_of(http::NotConnected("x")), Failure::NotConnected);
    EXPECT_EQ(failure_of(http::StaleConnection("x")), Failure::Stale);
    EXPECT_EQ(failure_of(http::BodyBroken("x", {})), Failure::Unanswered);
    EXPECT_EQ(failure_of(http::Failed("x")), Failure::Unanswered);
}

TEST(RetryWaits, GoThroughTheHookAndEndAtOnceOnACancel) {
    std::vector<Ms> waits;
    const Retrier hooked(s3_rule(), {[&](Ms w, const platform::CancelToken&) { waits.push_back(w); }, {}});
    const platform::CancelToken cancel;
    hooked.pause_after(0, cancel);
    hooked.pause_after(1, cancel);
    hooked.pause(0ms, cancel);
    EXPECT_EQ(waits, (std::vector<Ms>{500ms, 1000ms}));

    // The longest wait any rule allows, cancelled from another thread
    // before or while it runs: either way it ends without waiting it out.
    const Retrier slept(github_api_rule());
    platform::CancelToken cancelled;
    std::thread canceller([&] { cancelled.cancel(); });
    EXPECT_EQ(testing::error_message(ErrorKind::Cancelled, [&] { slept.pause(120s, cancelled); }),
              "github+api wait: cancelled");
    canceller.join();
}

TEST(ShownBody, OneFormForEveryClient) {
    struct Shown {
        const char* what;
        std::string body;
        Cut cut;
        std::string want;
    };
    const std::array<std::string_view, 3> secrets{"s3cr3t/K", "", "ya29.tok"};
    const std::vector<Shown> cases = {
        {"line breaks become blanks, the ends are trimmed", "  <Error>\n<Code>X</Code>\r\n</Error>\n", {},
         "<Error> <Code>X</Code> </Error>"},
        {"secrets hidden", "key s3cr3t/K and s3cr3t/K, token ya29.tok", {}, "key <hidden> and <hidden>, token <hidden>"},
        {"an echoed request shows no bearer credential", "Authorization: Bearer ya29.other-Tok_en/+=\nnext", {},
         "Authorization: Bearer <hidden> next"},
        {"any case, in JSON", R"({"authorization":"bearer abc\/def"})", {}, R"({"authorization":"bearer <hidden>"})"},
        {"the word inside another is no credential", "forbearer x", {}, "forbearer x"},
        {"a quoted session URL shows no upload id",
         "PUT /upload/b/o?uploadType=resumable&upload_id=ADPy-c_d.u%2B~9 Host: h, \u0026UPLOAD_ID=x1&n=2", {},
         "PUT /upload/b/o?uploadType=resumable&upload_id=<hidden> Host: h, \u0026UPLOAD_ID=<hidden>&n=2"},
        {"a secret past the cut is hidden before the cut", "0123ya29.tok", {.chars = 8}, "0123<hid"},
        {"cut in characters", "\xc3\xa9\xc3\xa9\xc3\xa9", {.chars = 2}, "\xc3\xa9\xc3\xa9"},
        {"cut in bytes never splits a character", "a\xc3\xa9", {.bytes = 2}, "a"},
        {"malformed UTF-8 replaced", "bad\xff", {}, "bad\xef\xbf\xbd"},
    };
    for (const Shown& c : cases) EXPECT_EQ(shown_body(c.body, secrets, c.cut), c.want) << c.what;
}

TEST(StatusText, CodeAndRegisteredPhrase) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quarry::net
