// The ClickHouse destination's state rows it reads back, and the
// TabSeparated field decoding they rest on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/sink/ch/sink.h"
#include "core/sink/ch/state_table.h"
#include "core/wire/codec/mytsv.h"
#include "error_text.h"

namespace quarry::sink {
namespace {

using quarry::testing::transfer_message;

TEST(TsvUnescape, Fields) {
    const struct {
        std::string field;
        std::optional<std::string> want;
    } cases[] = {
        {"\\N", std::nullopt},
        {"\\\\N", "\\N"},
        {"", ""},
        {"N", "N"},
        {"\\x", "\\x"},
        {"a\\", "a\\"},
        {"\\", "\\"},
        {"\\'\\0\\\\\\b\\f\\n\\r\\t", std::string("'\0\\\b\f\n\r\t", 8)},
        {"\\N\\N", "\\N\\N"},
        {"\\Z", "\\Z"},
        {"tab\\there", "tab\there"},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::mytsv::tsv_unescape(c.field), c.want) << c.field;
}

TEST(ChState, ReadSqlEscapesItsTexts) {
    EXPECT_EQ(ChStateTable::read_sql("ev'ents", "pg:\\h/db"),
              "SELECT watermark, cursor_col, mode FROM `_quarry_state` FINAL WHERE dest_table = 'ev\\'ents' AND "
              "source_id = 'pg:\\\\h/db' FORMAT TabSeparated");
}

TEST(ChState, RowOfAnAnswer) {
    const struct {
        std::string answer;
        std::optional<std::string> watermark;
        std::string cursor, mode;
    } rows[] = {
        {"42\tid\tappend\n", "42", "id", "append"},
        {"42\tid\tappend\r\nignored\tsecond\tline\n", "42", "id", "append"},
        {"\\N\tid\tappend\n", std::nullopt, "id", "append"},
        {"\tid\tappend", std::nullopt, "id", "append"},
        {"12/AB\t_lsn\tlog_based\n", "12/AB", "_lsn", "log_based"},
        {"it\\'s \\\\ a\\ttab\\nline\t\\N\t\\N\n", "it's \\ a\ttab\nline", "", ""},
        {"\xff\tc\tm\n", "\xEF\xBF\xBD", "c", "m"},
    };
    for (const auto& r : rows) {
        const std::optional<naming::StateRow> row = ChStateTable::row_of(r.answer);
        ASSERT_TRUE(row) << r.answer;
        EXPECT_EQ(row->watermark, r.watermark) << r.answer;
        EXPECT_EQ(row->cursor_col, r.cursor) << r.answer;
        EXPECT_EQ(row->mode, r.mode) << r.answer;
    }
    EXPECT_FALSE(ChStateTable::row_of(""));

    const struct {
        std::string answer, shown;
    } malformed[] = {
        {"42\tid\n", "\"42\\tid\""},
        {"42\tid\tappend\textra\n", "\"42\\tid\\tappend\\textra\""},
        {"\n", "\"\""},
        {"a \"q\" \\ \x01\tb\n", "\"a \\\"q\\\" \\\\ \\u{1}\\tb\""},
    };
    for (const auto& m : malformed) {
        EXPECT_EQ(transfer_message([&] { (void)ChStateTable::row_of(m.answer); }),
                  "malformed state row from ClickHouse: " + m.shown)
            << m.answer;
    }
}

}  // namespace
}  // namespace quarry::sink
