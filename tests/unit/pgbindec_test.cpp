#include "core/wire/codec/pgbindec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "copy_stream.h"
#include "core/common/error.h"
#include "error_text.h"

namespace quarry::wire::pgbindec {
namespace {

using quarry::testing::be16;
using quarry::testing::be32;
using quarry::testing::be64;
using quarry::testing::f4;
using quarry::testing::f8;
using quarry::testing::numeric;
using quarry::testing::numeric_raw;

std::string text_of(uint32_t oid, const std::string& value) {
    std::string out;
    render(oid, value, out);
    return out;
}

std::string error_of(uint32_t oid, const std::string& value) {
    return quarry::testing::transfer_message([&] { (void)text_of(oid, value); });
}

constexpr int64_t kDayMicros = 86400000000;

TEST(PgBinDec, RendersLikePostgres) {
    struct Case {
        uint32_t oid;
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {16, "\x01", "t"},
        {16, std::string(1, '\0'), "f"},
        {17, "\xde\xad", "\\xdead"},
        {17, "", "\\x"},
        {25, "a\tb", "a\tb"},
        {1043, "", ""},
        {21, be16(-32768), "-32768"},
        {23, be32(-1), "-1"},
        {20, be64(INT64_MIN), "-9223372036854775808"},
        {26, be32(-1), "4294967295"},
        {701, f8(1.0), "1"},
        {701, f8(0.1), "0.1"},
        {701, f8(1e15), "1e+15"},
        {701, f8(123456789012345.0), "123456789012345"},
        {701, f8(100), "100"},
        {701, f8(123.456), "123.456"},
        {701, f8(0.00001), "1e-05"},
        {701, f8(0.0001), "0.0001"},
        {701, f8(1.5e-7), "1.5e-07"},
        {701, f8(1e100), "1e+100"},
        {701, f8(-0.0), "-0"},
        {701, f8(0.0), "0"},
        {701, f8(NAN), "NaN"},
        {701, f8(INFINITY), "Infinity"},
        {701, f8(-INFINITY), "-Infinity"},
        {701, f8(5e-324), "5e-324"},
        {701, f8(1.7976931348623157e308), "1.7976931348623157e+308"},
        // A shortest form that is exactly halfway between two doubles is not used.
        {701, f8(1e23), "9.999999999999999e+22"},
        {701, f8(5e22), "4.9999999999999996e+22"},
        {701, f8(9.5e21), "9.500000000000001e+21"},
        {700, f4(6.325135e+07f), "6.3251352e+07"},
        {700, f4(123456.0f), "123456"},
        {700, f4(1234567.0f), "1.234567e+06"},  // float4 switches to the exponent at 10^6, as PostgreSQL does
        {700, f4(0.1f), "0.1"},
        {700, f4(1e-5f), "1e-05"},
        {700, f4(-3.4028235e38f), "-3.4028235e+38"},
        {1082, be32(0), "2000-01-01"},
        {1082, be32(-730119), "0001-01-01"},
        {1082, be32(-730120), "0001-12-31 BC"},
        {1082, be32(INT32_MAX), "infinity"},
        {1082, be32(INT32_MIN), "-infinity"},
        {1082, be32(2921940), "10000-01-01"},
        {1083, be64(12 * 3600000000LL + 500000), "12:00:00.5"},
        {1083, be64(0), "00:00:00"},
        {1083, be64(kDayMicros), "24:00:00"},
        {1083, be64(86399999999), "23:59:59.999999"},
        {1114, be64(0), "2000-01-01 00:00:00"},
        {1184, be64(0), "2000-01-01 00:00:00+00"},
        {1114, be64(1500000), "2000-01-01 00:00:01.5"},
        {1114, be64(-1), "1999-12-31 23:59:59.999999"},
        {1184, be64(-730120 * kDayMicros), "0001-12-31 00:00:00+00 BC"},
        {1114, be64(INT64_MAX), "infinity"},
        {1184, be64(INT64_MIN), "-infinity"},
        {1266, be64(12 * 3600000000LL) + be32(-19800), "12:00:00+05:30"},
        {1266, be64(12 * 3600000000LL) + be32(0), "12:00:00+00"},
        {1266, be64(12 * 3600000000LL) + be32(28800), "12:00:00-08"},
        {1266, be64(1) + be32(-57599), "00:00:00.000001+15:59:59"},
        {1700, numeric("12.50"), "12.50"},
        {1700, numeric_raw(1, -2, 0, 8, {1500}), "0.00001500"},
        {1700, numeric("-10000.0001"), "-10000.0001"},
        {1700, numeric("0"), "0"},
        {1700, numeric("0.000"), "0.000"},
        {1700, numeric_raw(0, 0, 0xC000, 0), "NaN"},
        {1700, numeric_raw(0, 0, 0xD000, 0), "Infinity"},
        {1700, numeric_raw(0, 0, 0xF000, 0), "-Infinity"},
        {1700, numeric_raw(1, 2, 0, 0xC002, {7}), "700000000.00"},  // the top bits of dscale are flags
        {1700, numeric_raw(0, 2, 0, 1), "0.0"},                     // no digits is zero, whatever the weight
        {2950, std::string("\x61\xf0\xc4\x04\x5c\xb3\x11\xe7\x90\x7b\xa6\x00\x6a\xd3\xdb\xa0", 16),
         "61f0c404-5cb3-11e7-907b-a6006ad3dba0"},
        {3802, "\x01{\"a\": 1}", "{\"a\": 1}"},
        {1560, be32(8) + "\xaa", "10101010"},
        {1562, be32(0), ""},
        {1562, be32(10) + std::string("\xff\x40", 2), "1111111101"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(c.oid, c.value), c.text) << c.oid << " " << c.text;
        EXPECT_TRUE(renders(c.oid)) << c.oid;
    }
    EXPECT_FALSE(renders(1186));  // interval
    EXPECT_FALSE(renders(1007));  // an array of int4
}

TEST(PgBinDec, Refusals) {
    for (const auto& [oid, value] :
         std::vector<std::pair<uint32_t, std::string>>{{16, ""},
                                                       {20, be32(1)},
                                                       {21, be32(1)},
                                                       {23, be16(1)},
                                                       {26, be64(1)},
                                                       {700, be64(1)},
                                                       {701, be32(1)},
                                                       {1082, be64(1)},
                                                       {1083, be32(1)},
                                                       {1114, be32(1)},
                                                       {1184, be32(1)},
                                                       {1266, be64(1)},
                                                       {2950, std::string(15, 'u')},
                                                       {1700, "1234567"},
                                                       {1700, numeric_raw(2, 0, 0, 0, {1})},
                                                       {1700, numeric_raw(1, 0, 0, 0, {1, 2})},
                                                       {1560, be16(1)},
                                                       {1562, be32(9) + "\xff"}}) {
        EXPECT_EQ(error_of(oid, value), "pgoutput binary: truncated value for type OID " + std::to_string(oid));
    }
    EXPECT_EQ(error_of(3802, ""), "pgoutput binary: jsonb version None (only 1 is known)");
    EXPECT_EQ(error_of(3802, "\x02{}"), "pgoutput binary: jsonb version Some(2) (only 1 is known)");
    EXPECT_EQ(error_of(1700, numeric_raw(0, 0, 0x4001, 0)), "pgoutput binary: numeric sign word 0x4001");
    EXPECT_EQ(error_of(1700, numeric_raw(0, 0, 0xabcd, 0)), "pgoutput binary: numeric sign word 0xabcd");
    EXPECT_EQ(error_of(1700, numeric_raw(1, 0, 0, 0, {10000})),
              "pgoutput binary: numeric digit 10000 is not below 10000");
    EXPECT_EQ(error_of(1186, be64(0) + be32(0) + be32(0)),
              "pgoutput binary: no text renderer for type OID 1186 yet — unset QUARRY_PG_BINARY to stream this "
              "table in text mode");
}

TEST(PgBinDec, Helpers) {
    std::string out;
    EXPECT_FALSE(push_date(0, out));
    EXPECT_TRUE(push_date(-730120 - 366, out));  // 1 BC is a leap year
    EXPECT_EQ(out, "2000-01-010002-12-31");
    out.clear();
    push_int(int16_t{-5}, out);
    push_int(int32_t{7}, out);
    push_int(int64_t{INT64_MAX}, out);
    EXPECT_EQ(out, "-579223372036854775807");
    out.clear();
    push_float(FloatWidth::Single, 0.1, out);  // the single nearest to 0.1 reads back as 0.1
    out += ' ';
    push_float(FloatWidth::Double, static_cast<float>(0.1), out);
    EXPECT_EQ(out, "0.1 0.10000000149011612");
    out.clear();
    date(-1, out);
    out += ' ';
    time(59 * 1000000 + 10, out);
    out += ' ';
    timestamp(-kDayMicros - 1, true, out);
    EXPECT_EQ(out, "1999-12-31 00:00:59.00001 1999-12-30 23:59:59.999999+00");
}

}  // namespace
}  // namespace quarry::wire::pgbindec
