#include "core/wire/codec/rowbinary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "copy_gen.h"
#include "copy_stream.h"
#include "error_text.h"

namespace quarry::wire::rowbinary {
namespace {

using quarry::testing::be16;
using quarry::testing::be32;
using quarry::testing::be64;
using quarry::testing::Cell;
using quarry::testing::copy_stream;
using quarry::testing::f4;
using quarry::testing::f8;
using quarry::testing::numeric;
using quarry::testing::transfer_message;
using Tag = RbKind::Tag;

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

std::string field_of(RbKind kind, const std::string& value) {
    std::string out;
    transcode_field(RbColumn{kind, false}, value, out);
    return out;
}

TEST(RowBinaryType, FromPostgresTypeNames) {
    struct Case {
        const char* udt;
        std::optional<int32_t> p, s;
        std::optional<RbKind> kind;
    };
    const Case cases[] = {
        {"int2", {}, {}, RbKind::fixed(2)},
        {"int4", {}, {}, RbKind::fixed(4)},
        {"float4", {}, {}, RbKind::fixed(4)},
        {"int8", {}, {}, RbKind::fixed(8)},
        {"float8", {}, {}, RbKind::fixed(8)},
        {"bool", {}, {}, RbKind::of(Tag::Bool)},
        {"date", {}, {}, RbKind::of(Tag::Date)},
        {"timestamp", {}, {}, RbKind::of(Tag::Timestamp)},
        {"timestamptz", {}, {}, RbKind::of(Tag::Timestamp)},
        {"numeric", 9, 2, RbKind::decimal(4, 2)},
        {"numeric", 10, 2, RbKind::decimal(8, 2)},
        {"numeric", 18, 2, RbKind::decimal(8, 2)},
        {"numeric", 19, 0, RbKind::decimal(16, 0)},
        {"numeric", 38, 2, RbKind::decimal(16, 2)},
        {"numeric", 5, -2, RbKind::decimal(4, 0)},
        {"numeric", 39, 2, std::nullopt},
        {"numeric", {}, {}, RbKind::of(Tag::NumericDouble)},
        {"numeric", 20, {}, RbKind::of(Tag::NumericDouble)},
        {"text", {}, {}, RbKind::of(Tag::String)},
        {"name", {}, {}, RbKind::of(Tag::String)},
        {"json", {}, {}, RbKind::of(Tag::String)},
        {"varchar", {}, {}, RbKind::of(Tag::String)},
        {"bpchar", {}, {}, RbKind::of(Tag::String)},
        {"jsonb", {}, {}, RbKind::of(Tag::Jsonb)},
        {"uuid", {}, {}, RbKind::of(Tag::Uuid)},
        {"bytea", {}, {}, std::nullopt},
        {"interval", {}, {}, std::nullopt},
        {"_int4", {}, {}, std::nullopt},
        {"INT4", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rb_type(c.udt, c.p, c.s), c.kind) << c.udt;
}

// Byte tables from the RowBinary format's documentation, produced from the
// PostgreSQL binary form of the same values.
TEST(RowBinaryField, GoldenBytesFromTheFormatDocumentation) {
    struct Case {
        const char* what;
        RbKind kind;
        std::string pg;
        std::string rb;
    };
    const Case cases[] = {
        {"Int16 1", RbKind::fixed(2), be16(1), bytes({0x01, 0x00})},
        {"Int16 3", RbKind::fixed(2), be16(3), bytes({0x03, 0x00})},
        {"Int32 42", RbKind::fixed(4), be32(42), bytes({0x2A, 0x00, 0x00, 0x00})},
        {"Int64 -7", RbKind::fixed(8), be64(-7), bytes({0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"Int64 500", RbKind::fixed(8), be64(500), bytes({0xF4, 0x01, 0, 0, 0, 0, 0, 0})},
        {"Float32 1.25", RbKind::fixed(4), f4(1.25f), bytes({0x00, 0x00, 0xA0, 0x3F})},
        {"Float64 100.5", RbKind::fixed(8), f8(100.5), bytes({0, 0, 0, 0, 0x00, 0x20, 0x59, 0x40})},
        {"Bool true", RbKind::of(Tag::Bool), bytes({1}), bytes({0x01})},
        {"Bool false", RbKind::of(Tag::Bool), bytes({0}), bytes({0x00})},
        {"Date32 2024-01-15", RbKind::of(Tag::Date), be32(19737 - 10957), bytes({0x19, 0x4D, 0x00, 0x00})},
        {"Date32 1900-01-01", RbKind::of(Tag::Date), be32(-25567 - 10957), bytes({0x21, 0x9C, 0xFF, 0xFF})},
        {"Date32 2000-01-01", RbKind::of(Tag::Date), be32(0), bytes({0xCD, 0x2A, 0x00, 0x00})},
        {"DateTime64(6) 2024-01-15 10:30:00.123456", RbKind::of(Tag::Timestamp),
         be64(1705314600123456 - 946684800000000), bytes({0x40, 0x7C, 0xF8, 0x7E, 0xF9, 0x0E, 0x06, 0x00})},
        {"DateTime64(6) 2000-01-01", RbKind::of(Tag::Timestamp), be64(0),
         bytes({0x00, 0xE0, 0x37, 0x3B, 0x01, 0x5D, 0x03, 0x00})},
        {"Decimal32(2) 123.45", RbKind::decimal(4, 2), numeric("123.45"), bytes({0x39, 0x30, 0x00, 0x00})},
        {"Decimal(10,2) 123.45", RbKind::decimal(8, 2), numeric("123.45"), bytes({0x39, 0x30, 0, 0, 0, 0, 0, 0})},
        {"Int128 100", RbKind::decimal(16, 0), numeric("100"),
         bytes({0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"Decimal128 -1", RbKind::decimal(16, 0), numeric("-1"),
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"Float64 from numeric 100.5", RbKind::of(Tag::NumericDouble), numeric("100.50"),
         bytes({0, 0, 0, 0, 0x00, 0x20, 0x59, 0x40})},
        {"String foobar", RbKind::of(Tag::String), "foobar", bytes({0x06, 0x66, 0x6f, 0x6f, 0x62, 0x61, 0x72})},
        {"String empty", RbKind::of(Tag::String), "", bytes({0x00})},
        {"String from jsonb", RbKind::of(Tag::Jsonb), "\x01{}", bytes({0x02, '{', '}'})},
        {"UUID 61f0c404-5cb3-11e7-907b-a6006ad3dba0", RbKind::of(Tag::Uuid),
         bytes({0x61, 0xf0, 0xc4, 0x04, 0x5c, 0xb3, 0x11, 0xe7, 0x90, 0x7b, 0xa6, 0x00, 0x6a, 0xd3, 0xdb, 0xa0}),
         bytes({0xE7, 0x11, 0xB3, 0x5C, 0x04, 0xC4, 0xF0, 0x61, 0xA0, 0xDB, 0xD3, 0x6A, 0x00, 0xA6, 0x7B, 0x90})},
    };
    for (const Case& c : cases) EXPECT_EQ(field_of(c.kind, c.pg), c.rb) << c.what;

    // LEB128 lengths: 200 takes two bytes, 16384 three.
    EXPECT_EQ(field_of(RbKind::of(Tag::String), std::string(200, 'a')).substr(0, 2), bytes({0xC8, 0x01}));
    EXPECT_EQ(field_of(RbKind::of(Tag::String), std::string(16384, 'a')).substr(0, 3), bytes({0x80, 0x80, 0x01}));
}

TEST(RowBinaryField, NullableMarkers) {
    // Nullable(UInt32): 42 then NULL, as the documentation shows them.
    const std::string stream = copy_stream({{be32(42)}, {std::nullopt}});
    Transcoder t({RbColumn{RbKind::fixed(4), true}});
    std::string out;
    t.push(stream, out);
    EXPECT_EQ(out, bytes({0x00, 0x2A, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(t.take_tuples(), 2u);
    EXPECT_EQ(t.take_tuples(), 0u);
    EXPECT_TRUE(t.finished());
}

TEST(RowBinaryField, Refusals) {
    const auto err = [](RbKind kind, const std::string& value) {
        return transfer_message([&] { (void)field_of(kind, value); });
    };
    EXPECT_EQ(err(RbKind::fixed(4), "abc"), "field width 3 != 4");
    EXPECT_EQ(err(RbKind::of(Tag::Date), "abc"), "pg binary COPY: malformed date field");
    EXPECT_EQ(err(RbKind::of(Tag::Date), be32(INT32_MAX)),
              "pg binary COPY: date 'infinity' has no ClickHouse Date32 value — cast the column to text in a "
              "source view, or filter those rows");
    EXPECT_EQ(err(RbKind::of(Tag::Date), be32(INT32_MIN)), err(RbKind::of(Tag::Date), be32(INT32_MAX)));
    const std::string no_date =
        "a date before year 1 or after year 9999 has no ClickHouse value — filter those rows, or cast the column to "
        "text in a source view";
    EXPECT_EQ(err(RbKind::of(Tag::Date), be32(INT32_MAX - 5)), no_date);
    // Days since 2000-01-01: 0001-01-01 and 9999-12-31 are the ends ClickHouse holds.
    EXPECT_EQ(err(RbKind::of(Tag::Date), be32(-730120)), no_date);
    EXPECT_EQ(err(RbKind::of(Tag::Date), be32(2921940)), no_date);
    EXPECT_EQ(err(RbKind::of(Tag::Timestamp), be32(0)), "pg binary COPY: malformed timestamp field");
    EXPECT_EQ(err(RbKind::of(Tag::Timestamp), be64(INT64_MIN)),
              "pg binary COPY: timestamp 'infinity' has no ClickHouse DateTime64 value — cast the column to "
              "text in a source view, or filter those rows");
    EXPECT_EQ(err(RbKind::of(Tag::Timestamp), be64(INT64_MAX)), err(RbKind::of(Tag::Timestamp), be64(INT64_MIN)));
    const std::string no_time =
        "a timestamp before year 1 or after year 9999 has no ClickHouse value — filter those rows, or cast the "
        "column to text in a source view";
    EXPECT_EQ(err(RbKind::of(Tag::Timestamp), be64(INT64_MAX - 5)), no_time);
    // Microseconds since 2000-01-01.
    EXPECT_EQ(err(RbKind::of(Tag::Timestamp), be64(-63082281600000001)), no_time);
    EXPECT_EQ(err(RbKind::of(Tag::Timestamp), be64(252455615999999999 + 1)), no_time);
    EXPECT_EQ(err(RbKind::of(Tag::Jsonb), ""), "pg binary COPY: malformed jsonb version field");
    EXPECT_EQ(err(RbKind::of(Tag::Jsonb), "\x02{}"), "pg binary COPY: malformed jsonb version field");
    EXPECT_EQ(err(RbKind::of(Tag::Uuid), std::string(15, 'u')), "pg binary COPY: malformed uuid field");
    EXPECT_EQ(err(RbKind::of(Tag::NumericDouble), quarry::testing::numeric_raw(0, 0, 0xC000, 0)),
              "pg binary COPY: malformed numeric NaN field");
    // A value wider than the column's integer is refused, not cut to its low bytes.
    EXPECT_EQ(err(RbKind::decimal(4, 2), numeric("21474836.48")), "pg binary COPY: malformed numeric overflow field");
    EXPECT_EQ(field_of(RbKind::decimal(4, 2), numeric("21474836.47")), bytes({0xFF, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(err(RbKind::decimal(8, 0), numeric("9223372036854775808")),
              "pg binary COPY: malformed numeric overflow field");
    // Decimal places the column's scale lacks are refused, not cut off;
    // trailing zeros past the scale are no digits lost.
    const std::string cut =
        "a numeric with more decimal places than the column's scale 2 would lose digits — widen the destination "
        "column's scale, or round the value in a source view";
    EXPECT_EQ(err(RbKind::decimal(8, 2), numeric("1.235")), cut);
    EXPECT_EQ(err(RbKind::decimal(8, 2), numeric("-0.0001")), cut);
    EXPECT_EQ(field_of(RbKind::decimal(8, 2), numeric("1.2300")), bytes({0x7B, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(field_of(RbKind::decimal(4, 0), numeric("-7.000")), bytes({0xF9, 0xFF, 0xFF, 0xFF}));
}

// A numeric into Float64 is the double nearest to it, the one ClickHouse
// reads from the number's text, also where dividing a rounded integer by a
// rounded power of ten lands one step off.
TEST(RowBinaryField, NumericDoubleIsTheNearestDouble) {
    for (const char* text : {"-221.133299579040885", "5235.2916082182785", "1.23456789012345678", "-0.1",
                             "12345678901234567890123456789012345678", "0.00000000000000000000000000000000000001",
                             "-21230834144105719999.5", "0", "100.50"}) {
        const double want = std::strtod(text, nullptr);
        uint64_t bits;
        std::memcpy(&bits, &want, 8);
        std::string le;
        for (int i = 0; i < 8; ++i) le += static_cast<char>(bits >> (8 * i));
        EXPECT_EQ(field_of(RbKind::of(Tag::NumericDouble), numeric(text)), le) << text;
    }
}

std::vector<RbColumn> three_cols(bool nullable_text) {
    return {RbColumn{RbKind::fixed(4), true, "n"}, RbColumn{RbKind::of(Tag::String), nullable_text, "s"},
            RbColumn{RbKind::of(Tag::Bool), false, "b"}};
}

TEST(RowBinaryTuple, StatusAndCutBack) {
    const auto cols = three_cols(false);
    std::string tuple;
    quarry::testing::append_tuple({be32(7), std::string("hi"), std::string(1, '\1')}, tuple);
    std::string out = "keep";
    for (size_t n = 0; n < tuple.size(); ++n) {
        const auto st = try_tuple_at(cols, tuple.substr(0, n), out);
        EXPECT_EQ(st.status, pgcopy::TupleStatus::Incomplete) << n;
        EXPECT_EQ(st.consumed, 0u);
        EXPECT_EQ(out, "keep") << n;  // an incomplete tuple leaves nothing behind
    }
    const auto st = try_tuple_at(cols, tuple + "more", out);
    EXPECT_EQ(st.status, pgcopy::TupleStatus::Row);
    EXPECT_EQ(st.consumed, tuple.size());
    EXPECT_EQ(out, "keep" + bytes({0x00, 0x07, 0, 0, 0, 0x02, 'h', 'i', 0x01}));

    const auto trailer = try_tuple_at(cols,
                                      "\xff\xff"
                                      "junk",
                                      out);
    EXPECT_EQ(trailer.status, pgcopy::TupleStatus::Trailer);
    EXPECT_EQ(trailer.consumed, 2u);

    std::string empty;
    quarry::testing::append_tuple({}, empty);
    const auto zero = try_tuple_at({}, empty, out);
    EXPECT_EQ(zero.status, pgcopy::TupleStatus::Row);
    EXPECT_EQ(zero.consumed, 2u);
}

TEST(RowBinaryTuple, Refusals) {
    const auto cols = three_cols(false);
    const auto err = [&](const std::string& tuple) {
        std::string out = "keep";
        const std::string msg = transfer_message([&] { (void)try_tuple_at(cols, tuple, out); });
        EXPECT_EQ(out, "keep") << msg;  // the row is cut back
        return msg;
    };
    std::string null_text;
    quarry::testing::append_tuple({be32(1), std::nullopt, std::string(1, '\0')}, null_text);
    EXPECT_EQ(err(null_text),
              "column s holds a NULL, but its ClickHouse column is not Nullable (the cursor and the "
              "sorting key's columns never are) — filter those rows in a source view, or choose a "
              "cursor and order_by without NULLs");
    EXPECT_EQ(err(be16(3) + be32(4) + be32(1) + be32(-2)), "pg binary COPY: negative field length -2");
    EXPECT_EQ(err(be16(2) + be32(4) + be32(1)), "pg binary COPY: tuple has 2 fields, expected 3");
    EXPECT_EQ(err(be16(-5)), "pg binary COPY: tuple has -5 fields, expected 3");

    // The NULL of a nullable column is the marker 1 alone.
    std::string out;
    EXPECT_EQ(try_tuple_at(three_cols(true), null_text, out).status, pgcopy::TupleStatus::Row);
    EXPECT_EQ(out, bytes({0x00, 0x01, 0, 0, 0, 0x01, 0x00}));
}

TEST(RowBinaryTranscoder, HeaderExtensionTrailerAndLaterInput) {
    const std::vector<RbColumn> cols{RbColumn{RbKind::fixed(2), false}};
    const std::string plain = copy_stream({{be16(1)}, {be16(2)}});
    const std::string body = plain.substr(19);
    const std::string ext = plain.substr(0, 15) + be32(6) + "EXTEXT" + body;
    for (const std::string& s : {plain, ext}) {
        Transcoder t(cols);
        std::string out;
        // The header is cut inside its signature.
        t.push(s.substr(0, 5), out);
        t.push(s.substr(5, 12), out);
        EXPECT_EQ(out, "");
        t.push(s.substr(17) + "garbage after the trailer", out);
        t.push("more garbage", out);
        EXPECT_EQ(out, bytes({1, 0, 2, 0}));
        EXPECT_EQ(t.take_tuples(), 2u);
        EXPECT_TRUE(t.finished());
    }
    Transcoder bad(cols);
    std::string out;
    std::string wrong = plain;
    wrong[3] = 'X';
    EXPECT_EQ(transfer_message([&] { bad.push(wrong, out); }), "pg binary COPY: bad header");
}

// Whole, one byte at a time and in random cuts, the output is the same.
TEST(RowBinaryTranscoder, SplitInvariance) {
    using quarry::testing::GenCol;
    const std::vector<GenCol> gen_cols = {
        {"int2"},
        {"int4", {}, {}, false},
        {"int8"},
        {"float4"},
        {"float8"},
        {"bool"},
        {"date"},
        {"timestamp"},
        {"timestamptz"},
        {"numeric", 9, 2},
        {"numeric", 18, 4},
        {"numeric", 38, 10},
        {"numeric"},
        {"text"},
        {"varchar", {}, {}, false},
        {"bpchar"},
        {"name"},
        {"json"},
        {"jsonb"},
        {"uuid"},
    };
    std::vector<RbColumn> cols;
    for (const GenCol& g : gen_cols) cols.push_back(RbColumn{*rb_type(g.udt, g.p, g.s), g.nullable});
    quarry::testing::TupleGen gen(11);

    for (const bool huge : {false, true}) {
        std::vector<std::vector<Cell>> rows;
        for (int i = 0; i < (huge ? 500 : 150); ++i) rows.push_back(gen.row(gen_cols, huge));
        const std::string stream = copy_stream(rows);
        const auto run = [&](const std::vector<size_t>& cuts) {
            Transcoder t(cols);
            std::string out;
            quarry::testing::feed(stream, cuts, [&](std::string_view piece) { t.push(piece, out); });
            EXPECT_TRUE(t.finished());
            EXPECT_EQ(t.take_tuples(), rows.size());
            return out;
        };
        const std::string whole = run({});
        ASSERT_GT(whole.size(), 0u);
        if (!huge) {
            EXPECT_EQ(run(quarry::testing::one_byte_cuts(stream.size())), whole);
        }
        for (int round = 0; round < (huge ? 4 : 20); ++round) {
            EXPECT_EQ(run(quarry::testing::random_cuts(stream.size(), gen.rng())), whole) << round;
        }
        // Row by row with try_tuple_at gives the same bytes.
        std::string direct;
        std::string_view rest = std::string_view(stream).substr(19);
        for (size_t i = 0; i < rows.size(); ++i) rest.remove_prefix(try_tuple_at(cols, rest, direct).consumed);
        EXPECT_EQ(direct, whole);
    }
}

}  // namespace
}  // namespace quarry::wire::rowbinary
