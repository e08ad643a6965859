// The ClickHouse destination's type vocabulary and the state rows it reads
// back, and the TabSeparated field decoding they rest on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/common/plan.h"
#include "core/sink/ch/sink.h"
#include "core/sink/ch/state_table.h"
#include "core/sink/ch/types.h"
#include "core/wire/codec/mytsv.h"
#include "error_text.h"

namespace quarry::sink {
namespace {

using quarry::testing::transfer_message;
using Tag = Delivered::Tag;

TEST(ChTypes, TypeOfEveryDeliveredType) {
    const struct {
        Delivered d;
        std::string want;
    } cases[] = {
        {Delivered::integer(1, true), "UInt8"},
        {Delivered::integer(1), "Int8"},
        {Delivered::integer(2), "Int16"},
        {Delivered::integer(2, true), "UInt16"},
        {Delivered::integer(4), "Int32"},
        {Delivered::integer(4, true), "UInt32"},
        {Delivered::integer(8), "Int64"},
        {Delivered::integer(8, true), "UInt64"},
        {Delivered::integer(3), "Int64"},
        {Delivered::of(Tag::Float32), "Float32"},
        {Delivered::of(Tag::Float64), "Float64"},
        {Delivered::decimal(12, 2), "Decimal(12, 2)"},
        {Delivered::decimal(76, 0), "Decimal(76, 0)"},
        {Delivered::decimal(0, 0), "Float64"},
        {Delivered::of(Tag::Bool), "UInt8"},
        {Delivered::of(Tag::Date), "Date32"},
        {Delivered::datetime(true), "DateTime64(6, 'UTC')"},
        {Delivered::datetime(false), "DateTime64(6)"},
        {Delivered::of(Tag::Uuid), "UUID"},
        {Delivered::of(Tag::Json), "String"},
        {Delivered::of(Tag::Text), "String"},
        {Delivered::of(Tag::Bytes), "String"},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_type_of(c.d), c.want) << delivered_debug(c.d);
    // A column created for a boolean compares equal to an existing Bool column.
    EXPECT_EQ(ch_base_type(ch_type_of(Delivered::of(Tag::Bool))), ch_base_type("Bool"));
}

TEST(ChTypes, BaseType) {
    const struct {
        std::string type, want;
    } cases[] = {
        {"LowCardinality(Nullable(String))", "String"},
        {"Nullable(LowCardinality(String))", "String"},
        {"Nullable(DateTime64(6, 'UTC'))", "DateTime64(6)"},
        {"DateTime64(6)", "DateTime64(6)"},
        {"DateTime64( 3 ,'Europe/Berlin')", "DateTime64(3)"},
        {"DateTime('UTC')", "DateTime"},
        {"DateTime", "DateTime"},
        {"Bool", "UInt8"},
        {"Nullable(Bool)", "UInt8"},
        {"  Int32 ", "Int32"},
        {"", ""},
        {"DateTime64", "DateTime64"},
        {"DateTime64(6", "DateTime64(6"},
        {"Decimal(12, 2)", "Decimal(12, 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_base_type(c.type), c.want) << c.type;
}

TEST(ChTypes, ExplicitZone) {
    const struct {
        std::string type;
        std::optional<std::string> want;
    } cases[] = {
        {"DateTime64(6, 'UTC')", "UTC"},
        {"DateTime64(6, 'America/New_York')", "America/New_York"},
        {"Nullable(DateTime('Europe/Berlin'))", "Europe/Berlin"},
        {"LowCardinality(Nullable(DateTime64(3,  'Asia/Tokyo' )))", "Asia/Tokyo"},
        {"DateTime('')", ""},
        {"DateTime64(6)", std::nullopt},
        {"DateTime", std::nullopt},
        {"String", std::nullopt},
        {"DateTime64(6, 'UTC'", std::nullopt},
        {"DateTime64(6, UTC)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ch_explicit_tz(c.type), c.want) << c.type;
}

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
