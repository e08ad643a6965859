// The GitHub API source without a network: its table descriptions, page
// URLs and next links, refusal texts, and every planning answer.

#include "core/source/github_api/github_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::source::github_api {
namespace {

using testing::invalid_input_message;
using testing::transfer_message;

// Listed in catalogue order, because the lookup error joins the names that way and is compared
// whole. A new table changes this text and the count in the invariants test.
const std::string kAllNames =
    "issues, pull_requests, commits, stargazers, releases, issue_comments, workflow_runs, branches, tags, labels";

// Builds a source that these tests ask for URLs and plans without sending a request. The owner and
// repository can be replaced to test how they are escaped.
GithubApiSource offline(std::string owner = "acme", std::string repo = "widgets") {
    return GithubApiSource(std::move(owner), std::move(repo), std::nullopt, http::client_idle(90),
                           "https://api.github.com");
}

// Checks rules that tie one field of a table description to another, which the compiler cannot
// enforce. A newly added table is covered without touching the loop.
TEST(GhApiCatalogue, Invariants) {
    std::set<std::string_view> names;
    for (const GhApiEntity& e : kEntities) {
        SCOPED_TRACE(std::string(e.name));
        // A repeated name collapses in the set, so the size check at the end catches duplicates as
        // well as a missing table.
        names.insert(e.name);
        // Must stop the test here: `front()` and `back()` on an empty column list are undefined.
        ASSERT_FALSE(e.cols.empty());
        // Together with the count of exactly one key below, this fixes the key at position 0 and
        // nowhere else.
        EXPECT_TRUE(e.cols.front().is_key);
        size_t keys = 0;
        for (const GhApiColumn& c : e.cols) {
            keys += c.is_key ? 1 : 0;
            // `key_type` gives a text key a bounded native type, such as the character varying(64)
            // of a commit's sha. On a column that is not a key, or not text, it would be a mistake
            // in the catalogue.
            if (!c.key_type.empty()) {
                EXPECT_TRUE(c.is_key) << c.name;
                EXPECT_EQ(c.kind, GhValueKind::TextField) << c.name;
            }
            // Compares two conditions for equality, so it holds in both directions: `Raw` takes
            // the whole object and has no path, and every other kind must name a member to read.
            EXPECT_EQ(c.json_path.depth == 0, c.kind == GhValueKind::Raw) << c.name;
            // The column type follows from the value kind. `IssueNumber` is an int8 although it is
            // cut from a URL, and the default branch takes the kinds that carry JSON.
            const std::string_view want = [&] {
                switch (c.kind) {
                    case GhValueKind::IntField:
                    case GhValueKind::IssueNumber: return "int8";
                    case GhValueKind::TextField: return "text";
                    case GhValueKind::TsField: return "timestamptz";
                    case GhValueKind::BoolField: return "bool";
                    default: return "jsonb";
                }
            }();
            EXPECT_EQ(c.pg_type, want) << c.name;
        }
        EXPECT_EQ(keys, 1u);
        EXPECT_EQ(e.cols.back().name, "raw");
        EXPECT_EQ(e.cols.back().kind, GhValueKind::Raw);
        // Both sides must agree: a cursor without the incremental flag fails, and so does the flag
        // without a cursor.
        EXPECT_EQ(e.cursor.empty(), !e.incremental);
        if (e.incremental) {
            // Stays false when no column has the cursor's name, so a misspelt cursor fails in the
            // same way as one that is not a timestamp.
            bool found = false;
            for (const GhApiColumn& c : e.cols)
                if (c.name == e.cursor) found = c.kind == GhValueKind::TsField;
            EXPECT_TRUE(found) << "cursor " << e.cursor;
        }
        // The URL builder puts a slash before the path and the query right after it, so a slash at
        // either end would give a doubled or trailing one.
        EXPECT_FALSE(e.path.starts_with('/') || e.path.ends_with('/'));
        // A re-read of what changed needs the time of each change.
        if (!e.changed_query.empty() || !e.changed_at.empty()) {
            // If a table sets `changed_query` but leaves `changed_at` empty, no named column
            // matches and the check fails. Tables that set neither are passed over.
            bool found = false;
            for (const GhApiColumn& c : e.cols)
                if (c.name == e.changed_at) found = c.kind == GhValueKind::TsField;
            EXPECT_TRUE(found) << "changed_at " << e.changed_at;
        }
    }
    EXPECT_EQ(names.size(), 10u);
}

TEST(GhApiCatalogue, OnlyOnesOfTheirKind) {
    // Names are gathered in catalogue order and compared as lists, so moving a table can fail this
    // test even when its settings are unchanged.
    std::vector<std::string_view> listed, accepted, skipped, incremental;
    for (const GhApiEntity& e : kEntities) {
        if (!e.list_key.empty()) listed.push_back(e.name);
        if (!e.accept.empty()) accepted.push_back(e.name);
        if (!e.skip_key.empty()) skipped.push_back(e.name);
        if (e.incremental) incremental.push_back(e.name);
    }
    // GitHub wraps workflow runs in an object with the array under a key, where the other
    // endpoints read here return a bare array.
    EXPECT_EQ(listed, std::vector<std::string_view>{"workflow_runs"});
    EXPECT_EQ(accepted, std::vector<std::string_view>{"stargazers"});
    // GitHub's issues endpoint returns pull requests too, marked by an extra member, so this is
    // the one table with a key for objects to skip.
    EXPECT_EQ(skipped, std::vector<std::string_view>{"issues"});
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(incremental, (std::vector<std::string_view>{"issues", "commits", "issue_comments"}));
    EXPECT_EQ(entity("commits").cursor, "committed_at");
    // The number and the URL it is taken from are separate columns: position 1 holds the parsed
    // integer and position 2 the `issue_url` text.
    EXPECT_EQ(entity("issue_comments").cols[1].name, "issue_number");
    EXPECT_EQ(entity("issue_comments").cols[1].kind, GhValueKind::IssueNumber);
    EXPECT_EQ(entity("issue_comments").cols[2].json_path.view()[0], "issue_url");
    const auto q = entity("pull_requests").query;
    // Guards the indexing below. The closed pull requests depend on state=all, since GitHub lists
    // open ones by default.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(std::string(q[0].key) + "=" + std::string(q[0].value), "state=all");
    EXPECT_FALSE(entity("pull_requests").incremental);
}

TEST(GhApiCatalogue, LookupIsExact) {
    EXPECT_EQ(entity("issues").path, "issues");
    EXPECT_EQ(entity("workflow_runs").path, "actions/runs");
    // There is no trimming and no case folding. "pulls" is the URL path of `pull_requests`, not
    // its table name, so it is refused like any other unknown name.
    for (const std::string name : {"Issues", " issues", "issues ", "", "pulls"}) {
        EXPECT_EQ(invalid_input_message([&] { (void)entity(name); }),
                  "unknown github+api table '" + name + "' (tables: " + kAllNames + ")");
    }
}

TEST(GhApiClient, FirstPageUrl) {
    const GithubApiSource s = offline();
    // The page size comes first, then the table's own query, then the floor. With the oldest
    // first, an issue opened during the read lands after the pages already fetched and does not
    // push rows across page edges.
    EXPECT_EQ(s.first_page_url(entity("issues"), "2024-01-01T00:00:00Z"),
              "https://api.github.com/repos/acme/widgets/issues?per_page=100&state=all&sort=created&direction=asc"
              "&since=2024-01-01T00:00:00Z");
    // `sha` fixes the commit from which the listing starts, so a push made between two pages does
    // not shift the rows. It goes before `since`.
    EXPECT_EQ(s.first_page_url(entity("commits"), "2024-01-01T00:00:00Z", "0a1b"),
              "https://api.github.com/repos/acme/widgets/commits?per_page=100&sha=0a1b&since=2024-01-01T00:00:00Z");
    // What changed: newest change first, since the floor where there is one and the endpoint filters so.
    EXPECT_EQ(s.changed_page_url(entity("issues"), "2024-01-01T00:00:00Z"),
              "https://api.github.com/repos/acme/widgets/issues?per_page=100&state=all&sort=updated&direction=desc"
              "&since=2024-01-01T00:00:00Z");
    EXPECT_EQ(s.changed_page_url(entity("issue_comments"), std::nullopt),
              "https://api.github.com/repos/acme/widgets/issues/comments?per_page=100&sort=updated&direction=desc");
    // A floor is passed here and yet does not appear in the URL, because this endpoint has no
    // `since` filter. The caller gets the full list, newest change first.
    EXPECT_EQ(s.changed_page_url(entity("pull_requests"), "2024-01-01T00:00:00Z"),
              "https://api.github.com/repos/acme/widgets/pulls?per_page=100&state=all&sort=updated&direction=desc");
    EXPECT_EQ(s.first_page_url(entity("branches"), std::nullopt),
              "https://api.github.com/repos/acme/widgets/branches?per_page=100");
    EXPECT_EQ(s.first_page_url(entity("issue_comments"), std::nullopt),
              "https://api.github.com/repos/acme/widgets/issues/comments?per_page=100&sort=created&direction=asc");
    // Names go in as one segment each, whatever they hold.
    EXPECT_EQ(offline("a b", "x?y#z/w").first_page_url(entity("tags"), std::nullopt),
              "https://api.github.com/repos/a%20b/x%3Fy%23z%2Fw/tags?per_page=100");
}

TEST(GhApiClient, LinkNext) {
    const std::string base = "http://127.0.0.1:8080";
    struct Case {
        std::string link;
        // With both this and `refused` empty the list has ended. A set `refused` means there is a
        // further page that won't be fetched, and treating that as the end would silently drop
        // rows.
        std::optional<std::string> next;
        std::optional<std::string> refused;
    };
    // A link is followed when its scheme, host and port match the base as written, so LOCALHOST is
    // refused even where it names the same machine. Spaces and repeated angle brackets around the
    // address are tolerated. The semicolon matters: without it the address and its rel are not
    // tied together, and a comma there makes two pieces, neither of them a complete link. When a
    // later piece is accepted, the earlier refusal is not reported.
    const Case cases[] = {
        {R"(<http://127.0.0.1:8080/repositories/7/issues?page=1>; rel="prev", )"
         R"(<http://127.0.0.1:8080/repositories/7/issues?page=3>; rel="next", )"
         R"(<http://127.0.0.1:8080/repositories/7/issues?page=9>; rel="last")",
         "http://127.0.0.1:8080/repositories/7/issues?page=3", std::nullopt},
        {R"(<http://127.0.0.1:8080/x?page=2>; rel="next")", "http://127.0.0.1:8080/x?page=2", std::nullopt},
        {R"(  <<http://127.0.0.1:8080/x>>  ;rel="next")", "http://127.0.0.1:8080/x", std::nullopt},
        // Next pages that are not followed, so the read cannot end there.
        {R"(<http://LOCALHOST:8080/x>; rel="next")", std::nullopt, "http://LOCALHOST:8080/x"},
        {R"(<http://evil.example:8080/x>; rel="next")", std::nullopt, "http://evil.example:8080/x"},
        // Another port of the same host could be anyone's.
        {R"(<http://127.0.0.1:8081/x>; rel="next")", std::nullopt, "http://127.0.0.1:8081/x"},
        {R"(<https://127.0.0.1:8080/x>; rel="next")", std::nullopt, "https://127.0.0.1:8080/x"},
        {R"(</repositories/7/issues?page=2>; rel="next")", std::nullopt, "/repositories/7/issues?page=2"},
        // A refused piece does not end the search.
        {R"(<http://evil.example/x>; rel="next", <http://127.0.0.1:8080/y>; rel="next")", "http://127.0.0.1:8080/y",
         std::nullopt},
        // No next page at all.
        {R"(<http://127.0.0.1:8080/x> rel="next")", std::nullopt, std::nullopt},
        {R"(<http://127.0.0.1:8080/x>, rel="next")", std::nullopt, std::nullopt},
        {R"(<http://127.0.0.1:8080/x>; rel="last")", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const NextLink got = link_next(c.link, base);
        EXPECT_EQ(got.url, c.next) << c.link;
        EXPECT_EQ(got.refused, c.refused) << c.link;
    }
    // GitHub's next links may name the repository by number instead of by owner and name. The path
    // is not compared with the one requested, so such a link is followed.
    EXPECT_EQ(
        link_next(R"(<https://api.github.com/repositories/1/tags?page=2>; rel="next")", "https://api.github.com").url,
        "https://api.github.com/repositories/1/tags?page=2");
}

TEST(GhApiClient, HttpDates) {
    // The results are seconds since 1970. The day is checked against the month and the leap year:
    // 29 Feb 2024 at 23:59:59 is 1709164800 + 86399 = 1709251199, while 30 Feb gives nothing.
    // Failure is an empty result and not an exception.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Wed, 01 May 2024 10:00:00 GMT", 1714557600},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        // Other forms and impossible dates say nothing of the time.
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Thu, 30 Feb 2024 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, secs] : cases) EXPECT_EQ(http_date_secs(text), secs) << text;
}

