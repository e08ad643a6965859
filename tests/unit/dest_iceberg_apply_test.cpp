#include "core/logbased/dest_iceberg/apply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace quarry::logbased::dest_iceberg {
namespace {

namespace ice = sink::iceberg;
using ice::Type;
using ice::TypeId;

constexpr uint32_t kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJsonb = 3802, kFloat4 = 700,
                   kFloat8 = 701, kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184,
                   kInterval = 1186, kNumeric = 1700, kUuid = 2950, kBytea = 17, kInt4Array = 1007;

// The field's bytes after its 4-byte length word, with the length checked.
std::string field_of(std::string_view text, uint32_t oid, const Type& type) {
    const Delivered lane = lane_of("t", "c", oid, type);
    std::string out;
    encode_cell(text, oid, lane, out);
    EXPECT_GE(out.size(), 4u);
    const uint32_t len = (static_cast<uint32_t>(static_cast<uint8_t>(out[0])) << 24) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(out[1])) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(out[2])) << 8) |
                         static_cast<uint32_t>(static_cast<uint8_t>(out[3]));
    EXPECT_EQ(len, out.size() - 4);
    return out.substr(4);
}

std::string be(uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string i64(int64_t v) { return be(static_cast<uint64_t>(v), 8); }
std::string i32(int32_t v) { return be(static_cast<uint32_t>(v), 4); }

// Microseconds from 2000-01-01 of a day count from it and a time of day.
int64_t micros(int64_t days, int64_t h, int64_t m, int64_t s, int64_t us) {
    return ((days * 24 + h) * 60 + m) * 60 * 1'000'000 + s * 1'000'000 + us;
}

struct Accepted {
    std::string text;
    uint32_t oid;
    Type type;
    std::string bytes;
};

// Every lane type at its edges, as the change stream writes its values.
TEST(IcebergApplyCells, AcceptedFormsAndTheirBytes) {
    const Type lng = Type::of(TypeId::Long), dbl = Type::of(TypeId::Double), flt = Type::of(TypeId::Float),
               date = Type::of(TypeId::Date), ts = Type::of(TypeId::Timestamp), tz = Type::of(TypeId::Timestamptz),
               str = Type::of(TypeId::String), boolean = Type::of(TypeId::Boolean);
    const std::vector<Accepted> cases = {
        // Every integer rides as an 8-byte long, whatever its column's width.
        {"-32768", kInt2, lng, i64(-32768)},
        {"32767", kInt2, lng, i64(32767)},
        {"0", kInt2, lng, i64(0)},
        {"-2147483648", kInt4, lng, i64(INT32_MIN)},
        {"2147483647", kInt4, lng, i64(INT32_MAX)},
        {"-9223372036854775808", kInt8, lng, i64(INT64_MIN)},
        {"9223372036854775807", kInt8, lng, i64(INT64_MAX)},
        {"+0", kInt8, lng, i64(0)},
        {"-0", kInt8, lng, i64(0)},
        {"+42", kInt4, lng, i64(42)},
        {"007", kInt4, lng, i64(7)},
        // The four spellings of a boolean.
        {"t", kBool, boolean, std::string("\x01", 1)},
        {"true", kBool, boolean, std::string("\x01", 1)},
        {"f", kBool, boolean, std::string("\x00", 1)},
        {"false", kBool, boolean, std::string("\x00", 1)},
        // Doubles: the sign of zero, the special values in any letter case,
        // the smallest subnormal and the largest finite value.
        {"1.5", kFloat8, dbl, be(0x3FF8000000000000, 8)},
        {"0.1", kFloat8, dbl, be(0x3FB999999999999A, 8)},
        {"-0", kFloat8, dbl, be(0x8000000000000000, 8)},
        {"0", kFloat8, dbl, be(0, 8)},
        {"NaN", kFloat8, dbl, be(0x7FF8000000000000, 8)},
        {"nan", kFloat8, dbl, be(0x7FF8000000000000, 8)},
        {"Infinity", kFloat8, dbl, be(0x7FF0000000000000, 8)},
        {"INFINITY", kFloat8, dbl, be(0x7FF0000000000000, 8)},
        {"-Infinity", kFloat8, dbl, be(0xFFF0000000000000, 8)},
        {"5e-324", kFloat8, dbl, be(1, 8)},
        {"1.7976931348623157e+308", kFloat8, dbl, be(0x7FEFFFFFFFFFFFFF, 8)},
        {"-1.7976931348623157e+308", kFloat8, dbl, be(0xFFEFFFFFFFFFFFFF, 8)},
        // Reals in their own width: the same edges, and a text read as a
        // double first would round twice (to 1 + 2^-24, then to 1).
        {"-0", kFloat4, flt, be(0x80000000, 4)},
        {"0.1", kFloat4, flt, be(0x3DCCCCCD, 4)},
        {"NaN", kFloat4, flt, be(0x7FC00000, 4)},
        {"infinity", kFloat4, flt, be(0x7F800000, 4)},
        {"-Infinity", kFloat4, flt, be(0xFF800000, 4)},
        {"1e-45", kFloat4, flt, be(1, 4)},
        {"3.4028235e+38", kFloat4, flt, be(0x7F7FFFFF, 4)},
        {"16777217", kFloat4, flt, be(0x4B800000, 4)},
        {"1.00000005960464478", kFloat4, flt, be(0x3F800001, 4)},
        // Decimals as binary NUMERIC fields (digit count, weight, sign,
        // display scale, base-10000 digits); trailing zeros past the scale
        // and the widest value of the field are held.
        {"-0.5", kNumeric, Type::decimal(12, 3), std::string("\x00\x01\xff\xff\x40\x00\x00\x01\x13\x88", 10)},
        {"0.000", kNumeric, Type::decimal(12, 3), std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8)},
        {"123456789.120", kNumeric, Type::decimal(12, 3),
         std::string("\x00\x04\x00\x02\x00\x00\x00\x03\x00\x01\x09\x29\x1a\x85\x04\xb0", 16)},
        {"99999999999999999999999999999999999999", kNumeric, Type::decimal(38, 0),
         std::string("\x00\x0a\x00\x09\x00\x00\x00\x00\x00\x63", 10) +
             [] {
                 std::string nines;
                 for (int i = 0; i < 9; ++i) nines += std::string("\x27\x0f", 2);
                 return nines;
             }()},
        // Dates: PostgreSQL's first and last day, 1 BC, the epoch's neighbours.
        {"2000-01-01", kDate, date, i32(0)},
        {"1999-12-31", kDate, date, i32(-1)},
        {"2024-02-29", kDate, date, i32(8825)},
        {"0001-01-01 BC", kDate, date, i32(-730485)},
        {"4714-11-24 BC", kDate, date, i32(-2451545)},
        {"5874897-12-31", kDate, date, i32(2145031948)},
        // Timestamps: PostgreSQL's first instant, the last one 1970-based
        // microseconds hold, and fractions of every length.
        {"2000-01-01 00:00:01.5", kTimestamp, ts, i64(1500000)},
        {"2000-01-01 00:00:00.000001", kTimestamp, ts, i64(1)},
        {"1999-12-31 23:59:59.999999", kTimestamp, ts, i64(-1)},
        {"4714-11-24 00:00:00 BC", kTimestamp, ts, i64(micros(-2451545, 0, 0, 0, 0))},
        {"294247-01-10 04:00:54.775807", kTimestamp, ts, i64(INT64_MAX - 946684800000000)},
        {"2000-01-02 00:00:00+00", kTimestamptz, tz, i64(86400000000)},
        {"2000-01-01 00:00:00.000001+00:00", kTimestamptz, tz, i64(1)},
        {"0001-01-01 00:00:00+00 BC", kTimestamptz, tz, i64(micros(-730485, 0, 0, 0, 0))},
        // Uuids in either letter case.
        {"00000000-0000-0000-0000-0000000000ff", kUuid, str, std::string(15, '\0') + "\xff"},
        {"FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF", kUuid, str, std::string(16, '\xff')},
        {"0123abcd-4567-89ef-0123-456789abcdef", kUuid, str,
         std::string("\x01\x23\xab\xcd\x45\x67\x89\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16)},
        // The text family and json as they are, non-ASCII and empty included.
        {"a\tb\\", kText, str, "a\tb\\"},
        {"Grüße, 世界 🙂", kText, str, "Grüße, 世界 🙂"},
        {"", kText, str, ""},
        {"x", kVarchar, str, "x"},
        {"{\"k\": \"ü\"}", kJsonb, str, "{\"k\": \"ü\"}"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(field_of(c.text, c.oid, c.type), c.bytes);
    }
}

// The lanes no column of a followed table rides today (the bulk load writes
// json as text and refuses bytea), in the form the encoder reads.
TEST(IcebergApplyCells, JsonAndBinaryLanes) {
    struct Case {
        std::string text;
        Delivered::Tag tag;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"{\"k\": 1}", Delivered::Tag::Json, std::string("\x01{\"k\": 1}")},
        {"\\x", Delivered::Tag::Bytes, ""},
        {"\\x00ff", Delivered::Tag::Bytes, std::string("\x00\xff", 2)},
        {"\\xDEADbeef", Delivered::Tag::Bytes, "\xde\xad\xbe\xef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        encode_cell(c.text, 0, Delivered::of(c.tag), out);
        EXPECT_EQ(out, be(c.bytes.size(), 4) + c.bytes);
    }
    struct Refused {
        std::string text;
        std::string why;
    };
    for (const Refused& r : std::vector<Refused>{
             {"DEAD", "a bytea value without the \\x prefix"},
             {"", "a bytea value without the \\x prefix"},
             {"\\xabc", "bad hex: odd number of digits"},
             {"\\xg0", "bad hex: invalid character 'g' at position 0"},
             {"\\x0 ", "bad hex: invalid character ' ' at position 1"},
         }) {
        SCOPED_TRACE(r.text);
        std::string out;
        try {
            encode_cell(r.text, 17, Delivered::of(Delivered::Tag::Bytes), out);
            ADD_FAILURE() << "accepted";
        } catch (const Unparsed& u) {
            EXPECT_EQ(u.why, r.why);
        }
    }
}

// What does not parse on its lane, with the reason the refusal carries.
TEST(IcebergApplyCells, RefusedTexts) {
    const Type lng = Type::of(TypeId::Long), dbl = Type::of(TypeId::Double), flt = Type::of(TypeId::Float),
               date = Type::of(TypeId::Date), ts = Type::of(TypeId::Timestamp), tz = Type::of(TypeId::Timestamptz),
               str = Type::of(TypeId::String), boolean = Type::of(TypeId::Boolean), dec = Type::decimal(12, 3);
    struct Case {
        std::string text;
        uint32_t oid;
        Type type;
        std::string why;
    };
    const std::string kWider = "a number of more digits than decimal(12, 3) holds";
    const std::vector<Case> cases = {
        {"T", kBool, boolean, "a boolean other than t, true, f or false"},
        {"1", kBool, boolean, "a boolean other than t, true, f or false"},
        {"TRUE", kBool, boolean, "a boolean other than t, true, f or false"},
        {"", kBool, boolean, "a boolean other than t, true, f or false"},
        {"1 ", kInt4, lng, "not an integer"},
        {" 1", kInt4, lng, "not an integer"},
        {"1 2", kInt8, lng, "not an integer"},
        {"9223372036854775808", kInt8, lng, "not an integer"},
        {"-9223372036854775809", kInt8, lng, "not an integer"},
        {"1.0", kInt8, lng, "not an integer"},
        {"1e3", kInt8, lng, "not an integer"},
        {"", kInt8, lng, "not an integer"},
        {"-", kInt8, lng, "not an integer"},
        {"+", kInt2, lng, "not an integer"},
        {"", kFloat8, dbl, "not a number"},
        {"1.5e", kFloat8, dbl, "not a number"},
        {"+1", kFloat8, dbl, "not a number"},
        {"1,5", kFloat8, dbl, "not a number"},
        {"nan(1)", kFloat8, dbl, "not a number"},
        {"infinit", kFloat8, dbl, "not a number"},
        {"inf", kFloat8, dbl, "not a number"},
        {"-inf", kFloat4, flt, "not a number"},
        {"+Infinity", kFloat8, dbl, "not a number"},
        {"1e400", kFloat8, dbl, "a number outside the column type's range"},
        {"3.5e+38", kFloat4, flt, "a number outside the column type's range"},
        {"abc", kNumeric, dec, "malformed decimal 'abc'"},
        {"NaN", kNumeric, dec, "malformed decimal 'NaN'"},
        {"Infinity", kNumeric, dec, "malformed decimal 'Infinity'"},
        {"1.2345", kNumeric, dec, kWider},
        {"1234567890", kNumeric, dec, kWider},
        {"-1234567890.000", kNumeric, dec, kWider},
        {"infinity", kDate, date, "an infinite value, which an Iceberg column can't hold"},
        {"-infinity", kTimestamp, ts, "an infinite value, which an Iceberg column can't hold"},
        {"2024-13-01", kDate, date, "a date out of range"},
        {"2024-01-00", kDate, date, "a date out of range"},
        {"0000-01-01", kDate, date, "a date out of range"},
        {"2024-01-01x", kDate, date, "trailing characters after the date"},
        {"24-01-01", kDate, date, "a malformed date"},
        {"9999999-12-31", kDate, date, "a date outside the range an Iceberg date holds"},
        {"2024-01-01 00:00:00+02", kTimestamptz, tz,
         "log_based: timestamptz '2024-01-01 00:00:00+02' does not carry a +00 offset — the replication session "
         "should be pinned to UTC (walsender bug?)"},
        {"2024-01-01 00:00:00.1234567", kTimestamp, ts, "a malformed fraction of a second"},
        {"2024-01-01 00:00:00.", kTimestamp, ts, "a malformed fraction of a second"},
        {"2024-01-01T00:00:00", kTimestamp, ts, "a malformed timestamp"},
        {"2024-01-01 25:00:00", kTimestamp, ts, "a time of day out of range"},
        {"294247-01-10 04:00:54.775808", kTimestamp, ts, "a timestamp outside the range an Iceberg timestamp holds"},
        {"294276-12-31 23:59:59.999999", kTimestamp, ts, "a timestamp outside the range an Iceberg timestamp holds"},
        {"9999999-12-31 00:00:00", kTimestamp, ts, "a timestamp outside the range an Iceberg timestamp holds"},
        {"zz000000-0000-0000-0000-000000000000", kUuid, str, "a bad hex digit in the uuid at position 0"},
        {"00000000000000000000000000000000", kUuid, str, "a uuid of 32 characters"},
        {"00000000+0000-0000-0000-000000000000", kUuid, str, "a malformed uuid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Delivered lane = lane_of("t", "c", c.oid, c.type);
        std::string out;
        try {
            encode_cell(c.text, c.oid, lane, out);
            ADD_FAILURE() << "accepted";
        } catch (const Unparsed& u) {
            EXPECT_EQ(u.why, c.why);
        }
    }
    const Error e = bad_cell("public.t", "c", "a boolean other than t, true, f or false");
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(),
              "log_based: public.t: column 'c': a value that does not parse on its iceberg lane (a "
              "boolean other than t, true, f or false)");
}

TEST(IcebergApplyCells, LanesAndTheirRefusals) {
    for (const uint32_t oid : {kTime, kInterval, kBytea, kInt4Array, uint32_t{16400}}) {
        SCOPED_TRACE(oid);
        try {
            (void)lane_of("public.t", "c", oid, Type::of(TypeId::String));
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(e.message().find("can't ride the iceberg parquet lane"), std::string::npos) << e.message();
        }
    }
    struct Drift {
        uint32_t oid;
        Type type;
    };
    for (const Drift& d : {Drift{kNumeric, Type::of(TypeId::Double)}, Drift{kInt4, Type::of(TypeId::Int)},
                           Drift{kText, Type::of(TypeId::Long)}, Drift{kTimestamp, Type::of(TypeId::Timestamptz)}}) {
        SCOPED_TRACE(d.oid);
        try {
            (void)lane_of("public.t", "c", d.oid, d.type);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(e.message().find("schema drift"), std::string::npos) << e.message();
        }
    }
    const Delivered dec = lane_of("t", "c", kNumeric, Type::decimal(12, 3));
    EXPECT_EQ(dec.tag, Delivered::Tag::Decimal);
    EXPECT_EQ(dec.p, 12);
    EXPECT_EQ(dec.s, 3);
}

TEST(IcebergApplyKeys, ParseIntKey) {
    struct Case {
        std::string text;
        std::optional<int64_t> want;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"42", 42},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1 2", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"+-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"1_000", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {"00042", 42},
        {"+9223372036854775807", INT64_MAX},
        {"-00", 0},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int_key(c.text), c.want);
    }
}

}  // namespace
}  // namespace quarry::logbased::dest_iceberg
