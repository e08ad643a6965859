/*
 * Checks the parsing and naming of transfer modes, and the defaults and copying of the options
 * struct. Parsing is tested from both sides: four exact lower-case texts are accepted, and near
 * misses must throw an Error whose kind and message are compared in full. The options test then
 * changes a copy and looks at the source again.
 */
#include "core/common/options.h"

#include <gtest/gtest.h>

#include "core/common/error.h"

namespace quarry {
namespace {

TEST(Mode, ParsesExactlyTheFourTexts) {
    EXPECT_EQ(parse_mode("replace"), Mode::Replace);
    EXPECT_EQ(parse_mode("append"), Mode::Append);
    EXPECT_EQ(parse_mode("merge"), Mode::Merge);
    EXPECT_EQ(parse_mode("log_based"), Mode::LogBased);
    EXPECT_EQ(static_cast<int>(Mode::LogBased), 3);
    EXPECT_EQ(mode_name(Mode::LogBased), "LogBased");
    EXPECT_EQ(mode_name(Mode::Replace), "Replace");
}

TEST(Mode, RefusesEveryOtherTextNamingItAsGiven) {
    // Case, surrounding blanks, a trailing newline and the empty text all count as differences, so
    // nothing is trimmed or folded before the comparison.
    for (const char* text :
         {"Replace", "REPLACE", " replace", "replace ", "log-based", "logbased", "", "merge\n", "app\xc3\xa9nd"}) {
        try {
            (void)parse_mode(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(e.message(),
                      std::string("mode must be 'replace', 'append', 'merge' or 'log_based' (got '") + text + "')");
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test on what().
            EXPECT_EQ(std::string(e.what()).rfind("invalid input: mode must be", 0), 0u);
        }
    }
}

TEST(TransferOptions, DefaultsAndDeepCopy) {
    TransferOptions opts;
    EXPECT_TRUE(opts.durable);
    EXPECT_FALSE(opts.changelog);
    EXPECT_FALSE(opts.slots_auto);
    EXPECT_EQ(opts.mode, Mode::Replace);
    EXPECT_FALSE(opts.parallel || opts.cursor || opts.slots || opts.chunk_bytes);

    opts.cursor = "id";
    opts.order_by = "ts";
    opts.partition_by_per_table = {{"a", "day"}};
    opts.order_by_per_table = {{"b", "id"}};

    TransferOptions copy = opts;
    copy.mode = Mode::Merge;
    copy.cursor->append("_2");
    copy.partition_by_per_table["a"] = "month";
    copy.order_by_per_table.clear();

    // Each change made through the copy must leave opts as it was, including the string inside the
    // optional and the map entries.
    EXPECT_EQ(opts.mode, Mode::Replace);
    EXPECT_EQ(*opts.cursor, "id");
    EXPECT_EQ(opts.partition_by_per_table.at("a"), "day");
    EXPECT_EQ(opts.order_by_per_table.size(), 1u);
    EXPECT_EQ(*opts.order_by, "ts");
}

}  // namespace
}  // namespace quarry
