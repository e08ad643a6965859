// The Google Sheets source's pure pieces: the page-size setting, range texts
// and their path encoding, the header plan and the lane plan. Requests and
// paging run against the local Sheets peer (tests/integration).

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/source/gsheets/gsheets.h"
#include "platform/url.h"

namespace quarry::source::gsheets {
namespace {

// The setting must be digits with at most one leading plus, above zero and within 64 bits. Spaces,
// signs, exponents or stray bytes give the default page size and no error. The largest 64-bit
// value is accepted, and one more falls back to the default instead of wrapping to 0.
TEST(Gsheets, PageRowsSetting) {
    struct Case {
        std::optional<std::string_view> value;
        uint64_t want;
    };
    const std::vector<Case> cases = {
        {"500", 500},
        {"+500", 500},
        {"1", 1},
        {"0", kDefaultPageRows},
        {"-5", kDefaultPageRows},
        {"5e2", kDefaultPageRows},
        {" 500", kDefaultPageRows},
        {"500 ", kDefaultPageRows},
        {"", kDefaultPageRows},
        {"+", kDefaultPageRows},
        {"++5", kDefaultPageRows},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", kDefaultPageRows},
        {"\xff", kDefaultPageRows},
        {std::nullopt, kDefaultPageRows},
    };
    // An unset value has no text to print, so the failure message uses a placeholder.
    for (const auto& c : cases) EXPECT_EQ(page_rows_of(c.value), c.want) << c.value.value_or("(unset)");
}

TEST(Gsheets, RangesAndTheirPathSegment) {
    // The tab title is wrapped in single quotes and each quote inside it is doubled. A title of
    // two quotes therefore becomes four inside the outer pair, six in all.
    EXPECT_EQ(range_of("It's", "1:1"), "'It''s'!1:1");
    EXPECT_EQ(range_of("''", "A2:ZZZ10001"), "''''''!A2:ZZZ10001");
    // A slash in a title must be escaped or it would split the URL path; the quotes, the
    // exclamation mark and the colon stay readable.
    EXPECT_EQ(platform::percent_encode_path_segment("'Q1/Q2'!1:1"), "'Q1%2FQ2'!1:1");
    EXPECT_EQ(platform::percent_encode_path_segment("'a b%c?#{}'!A1"), "'a%20b%25c%3F%23%7B%7D'!A1");
    EXPECT_EQ(platform::percent_encode_path_segment("\xc3\xa9\""), "%C3%A9%22");
}

TEST(Gsheets, HeaderPlan) {
    // Names are trimmed, and a blank one is named after its position counted from 1, so the second
    // column becomes col_2.
    const TablePlan plan = plan_of("t", {" id ", "", "Note"});
    ASSERT_EQ(plan.columns.size(), 3u);
    EXPECT_EQ(plan.columns[0].name, "id");
    EXPECT_EQ(plan.columns[1].name, "col_2");
    EXPECT_EQ(plan.columns[2].udt, "text");
    EXPECT_TRUE(plan.columns[2].nullable);
    EXPECT_FALSE(plan.columns[2].pk);
    EXPECT_TRUE(plan.key.empty());
    EXPECT_EQ(plan.source, "gsheets");
    // Returns a marker text when planning succeeds, so a missing refusal shows up as a plain
    // string mismatch.
    const auto refusal = [](const std::vector<std::string>& header) {
        try {
            (void)plan_of("t", header);
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            return e.message();
        }
        return std::string("(planned)");
    };
    EXPECT_EQ(refusal({}), "tab 't' has an empty header row — row 1 must hold the column names");
    // Names that differ only in case count as duplicates, and the message quotes the later one.
    EXPECT_EQ(refusal({"Name", "NAME"}),
              "tab 't' has a duplicate column header 'NAME' — headers must be unique (rename it in the sheet)");
    // The blank second header is named col_2, which clashes with the real header before it, so the
    // check must run on the final names.
    EXPECT_EQ(refusal({"col_2", " "}),
              "tab 't' has a duplicate column header 'col_2' — headers must be unique (rename it in the sheet)");
}

TEST(Gsheets, TabsOfTheMetadata) {
    const auto doc = nlohmann::json::parse(
        R"({"sheets": [{"properties": {"title": "a", "gridProperties": {"rowCount": 1000}}},
                       {"properties": {"title": 7}},
                       {"properties": {"title": "b", "gridProperties": {"rowCount": 0}}},
                       {"properties": {"title": "c", "gridProperties": {"rowCount": 2.5}}},
                       {"properties": {"title": "d"}}]})");
    // The entry whose title is a number is skipped, so four of the five remain and index 1 is "b".
    // A row count of 0, a fractional one or a missing one is treated as unknown.
    const auto tabs = tabs_of(doc);
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(tabs[0].title, "a");
    EXPECT_EQ(tabs[0].row_count, 1000u);
    EXPECT_EQ(tabs[1].row_count, std::nullopt);
    EXPECT_EQ(tabs[2].row_count, std::nullopt);
    EXPECT_EQ(tabs[3].row_count, std::nullopt);
    // A document that is not an object gives no tabs and does not throw.
    EXPECT_TRUE(tabs_of(nlohmann::json::parse("[]")).empty());
}

}  // namespace
}  // namespace quarry::source::gsheets
