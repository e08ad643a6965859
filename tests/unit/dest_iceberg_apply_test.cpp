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

TEST(IcebergApplyCells, AcceptedFormsAndTheirBytes) {
    const Type lng = Type::of(TypeId::Long);
    struct Case {
        std::string text;
        uint32_t oid;
        Type type;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        // int2 and int4 ride as 8-byte longs.
        {"-32768", kInt2, lng, be(static_cast<uint64_t>(int64_t{-32768}), 8)},
        {"2147483647", kInt4, lng, be(2147483647, 8)},
        {"-9223372036854775808", kInt8, lng, be(uint64_t{1} << 63, 8)},
        {"+0", kInt8, lng, be(0, 8)},
        {"-0", kInt8, lng, be(0, 8)},
        {"t", kBool, Type::of(TypeId::Boolean), std::string("\x01", 1)},
        {"f", kBool, Type::of(TypeId::Boolean), std::string("\x00", 1)},
        {"2000-01-01", kDate, Type::of(TypeId::Date), be(0, 4)},
        {"1999-12-31", kDate, Type::of(TypeId::Date), be(0xFFFFFFFF, 4)},
        {"0001-01-01 BC", kDate, Type::of(TypeId::Date), be(static_cast<uint32_t>(-730485), 4)},
        {"2000-01-01 00:00:01.5", kTimestamp, Type::of(TypeId::Timestamp), be(1500000, 8)},
        {"2000-01-02 00:00:00+00", kTimestamptz, Type::of(TypeId::Timestamptz), be(86400000000, 8)},
        {"2000-01-01 00:00:00.000001+00:00", kTimestamptz, Type::of(TypeId::Timestamptz), be(1, 8)},
        {"1.5", kFloat8, Type::of(TypeId::Double), be(0x3FF8000000000000, 8)},
        {"-Infinity", kFloat4, Type::of(TypeId::Float), be(0xFF800000, 4)},
        {"00000000-0000-0000-0000-0000000000ff", kUuid, Type::of(TypeId::String), std::string(15, '\0') + "\xff"},
        {"a\tb\\", kText, Type::of(TypeId::String), "a\tb\\"},
        {"{\"k\": 1}", kJsonb, Type::of(TypeId::String), "{\"k\": 1}"},
        {"x", kVarchar, Type::of(TypeId::String), "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(field_of(c.text, c.oid, c.type), c.bytes);
    }
}

TEST(IcebergApplyCells, RefusedTexts) {
    const Type lng = Type::of(TypeId::Long);
    struct Case {
        std::string text;
        uint32_t oid;
        Type type;
    };
    const std::vector<Case> cases = {
        {"T", kBool, Type::of(TypeId::Boolean)},
        {"1", kBool, Type::of(TypeId::Boolean)},
        {"1 ", kInt4, lng},
        {" 1", kInt4, lng},
        {"9223372036854775808", kInt8, lng},
        {"1.0", kInt8, lng},
        {"", kInt8, lng},
        {"-", kInt8, lng},
        {"infinity", kDate, Type::of(TypeId::Date)},
        {"2024-13-01", kDate, Type::of(TypeId::Date)},
        {"2024-01-01x", kDate, Type::of(TypeId::Date)},
        {"2024-01-01 00:00:00+02", kTimestamptz, Type::of(TypeId::Timestamptz)},
        {"2024-01-01 00:00:00.1234567", kTimestamp, Type::of(TypeId::Timestamp)},
        {"zz000000-0000-0000-0000-000000000000", kUuid, Type::of(TypeId::String)},
        {"00000000000000000000000000000000", kUuid, Type::of(TypeId::String)},
        {"1.5e", kFloat8, Type::of(TypeId::Double)},
        {"abc", kNumeric, Type::decimal(12, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Delivered lane = lane_of("t", "c", c.oid, c.type);
        std::string out;
        EXPECT_THROW(encode_cell(c.text, c.oid, lane, out), Unparsed);
    }
    const Error e = bad_cell("public.t", "c", "a boolean other than t or f");
    EXPECT_EQ(e.message(),
              "log_based: public.t: column 'c': a value that does not parse on its iceberg lane (a "
              "boolean other than t or f)");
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
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int_key(c.text), c.want);
    }
}

}  // namespace
}  // namespace quarry::logbased::dest_iceberg
