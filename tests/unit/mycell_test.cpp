#include "core/wire/codec/mycell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/wire/codec/pgcopy.h"
#include "core/wire/my/myrow.h"
#include "error_text.h"

namespace quarry::wire::mycell {
namespace {

using quarry::testing::invalid_input_message;
using quarry::testing::transfer_message;
using rowbinary::RbColumn;
using rowbinary::RbKind;
using RbTag = RbKind::Tag;
using A = ArKind::Tag;
using T = TsvKind::Tag;
using DTag = Delivered::Tag;

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

ColumnPlan col(std::string udt, std::string native = {}, std::optional<int32_t> p = {}, std::optional<int32_t> s = {}) {
    ColumnPlan c;
    c.name = "c";
    c.udt = std::move(udt);
    if (!native.empty()) c.native = std::move(native);
    c.p = p;
    c.s = s;
    return c;
}

std::string pg(Cell cell, PgKind kind) {
    std::string out;
    encode_pg(cell, 0, kind, out);
    return out;
}

std::string rb(Cell cell, RbKind kind, bool nullable = false) {
    std::string out;
    encode_value(cell, 0, RbColumn{kind, nullable}, out);
    return out;
}

std::string tsv(TsvKind kind, std::string_view cell) {
    std::string out;
    tsv_write(kind, cell, out);
    return out;
}

std::string le32s(int32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}
std::string le64s(int64_t v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}
std::string be_field(int64_t v, int width) {
    std::string s = bytes({0, 0, 0, width});
    for (int i = width - 1; i >= 0; --i) s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return s;
}

// The date cells: year little-endian, month, day[, hour, minute, second[, micros]].
std::string date_cell(int y, int m, int d) { return bytes({y & 0xFF, y >> 8, m, d}); }
std::string dt_cell(int y, int m, int d, int hh, int mi, int ss) { return date_cell(y, m, d) + bytes({hh, mi, ss}); }
std::string dt_cell(int y, int m, int d, int hh, int mi, int ss, int32_t micros) {
    return dt_cell(y, m, d, hh, mi, ss) + le32s(micros);
}

TEST(MyChoosers, TableOfTypes) {
    struct Case {
        ColumnPlan c;
        RbKind rb_kind;
        Delivered rb_delivered;
        PgKind pg_kind;
        Delivered pg_delivered;
        ArKind ar_kind;
        Delivered ar_delivered;
        TsvKind tsv_kind;
    };
    const auto I = [](uint8_t b, bool u = false) { return Delivered::integer(b, u); };
    const auto D = [](DTag t) { return Delivered::of(t); };
    const Case cases[] = {
        {col("tinyint", "tinyint(4)"),
         RbKind::fixed(1),
         I(1),
         PgKind::TinyInt,
         I(2),
         {A::TinyInt},
         I(2),
         {T::Int, false, 1}},
        {col("tinyint", "tinyint(3) unsigned"),
         RbKind::fixed(1),
         I(1, true),
         PgKind::TinyIntUnsigned,
         I(2),
         {A::TinyIntUnsigned},
         I(2),
         {T::Int, true, 1}},
        {col("smallint", "smallint(5) unsigned"),
         RbKind::fixed(2),
         I(2, true),
         PgKind::SmallIntUnsigned,
         I(4),
         {A::SmallIntUnsigned},
         I(4),
         {T::Int, true, 2}},
        {col("year", "year(4)"), RbKind::fixed(2), I(2, true), PgKind::Year, I(2), {A::Year}, I(2), {T::Year, true, 2}},
        {col("mediumint", "mediumint(9)"),
         RbKind::fixed(4),
         I(4),
         PgKind::Int,
         I(4),
         {A::Int},
         I(4),
         {T::Int, false, 4}},
        {col("int", "int(10) unsigned"),
         RbKind::fixed(4),
         I(4, true),
         PgKind::IntUnsigned,
         I(8),
         {A::IntUnsigned},
         I(8),
         {T::Int, true, 4}},
        {col("bigint", "bigint(20)"),
         RbKind::fixed(8),
         I(8),
         PgKind::BigInt,
         I(8),
         {A::BigInt},
         I(8),
         {T::Int, false, 8}},
        {col("bigint", "bigint(20) unsigned"),
         RbKind::fixed(8),
         I(8, true),
         PgKind::BigIntUnsigned,
         Delivered::decimal(20, 0),
         {A::BigIntUnsigned},
         Delivered::decimal(20, 0),
         {T::Int, true, 8}},
        {col("int"), RbKind::fixed(4), I(4), PgKind::Int, I(4), {A::Int}, I(4), {T::Int, false, 4}},  // no native:
                                                                                                      // signed
        {col("float"),
         RbKind::fixed(4),
         D(DTag::Float32),
         PgKind::Float,
         D(DTag::Float32),
         {A::Float},
         D(DTag::Float32),
         {T::Float}},
        {col("double"),
         RbKind::fixed(8),
         D(DTag::Float64),
         PgKind::Double,
         D(DTag::Float64),
         {A::Double},
         D(DTag::Float64),
         {T::Double}},
        {col("decimal", "decimal(9,2)", 9, 2),
         RbKind::decimal(4, 2),
         Delivered::decimal(9, 2),
         PgKind::Decimal,
         Delivered::decimal(9, 2),
         {A::Decimal, 2},
         Delivered::decimal(9, 2),
         {T::Text}},
        {col("decimal", "decimal(10,2)", 10, 2),
         RbKind::decimal(8, 2),
         Delivered::decimal(10, 2),
         PgKind::Decimal,
         Delivered::decimal(10, 2),
         {A::Decimal, 2},
         Delivered::decimal(10, 2),
         {T::Text}},
        {col("decimal", "decimal(19,0)", 19, 0),
         RbKind::decimal(16, 0),
         Delivered::decimal(19, 0),
         PgKind::Decimal,
         Delivered::decimal(19, 0),
         {A::Decimal, 0},
         Delivered::decimal(19, 0),
         {T::Text}},
        {col("decimal", "decimal(65,30)", 65, 30),
         RbKind::of(RbTag::String),
         D(DTag::Text),
         PgKind::Decimal,
         Delivered::decimal(65, 30),
         {A::Decimal, 30},
         Delivered::decimal(65, 30),
         {T::Text}},
        {col("decimal"),
         RbKind::of(RbTag::String),
         D(DTag::Text),
         PgKind::Decimal,
         Delivered::decimal(0, 0),
         {A::Text},
         Delivered::decimal(0, 0),
         {T::Text}},
        {col("date"),
         RbKind::of(RbTag::Date),
         D(DTag::Date),
         PgKind::Date,
         D(DTag::Date),
         {A::Date},
         D(DTag::Date),
         {T::Date}},
        {col("datetime"),
         RbKind::of(RbTag::Timestamp),
         Delivered::datetime(false),
         PgKind::DateTime,
         Delivered::datetime(false),
         {A::DateTime},
         Delivered::datetime(false),
         {T::DateTime}},
        {col("timestamp"),
         RbKind::of(RbTag::Timestamp),
         Delivered::datetime(true),
         PgKind::Timestamp,
         Delivered::datetime(true),
         {A::DateTime},
         Delivered::datetime(true),
         {T::DateTime}},
        {col("time"),
         RbKind::of(RbTag::String),
         D(DTag::Text),
         PgKind::Text,
         D(DTag::Text),
         {A::Text},
         D(DTag::Text),
         {T::Text}},
        {col("enum", "enum('a','b')"),
         RbKind::of(RbTag::String),
         D(DTag::Text),
         PgKind::Text,
         D(DTag::Text),
         {A::Text},
         D(DTag::Text),
         {T::Text}},
        {col("json"),
         RbKind::of(RbTag::String),
         D(DTag::Text),
         PgKind::Json,
         D(DTag::Json),
         {A::Text},
         D(DTag::Json),
         {T::Text}},
        {col("bit", "bit(7)"),
         RbKind::of(RbTag::String),
         D(DTag::Bytes),
         PgKind::Bytes,
         D(DTag::Bytes),
         {A::Bytes},
         D(DTag::Bytes),
         {T::Bytes}},
        {col("longblob"),
         RbKind::of(RbTag::String),
         D(DTag::Bytes),
         PgKind::Bytes,
         D(DTag::Bytes),
         {A::Bytes},
         D(DTag::Bytes),
         {T::Bytes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c.udt + " " + c.c.native.value_or(""));
        const auto r = my_rb(c.c);
        EXPECT_EQ(r.kind, c.rb_kind);
        EXPECT_EQ(r.delivered, c.rb_delivered) << delivered_debug(r.delivered);
        const auto p = my_pg(c.c);
        EXPECT_EQ(p.kind, c.pg_kind);
        EXPECT_EQ(p.delivered, c.pg_delivered) << delivered_debug(p.delivered);
        const auto a = my_ar(c.c);
        EXPECT_EQ(a.kind, c.ar_kind);
        EXPECT_EQ(a.delivered, c.ar_delivered) << delivered_debug(a.delivered);
        EXPECT_EQ(my_tsv(c.c), c.tsv_kind);
    }
}

TEST(MyChoosers, RefuseWhatNoLaneCarries) {
    for (const char* t : {"geometry", "uuid", "inet6", "INT", "point"}) {
        const std::string want = std::string("mysql type '") + t + "' is not supported yet";
        EXPECT_EQ(invalid_input_message([&] { (void)my_rb(col(t)); }), want);
        EXPECT_EQ(invalid_input_message([&] { (void)my_pg(col(t)); }), want);
        EXPECT_EQ(invalid_input_message([&] { (void)my_ar(col(t)); }), want);
    }
    EXPECT_EQ(my_tsv(col("geometry")), (TsvKind{T::Bytes}));
    EXPECT_EQ(my_tsv(col("uuid")), (TsvKind{T::Text}));
}

TEST(MyEncoders, IntegersByteExact) {
    EXPECT_EQ(pg(bytes({0xFF}), PgKind::TinyInt), bytes({0, 0, 0, 2, 0xFF, 0xFF}));
    EXPECT_EQ(pg(bytes({0xFF}), PgKind::TinyIntUnsigned), bytes({0, 0, 0, 2, 0x00, 0xFF}));
    EXPECT_EQ(rb(bytes({0xFF}), RbKind::fixed(1)), bytes({0xFF}));
    EXPECT_EQ(pg(bytes({0xFF, 0xFF}), PgKind::SmallIntUnsigned), bytes({0, 0, 0, 4, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(pg(bytes({0xFF, 0xFF}), PgKind::SmallInt), bytes({0, 0, 0, 2, 0xFF, 0xFF}));
    EXPECT_EQ(pg(bytes({0x01, 0x02, 0x03, 0x84}), PgKind::Int), bytes({0, 0, 0, 4, 0x84, 0x03, 0x02, 0x01}));
    EXPECT_EQ(pg(bytes({0xFF, 0xFF, 0xFF, 0xFF}), PgKind::IntUnsigned),
              bytes({0, 0, 0, 8, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pg(le64s(-2), PgKind::BigInt), be_field(-2, 8));
    std::string want_numeric;
    pgcopy::numeric_field_from_str("18446744073709551615", want_numeric);
    EXPECT_EQ(pg(le64s(-1), PgKind::BigIntUnsigned), want_numeric);
    EXPECT_EQ(rb(le64s(-1), RbKind::fixed(8), true), std::string(1, '\0') + le64s(-1));

    EXPECT_EQ(tsv({T::Int, false, 1}, bytes({0xFF})), "-1");
    EXPECT_EQ(tsv({T::Int, true, 1}, bytes({0xFF})), "255");
    EXPECT_EQ(tsv({T::Int, false, 2}, bytes({0x00, 0x80})), "-32768");
    EXPECT_EQ(tsv({T::Int, true, 4}, bytes({0xFF, 0xFF, 0xFF, 0xFF})), "4294967295");
    EXPECT_EQ(tsv({T::Int, false, 8}, le64s(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(tsv({T::Int, true, 8}, le64s(-1)), "18446744073709551615");
    EXPECT_EQ(tsv({T::Year, true, 2}, bytes({0, 0})), "0000");
    EXPECT_EQ(tsv({T::Year, true, 2}, bytes({0x6B, 0x08})), "2155");
}

TEST(MyEncoders, WidthAndNullRefusals) {
    struct Case {
        std::function<void()> run;
        std::string want;
    };
    const Case cases[] = {
        {[] {
             (void)pg(bytes({1, 2, 3}), PgKind::Int);
         },
         "column 0: width 3 != 4"},
        {[] { (void)pg(bytes({1}), PgKind::BigIntUnsigned); }, "column 0: width 1 != 8"},
        {[] {
             std::string out;
             encode_value(bytes({1, 2}), 5, RbColumn{RbKind::fixed(4), false}, out);
         },
         "column 5: width 2 != 4"},
        {[] {
             std::string out;
             encode_value(std::nullopt, 3, RbColumn{RbKind::fixed(4), false}, out);
         },
         "NULL in non-nullable column 3"},
        {[] {
             (void)pg(bytes({'1', 0xFF}), PgKind::Decimal);
         },
         "column 0: decimal not ascii"},
        {[] { (void)pg(std::string("1e5"), PgKind::Decimal); }, "malformed decimal '1e5'"},
        {[] {
             (void)tsv({T::Int, false, 4}, bytes({1, 2}));
         },
         "mysql binary numeric: unexpected width"},
        {[] {
             (void)tsv({T::Int, false, 8}, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
         },
         "mysql binary numeric: unexpected width"},
        {[] {
             (void)tsv({T::Int, false, 2}, bytes({1}));
         },
         "mysql binary numeric: unexpected width"},
        {[] {
             (void)tsv({T::Double}, bytes({1, 2, 3, 4}));
         },
         "mysql binary numeric: unexpected width"},
    };
    for (const Case& c : cases) EXPECT_EQ(transfer_message(c.run), c.want);
    // NULL on binary COPY is the length -1 whatever the kind.
    EXPECT_EQ(pg(std::nullopt, PgKind::Int), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(rb(std::nullopt, RbKind::fixed(4), true), bytes({1}));
}

TEST(MyEncoders, DatesAndTimesByCellLength) {
    // 2000-01-01 is PostgreSQL's day 0 and day 10957 since 1970.
    EXPECT_EQ(pg(date_cell(2000, 1, 1), PgKind::Date), be_field(0, 4));
    EXPECT_EQ(rb(date_cell(2000, 1, 1), RbKind::of(RbTag::Date)), le32s(10957));
    EXPECT_EQ(rb(date_cell(1970, 1, 1), RbKind::of(RbTag::Date)), le32s(0));
    EXPECT_EQ(pg(date_cell(1970, 1, 1), PgKind::Date), be_field(-10957, 4));
    EXPECT_EQ(rb(date_cell(1000, 3, 1), RbKind::of(RbTag::Date)), le32s(-354226));
    EXPECT_EQ(rb(date_cell(9999, 12, 31), RbKind::of(RbTag::Date)), le32s(2932896));

    struct Case {
        std::string cell;
        int64_t micros;  // since 1970
        std::string text;
    };
    const Case cases[] = {
        {date_cell(1970, 1, 1), 0, "1970-01-01 00:00:00"},
        {dt_cell(1970, 1, 1, 0, 0, 0), 0, "1970-01-01 00:00:00"},
        {dt_cell(2024, 2, 29, 23, 59, 58), 1709251198000000, "2024-02-29 23:59:58"},
        {dt_cell(2024, 2, 29, 23, 59, 58, 5), 1709251198000005, "2024-02-29 23:59:58.000005"},
        {dt_cell(2024, 2, 29, 23, 59, 58, 0), 1709251198000000, "2024-02-29 23:59:58"},
        {dt_cell(1000, 1, 1, 0, 0, 0, 999999), -30610224000000000 + 999999, "1000-01-01 00:00:00.999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bin_datetime_micros(c.cell), c.micros);
        EXPECT_EQ(rb(c.cell, RbKind::of(RbTag::Timestamp)), le64s(c.micros));
        EXPECT_EQ(pg(c.cell, PgKind::DateTime), be_field(c.micros - 946684800000000, 8));
        EXPECT_EQ(pg(c.cell, PgKind::Timestamp), be_field(c.micros - 946684800000000, 8));
        EXPECT_EQ(tsv({T::DateTime}, c.cell), c.text);
        EXPECT_EQ(tsv({T::Date}, c.cell), c.text.substr(0, 10));
    }

    // A zero date is NULL on the typed lanes and its zero text on the MySQL text lane.
    EXPECT_EQ(pg(std::string(), PgKind::Date), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pg(std::string(), PgKind::Timestamp), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(rb(std::string(), RbKind::of(RbTag::Timestamp), true), bytes({1}));
    EXPECT_EQ(transfer_message([] { (void)rb(std::string(), RbKind::of(RbTag::Date), false); }),
              "NULL in non-nullable column 0");
    EXPECT_EQ(tsv({T::Date}, ""), "0000-00-00");
    EXPECT_EQ(tsv({T::DateTime}, ""), "0000-00-00 00:00:00");

    // A month or day of 0 follows the zero date's rule on every lane and
    // shape of cell; a day no calendar has fails the typed lanes.
    for (const std::string& cell :
         {date_cell(2024, 0, 0), date_cell(2024, 5, 0), date_cell(2024, 0, 15), dt_cell(2024, 0, 15, 10, 0, 0),
          dt_cell(0, 0, 0, 10, 0, 0), dt_cell(2024, 5, 0, 1, 2, 3, 4)}) {
        SCOPED_TRACE(tsv({T::DateTime}, cell));
        EXPECT_EQ(pg(cell, PgKind::Date), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(pg(cell, PgKind::DateTime), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(rb(cell, RbKind::of(RbTag::Date), true), bytes({1}));
        EXPECT_EQ(rb(cell, RbKind::of(RbTag::Timestamp), true), bytes({1}));
        EXPECT_EQ(wire::ar_cell(cell, {ArKind::Tag::Date}).index(), 0u);
        EXPECT_EQ(wire::ar_cell(cell, {ArKind::Tag::DateTime}).index(), 0u);
    }
    EXPECT_EQ(tsv({T::Date}, date_cell(2024, 5, 0)), "2024-05-00");
    EXPECT_EQ(tsv({T::DateTime}, dt_cell(0, 0, 0, 10, 0, 0)), "0000-00-00 10:00:00");
    EXPECT_EQ(tsv({T::DateTime}, dt_cell(2024, 0, 15, 10, 0, 0)), "2024-00-15 10:00:00");
    const std::string off =
        "mysql date 2023-02-30 is not a calendar date (the server's ALLOW_INVALID_DATES kept it) "
        "and has no value on this lane — fix the row, or cast the column to text in a source view";
    EXPECT_EQ(transfer_message([] { (void)pg(date_cell(2023, 2, 30), PgKind::Date); }), off);
    EXPECT_EQ(transfer_message([] { (void)rb(dt_cell(2023, 2, 30, 1, 1, 1), RbKind::of(RbTag::Timestamp)); }), off);
    EXPECT_EQ(transfer_message([] { (void)wire::ar_cell(date_cell(2023, 2, 30), {ArKind::Tag::Date}); }), off);
    EXPECT_EQ(pg(date_cell(2024, 2, 29), PgKind::Date), be_field(8825, 4));
    EXPECT_EQ(tsv({T::Date}, date_cell(2023, 2, 30)), "2023-02-30");

    // Cells of no length the protocol sends.
    EXPECT_EQ(transfer_message([] { (void)bin_datetime_micros(bytes({1, 2, 3})); }), "malformed/zero binary DATETIME");
    EXPECT_EQ(transfer_message([] { (void)bin_datetime_micros(""); }), "malformed/zero binary DATETIME");
    EXPECT_EQ(transfer_message([] { (void)bin_datetime_micros(dt_cell(2000, 1, 1, 1, 1, 1) + "x"); }),
              "malformed/zero binary DATETIME");
    EXPECT_EQ(transfer_message([] { (void)rb(bytes({1, 2}), RbKind::of(RbTag::Date)); }), "malformed/zero binary DATE");
    EXPECT_EQ(transfer_message([] { (void)pg(bytes({1, 2}), PgKind::Date); }), "malformed/zero binary DATE");
    EXPECT_EQ(transfer_message([] { (void)tsv({T::Date}, bytes({1, 2})); }), "malformed binary DATE");
    EXPECT_EQ(transfer_message([] { (void)tsv({T::DateTime}, bytes({1, 2})); }), "malformed binary DATETIME");
    EXPECT_EQ(transfer_message([] { (void)tsv({T::DateTime}, date_cell(2000, 1, 1) + "xx"); }),
              "malformed binary DATETIME");
}

TEST(MyEncoders, DecimalTextToScaledIntegers) {
    struct Case {
        std::string text;
        uint32_t scale;
        __int128 want;
    };
    const __int128 big = static_cast<__int128>(1e18) * static_cast<__int128>(1e18) * 100;  // 10^38
    const Case cases[] = {
        {"-1.50", 2, -150}, {"1.500", 2, 150},
        {".5", 1, 5},       {"-", 2, 0},
        {"", 3, 0},         {"+7", 2, 700},
        {"0.00", 2, 0},     {"12", 0, 12},
        {"-0.1", 1, -1},    {"99999999999999999999999999999999999999", 0, big - 1},
    };
    for (const Case& c : cases) EXPECT_TRUE(dec_bytes_to_scaled_i128(c.text, c.scale) == c.want) << c.text;
    for (const char* bad : {"1.505", "1a", "1.2.3", "--1", "1000000000000000000000000000000000000000"}) {
        EXPECT_EQ(transfer_message([&] { (void)dec_bytes_to_scaled_i128(bad, 2); }),
                  std::string("malformed decimal '") + bad + "'");
    }
    // RowBinary keeps the low bytes of the two's complement.
    EXPECT_EQ(rb(std::string("-1.50"), RbKind::decimal(4, 2)), bytes({0x6A, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(rb(std::string("1.50"), RbKind::decimal(8, 2)), bytes({150, 0, 0, 0, 0, 0, 0, 0}));
    // Binary COPY's NUMERIC from the text as the server wrote it.
    std::string want;
    pgcopy::numeric_field_from_str("-12.50", want);
    EXPECT_EQ(pg(std::string("-12.50"), PgKind::Decimal), want);
}

TEST(MyEncoders, TextBytesAndJson) {
    EXPECT_EQ(pg(std::string("{}"), PgKind::Json), bytes({0, 0, 0, 3, 1, '{', '}'}));
    const std::string long_text(300, 'x');
    EXPECT_EQ(rb(long_text, RbKind::of(RbTag::String)), bytes({0xAC, 0x02}) + long_text);
    EXPECT_EQ(pg(std::string("a\0b", 3), PgKind::Bytes), bytes({0, 0, 0, 3, 'a', 0, 'b'}));
    // Raw bytes are escaped as text is; bytes above 0x7F, even where they make
    // no UTF-8, pass as they are.
    EXPECT_EQ(tsv({T::Bytes}, bytes({0x00, 0xAB, 0x09, 0x5C, 0x0A, 0x0D, 0x1A, 0xF0, 0x7F})),
              bytes({'\\', '0', 0xAB, '\\', 't', '\\', '\\', '\\', 'n', '\\', 'r', '\\', 'Z', 0xF0, 0x7F}));
    EXPECT_EQ(tsv({T::Bytes}, ""), "");
    EXPECT_EQ(tsv({T::Text}, std::string("a\tb\\c\n\0", 7)), "a\\tb\\\\c\\n\\0");
}

std::string float_cell(float f) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &f, 4);
    return s;
}
std::string double_cell(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
}

TEST(MyEncoders, FloatTexts) {
    struct Case {
        std::string cell;
        TsvKind kind;
        std::string want;
    };
    const Case cases[] = {
        {float_cell(std::nanf("")), {T::Float}, "NaN"},
        {double_cell(std::numeric_limits<double>::infinity()), {T::Double}, "inf"},
        {double_cell(-std::numeric_limits<double>::infinity()), {T::Double}, "-inf"},
        {double_cell(1e21), {T::Double}, "1e21"},
        {double_cell(100), {T::Double}, "100.0"},
        {double_cell(0.000001), {T::Double}, "1e-6"},
        {float_cell(0.000001f), {T::Float}, "0.000001"},
        {double_cell(-0.0), {T::Double}, "-0.0"},
        {double_cell(12.34), {T::Double}, "12.34"},
        {double_cell(1.234e33), {T::Double}, "1.234e33"},
        {float_cell(1.1f), {T::Float}, "1.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(tsv(c.kind, c.cell), c.want);
}

// Random doubles and floats: the text reads back as the same value, and no
// text with one digit fewer does.
TEST(MyEncoders, ShortestFloatsOverRandomValues) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) continue;
        const std::string text = tsv({T::Double}, double_cell(d));
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        // The significant digits of the text, and the nearest text with one fewer.
        std::string mantissa;
        for (size_t k = 0; k < text.size() && text[k] != 'e'; ++k)
            if (std::isdigit(static_cast<unsigned char>(text[k]))) mantissa += text[k];
        mantissa.erase(0, std::min(mantissa.find_first_not_of('0'), mantissa.size()));
        while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
        const int digits = static_cast<int>(mantissa.size());
        if (digits >= 2) {
            char shorter[64];
            std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, d);
            // Unless it lies exactly halfway to the next double, which the
            // server's own texts never use either.
            const long double gap = std::fabs(std::strtold(shorter, nullptr) - static_cast<long double>(d));
            const long double half_ulp =
                (static_cast<long double>(std::nextafter(std::fabs(d), INFINITY)) - std::fabs(d)) / 2;
            if (gap != half_ulp) {
                ASSERT_NE(std::strtod(shorter, nullptr), d) << text << " vs " << shorter;
            }
        }

        float f;
        const auto fbits = static_cast<uint32_t>(bits);
        std::memcpy(&f, &fbits, 4);
        if (!std::isfinite(f)) continue;
        const std::string ftext = tsv({T::Float}, float_cell(f));
        ASSERT_EQ(std::strtof(ftext.c_str(), nullptr), f) << ftext;
    }
}

// A binary row: header 0x00, the NULL bitmap, then the cells.
std::string row_of(size_t ncols, std::initializer_list<size_t> nulls, const std::string& cells) {
    std::string r(1 + (ncols + 9) / 8, '\0');
    for (size_t i : nulls) r[1 + (i + 2) / 8] = static_cast<char>(r[1 + (i + 2) / 8] | (1 << ((i + 2) % 8)));
    return r + cells;
}

std::vector<Cell> walk(const std::string& row, const std::vector<ArKind>& kinds) {
    std::vector<Cell> out;
    wire::walk_raw_cells(std::span(reinterpret_cast<const uint8_t*>(row.data()), row.size()), kinds,
                         [&](size_t i, Cell c) {
                             EXPECT_EQ(i, out.size());
                             out.push_back(c);
                         });
    return out;
}

TEST(MyRowWalk, CellsAndNullBitmaps) {
    const std::vector<ArKind> six{{A::TinyInt}, {A::SmallInt}, {A::Int}, {A::BigInt}, {A::Text}, {A::DateTime}};
    const std::string cells = bytes({0x7F}) + bytes({1, 0}) + le32s(-5) + le64s(9) + bytes({3, 'a', 'b', 'c'}) +
                              bytes({7}) + dt_cell(2020, 5, 6, 7, 8, 9);
    const std::string row = row_of(6, {}, cells);
    ASSERT_EQ(row.size(), 2 + cells.size());  // six columns: one bitmap byte
    const auto got = walk(row, six);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(*got[0], bytes({0x7F}));
    EXPECT_EQ(*got[2], le32s(-5));
    EXPECT_EQ(*got[4], "abc");
    EXPECT_EQ(*got[5], dt_cell(2020, 5, 6, 7, 8, 9));  // without its length byte

    // Column 0's NULL bit is bit 2 of the first bitmap byte.
    const std::string row0 = row_of(6, {0}, cells.substr(1));
    const auto null0 = walk(row0, six);
    EXPECT_FALSE(null0[0].has_value());
    EXPECT_EQ(*null0[1], bytes({1, 0}));

    // Seven columns: two bitmap bytes, column 6's bit is bit 0 of the second.
    std::vector<ArKind> seven = six;
    seven.push_back({A::Date});
    const std::string r7 = row_of(7, {6}, cells);
    EXPECT_EQ(static_cast<unsigned char>(r7[2]), 0x01);
    const auto got7 = walk(r7, seven);
    EXPECT_FALSE(got7[6].has_value());

    // Every column NULL: the header and bitmap alone.
    EXPECT_EQ(walk(row_of(6, {0, 1, 2, 3, 4, 5}, ""), six).size(), 6u);
    // No column: a two-byte row walks, a one-byte row does not.
    EXPECT_TRUE(walk(std::string(2, '\0'), {}).empty());
    EXPECT_EQ(transfer_message([] { (void)walk(std::string(1, '\0'), {}); }), "mysql wire: truncated row");

    // A zero date's length byte 0 gives the empty cell.
    const std::string zero_row = row_of(1, {}, bytes({0}));
    const auto zero = walk(zero_row, {{A::Date}});
    ASSERT_TRUE(zero[0].has_value());
    EXPECT_TRUE(zero[0]->empty());
}

TEST(MyRowWalk, TruncationsAreRefused) {
    struct Case {
        std::string row;
        std::vector<ArKind> kinds;
    };
    const Case cases[] = {
        {row_of(1, {}, bytes({1, 2, 3})), {{A::Int}}},
        {row_of(1, {}, bytes({5, 'a', 'b'})), {{A::Text}}},
        {row_of(1, {}, ""), {{A::Text}}},
        {row_of(1, {}, bytes({7, 1, 2})), {{A::DateTime}}},
        {row_of(1, {}, ""), {{A::Date}}},
        {row_of(2, {}, bytes({1})), {{A::TinyInt}, {A::TinyInt}}},
        {std::string(1, '\0'), {{A::TinyInt}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transfer_message([&] { (void)walk(c.row, c.kinds); }), "mysql wire: truncated row");
    }
}

// The Arrow cell of each kind, from the cell bytes the walk or the pooled
// client hands over.
TEST(MyArrowCells, TableOfKinds) {
    using arrowcol::ArrowCell;
    using arrowcol::BinaryCell;
    using arrowcol::Days;
    using arrowcol::Micros;
    const auto u64max = static_cast<__int128>(std::numeric_limits<uint64_t>::max());
    struct Case {
        ArKind kind;
        std::string cell;
        ArrowCell want;
    };
    const std::string text = "h\xC3\xA9llo";
    const std::string blob = bytes({0, 0xFF, 0x10});
    const std::vector<Case> cases{
        {{A::TinyInt}, bytes({0xFF}), int16_t{-1}},
        {{A::TinyIntUnsigned}, bytes({0xFF}), int16_t{255}},
        {{A::SmallInt}, bytes({0x00, 0x80}), int16_t{-32768}},
        {{A::Year}, bytes({0xE4, 0x07}), int16_t{2020}},
        {{A::SmallIntUnsigned}, bytes({0xFF, 0xFF}), int32_t{65535}},
        {{A::Int}, le32s(-7), int32_t{-7}},
        {{A::IntUnsigned}, le32s(-1), int64_t{4294967295}},
        {{A::BigInt}, le64s(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min()},
        {{A::BigIntUnsigned}, le64s(-1), u64max},
        {{A::Float},
         [] {
             std::string s(4, '\0');
             const float f = 1.5f;
             std::memcpy(s.data(), &f, 4);
             return s;
         }(),
         1.5f},
        {{A::Double},
         [] {
             std::string s(8, '\0');
             const double d = -0.25;
             std::memcpy(s.data(), &d, 8);
             return s;
         }(),
         -0.25},
        {{A::Decimal, 3}, "-12.5", __int128{-12500}},
        {{A::Decimal, 0}, "18446744073709551616", u64max + 1},
        {{A::Date}, date_cell(1969, 12, 31), Days{-1}},
        {{A::DateTime}, dt_cell(1970, 1, 2, 0, 0, 1, 250000), Micros{86401250000}},
        {{A::DateTime}, date_cell(2000, 1, 1), Micros{int64_t{946684800} * 1000000}},
        // A zero date, on either plane an empty cell, reads as NULL.
        {{A::Date}, "", std::monostate{}},
        {{A::DateTime}, "", std::monostate{}},
        {{A::Text}, text, std::string_view(text)},
        {{A::Bytes}, blob, BinaryCell{blob}},
    };
    for (const Case& c : cases) {
        const ArrowCell got = wire::ar_cell(c.cell, c.kind);
        ASSERT_EQ(got.index(), c.want.index()) << static_cast<int>(c.kind.tag);
        std::visit(
            [&](const auto& w) {
                using W = std::decay_t<decltype(w)>;
                const W& g = std::get<W>(got);
                if constexpr (std::is_same_v<W, Days> || std::is_same_v<W, Micros> || std::is_same_v<W, BinaryCell>) {
                    EXPECT_EQ(g.v, w.v) << static_cast<int>(c.kind.tag);
                } else if constexpr (!std::is_same_v<W, std::monostate>) {
                    EXPECT_TRUE(g == w) << static_cast<int>(c.kind.tag);
                }
            },
            c.want);
    }
    // Text and bytes borrow the cell.
    EXPECT_EQ(std::get<std::string_view>(wire::ar_cell(text, {A::Text})).data(), text.data());
}

TEST(MyArrowCells, Refusals) {
    EXPECT_EQ(transfer_message([] { (void)wire::ar_cell(bytes({1, 2, 3}), {A::Int}); }), "mysql cell width 3 (want 4)");
    EXPECT_EQ(transfer_message([] { (void)wire::ar_cell(bytes({1}), {A::SmallIntUnsigned}); }),
              "mysql cell width 1 (want 2)");
    EXPECT_EQ(transfer_message([] { (void)wire::ar_cell("1.25", {A::Decimal, 1}); }), "malformed decimal '1.25'");
    EXPECT_EQ(transfer_message([] { (void)wire::ar_cell(bytes({0, 0, 1}), {A::Date}); }), "malformed/zero binary DATE");
}

// Binary rows walked into a builder, NULLs included, sealed into one batch.
TEST(MyArrowCells, RowsIntoTheBuilder) {
    using arrowcol::ColumnKind;
    using arrowcol::Kind;
    const std::vector<ArKind> kinds{{A::TinyIntUnsigned}, {A::BigIntUnsigned}, {A::Text}, {A::Date}};
    arrowcol::BatchBuilder builder({{Kind::Int16}, {Kind::Decimal, 20, 0}, {Kind::Text}, {Kind::Date}}, 1 << 20);
    auto push = [&](const std::string& row) {
        wire::walk_raw_row(std::span(reinterpret_cast<const uint8_t*>(row.data()), row.size()), kinds, builder);
        builder.end_row();
    };
    push(row_of(4, {}, bytes({200}) + le64s(-1) + bytes({2, 'o', 'k'}) + bytes({4}) + date_cell(1970, 1, 3)));
    push(row_of(4, {1, 2}, bytes({7}) + bytes({0})));  // a zero date: its length byte 0
    const arrowcol::ArrowBatch batch = builder.seal();
    ASSERT_EQ(batch.rows, 2u);
    ASSERT_EQ(batch.columns.size(), 4u);
    int16_t small[2];
    std::memcpy(small, batch.columns[0].values.data(), 4);
    EXPECT_EQ(small[0], 200);
    EXPECT_EQ(small[1], 7);
    __int128 big;
    std::memcpy(&big, batch.columns[1].values.data(), 16);
    EXPECT_TRUE(big == static_cast<__int128>(std::numeric_limits<uint64_t>::max()));
    const auto valid = [&](size_t c, size_t r) {
        const auto& v = batch.columns[c].validity;
        return !v || ((v->data()[r / 8] >> (r % 8)) & 1) != 0;
    };
    EXPECT_TRUE(valid(1, 0));
    EXPECT_FALSE(valid(1, 1));
    EXPECT_FALSE(valid(2, 1));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(batch.columns[2].bytes.data()), 2), "ok");
    int32_t days;
    std::memcpy(&days, batch.columns[3].values.data(), 4);
    EXPECT_EQ(days, 2);
    EXPECT_TRUE(valid(3, 0));
    EXPECT_FALSE(valid(3, 1));
}

}  // namespace
}  // namespace quarry::wire::mycell