TEST(GhApiClient, RefusalTexts) {
    struct Case {
        uint16_t status;
        bool token;
        std::string hint;
    };
    // The hint depends on the status and on whether a token was sent. Without one, 401 and 404
    // suggest setting it, as GitHub answers 404 for a private repository the caller can't see;
    // with one, that advice would be pointless and is left out. 403 and 429 share their hints
    // because GitHub uses both for rate limits.
    const Case cases[] = {
        {401, false,
         " (this endpoint requires auth — set GITHUB_TOKEN; stargazers' starred_at media type is auth-only)"},
        {401, true, ""},
        {404, false, " (a private repo needs GITHUB_TOKEN)"},
        {404, true, ""},
        {403, false, " (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h)"},
        {403, true, " (rate limited — authenticated limits reset hourly)"},
        {429, false, " (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h)"},
        {429, true, " (rate limited — authenticated limits reset hourly)"},
        {500, false, ""},
    };
    for (const auto& c : cases) {
        const std::string line = std::to_string(c.status) + " " + std::string(http::reason_phrase(c.status));
        // The body is given with spaces before it and a newline after it, and both must be gone
        // from the message.
        EXPECT_EQ(refusal_message("issues", c.status, c.token, "  {\"message\":\"x\"}\n"),
                  "github+api issues (" + line + ")" + c.hint + ": {\"message\":\"x\"}");
    }
    // A status with no registered phrase still gives a complete message, with the HTTP library's
    // placeholder in the phrase's position.
    EXPECT_EQ(refusal_message("repo lookup", 599, false, "x"), "github+api repo lookup (599 <unknown status code>): x");
    // 300 characters, not bytes; then trimmed.
    std::string wide;
    // Each é takes two bytes in UTF-8, so 300 characters are the 600 bytes expected below. A cut
    // at 300 bytes would keep just 150 of them.
    for (int i = 0; i < 1000; ++i) wide += "é";
    EXPECT_EQ(refusal_message("tags", 500, false, wide),
              "github+api tags (500 Internal Server Error): " + wide.substr(0, 600));
    // Shows the order of the steps. Cutting first leaves 299 spaces and the a, which trims to "a";
    // trimming first would have kept "ab".
    EXPECT_EQ(refusal_message("tags", 500, false, std::string(299, ' ') + "ab"),
              "github+api tags (500 Internal Server Error): a");
    // A body of nothing but white space leaves the message ending in the colon and a space.
    EXPECT_EQ(refusal_message("tags", 502, false, " \n\t "), "github+api tags (502 Bad Gateway): ");
    // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, so the message
    // itself stays valid text.
    EXPECT_EQ(refusal_message("tags", 502, false, "bad\xff"), "github+api tags (502 Bad Gateway): bad\xEF\xBF\xBD");
}

