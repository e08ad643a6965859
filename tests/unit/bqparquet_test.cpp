#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/bqparquet_text.h"
#include "core/wire/codec/parquet_mapping.h"
#include "platform/parquet/metadata.h"

namespace quarry::wire {
namespace {

namespace pq = platform::parquet;
using Tag = Delivered::Tag;

// A binary COPY stream under construction.
struct Copy {
    std::vector<uint8_t> b;

    Copy& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    Copy& be(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Copy& header() {
        static const char sig[] = "PGCOPY\n\xff\r\n";
        b.insert(b.end(), sig, sig + 10);
        b.push_back(0);
        return be(0, 4).be(0, 4);
    }
    Copy& tuple(int16_t n) { return be(static_cast<uint16_t>(n), 2); }
    Copy& null() { return be(0xFFFFFFFF, 4); }
    Copy& i16(int16_t v) { return be(2, 4).be(static_cast<uint16_t>(v), 2); }
    Copy& i32(int32_t v) { return be(4, 4).be(static_cast<uint32_t>(v), 4); }
    Copy& i64(int64_t v) { return be(8, 4).be(static_cast<uint64_t>(v), 8); }
    Copy& bytes(std::string_view v) {
        be(v.size(), 4);
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // A NUMERIC field from its base-10000 digits.
    Copy& numeric(std::vector<uint16_t> digits, int16_t weight, bool negative, uint16_t dscale) {
        be(8 + 2 * digits.size(), 4).be(digits.size(), 2).be(static_cast<uint16_t>(weight), 2);
        be(negative ? 0x4000 : 0, 2).be(dscale, 2);
        for (auto d : digits) be(d, 2);
        return *this;
    }
    Copy& trailer() { return be(0xFFFF, 2); }
};

ParquetEncoder encoder(std::vector<Delivered> kinds, std::optional<ParquetCursor> cursor = std::nullopt,
                       std::optional<size_t> key = std::nullopt, RowGroupSize rg = RowGroupSize::Mib24,
                       std::optional<std::vector<int32_t>> ids = std::nullopt,
                       ParquetTarget target = ParquetTarget{"BigQuery"}) {
    std::vector<std::string> names;
    for (size_t i = 0; i < kinds.size(); ++i) names.push_back("c" + std::to_string(i));
    return ParquetEncoder::new_ext(names, std::move(kinds), cursor, std::move(ids), key, rg, target);
}

pq::FileMetadata finish(ParquetEncoder& e) {
    (void)e.finish_file();
    const auto bytes = e.out().take_all();
    return pq::read_file_metadata(bytes);
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return std::string(error_kind_name(e.kind())) + ": " + e.message();
    }
    return "no error";
}

std::string le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(ParquetField, MapsEveryDeliveredType) {
    struct Case {
        Delivered kind;
        pq::PhysicalType type;
        pq::LogicalType logical;
        int32_t length;
    };
    using K = pq::LogicalType::Kind;
    const Case cases[] = {
        {Delivered::integer(2), pq::PhysicalType::Int64, {}, 0},
        {Delivered::integer(8, true), pq::PhysicalType::Int64, {}, 0},
        {Delivered::of(Tag::Float32), pq::PhysicalType::Float, {}, 0},
        {Delivered::of(Tag::Float64), pq::PhysicalType::Double, {}, 0},
        {Delivered::decimal(0, 0), pq::PhysicalType::FixedLenByteArray, pq::LogicalType::decimal(38, 0), 16},
        {Delivered::decimal(40, 45), pq::PhysicalType::FixedLenByteArray, pq::LogicalType::decimal(38, 38), 16},
        {Delivered::decimal(10, 2), pq::PhysicalType::FixedLenByteArray, pq::LogicalType::decimal(10, 2), 16},
        // A scale above the precision widens the precision: no digit is cut.
        {Delivered::decimal(3, 5), pq::PhysicalType::FixedLenByteArray, pq::LogicalType::decimal(5, 5), 16},
        {Delivered::of(Tag::Bool), pq::PhysicalType::Boolean, {}, 0},
        {Delivered::of(Tag::Date), pq::PhysicalType::Int32, pq::LogicalType::of(K::Date), 0},
        {Delivered::datetime(true), pq::PhysicalType::Int64, pq::LogicalType::timestamp(true, pq::TimeUnit::Micros), 0},
        {Delivered::datetime(false), pq::PhysicalType::Int64, pq::LogicalType::timestamp(false, pq::TimeUnit::Micros),
         0},
        {Delivered::of(Tag::Uuid), pq::PhysicalType::ByteArray, pq::LogicalType::of(K::String), 0},
        {Delivered::of(Tag::Json), pq::PhysicalType::ByteArray, pq::LogicalType::of(K::String), 0},
        {Delivered::of(Tag::Text), pq::PhysicalType::ByteArray, pq::LogicalType::of(K::String), 0},
        {Delivered::of(Tag::Bytes), pq::PhysicalType::ByteArray, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(delivered_debug(c.kind));
        const pq::Field f = parquet_field("col", c.kind, 42, DecimalStore::Fixed16);
        EXPECT_EQ(f.name, "col");
        EXPECT_EQ(f.field_id, 42);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.logical, c.logical);
        EXPECT_EQ(f.type_length, c.length);
    }
}

TEST(ParquetColOk, AcceptsTheListedNamesOnly) {
    for (const char* ok :
         {"int",      "set",      "int2",     "int4",     "int8",      "bool",      "date",       "uuid",
          "json",     "text",     "name",     "char",     "enum",      "year",      "time",       "jsonb",
          "float",    "float4",   "float8",   "bpchar",   "bigint",    "double",    "varchar",    "tinyint",
          "smallint", "datetime", "tinytext", "longtext", "timestamp", "mediumint", "mediumtext", "timestamptz"}) {
        EXPECT_TRUE(parquet_col_ok(ok, std::nullopt)) << ok;
    }
    for (const char* no : {"bytea", "blob", "integer", "real", "interval", "inet", "_int4", "character varying",
                           "NUMERIC", "Int", "int4 ", ""}) {
        EXPECT_FALSE(parquet_col_ok(no, 10)) << no;
    }
    EXPECT_FALSE(parquet_col_ok("numeric", std::nullopt));
    EXPECT_TRUE(parquet_col_ok("numeric", 38));
    EXPECT_TRUE(parquet_col_ok("decimal", 1));
    EXPECT_FALSE(parquet_col_ok("numeric", 39));
    EXPECT_FALSE(parquet_col_ok("numeric", 0));
}

TEST(ParquetColOk, BinaryColumnsPassWhereTheDestinationCarriesThem) {
    using enum BinaryCols;
    for (const char* bin : {"bytea", "blob", "tinyblob", "mediumblob", "longblob", "binary", "varbinary"}) {
        EXPECT_FALSE(parquet_col_ok(bin, std::nullopt, Refused)) << bin;
        EXPECT_TRUE(parquet_col_ok(bin, std::nullopt, Carried)) << bin;
    }
    // The rest of the rule stays as it is.
    for (const char* no : {"bit", "geometry", "interval", "_bytea", "BYTEA"})
        EXPECT_FALSE(parquet_col_ok(no, std::nullopt, Carried)) << no;
    EXPECT_FALSE(parquet_col_ok("numeric", std::nullopt, Carried));
    EXPECT_TRUE(parquet_col_ok("text", std::nullopt, Carried));
}

TEST(ParquetWatermarkText, RendersDatesAndTimestamps) {
    EXPECT_EQ(render_date_days(0), "1970-01-01");
    EXPECT_EQ(render_date_days(-1), "1969-12-31");
    EXPECT_EQ(render_date_days(-719528), "0000-01-01");
    EXPECT_EQ(render_date_days(-719529), "-0001-12-31");
    EXPECT_EQ(render_date_days(2932897), "+10000-01-01");
    EXPECT_EQ(render_ts_micros(1700000000120000, true), "2023-11-14 22:13:20.12+00");
    EXPECT_EQ(render_ts_micros(0, false), "1970-01-01 00:00:00");
    EXPECT_EQ(render_ts_micros(-1, false), "1969-12-31 23:59:59.999999");
    EXPECT_EQ(render_ts_micros(500000, false), "1970-01-01 00:00:00.5");
    EXPECT_EQ(render_ts_micros(1, false), "1970-01-01 00:00:00.000001");
    // Year 262142 ends on day 95026236; the next day is out of range.
    EXPECT_EQ(render_date_days(95026236), "+262142-12-31");
    EXPECT_EQ(error_of([] { (void)render_date_days(95026237); }),
              "Transfer: pg binary COPY: unexpected cursor date range");
    EXPECT_EQ(error_of([] { (void)render_date_days(INT64_MIN); }),
              "Transfer: pg binary COPY: unexpected cursor date range");
    EXPECT_EQ(error_of([] { (void)render_ts_micros(INT64_MAX, true); }),
              "Transfer: pg binary COPY: unexpected cursor ts range");
}

TEST(SharedBuf, HandsOverReadyPiecesAndTheRest) {
    SharedBuf a;
    SharedBuf b = a;  // copies share the vector
    EXPECT_TRUE(b.take_all().empty());
    std::vector<uint8_t> piece(SharedBuf::kReadyBytes - 1, 7);
    EXPECT_EQ(a.write(piece), piece.size());
    EXPECT_FALSE(b.take_ready());
    EXPECT_EQ(b.size(), piece.size());
    const uint8_t one = 8;
    (void)a.write(std::span<const uint8_t>(&one, 1));
    const auto ready = b.take_ready();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->size(), SharedBuf::kReadyBytes);
    EXPECT_EQ(ready->back(), 8);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(a.take_all().empty());
}

TEST(SharedBuf, ALoaderDrainsWhileTheWriterAppends) {
    // The writer appends numbered bytes from one thread while another takes
    // ready pieces: every byte arrives once, in order.
    SharedBuf buf;
    constexpr size_t kTotal = 3 * SharedBuf::kReadyBytes + 12345;
    std::thread writer([w = buf]() mutable {
        std::vector<uint8_t> chunk(4096);
        for (size_t off = 0; off < kTotal; off += chunk.size()) {
            const size_t n = std::min(chunk.size(), kTotal - off);
            for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((off + i) % 251);
            (void)w.write(std::span<const uint8_t>(chunk.data(), n));
        }
    });
    std::vector<uint8_t> got;
    while (got.size() < kTotal) {
        if (auto piece = buf.take_ready()) {
            EXPECT_GE(piece->size(), SharedBuf::kReadyBytes);
            got.insert(got.end(), piece->begin(), piece->end());
        } else if (got.size() + buf.size() == kTotal) {
            const auto rest = buf.take_all();
            got.insert(got.end(), rest.begin(), rest.end());
        }
    }
    writer.join();
    ASSERT_EQ(got.size(), kTotal);
    for (size_t i = 0; i < kTotal; i += 997) ASSERT_EQ(got[i], i % 251);
}

TEST(ParquetEncoder, RefusesBadConfigurations) {
    EXPECT_EQ(error_of([] {
                  (void)ParquetEncoder::new_ext({"a", "b", "c", "d"}, std::vector<Delivered>(4, Delivered::integer(8)),
                                                std::nullopt, std::vector<int32_t>{1, 2, 3}, std::nullopt,
                                                RowGroupSize::Mib24, ParquetTarget{"BigQuery"});
              }),
              "Transfer: parquet schema: 3 field ids for 4 columns");
    for (const Delivered k : {Delivered::of(Tag::Json), Delivered::of(Tag::Bytes), Delivered::decimal(10, 2)}) {
        EXPECT_EQ(error_of([&] {
                      (void)encoder({Delivered::integer(8), k}, std::nullopt, 1);
                  }),
                  "InvalidInput: merge key column has type " + delivered_debug(k) +
                      " — supported merge key types on this destination: integer, text, uuid");
    }
}

TEST(ParquetEncoder, FieldIdsDefaultToPositionsAndTheKeyFileCarriesTheKeyField) {
    auto e =
        encoder({Delivered::integer(8), Delivered::of(Tag::Text), Delivered::of(Tag::Bool), Delivered::of(Tag::Uuid)});
    const auto m = finish(e);
    ASSERT_EQ(m.schema.size(), 5u);
    EXPECT_EQ(m.schema[0].name, "schema");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(m.schema[i].field_id, i);

    for (const Delivered k : {Delivered::integer(4), Delivered::of(Tag::Uuid), Delivered::of(Tag::Text)}) {
        auto ek =
            encoder({Delivered::of(Tag::Bool), k}, std::nullopt, 1, RowGroupSize::Mib24, std::vector<int32_t>{7, 9});
        (void)ek.finish_file();
        const auto km = pq::read_file_metadata(ek.key_out()->take_all());
        ASSERT_EQ(km.schema.size(), 2u);
        EXPECT_EQ(km.schema[0].name, "schema");
        EXPECT_EQ(km.schema[1].name, "c1");
        EXPECT_EQ(km.schema[1].field_id, 9);
        EXPECT_EQ(km.schema[1].type, parquet_field("c1", k, 9, DecimalStore::Fixed16).type);
    }
}

TEST(ParquetEncoder, WaitsForTheHeaderAndForWholeTuples) {
    auto e = encoder({Delivered::integer(8), Delivered::of(Tag::Text)});
    Copy c;
    c.header().tuple(2).i64(1).bytes("abc").tuple(2).i64(2).bytes("de").trailer();
    const auto& b = c.b;
    EXPECT_EQ(e.push(std::span(b).first(18)), 0u);
    EXPECT_EQ(e.push(std::span(b).subspan(18, 1)), 0u);  // header done, no tuple yet
    // The first tuple ends at 19 + 2 + 12 + 7 = 40; cut inside the text.
    EXPECT_EQ(e.push(std::span(b).subspan(19, 19)), 0u);
    EXPECT_EQ(e.push(std::span(b).subspan(38, 10)), 1u);
    EXPECT_EQ(e.push(std::span(b).subspan(48)), 1u);
    // After the trailer, nothing more is decoded.
    Copy more;
    more.tuple(2).i64(3).null();
    EXPECT_EQ(e.push(more.b), 0u);
    const auto m = finish(e);
    EXPECT_EQ(m.num_rows, 2);
    EXPECT_EQ(m.row_groups[0].columns[0].statistics->max_value, le64(2));
    EXPECT_EQ(m.row_groups[0].columns[1].statistics->min_value, "abc");
}

TEST(ParquetEncoder, AnySplitOfTheStreamGivesTheSameFile) {
    // Tuples split anywhere (in the field count, a length word or a value,
    // values longer than the pieces) decode as the whole stream does.
    const std::vector<Delivered> kinds = {Delivered::integer(8), Delivered::of(Tag::Text), Delivered::of(Tag::Uuid)};
    Copy c;
    c.header();
    for (int i = 0; i < 3000; ++i) {
        c.tuple(3).i64(i);
        if (i % 7 == 0) {
            c.null();
        } else {
            c.bytes(std::string(static_cast<size_t>(i % 1500), static_cast<char>('a' + i % 26)));
        }
        c.bytes(std::string(16, static_cast<char>(i)));
    }
    c.trailer();
    auto encode = [&](size_t piece) {
        auto e = encoder(kinds, ParquetCursor{0, true}, 0, RowGroupSize::Mib4);
        uint64_t rows = 0;
        for (size_t at = 0; at < c.b.size(); at += piece) {
            rows += e.push(std::span(c.b).subspan(at, std::min(piece, c.b.size() - at)));
        }
        EXPECT_EQ(rows, 3000u) << piece;
        EXPECT_EQ(e.watermark(), "2999") << piece;
        EXPECT_EQ(e.finish_file(), 3000u) << piece;
        return e.out().take_all();
    };
    const auto whole = encode(c.b.size());
    for (size_t piece : {1, 3, 17, 1000, 65536}) EXPECT_EQ(encode(piece), whole) << piece;
}

TEST(ParquetEncoder, SkipsTheHeaderExtension) {
    auto e = encoder({Delivered::integer(2)});
    Copy c;
    c.header();
    c.b[18] = 3;  // extension length 3
    c.raw({1, 2, 3}).tuple(1).i16(-4).trailer();
    EXPECT_EQ(e.push(std::span(c.b).first(21)), 0u);
    EXPECT_EQ(e.push(std::span(c.b).subspan(21)), 1u);
    EXPECT_EQ(finish(e).row_groups[0].columns[0].statistics->min_value, le64(-4));
}

TEST(ParquetEncoder, RefusesMalformedStreams) {
    auto run = [](std::vector<Delivered> kinds, const Copy& c) {
        return error_of([&] {
            auto e = encoder(std::move(kinds));
            (void)e.push(c.b);
        });
    };
    Copy bad;
    bad.raw({'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xFF, '\r', '\n', 1}).be(0, 8);
    EXPECT_EQ(run({Delivered::integer(8)}, bad), "Transfer: pg binary COPY: bad header");
    // The field count is checked before the tuple is complete.
    Copy short_tuple;
    short_tuple.header().tuple(3).be(8, 4);
    EXPECT_EQ(run(std::vector<Delivered>(4, Delivered::integer(8)), short_tuple),
              "Transfer: pg binary COPY: tuple has 3 fields, expected 4");
    Copy corrupt;
    corrupt.header().tuple(1).be(static_cast<uint32_t>(-2), 4);
    EXPECT_EQ(run({Delivered::integer(8)}, corrupt), "Transfer: pg binary COPY: corrupt field length -2");
    Copy width;
    width.header().tuple(1).bytes("abc");
    EXPECT_EQ(run({Delivered::integer(8)}, width), "Transfer: pg binary COPY: unexpected int width 3");
    struct Wrong {
        Delivered kind;
        const char* detail;
    };
    for (const auto& w : {Wrong{Delivered::of(Tag::Float32), "float4"}, Wrong{Delivered::of(Tag::Float64), "float8"},
                          Wrong{Delivered::of(Tag::Date), "date"}, Wrong{Delivered::datetime(true), "timestamp"},
                          Wrong{Delivered::of(Tag::Uuid), "uuid"}}) {
        Copy c;
        c.header().tuple(1).bytes("abc");
        EXPECT_EQ(run({w.kind}, c), std::string("Transfer: pg binary COPY: unexpected ") + w.detail);
    }
    Copy nan;
    nan.header().tuple(1).be(8, 4).be(0, 2).be(0, 2).be(0xC000, 2).be(0, 2);
    EXPECT_EQ(run({Delivered::decimal(10, 2)}, nan), "Transfer: pg binary COPY: malformed numeric NaN field");
}

TEST(ParquetEncoder, RefusesTheFirstBadFieldInStreamOrder) {
    // Columns: an integer, a date and a text merge key. Several bad fields in
    // one push: the refusal is the first in stream order, the earliest tuple
    // and within it the earliest field, whatever order the columns are
    // decoded in.
    const std::string width = "Transfer: pg binary COPY: unexpected int width 3";
    const std::string infinity =
        "Transfer: date 'infinity' has no BigQuery representation — cast or filter it in a source view";
    const std::string null_key = "Transfer: merge key column contains NULL — a merge key must identify its row";
    struct Case {
        const char* name;
        std::function<void(Copy&)> tuples;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"later column, earlier tuple",
         [](Copy& c) {
             c.tuple(3).i64(1).i32(INT32_MAX).bytes("a");
             c.tuple(3).bytes("abc").i32(0).bytes("b");
         },
         infinity},
        {"same tuple, earlier column", [](Copy& c) { c.tuple(3).bytes("abc").i32(INT32_MAX).bytes("a"); }, width},
        {"NULL key before a bad integer of the next tuple",
         [](Copy& c) {
             for (int i = 0; i < 5; ++i) c.tuple(3).i64(i).i32(i).bytes("k");
             c.tuple(3).i64(1).i32(0).null();
             c.tuple(3).bytes("abc").i32(0).bytes("b");
         },
         null_key},
        {"bad integer before a NULL key of the same tuple", [](Copy& c) { c.tuple(3).bytes("abc").i32(0).null(); },
         width},
    };
    for (const auto& k : cases) {
        Copy c;
        c.header();
        k.tuples(c);
        auto e = encoder({Delivered::integer(8), Delivered::of(Tag::Date), Delivered::of(Tag::Text)}, std::nullopt, 2);
        EXPECT_EQ(error_of([&] { (void)e.push(c.b); }), k.error) << k.name;
    }
}

TEST(ParquetEncoder, RefusesInfinitiesAndOutOfRangeInstants) {
    auto run = [](Delivered kind, Copy c, ParquetTarget target = ParquetTarget{"BigQuery"}) {
        return error_of([&] {
            auto e = encoder({kind}, std::nullopt, std::nullopt, RowGroupSize::Mib24, std::nullopt, target);
            (void)e.push(c.b);
        });
    };
    // Each destination of the lane names itself.
    for (const std::string_view dest : {"BigQuery", "S3", "Cloud Storage", "Iceberg"}) {
        const ParquetTarget target{dest};
        const std::string tail = " has no " + std::string(dest) +
                                 " representation — cast or filter it in a source view";
        EXPECT_EQ(run(Delivered::of(Tag::Date), Copy{}.header().tuple(1).i32(INT32_MAX), target),
                  "Transfer: date 'infinity'" + tail);
        EXPECT_EQ(run(Delivered::of(Tag::Date), Copy{}.header().tuple(1).i32(INT32_MIN), target),
                  "Transfer: date 'infinity'" + tail);
        EXPECT_EQ(run(Delivered::datetime(false), Copy{}.header().tuple(1).i64(INT64_MIN), target),
                  "Transfer: timestamp 'infinity'" + tail);
        EXPECT_EQ(run(Delivered::datetime(true), Copy{}.header().tuple(1).i64(INT64_MAX), target),
                  "Transfer: timestamp 'infinity'" + tail);
    }
    // The epoch shifts would overflow: refused, not wrapped.
    EXPECT_EQ(run(Delivered::of(Tag::Date), Copy{}.header().tuple(1).i32(INT32_MAX - 1)),
              "Transfer: pg binary COPY: unexpected timestamp range");
    EXPECT_EQ(run(Delivered::datetime(true), Copy{}.header().tuple(1).i64(INT64_MAX - 1)),
              "Transfer: pg binary COPY: unexpected timestamp range");
}

TEST(ParquetEncoder, ConvertsValuesToTheirParquetForms) {
    auto e =
        encoder({Delivered::integer(8), Delivered::of(Tag::Date), Delivered::datetime(false), Delivered::of(Tag::Uuid),
                 Delivered::of(Tag::Json), Delivered::decimal(10, 3), Delivered::of(Tag::Bool)});
    Copy c;
    c.header();
    // Widths 2, 4 and 8 land in the one INT64 column.
    c.tuple(7).i16(-2).i32(0).i64(0).bytes(
        std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    c.bytes("\x01{\"a\": 1}").numeric({1, 5000}, 0, true, 1).bytes("");
    c.tuple(7).i32(70000).null().null().null().bytes("[1]").null().bytes(std::string("\x02", 1));
    c.tuple(7).i64(INT64_MAX).null().null().null().null().null().null();
    c.trailer();
    EXPECT_EQ(e.push(c.b), 3u);
    const auto m = finish(e);
    const auto& cols = m.row_groups[0].columns;
    EXPECT_EQ(cols[0].statistics->min_value, le64(-2));
    EXPECT_EQ(cols[0].statistics->max_value, le64(INT64_MAX));
    EXPECT_EQ(cols[1].statistics->min_value, le32(10957));  // day 0 of 2000 is day 10957 of 1970
    EXPECT_EQ(cols[2].statistics->min_value, le64(946684800000000));
    EXPECT_EQ(cols[3].statistics->min_value, "00112233-4455-6677-8899-aabbccddeeff");
    // jsonb loses its version byte, json stays as it came.
    EXPECT_EQ(cols[4].statistics->min_value, "[1]");
    EXPECT_EQ(cols[4].statistics->max_value, "{\"a\": 1}");
    // -1.5 at scale 3: -1500 as 16 big-endian two's complement bytes.
    std::string dec(16, '\xFF');
    dec[14] = static_cast<char>(0xFA);
    dec[15] = 0x24;
    EXPECT_EQ(cols[5].statistics->min_value, dec);
    // A bool is its first byte; an empty field is false.
    EXPECT_EQ(cols[6].statistics->min_value, std::string(1, '\0'));
    EXPECT_EQ(cols[6].statistics->max_value, std::string(1, '\1'));
    EXPECT_EQ(cols[1].statistics->null_count, 2);
}

// The 16 big-endian bytes of a signed 128-bit value.
std::string be128(__int128 v) {
    std::string out(16, '\0');
    for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(static_cast<unsigned __int128>(v) >> (8 * (15 - i)));
    return out;
}

TEST(ParquetEncoder, DecodesNumericsAtTheColumnsScale) {
    __int128 nines = 0;
    for (int i = 0; i < 38; ++i) nines = nines * 10 + 9;
    struct Case {
        Delivered kind;
        std::function<void(Copy&)> value;
        std::string expect;  // the stored value, or the refusal
    };
    const Case cases[] = {
        {Delivered::decimal(38, 0),
         [](Copy& c) {
             c.numeric({99, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999}, 9, false, 0);
         },
         be128(nines)},
        // 28 integer and 10 fraction digits: 40 digits in the groups, 38 kept.
        {Delivered::decimal(38, 10),
         [](Copy& c) {
             c.numeric({9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9900}, 6, true, 10);
         },
         be128(-nines)},
        {Delivered::decimal(10, 3),
         [](Copy& c) {
             c.numeric({1, 5000}, 0, false, 1);
         },
         be128(1500)},
        {Delivered::decimal(10, 0),
         [](Copy& c) {
             c.numeric({1, 5000}, 0, true, 1);
         },
         be128(-1)},
        {Delivered::decimal(10, 2), [](Copy& c) { c.numeric({}, 5, false, 2); }, be128(0)},
        {Delivered::decimal(10, 2), [](Copy& c) { c.numeric({10000}, 0, false, 0); },
         "Transfer: pg binary COPY: malformed numeric digit field"},
        {Delivered::decimal(38, 0),
         [](Copy& c) {
             c.numeric({1000, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9, false, 0);
         },
         "Transfer: pg binary COPY: malformed numeric overflow field"},
        {Delivered::decimal(38, 2),
         [](Copy& c) {
             c.numeric({99, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999}, 9, false, 0);
         },
         "Transfer: pg binary COPY: malformed numeric overflow field"},
        {Delivered::decimal(10, 2), [](Copy& c) { c.be(7, 4).be(0, 7); },
         "Transfer: pg binary COPY: malformed numeric field"},
        {Delivered::decimal(10, 2), [](Copy& c) { c.be(8, 4).be(0, 4).be(0x4001, 2).be(0, 2); },
         "Transfer: pg binary COPY: malformed numeric sign field"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expect);
        std::string got = error_of([&] {
            auto e = encoder({k.kind});
            Copy c;
            c.header().tuple(1);
            k.value(c);
            ASSERT_EQ(e.push(c.b), 1u);
            throw Error::transfer("stored " + *finish(e).row_groups[0].columns[0].statistics->min_value);
        });
        if (got.rfind("Transfer: stored ", 0) == 0) got = got.substr(17);
        EXPECT_EQ(got, k.expect);
    }
}

TEST(ParquetEncoder, NarrowDecimalsTakeTheFewestBytesTheirPrecisionNeeds) {
    __int128 nines = 0;
    for (int i = 0; i < 38; ++i) nines = nines * 10 + 9;
    const auto nines_of = [](int digits) {
        __int128 v = 0;
        for (int i = 0; i < digits; ++i) v = v * 10 + 9;
        return v;
    };
    // A NUMERIC of `digits` nines (scale 0), negative when asked.
    const auto all_nines = [](int digits, bool negative) {
        return [digits, negative](Copy& c) {
            std::vector<uint16_t> groups;
            const int head = digits % 4;
            if (head != 0) groups.push_back(static_cast<uint16_t>(head == 1 ? 9 : head == 2 ? 99 : 999));
            for (int i = 0; i < digits / 4; ++i) groups.push_back(9999);
            c.numeric(groups, static_cast<int16_t>(groups.size() - 1), negative, 0);
        };
    };
    struct Case {
        int32_t precision;
        pq::PhysicalType type;
        int32_t length;  // FIXED_LEN_BYTE_ARRAY only
        std::function<void(Copy&)> value;
        __int128 stored;
    };
    const Case cases[] = {
        {1, pq::PhysicalType::Int32, 0, all_nines(1, true), -9},
        {9, pq::PhysicalType::Int32, 0, all_nines(9, false), nines_of(9)},
        {10, pq::PhysicalType::Int64, 0, all_nines(10, true), -nines_of(10)},
        {18, pq::PhysicalType::Int64, 0, all_nines(18, false), nines_of(18)},
        {19, pq::PhysicalType::FixedLenByteArray, 9, all_nines(19, true), -nines_of(19)},
        {21, pq::PhysicalType::FixedLenByteArray, 9, all_nines(21, false), nines_of(21)},
        {22, pq::PhysicalType::FixedLenByteArray, 10, all_nines(22, true), -nines_of(22)},
        {37, pq::PhysicalType::FixedLenByteArray, 16, all_nines(37, false), nines_of(37)},
        {38, pq::PhysicalType::FixedLenByteArray, 16, all_nines(38, true), -nines},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.precision);
        const Delivered kind = Delivered::decimal(k.precision, 0);
        const pq::Field f = parquet_field("col", kind, 1, DecimalStore::Narrowest);
        EXPECT_EQ(f.type, k.type);
        EXPECT_EQ(f.type_length, k.length);
        EXPECT_EQ(f.logical, pq::LogicalType::decimal(k.precision, 0));

        auto e = encoder({kind}, std::nullopt, std::nullopt, RowGroupSize::Mib24, std::nullopt,
                         ParquetTarget{"Iceberg", DecimalStore::Narrowest});
        Copy c;
        c.header().tuple(1);
        k.value(c);
        c.tuple(1).numeric({}, 0, false, 0);
        ASSERT_EQ(e.push(c.b), 2u);
        const auto m = finish(e);
        ASSERT_EQ(m.schema[1].type, k.type);
        const std::string& low = *m.row_groups[0].columns[0].statistics->min_value;
        const std::string& high = *m.row_groups[0].columns[0].statistics->max_value;
        const std::string& stored = k.stored < 0 ? low : high;
        if (k.type == pq::PhysicalType::Int32) {
            EXPECT_EQ(stored, le32(static_cast<int32_t>(k.stored)));
        } else if (k.type == pq::PhysicalType::Int64) {
            EXPECT_EQ(stored, le64(static_cast<int64_t>(k.stored)));
        } else {
            EXPECT_EQ(stored, be128(k.stored).substr(16 - static_cast<size_t>(k.length)));
        }
        EXPECT_EQ(k.stored < 0 ? high : low, k.type == pq::PhysicalType::Int32   ? le32(0)
                                             : k.type == pq::PhysicalType::Int64 ? le64(0)
                                                                                 : std::string(k.length, '\0'));

        // One digit more than the precision is refused rather than wrapped
        // into the narrower form.
        auto over = encoder({kind}, std::nullopt, std::nullopt, RowGroupSize::Mib24, std::nullopt,
                            ParquetTarget{"Iceberg", DecimalStore::Narrowest});
        Copy more;
        more.header().tuple(1);
        if (k.precision < 38) {
            all_nines(k.precision + 1, false)(more);
            EXPECT_EQ(error_of([&] { (void)over.push(more.b); }),
                      "Transfer: column c0: a numeric value of more digits than decimal(" +
                          std::to_string(k.precision) +
                          ", 0) holds — cast it in a source view to a numeric of that precision");
        }
    }
    // Every other destination keeps 16 bytes.
    EXPECT_EQ(parquet_field("col", Delivered::decimal(5, 2), 1, DecimalStore::Fixed16).type_length, 16);
}

TEST(ParquetEncoder, CutsRowGroupsAtTheCountedSize) {
    // One 8-byte integer column counts 10 bytes a row: a 4 MiB row group ends
    // with the tuple that reaches 4,194,304, the 419,431st.
    auto e = encoder({Delivered::integer(8)}, std::nullopt, std::nullopt, RowGroupSize::Mib4);
    Copy c;
    c.header();
    for (int i = 0; i < 500000; ++i) c.tuple(1).i64(i);
    c.tuple(1).null().trailer();
    EXPECT_EQ(e.push(c.b), 500001u);
    const auto m = finish(e);
    ASSERT_EQ(m.row_groups.size(), 2u);
    EXPECT_EQ(m.row_groups[0].num_rows, 419431);
    EXPECT_EQ(m.row_groups[1].num_rows, 500001 - 419431);
    EXPECT_EQ(m.row_groups[1].columns[0].statistics->null_count, 1);
}

TEST(ParquetEncoder, CountsEachKindOfValueAsTheRowGroupBudgetSays) {
    // One column; the row group ends with the tuple whose counted bytes (2
    // for every field, and the value's counted size) reach 4 MiB.
    struct Case {
        const char* name;
        Delivered kind;
        std::function<void(Copy&)> field;
        uint64_t counted;
    };
    const std::vector<Case> cases = {
        {"text", Delivered::of(Tag::Text), [](Copy& c) { c.bytes("abc"); }, 2 + 3 + 48},
        {"jsonb", Delivered::of(Tag::Json), [](Copy& c) { c.bytes("\x01[12]"); }, 2 + 5 + 47},
        {"json", Delivered::of(Tag::Json), [](Copy& c) { c.bytes("[123]"); }, 2 + 5 + 48},
        {"uuid", Delivered::of(Tag::Uuid), [](Copy& c) { c.bytes(std::string(16, 'u')); }, 2 + 84},
        {"decimal", Delivered::decimal(12, 2), [](Copy& c) { c.numeric({7}, 0, false, 2); }, 2 + 48},
        {"null", Delivered::of(Tag::Text), [](Copy& c) { c.null(); }, 2},
    };
    for (const auto& k : cases) {
        const uint64_t cut = (4194304 + k.counted - 1) / k.counted;
        Copy c;
        c.header();
        for (uint64_t i = 0; i < cut + 5; ++i) k.field(c.tuple(1));
        auto e = encoder({k.kind}, std::nullopt, std::nullopt, RowGroupSize::Mib4);
        (void)e.push(c.b);
        const auto m = finish(e);
        ASSERT_EQ(m.row_groups.size(), 2u) << k.name;
        EXPECT_EQ(m.row_groups[0].num_rows, static_cast<int64_t>(cut)) << k.name;
    }
}

TEST(ParquetEncoder, KeyFileHoldsTheKeysOfEveryRowAndRefusesNullKeys) {
    auto e = encoder({Delivered::of(Tag::Text), Delivered::integer(8)}, std::nullopt, 1, RowGroupSize::Mib4);
    Copy c;
    c.header();
    for (int i = 0; i < 300000; ++i) {
        c.tuple(2);
        if (i % 3 == 0) {
            c.null();  // NULLs elsewhere are fine
        } else {
            c.bytes("x");
        }
        c.i64(i);
    }
    EXPECT_EQ(e.push(c.b), 300000u);
    EXPECT_EQ(e.finish_file(), 300000u);
    const auto data = pq::read_file_metadata(e.out().take_all());
    const auto keys = pq::read_file_metadata(e.key_out()->take_all());
    EXPECT_EQ(data.num_rows, 300000);
    EXPECT_EQ(keys.num_rows, 300000);
    EXPECT_EQ(keys.row_groups.size(), data.row_groups.size());
    EXPECT_EQ(keys.row_groups.back().columns[0].statistics->max_value, le64(299999));
    // An empty next file: a valid file without row groups, and no keys.
    EXPECT_EQ(e.finish_file(), 0u);
    EXPECT_TRUE(pq::read_file_metadata(e.out().take_all()).row_groups.empty());
    EXPECT_TRUE(pq::read_file_metadata(e.key_out()->take_all()).row_groups.empty());

    auto n = encoder({Delivered::of(Tag::Text), Delivered::integer(8)}, std::nullopt, 1);
    Copy nk;
    nk.header().tuple(2).null().null();
    EXPECT_EQ(error_of([&] { (void)n.push(nk.b); }),
              "Transfer: merge key column contains NULL — a merge key must identify its row");
}

TEST(ParquetEncoder, TakeAllAfterFinishYieldsTheRestOfThatFileOnly) {
    auto e = encoder({Delivered::integer(8), Delivered::of(Tag::Text)}, std::nullopt, std::nullopt, RowGroupSize::Mib4);
    Copy c;
    c.header();
    // Texts that do not compress away, so that the file outgrows a ready piece.
    uint64_t x = 1;
    std::string text(150, ' ');
    for (int i = 0; i < 150000; ++i) {
        for (auto& ch : text) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            ch = static_cast<char>('a' + (x >> 59));
        }
        c.tuple(2).i64(i).bytes(text);
    }
    std::vector<uint8_t> file;
    uint64_t rows = 0;
    for (size_t off = 0; off < c.b.size(); off += 1 << 20) {
        rows += e.push(std::span(c.b).subspan(off, std::min<size_t>(1 << 20, c.b.size() - off)));
        if (auto ready = e.out().take_ready()) file.insert(file.end(), ready->begin(), ready->end());
    }
    EXPECT_EQ(rows, 150000u);
    EXPECT_FALSE(file.empty());  // pieces left while the file grew
    e.flush_row_group();
    e.flush_row_group();  // nothing buffered: no empty row group
    (void)e.finish_file();
    const auto rest = e.out().take_all();
    file.insert(file.end(), rest.begin(), rest.end());
    const auto m = pq::read_file_metadata(file);
    EXPECT_EQ(m.num_rows, 150000);
    for (const auto& g : m.row_groups) EXPECT_GT(g.num_rows, 0);
    // The next file is open but has put nothing in the buffer yet.
    EXPECT_EQ(e.out().size(), 0u);
    // The stream goes on into the second file.
    Copy more;
    more.tuple(2).i64(1).bytes("a");
    EXPECT_EQ(e.push(more.b), 1u);
    const auto second = finish(e);
    EXPECT_EQ(second.num_rows, 1);
    ASSERT_EQ(second.schema.size(), m.schema.size());
    for (size_t i = 0; i < m.schema.size(); ++i) {
        EXPECT_EQ(second.schema[i].name, m.schema[i].name);
        EXPECT_EQ(second.schema[i].type, m.schema[i].type);
        EXPECT_EQ(second.schema[i].field_id, m.schema[i].field_id);
    }
    EXPECT_EQ(second.row_groups[0].columns[0].codec, pq::Codec::Zstd);
}

TEST(ParquetEncoder, KeepsTheLargestCursorValue) {
    struct Case {
        Delivered kind;
        bool numeric;
        std::function<void(Copy&)> values;
        std::optional<std::string> expect;
    };
    const Case cases[] = {
        // Integers by value when numeric, by text otherwise.
        {Delivered::integer(8), true, [](Copy& c) { c.tuple(1).i64(9).tuple(1).i64(10).tuple(1).null(); }, "10"},
        {Delivered::integer(8), false, [](Copy& c) { c.tuple(1).i64(9).tuple(1).i64(10); }, "9"},
        {Delivered::integer(4), true, [](Copy& c) { c.tuple(1).i32(-5).tuple(1).i16(-7); }, "-5"},
        {Delivered::integer(8), true, [](Copy& c) { c.tuple(1).null(); }, std::nullopt},
        {Delivered::decimal(10, 3), false, [](Copy& c) { c.tuple(1).numeric({50}, -1, true, 3).tuple(1).null(); },
         "-0.005"},
        // Not numeric: decimal texts compare byte by byte.
        {Delivered::decimal(10, 3), false,
         [](Copy& c) { c.tuple(1).numeric({50}, -1, true, 3).tuple(1).numeric({60}, -1, true, 3); }, "-0.006"},
        {Delivered::decimal(10, 2), false,
         [](Copy& c) {
             c.tuple(1).numeric({123, 4500}, 0, false, 2);
         },
         "123.45"},
        {Delivered::decimal(10, 0), true,
         [](Copy& c) { c.tuple(1).numeric({9}, 0, false, 0).tuple(1).numeric({10}, 0, false, 0); }, "10"},
        {Delivered::of(Tag::Date), false, [](Copy& c) { c.tuple(1).i32(0).tuple(1).i32(-1); }, "2000-01-01"},
        // Past year 9999 the text order rules: "+10000-..." sorts below "9999-...".
        {Delivered::of(Tag::Date), false,
         [](Copy& c) { c.tuple(1).i32(2932896 - 10957).tuple(1).i32(2932897 - 10957); }, "9999-12-31"},
        {Delivered::of(Tag::Date), false,
         [](Copy& c) { c.tuple(1).i32(2932897 - 10957).tuple(1).i32(2932896 - 10957); }, "9999-12-31"},
        {Delivered::datetime(true), false, [](Copy& c) { c.tuple(1).i64(500000).tuple(1).i64(120000); },
         "2000-01-01 00:00:00.5+00"},
        {Delivered::datetime(false), false, [](Copy& c) { c.tuple(1).i64(-1).tuple(1).i64(-2); },
         "1999-12-31 23:59:59.999999"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(delivered_debug(k.kind));
        auto e = encoder({k.kind}, ParquetCursor{0, k.numeric});
        Copy c;
        c.header();
        k.values(c);
        (void)e.push(c.b);
        EXPECT_EQ(e.watermark(), k.expect);
    }
    auto t = encoder({Delivered::of(Tag::Text)}, ParquetCursor{0, false});
    Copy c;
    c.header().tuple(1).null().tuple(1).bytes("a");
    EXPECT_EQ(error_of([&] { (void)t.push(c.b); }),
              "InvalidInput: cursor column type Text isn't supported on the binary lane");
}

}  // namespace
}  // namespace quarry::wire
