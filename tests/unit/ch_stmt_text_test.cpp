// Readings of the ClickHouse destination's answers: counts never stand in for
// what they could not read, and key texts compare by their column names.

#include <gtest/gtest.h>

#include "core/sink/ch/stmt_text.h"
#include "error_text.h"

namespace quarry::sink {
namespace {

using quarry::testing::transfer_message;

TEST(ChStmtText, CountsReadOrFailNamingWhy) {
    EXPECT_EQ(parse_count(" 42\n", "dest count parse"), 42u);
    EXPECT_EQ(parse_count("+7", "x"), 7u);
    EXPECT_EQ(parse_count("18446744073709551615", "x"), UINT64_MAX);
    EXPECT_EQ(transfer_message([] { (void)parse_count("\n", "dest lookup parse"); }),
              "dest lookup parse: cannot parse integer from empty string");
    EXPECT_EQ(transfer_message([] { (void)parse_count("1e3", "dest count parse"); }),
              "dest count parse: invalid digit found in string");
    EXPECT_EQ(transfer_message([] { (void)parse_count("18446744073709551616", "state count parse"); }),
              "state count parse: number too large to fit in target type");
}

TEST(ChStmtText, KeyTextsAndFields) {
    EXPECT_EQ(column_list("id, `ts`,,  x y"), (std::vector<std::string>{"id", "ts", "xy"}));
    EXPECT_EQ(column_list(""), std::vector<std::string>{});
    EXPECT_EQ(tab_fields("a\t\tb"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(tab_fields(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(debug_list({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
    EXPECT_EQ(debug_set({"v"}), "{\"v\"}");
}

}  // namespace
}  // namespace quarry::sink