TEST(GhApiPlan, ProbeAndLane) {
    GithubApiSource s = offline();
    const platform::CancelToken cancel;
    const TablePlan commits = s.probe("commits", cancel);
    // Stops here on a mismatch, since the checks below read the first and last columns directly.
    ASSERT_EQ(commits.columns.size(), 7u);
    EXPECT_EQ(commits.key, std::vector<std::string>{"sha"});
    EXPECT_EQ(commits.source, "github+api");
    // The bounded type appears in `native` alone; `udt` stays text, and the lane below still
    // delivers plain text.
    EXPECT_EQ(commits.columns[0].native, "character varying(64)");
    EXPECT_EQ(commits.columns[0].udt, "text");
    EXPECT_EQ(commits.columns.back().name, "raw");
    // The key travels in `plan.key`, not in the column flags: no column is marked `pk`, and even
    // the key column is nullable. Code that looks for a key among the flags will find none.
    for (const auto& c : commits.columns) {
        EXPECT_TRUE(c.nullable);
        EXPECT_FALSE(c.pk);
    }
    EXPECT_FALSE(commits.single_int_pk());
    EXPECT_EQ(s.probe("branches", cancel).columns[0].native, "character varying(255)");
    EXPECT_EQ(s.probe("stargazers", cancel).key, std::vector<std::string>{"user_id"});
    // An integer key has no `key_type`, so it has no native type to report.
    EXPECT_FALSE(s.probe("issues", cancel).columns[0].native);
    EXPECT_EQ(invalid_input_message([&] { (void)s.probe("nope", cancel); }),
              "unknown github+api table 'nope' (tables: " + kAllNames + ")");

    // The lane's expression is the bare column name, as there is no query language for it to be
    // translated into.
    const Lane lane = s.plan_lane(commits, LaneDialect::BinaryCopy);
    EXPECT_EQ(lane.cols[0].expr, "sha");
    EXPECT_EQ(lane.cols[0].delivered, Delivered::of(Delivered::Tag::Text));

    const TablePlan comments = s.probe("issue_comments", cancel);
    // The delivered types do not change with the dialect; the encoders and the transcoder deal
    // with the difference in bytes. The two JSON kinds, labels and raw, both arrive as Json.
    for (const LaneDialect d : {LaneDialect::RowBinary, LaneDialect::MySqlText}) {
        const Lane l = s.plan_lane(comments, d);
        EXPECT_EQ(l.dialect, d);
        ASSERT_EQ(l.cols.size(), 8u);
        EXPECT_EQ(l.cols[0].delivered, Delivered::integer(8));
        EXPECT_EQ(l.cols[1].delivered, Delivered::integer(8));  // issue_number
        EXPECT_EQ(l.cols[2].delivered, Delivered::of(Delivered::Tag::Text));
        EXPECT_EQ(l.cols[4].delivered, Delivered::datetime(true));
        EXPECT_EQ(l.cols[7].delivered, Delivered::of(Delivered::Tag::Json));
        // A delta goes into the span statement, so the lane itself has no filter.
        EXPECT_FALSE(l.filter);
    }
    EXPECT_EQ(s.plan_lane(s.probe("issues", cancel), LaneDialect::RowBinary).cols[5].delivered,
              Delivered::of(Delivered::Tag::Json));  // labels
    EXPECT_EQ(s.plan_lane(s.probe("labels", cancel), LaneDialect::RowBinary).cols[4].delivered,
              Delivered::of(Delivered::Tag::Bool));

    // The two answers are independent: `uncovered_cols` is empty even for PgText, which this
    // source cannot produce. A caller choosing a lane has to ask `can_produce`.
    EXPECT_FALSE(s.can_produce(commits, LaneDialect::PgText));
    for (const LaneDialect d : {LaneDialect::BinaryCopy, LaneDialect::RowBinary, LaneDialect::MySqlText})
        EXPECT_TRUE(s.can_produce(commits, d));
    EXPECT_TRUE(s.uncovered_cols(commits, LaneDialect::PgText).empty());
}

