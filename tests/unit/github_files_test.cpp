/*
 * Checks the parts of the GitHub file source that turn inputs into fixed results: percent-encoding
 * of URL parts, refusal texts, request headers and the lane plan. In between, it exercises
 * OnceCell, which runs a fill callback once and hands the stored value to every later caller. Most
 * tests compare whole strings or lists, so a change of wording or header order fails them. The
 * OnceCell test is the one that uses threads, and its sleeps decide which thread is filling while
 * the others wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/net/http.h"
#include "core/source/github_files.h"
#include "core/source/github_http.h"
#include "core/common/once_cell.h"

namespace quarry::source::github {
namespace {

TEST(GithubFiles, SegmentsAndPathsAreEncodedByteForByte) {
    // A slash inside a single segment is data, so it becomes %2F; encode_path keeps it as the
    // separator.
    EXPECT_EQ(encode_segment("a b/c"), "a%20b%2Fc");
    // One accented letter is two UTF-8 bytes, and each byte gets its own escape.
    EXPECT_EQ(encode_segment("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(encode_segment("x-y_z.~"), "x-y_z.~");
    EXPECT_EQ(encode_segment("main:a/b"), "main%3Aa%2Fb");
    EXPECT_EQ(encode_segment("odd?name#x"), "odd%3Fname%23x");
    EXPECT_EQ(encode_segment(""), "");
    // Alone, dots would be resolved away by the client and name another resource.
    EXPECT_EQ(encode_segment(".."), "%2E%2E");
    // Dots next to another character stay as they are; the escape above depends on the whole
    // segment, not on each dot.
    EXPECT_EQ(encode_segment(".x."), ".x.");
    EXPECT_EQ(encode_path("data/a b.csv"), "data/a%20b.csv");
    // The empty segment between the slashes survives, so a double slash is not collapsed into a
    // different path.
    EXPECT_EQ(encode_path("a//b"), "a//b");
    EXPECT_EQ(encode_path("release/1.2"), "release/1.2");
    // The dot rule applies to each segment of a path, while the separators around it stay plain.
    EXPECT_EQ(encode_path("a/../b"), "a/%2E%2E/b");
}

// The message is built as source, action, status with its reason phrase, an optional hint, then
// the trimmed body. The hint depends on both the status and whether a token was sent: a 404
// suggests a token only when there was none.
TEST(GithubFiles, RefusalsNameTheStatusTheHintAndTheStartOfTheBody) {
    struct Case {
        uint16_t status;
        bool token;
        std::string body;
        std::string want;
    };
    // This text has 1000 one-byte characters and the next one 1000 two-byte characters. Both are
    // cut to 300 characters, which is 300 bytes here and 600 bytes there. A limit counted in bytes
    // would stop the accented text after 150 letters, and an odd limit would split one in half.
    const std::string two_byte(1000, 'x');
    std::string accented;
    for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9";
    const std::vector<Case> cases = {
        {404, false, "nf", "github raw fetch (404 Not Found) (a private repo needs GITHUB_TOKEN): nf"},
        {404, true, "nf", "github raw fetch (404 Not Found): nf"},
        {403, false, "", "github raw fetch (403 Forbidden) (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h): "},
        {429, true, "x",
         "github raw fetch (429 Too Many Requests) (rate limited — authenticated limits reset hourly): x"},
        {401, false, "x", "github raw fetch (401 Unauthorized): x"},
        {500, false, "  \n oops \t", "github raw fetch (500 Internal Server Error): oops"},
        {599, false, "x", "github raw fetch (599 <unknown status code>): x"},
        {502, false, " \r\n ", "github raw fetch (502 Bad Gateway): "},
        {500, false, two_byte, "github raw fetch (500 Internal Server Error): " + std::string(300, 'x')},
        {500, false, accented, "github raw fetch (500 Internal Server Error): " + accented.substr(0, 600)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal_message("github", "raw fetch", c.status, c.token, c.body), c.want);
    }
    // The last argument is an extra hint for a 401. It appears when no token was sent and
    // disappears once there is one, as the next check shows.
    EXPECT_EQ(refusal_message("github+api", "stargazers", 401, false, "no", " (needs auth)"),
              "github+api stargazers (401 Unauthorized) (needs auth): no");
    EXPECT_EQ(refusal_message("github+api", "stargazers", 401, true, "no", " (needs auth)"),
              "github+api stargazers (401 Unauthorized): no");
}

// Comparing the whole header list also rules out an empty authorization header when there is no
// token.
TEST(GithubFiles, RequestsCarryTheAgentAndTheTokenOnlyWhenThereIsOne) {
    EXPECT_EQ(request_headers(std::nullopt), (std::vector<http::Header>{{"user-agent", "quarry"}}));
    EXPECT_EQ(request_headers("t0k"),
              (std::vector<http::Header>{{"user-agent", "quarry"}, {"authorization", "Bearer t0k"}}));
}

TEST(OnceCell, OneFillAtATimeAndAFailedFillLeavesItEmpty) {
    // The first fill throws, so the error must reach the caller and the cell must still accept a
    // later fill.
    OnceCell<std::string> cell;
    const platform::CancelToken cancel;
    std::atomic<int> fills{0};
    EXPECT_THROW((void)cell.get(
                     [&]() -> std::string {
                         ++fills;
                         throw Error::transfer("first fails");
                     },
                     cancel, "t"),
                 Error);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own slot without a lock and the
    // vector never reallocates under them.
    std::vector<const std::string*> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            seen[i] = &cell.get(
                [&] {
                    ++fills;
                    // Keeps the winning fill running long enough for the other threads to arrive
                    // and wait on it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return std::string("v");
                },
                cancel, "t");
        });
    for (auto& t : threads) t.join();
    // One fill threw and one succeeded. If every thread had filled for itself the count would be
    // 9.
    EXPECT_EQ(fills.load(), 2);
    // Compares addresses, not text, because eight equal copies would pass a text comparison.
    for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*seen[0], "v");

    // A waiter whose run is cancelled stops waiting.
    OnceCell<int> slow;
    const platform::CancelToken mine;
    std::thread filler([&] {
        (void)slow.get(
            [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return 1;
            },
            cancel, "t");
    });
    // Lets the filler enter its 300 ms fill first. If this thread got there before it, it would
    // run its own callback instead of waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Cancels this thread's token alone; the filler holds the other token, so its fill runs to the
    // end.
    mine.cancel();
    try {
        (void)slow.get([] { return 2; }, mine, "github");
        ADD_FAILURE() << "no cancel";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
        EXPECT_EQ(e.message(), "github: cancelled");
    }
    // The thread uses the local cell by reference, and destroying a joinable std::thread ends the
    // process, so it is joined before both go out of scope.
    filler.join();
}

}  // namespace
}  // namespace quarry::source::github

namespace quarry::source::github {
namespace {

TEST(GithubFiles, FilesAreAllTextTablesInEveryLaneFormButPgTextAndReplaceOnly) {
    const GithubSource src(RepoDir{"o", "r", "data/", std::nullopt}, std::nullopt, http::client_idle(1),
                           "http://127.0.0.1:9", "http://127.0.0.1:9");
    TablePlan plan;
    for (const char* name : {"id", "name", "col_3"}) plan.columns.push_back(ColumnPlan{name, {}, "text"});
    for (const LaneDialect d : {LaneDialect::BinaryCopy, LaneDialect::RowBinary, LaneDialect::MySqlText})
        EXPECT_TRUE(src.can_produce(plan, d));
    EXPECT_FALSE(src.can_produce(plan, LaneDialect::PgText));
    const Lane lane = src.plan_lane(plan, LaneDialect::MySqlText);
    EXPECT_EQ(lane.dialect, LaneDialect::MySqlText);
    ASSERT_EQ(lane.cols.size(), 3U);
    // Each lane column is the bare column name, with no cast around it, and is delivered as text.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lane.cols[i].expr, plan.columns[i].name);
        EXPECT_EQ(lane.cols[i].delivered.tag, Delivered::Tag::Text);
    }
    EXPECT_FALSE(lane.filter.has_value());
    EXPECT_FALSE(lane.framed);
    // ADD_FAILURE does not throw, so a call that wrongly returns is recorded without entering the
    // catch block.
    try {
        (void)src.cursor_quoted("text");
        ADD_FAILURE() << "no refusal";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(),
                  "github files carry no usable incremental cursor — append/merge are not supported; "
                  "use mode='replace'");
    }
}

}  // namespace
}  // namespace quarry::source::github
