/*
 * Checks the parts of the BigQuery sink that can be tested without a server: url and identifier
 * checks, text escaping, sorting of error messages, decoding of answers, job matching and object
 * names. Most tests walk a table of inputs and expected results. Where an input must be refused,
 * `refusal` turns the thrown error into its message, so the wording users see is compared as well
 * as the fact of failure. The credentials test also depends on process environment, which it sets
 * through `ScopedEnv`.
 */
#include "core/sink/bq/conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/sink/bq/guard.h"
#include "scoped_env.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::ScopedEnv;

// The message of the InvalidInput error `fn` throws.
template <typename Fn>
std::string refusal(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        // Non-fatal, so a wrong kind is reported and the message still reaches the caller's
        // comparison. A fatal gtest assertion would not compile here, because it returns without a
        // value. An exception of another type is not caught and fails the whole test.
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << e.message();
        return e.message();
    }
    ADD_FAILURE() << "no error";
    return "";
}

// Compared in full by the tests below, so a change of wording in the sink has to be made here too.
constexpr std::string_view kExtra =
    "bigquery url has extra path segments after the dataset — use bigquery://<project>/<dataset> and pass the "
    "table via dest_table";
constexpr std::string_view kNoDataset = "bigquery url needs a dataset: bigquery://<project>/<dataset>";
constexpr std::string_view kNoProject = "bigquery url needs a project: bigquery://<project>/<dataset>";

TEST(BqUrl, SplitsProjectDatasetAndKeys) {
    struct Case {
        std::string url, project, dataset;
        std::optional<std::string> location, credentials;
    };
    // Empty path segments are skipped, so proj//ds/ reads like proj/ds. Parameter values are
    // decoded, with %20 and '+' both becoming a space, and the last of two equal keys wins. The
    // dataset is kept as written: d%C3%A9 stays encoded.
    const std::vector<Case> cases = {
        {"bigquery://proj/ds", "proj", "ds", {}, {}},
        {"bigquery://proj//ds/", "proj", "ds", {}, {}},
        {"bigquery://proj/ds?location=EU&credentials=/k%20ey.json", "proj", "ds", "EU", "/k ey.json"},
        {"bigquery://proj/ds?credentials=/a.json&credentials=/b+c.json", "proj", "ds", {}, "/b c.json"},
        {"bigquery://my-proj/d%C3%A9?location=europe-west3", "my-proj", "d%C3%A9", "europe-west3", {}},
    };
    for (const auto& c : cases) {
        const UrlParts p = parse_url(c.url);
        EXPECT_EQ(p.project, c.project) << c.url;
        EXPECT_EQ(p.dataset, c.dataset) << c.url;
        // An absent parameter must come back as nullopt, which the optional keeps apart from an
        // empty text.
        EXPECT_EQ(p.location, c.location) << c.url;
        EXPECT_EQ(p.credentials, c.credentials) << c.url;
    }
}