TEST(GhApiPlan, CursorTypes) {
    const GithubApiSource s = offline();
    // Integer cursors are written bare and timestamps in quotes, which matches the literals 5 and
    // '2024-05-01 ...' used further down. Accepting int8 here does not make an integer column
    // usable as a cursor; `span_stmts` refuses `id` later.
    EXPECT_FALSE(s.cursor_quoted("int8"));
    EXPECT_TRUE(s.cursor_quoted("timestamptz"));
    // The match is exact, so "Int8" is refused along with the types that have no use as a cursor.
    for (const std::string udt : {"text", "bool", "jsonb", "Int8", ""}) {
        EXPECT_EQ(invalid_input_message([&] { (void)s.cursor_quoted(udt); }),
                  "github+api: '" + udt +
                      "' can't be an incremental cursor — use the entity's update timestamp "
                      "(issues/issue_comments: updated_at, commits: committed_at)");
    }
}

// The default operator includes the watermark itself and gives "strict":false in the statement;
// pass ">" to get "strict":true.
Delta delta(std::string cursor, std::string literal, std::string_view op = ">=") {
    return Delta{std::move(cursor), std::move(literal), op};
}

TEST(GhApiPlan, SpanStatementsAreExact) {
    GithubApiSource s = offline();
    const platform::CancelToken cancel;
    const TablePlan plan = s.probe("issues", cancel);
    const Lane lane = s.plan_lane(plan, LaneDialect::BinaryCopy);
    // The plan and lane stay those of issues whatever table is named, which shows that the
    // statement follows the `table` argument. The 8 does not multiply the result: one statement
    // comes back each time.
    const auto stmts = [&](std::string_view table, const std::optional<Delta>& d) {
        return s.span_stmts(table, plan, lane, 8, d, cancel);
    };
    // Statements are compared as text, so the order of the JSON members counts: they come out
    // sorted by name.
    EXPECT_EQ(stmts("issues", std::nullopt), std::vector<std::string>{R"({"entity":"issues"})"});
    EXPECT_EQ(stmts("labels", std::nullopt), std::vector<std::string>{R"({"entity":"labels"})"});
    // A whole read with a cursor stores the watermark later runs start from.
    TablePlan with_cursor = plan;
    // Set on a copy, because the lambda above holds `plan` by reference and the later cases need
    // it without a cursor.
    with_cursor.cursor = "updated_at";
    EXPECT_EQ(s.span_stmts("issues", with_cursor, lane, 8, std::nullopt, cancel),
              std::vector<std::string>{R"({"entity":"issues","whole":true})"});
    // The same plan cursor has no effect on a table that is not incremental, so "whole" is left
    // out.
    EXPECT_EQ(s.span_stmts("pull_requests", with_cursor, lane, 8, std::nullopt, cancel),
              std::vector<std::string>{R"({"entity":"pull_requests"})"});
    // 2024-05-01T10:00:00Z is 1714557600 s after the epoch.
    EXPECT_EQ(stmts("issues", delta("updated_at", "'2024-05-01 10:00:00.123456+00'")),
              std::vector<std::string>{R"({"cursor":"updated_at","entity":"issues","since":"2024-05-01T10:00:00Z",)"
                                       R"("strict":false,"wm_micros":1714557600123456})"});
    // `since` is cut down to whole seconds and never rounded up, so .999999 stays in second
    // 10:00:00. The server may then return rows from slightly before the watermark, and the exact
    // value in `wm_micros`, with `strict`, is there to tell them apart.
    EXPECT_EQ(
        stmts("commits", delta("committed_at", "'2024-05-01 10:00:00.999999+00'", ">")),
        std::vector<std::string>{R"({"cursor":"committed_at","entity":"commits",)"
                                 R"("since":"2024-05-01T10:00:00Z","strict":true,"wm_micros":1714557600999999})"});
    // Before 1970 the cut must still go towards the past: -500000 microseconds floors to -1
    // second, 23:59:59. Truncating towards zero would give midnight, which is later than the
    // watermark, and changes in that half second would be missed.
    EXPECT_EQ(stmts("issue_comments", delta("updated_at", "'1969-12-31 23:59:59.5+00'")),
              std::vector<std::string>{R"({"cursor":"updated_at","entity":"issue_comments",)"
                                       R"("since":"1969-12-31T23:59:59Z","strict":false,"wm_micros":-500000})"});

    // The cursor is checked before its literal is parsed: "5" is no timestamp, yet the message is
    // about the column.
    EXPECT_EQ(invalid_input_message([&] { (void)stmts("issues", delta("id", "5")); }),
              "github+api 'issues' syncs incrementally on updated_at — pass cursor=\"updated_at\"");
    EXPECT_EQ(invalid_input_message([&] { (void)stmts("labels", delta("id", "5")); }),
              "github+api 'labels' can't sync incrementally — its API has no server-side since filter; use "
              "mode='replace' (incremental entities: issues, issue_comments, commits)");
    EXPECT_EQ(invalid_input_message([&] { (void)stmts("Issues", std::nullopt); }),
              "unknown github+api table 'Issues' (tables: " + kAllNames + ")");
    // A bad literal is a transfer error, unlike the invalid-input errors above. Removing the
    // quotes leaves nothing, and the added zone makes the reported text a lone Z.
    EXPECT_EQ(transfer_message([&] { (void)stmts("issues", delta("updated_at", "''")); }),
              "github+api timestamp 'Z': invalid characters");
}

TEST(GhApiPlan, Watermarks) {
    struct Case {
        std::string literal;
        std::string since;
        int64_t micros;
    };
    // Takes times as a database prints them and as RFC 3339 writes them. Outer spaces and quotes
    // are dropped, the space between date and time becomes T, and both +00 and a missing zone
    // become Z. Other offsets are converted: 15:30 at +05:30 is 10:00 UTC. 1900 was not a leap
    // year, so 1 March is day 59 of it counted from 0; treating it as one would put that case a
    // day off.
    const Case cases[] = {
        {"'2024-05-01 10:00:00.123456+00'", "2024-05-01T10:00:00Z", 1714557600123456},
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", 1714557600000000},
        {" '2024-05-01 10:00:00+00' ", "2024-05-01T10:00:00Z", 1714557600000000},
        {"2024-05-01 10:00:00", "2024-05-01T10:00:00Z", 1714557600000000},
        {"'2024-05-01 10:00:00.999999'", "2024-05-01T10:00:00Z", 1714557600999999},
        {"2024-05-01T15:30:00+05:30", "2024-05-01T10:00:00Z", 1714557600000000},
        {"1969-12-31 23:59:59.5", "1969-12-31T23:59:59Z", -500000},
        {"1970-01-01 00:00:00", "1970-01-01T00:00:00Z", 0},
        {"1900-03-01 00:00:00.000001", "1900-03-01T00:00:00Z", -2203891200000000 + 1},
    };
    for (const auto& c : cases) {
        const WatermarkParts w = watermark_parts(c.literal);
        EXPECT_EQ(w.since, c.since) << c.literal;
        EXPECT_EQ(w.micros, c.micros) << c.literal;
    }
    // A negative offset is not taken as a zone: "Z" goes after it.
    EXPECT_TRUE(transfer_message([] {
                    (void)watermark_parts("2024-05-01 10:00:00-05");
                }).starts_with("github+api timestamp '2024-05-01T10:00:00-05Z': "));
    // A Z that is already there is not doubled, so "Z" and the empty string end in the same
    // message.
    EXPECT_EQ(transfer_message([] { (void)watermark_parts("Z"); }), "github+api timestamp 'Z': invalid characters");
    EXPECT_EQ(transfer_message([] { (void)watermark_parts(""); }), "github+api timestamp 'Z': invalid characters");
}