TEST(BqUrl, RefusesWithTheFormInTheMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bigquery://proj/ds/t", std::string(kExtra)},
        {"bigquery://proj/ds//x", std::string(kExtra)},
        {"bigquery://proj", std::string(kNoDataset)},
        {"bigquery://proj/", std::string(kNoDataset)},
        {"bigquery://proj//", std::string(kNoDataset)},
        {"bigquery:///ds/t", std::string(kNoProject)},
        {"bigquery://proj/ds?Location=EU",
         "unknown bigquery url parameter 'Location' (supported: credentials, location)"},
        {"bigquery://proj/ds?a%20b=1&location=EU",
         "unknown bigquery url parameter 'a b' (supported: credentials, location)"},
        {"bigquery://proj/ds?location=EU%2Fx", "bigquery location 'EU/x' may hold only letters, digits, '-' and '_'"},
        {"bigquery://proj/ds?location=", "bigquery location '' may hold only letters, digits, '-' and '_'"},
        {"bigquery://proj/" + std::string(1025, 'd'),
         "bigquery: dataset name is 1025 characters, past BigQuery's limit"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(refusal([&] { (void)parse_url(url); }), want) << url;
    // Not a URL at all: the shared bad-URL form with its label.
    EXPECT_TRUE(refusal([] { (void)parse_url("no url"); }).starts_with("bigquery url: "));
}

// Neither key file exists, so each parse fails on reading, and the path in the message tells which
// source was chosen.
TEST(BqUrl, TakesTheKeyFromTheUrlBeforeTheEnvironment) {
    const platform::CancelToken cancel;
    {
        // Set for both calls in this block: the first shows the url winning over it, the second
        // shows it used when the url names no key.
        ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent/env.json");
        EXPECT_TRUE(refusal([&] {
                        (void)BqConn::parse("bigquery://p/d?credentials=/nonexistent/url.json", cancel);
                    }).starts_with("can't read bigquery credentials /nonexistent/url.json: "));
        EXPECT_TRUE(refusal([&] {
                        (void)BqConn::parse("bigquery://p/d", cancel);
                    }).starts_with("can't read bigquery credentials /nonexistent/env.json: "));
    }
    // Declared after the block has ended, so the two guards on this variable do not overlap.
    // Without it, a key set in the developer's own environment would change the outcome.
    ScopedEnv env("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
    EXPECT_EQ(refusal([&] { (void)BqConn::parse("bigquery://p/d", cancel); }),
              "bigquery needs a service-account key: add ?credentials=/path/key.json to the url or set "
              "GOOGLE_APPLICATION_CREDENTIALS");
}

TEST(BqIdent, ChecksLengthInBytesAndRefusesUnquotableCharacters) {
    // 1024 is the longest name accepted; one more is refused below.
    EXPECT_NO_THROW(bq_ident("dataset", std::string(1024, 'a')));
    EXPECT_EQ(refusal([] { bq_ident("dataset", std::string(1025, 'a')); }),
              "bigquery: dataset name is 1025 characters, past BigQuery's limit");
    std::string wide;
    // 400 characters of three bytes make 1200 bytes, past the limit of 1024. A count by character
    // would let this name through.
    for (int i = 0; i < 400; ++i) wide += "\xE2\x82\xAC";  // three bytes each
    EXPECT_EQ(refusal([&] { bq_ident("table", wide); }),
              "bigquery: table name is 1200 characters, past BigQuery's limit");
    EXPECT_EQ(refusal([] { bq_ident("column", ""); }), "bigquery: empty column name");

    // Stops before the noun, because the kind of name passed to bq_ident appears both at the start
    // of the message and after "Rename the".
    const std::string tail =
        ", which cannot be written inside a BigQuery quoted identifier — BigQuery has no escape for it. Rename the ";
    // Each message shows the whole name escaped, then the first character that cannot be quoted.
    // In the second case the tab is blamed, while the double quote is merely escaped for display.
    // The name with a NUL needs its length of 3 given, since a plain literal would end at the NUL.
    // The bytes C2 85 are read as one character, U+0085, and not as two bad bytes.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"a\nb", "\"a\\nb\" contains '\\n'"},
        {"a\tb\"", "\"a\\tb\\\"\" contains '\\t'"},
        {std::string("a\0b", 3), "\"a\\0b\" contains '\\0'"},
        {"x\x01", "\"x\\u{1}\" contains '\\u{1}'"},
        {"a\\b", "\"a\\\\b\" contains '\\\\'"},
        {"a`b", "\"a`b\" contains '`'"},
        {"a\x7f", "\"a\\u{7f}\" contains '\\u{7f}'"},
        {"n\xC2\x85l", "\"n\\u{85}l\" contains '\\u{85}'"},
        {"it's\x1f", "\"it's\\u{1f}\" contains '\\u{1f}'"},
    };
    for (const auto& [name, shown] : bad)
        EXPECT_EQ(refusal([&] { bq_ident("table", name); }),
                  "bigquery: table name " + shown + tail + "table at the source, or exclude it.");
    // Quotes, spaces, dots and accented letters are fine inside backticks. U+00A0 lies just past
    // the control range that ends at U+009F, so it guards the upper edge of that check.
    for (const std::string ok : {"a\"b", "with space", "caf\xC3\xA9", "a.b-c'd", "\xC2\xA0nbsp"})
        EXPECT_NO_THROW(bq_ident("table", ok)) << ok;
}

TEST(BqText, SqlStrEscapesBackslashQuoteAndLineBreaks) {
    // The result has no surrounding quotes; the caller adds them. A backslash followed by a quote
    // becomes four characters, since both must be escaped: with the quote alone escaped, the
    // input's own backslash would pair with the added one and the quote would end the literal.
    // Tabs and double quotes pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"O'Brien", "O\\'Brien"},
        {"\\", "\\\\"},
        {"\\'", "\\\\\\'"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"tab\there \"q\"", "tab\there \"q\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sql_str(in), out) << in;
}

TEST(BqText, RetryableKnowsTransientFailuresOnly) {
    // The decision rests on the message text alone. "backendError" counts but the spaced "Backend
    // Error" does not, and the 500 inside "row 5001" must not be taken for a status code.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Rate Limit Exceeded", true},
        {"job failed: {\"reason\":\"backendError\"}", true},
        {"Backend Error", false},
        {"bigquery 503 Service Unavailable on http://x: {}", true},
        {"bigquery 404 Not Found on http://x: {}", false},
        {"row 5001 is bad", false},
        {"Could not serialize access: concurrent update", true},
        {"Transaction aborted", true},
        {"InternalError", true},
        {"rateLimitExceeded", true},
        {"syntax error", false},
    };
    for (const auto& [m, want] : cases) EXPECT_EQ(retryable(m), want) << m;
}

TEST(BqText, UrlPartsEncodeEverythingButUnreserved) {
    EXPECT_EQ(url_part("a-b_c.d~e"), "a-b_c.d~e");
    // Slashes are encoded, so a name stays within one path segment. The dots here are left alone,
    // because they are not the whole part; compare the next case.
    EXPECT_EQ(url_part("x/../y?z#w%v s"), "x%2F..%2Fy%3Fz%23w%25v%20s");
    EXPECT_EQ(url_part(".."), "%2E%2E");  // never a parent segment
    EXPECT_EQ(url_part("."), "%2E");
    EXPECT_EQ(url_part("..."), "...");
    // Encoding goes byte by byte, so one two-byte character gives two escapes.
    EXPECT_EQ(url_part("\xC3\xA9"), "%C3%A9");
}

TEST(BqJobs, RowsOfReadsTextCellsOnly) {
    // The first row holds a text, a null, a nested record and a cell without "v"; all but the text
    // become nullopt. The other two rows have no array under "f" and come out empty, but still
    // count, so positions match the answer.
    const Json answer = Json::parse(R"({"rows": [
        {"f": [{"v": "1"}, {"v": null}, {"v": {"f": []}}, {}]},
        {"x": 1},
        {"f": "no"}]})");
    const Rows rows = rows_of(answer);
    // Fatal, because the lines below index into rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"1", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(rows[1].empty());
    EXPECT_TRUE(rows[2].empty());
    EXPECT_TRUE(rows_of(Json::parse(R"({"jobComplete": true})")).empty());
}