TEST(GhApiPlan, Timestamps) {
    // All the results count from 1970; the shift to PostgreSQL's epoch belongs to the COPY
    // encoder.
    EXPECT_EQ(ts_micros("2024-05-01T10:00:00Z"), 1714557600000000);
    // RFC 3339 allows the T and the Z in lower case.
    EXPECT_EQ(ts_micros("2024-05-01t10:00:00z"), 1714557600000000);
    EXPECT_EQ(ts_micros("2024-05-01T10:00:00.123456789Z"), 1714557600123456);  // dropped, not rounded
    // A zone behind UTC adds time: 10:00:00.5 at -01:00 is 11:00:00.5 UTC, which is 3600.5
    // seconds, or 3600500000 microseconds, past ten o'clock.
    EXPECT_EQ(ts_micros("2024-05-01T10:00:00.5-01:00"), 1714557600000000 + 3600500000);
    EXPECT_EQ(ts_micros("2024-02-29T00:00:00Z"), 1709164800000000);
    // Stricter than `watermark_parts`, which supplies a missing zone before parsing; here a time
    // without one is refused. So are a missing seconds part, a dot with no digits after it, an
    // offset without minutes, hour 24, and any character before or after the timestamp.
    for (const std::string bad : {"2024-05-01", "2024-05-01T10:00Z", "2024-05-01T10:00:00", "2023-02-29T00:00:00Z",
                                  "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
                                  "2024-05-01T10:00:00+05", "2024-05-01T10:00:00Zx", "+2024-05-01T10:00:00Z"}) {
        EXPECT_TRUE(transfer_message([&] { (void)ts_micros(bad); }).starts_with("github+api timestamp '" + bad + "': "))
            << bad;
    }
}

}  // namespace
}  // namespace quarry::source::github_api