TEST(BqJobs, AdoptsOnlyTheSameStatementOrTable) {
    const Json job = script_body("SELECT 1", "p", "j", "EU");
    EXPECT_EQ(job["jobReference"], (Json{{"projectId", "p"}, {"jobId", "j"}, {"location", "EU"}}));
    EXPECT_TRUE(adopt_existing(job, "SELECT 1"));
    // The text must match exactly: one trailing space makes it another statement.
    EXPECT_FALSE(adopt_existing(job, "SELECT 1 "));
    // A query that is a number is no match for the same digits as text, and must not throw.
    EXPECT_FALSE(adopt_existing(Json::parse(R"({"configuration": {"query": {"query": 1}}})"), "1"));
    const Json load = Json::parse(
        R"({"configuration": {"load": {"destinationTable": {"projectId": "p", "datasetId": "d", "tableId": "t"}}}})");
    EXPECT_TRUE(adopt_existing_load(load, "p", "d", "t"));
    // Table names are compared with case.
    EXPECT_FALSE(adopt_existing_load(load, "p", "d", "T"));
    // A query job has no load section, which has to read as no match and not as an error.
    EXPECT_FALSE(adopt_existing_load(job, "p", "d", "t"));
    const std::string id = mint_job_id();
    // 11 characters of prefix and 32 hex digits, a UUID without dashes. Fatal, since id[23] is
    // read below.
    ASSERT_EQ(id.size(), 11u + 32u);
    EXPECT_TRUE(id.starts_with("quarry_cdc_"));
    EXPECT_EQ(id[11 + 12], '4');  // version 4
    EXPECT_NE(id, mint_job_id());
}

// A match gives back the name without the loader's number, so numbered pieces map to the one
// object they belong to. The suffix must be an underscore and at least one digit: _3 and _12 pass,
// _x and a bare _ do not.
TEST(BqGuardNames, ListedAsKnowsLoaderNumbers) {
    const std::string stem = "t__";
    const std::string tail = "__quarry_staging";
    EXPECT_EQ(listed_as("t__TOKEN__quarry_staging", stem, tail), "t__TOKEN__quarry_staging");
    EXPECT_EQ(listed_as("t__TOKEN__quarry_staging_3", stem, tail), "t__TOKEN__quarry_staging");
    EXPECT_EQ(listed_as("t__TOKEN__quarry_staging_12", stem, tail), "t__TOKEN__quarry_staging");
    EXPECT_EQ(listed_as("t__TOKEN__quarry_staging_x", stem, tail), std::nullopt);
    EXPECT_EQ(listed_as("t__TOKEN__quarry_staging_", stem, tail), std::nullopt);
    EXPECT_EQ(listed_as("u__TOKEN__quarry_staging", stem, tail), std::nullopt);
    // The stem fits, but the tail is that of another kind.
    EXPECT_EQ(listed_as("t__TOKEN__quarry_lock_1", stem, tail), std::nullopt);
}

}  // namespace
}  // namespace quarry::sink::bigquery
