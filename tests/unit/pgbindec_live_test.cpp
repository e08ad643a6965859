// PostgreSQL's own text output is the reference for the binary renderer:
// the server sends each generated value in binary next to its text, as the
// type's output function writes it (concat(v); the ::text cast would differ
// for bool, "true", and trim the padding of char(n)).

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "copy_stream.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/pgbindec.h"
#include "live.h"
#include "live_servers.h"

namespace quarry::wire::pgbindec {
namespace {

using quarry::testing::be16;
using quarry::testing::be32;
using quarry::testing::be64;
using quarry::testing::LivePg;

// Sends generated values of each type through a live server and checks that render turns their
// binary form into the text the server prints. cases() supplies a type, its OID and a source of
// values; the test loads them into a temporary table v, as binary COPY, text COPY or plain SQL. It
// then copies out each value beside its concat text and walks the tuples, comparing the two
// fields. One seeded generator runs through all cases in order, so adding or moving a case changes
// the values of those after it.
constexpr int kValues = 3000;
// Microseconds in a day, 24 × 3600 × 1,000,000, the unit of PostgreSQL's time and timestamp
// values.
constexpr int64_t kDay = 86400000000;
// Counted from 2000-01-01, as is kMinDate, and the two agree: -2451545 days × kDay gives exactly
// this number.
constexpr int64_t kMinTimestamp = -211813488000000000;  // 4714-11-24 00:00:00 BC
constexpr int64_t kEndTimestamp = 9223371331200000000;  // 294277-01-01 00:00:00, exclusive
constexpr int32_t kMinDate = -2451545;                  // 4714-11-24 BC
constexpr int32_t kMaxDate = 2145031948;                // 5874897-12-31

// Both ends are included, so callers with an exclusive limit have to pass it less one; lo must not
// exceed hi.
int64_t uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// Timestamps: mostly recent, some anywhere in the range, the ends and infinity.
int64_t some_timestamp(std::mt19937_64& rng) {
    switch (rng() % 8) {
        case 0: return kMinTimestamp;
        case 1: return kEndTimestamp - 1;
        // The two extreme integers encode infinity and -infinity. They lie outside the finite
        // range, so the range draws below can't produce them.
        case 2: return rng() % 2 ? INT64_MAX : INT64_MIN;
        case 3:
        case 4: return uniform(rng, kMinTimestamp, kEndTimestamp - 1);
        // 36500 days to either side of 2000, roughly the years 1900 to 2100.
        default: return uniform(rng, -100 * 365 * kDay, 100 * 365 * kDay);
    }
}

// Decimal texts with large and small scales and magnitudes, as text COPY lines.
std::string numeric_lines(std::mt19937_64& rng) {
    // Fixed cases that random digits would hardly hit. Binary numeric stores groups of four
    // decimal digits and leaves out zero groups at either end, so the 1 with 600 zeros is a single
    // group of weight 150, and the 7 after 900 zeros is the group 7000 of weight -226. The
    // renderer has to restore all those zeros from weight and scale.
    std::string lines =
        "NaN\nInfinity\n-Infinity\n0\n0.000\n-0.5\n1" + std::string(600, '0') + "\n0." + std::string(900, '0') + "7\n";
    const auto digits = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
        return s;
    };
    for (int i = 0; i < kValues; ++i) {
        if (rng() % 2) lines += '-';
        // A quarter of the numbers get up to 119 integer digits, the rest up to 11. Leading zeros
        // may occur; the server drops them on input.
        const size_t int_len = rng() % 4 == 0 ? rng() % 120 : rng() % 12;
        const size_t frac_len = rng() % 4 == 0 ? rng() % 200 : rng() % 10;
        lines += int_len == 0 ? "0" : digits(int_len);
        // The point can also appear with no digits after it, as in "12.", which numeric input
        // accepts. In a third of the cases up to 29 zeros come first, giving small fractions and
        // larger scales.
        if (frac_len > 0 || rng() % 3 == 0)
            lines += "." + std::string(rng() % 3 == 0 ? rng() % 30 : 0, '0') + digits(frac_len);
        lines += '\n';
    }
    return lines;
}

// One type under test. value takes precedence: fill is looked at only when value is empty. The
// bytes value returns are the bare field in big-endian binary form, without the length that COPY
// puts in front.
struct TypeCase {
    const char* type;
    uint32_t oid;
    // One binary value per call; or, when absent, `fill` fills the table.
    std::function<std::string(std::mt19937_64&)> value;
    std::string fill;  // SQL that fills table v, or "numeric" for the decimal text lines
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<TypeCase>& cases() {
    static const std::vector<TypeCase> all = {
        {"bool", 16, [](auto& r) { return std::string(1, static_cast<char>(r() % 2)); }, ""},
        {"bytea", 17,
         [](auto& r) {
             // Lengths run from 0 to 39, so empty values are covered too.
             std::string s(r() % 40, '\0');
             for (char& c : s) c = static_cast<char>(r());
             return s;
         },
         ""},
        {"int2", 21,
         [](auto& r) { return be16(static_cast<int16_t>(r() % 10 == 0 ? (r() % 2 ? INT16_MIN : INT16_MAX) : r())); },
         ""},
        {"int4", 23,
         [](auto& r) { return be32(static_cast<int32_t>(r() % 10 == 0 ? (r() % 2 ? INT32_MIN : INT32_MAX) : r())); },
         ""},
        {"int8", 20,
         [](auto& r) {
             // Shifting by 0 to 63 bits spreads the values over all digit counts; a shift of 60,
             // for instance, leaves 0 to 15. Unshifted 64-bit values would nearly all be 18 or 19
             // digits long.
             return be64(static_cast<int64_t>(r() % 10 == 0 ? (r() % 2 ? INT64_MIN : INT64_MAX) : r() >> (r() % 64)));
         },
         ""},
        {"oid", 26, [](auto& r) { return be32(static_cast<int32_t>(r())); }, ""},
        // Every bit pattern: NaNs, infinities, subnormals, negative zero.
        {"float4", 700, [](auto& r) { return be32(static_cast<int32_t>(r() % 50 == 0 ? 0x80000000u : r())); }, ""},
        {"float8", 701,
         [](auto& r) {
             // Half of them with short decimal forms, where the layout rules matter most.
             if (r() % 2)
                 return quarry::testing::f8(static_cast<double>(static_cast<int64_t>(r() % 2000001) - 1000000) *
                                            std::pow(10.0, static_cast<int>(r() % 50) - 25));
             return be64(static_cast<int64_t>(r()));
         },
         ""},
        {"date", 1082,
         [](auto& r) {
             // Drawn once and kept, since every call of r() gives a new number. Of ten picks, four
             // are the infinities and the range ends, three fall anywhere in the range, and three
             // lie within about 2190 years of 2000, which reaches into BC dates.
             const auto pick = r() % 10;
             return be32(pick == 0   ? INT32_MAX
                         : pick == 1 ? INT32_MIN
                         : pick == 2 ? kMinDate
                         : pick == 3 ? kMaxDate
                         : pick < 7  ? static_cast<int32_t>(uniform(r, kMinDate, kMaxDate))
                                     : static_cast<int32_t>(uniform(r, -800000, 800000)));
         },
         ""},
        {"time", 1083, [](auto& r) { return be64(r() % 20 == 0 ? kDay : uniform(r, 0, kDay)); }, ""},
        {"timestamp", 1114, [](auto& r) { return be64(some_timestamp(r)); }, ""},
        {"timestamptz", 1184, [](auto& r) { return be64(some_timestamp(r)); }, ""},
        {"timetz", 1266,
         [](auto& r) {
             // Seconds west of UTC, so 3600 prints as -01. The limit 57599 is 15:59:59. A third of
             // the zones can have odd seconds; the others are quarter hours up to 14 hours.
             const int32_t zone = r() % 3 == 0 ? static_cast<int32_t>(uniform(r, -57599, 57599))
                                               : static_cast<int32_t>(uniform(r, -56, 56) * 900);
             // Twelve bytes: the time in microseconds, then the zone. The upper end is included,
             // so 24:00:00 can occur.
             return be64(uniform(r, 0, kDay)) + be32(zone);
         },
         ""},
        {"uuid", 2950,
         [](auto& r) {
             std::string s(16, '\0');
             for (char& c : s) c = static_cast<char>(r());
             return s;
         },
         ""},
        {"numeric", 1700, nullptr, "numeric"},
        {"jsonb", 3802, nullptr,
         "INSERT INTO v SELECT jsonb_build_object('n', (random() * 1e6)::numeric(20,4), 'f', random(), 'i', i, "
         "'s', md5(i::text) || E'\\t\"\\\\' || chr(8364) || chr(1 + i % 31), 'a', jsonb_build_array(i, NULL, "
         "true, 'x', i * 1e-7), 'o', jsonb_build_object('k' || i, '[]'::jsonb, 'e', 1e300)) "
         "FROM generate_series(1, 3000) i"},
        {"json", 114, nullptr,
         "INSERT INTO v SELECT ('{\"a\" : ' || i || ',  \"b\": \"' || md5(i::text) || '\"}')::json "
         "FROM generate_series(1, 3000) i"},
        {"text", 25, nullptr,
         "INSERT INTO v SELECT repeat(md5(i::text) || E'\\t\\n\\\\' || chr(1 + i % 2000) || chr(128512), i % 7) "
         "FROM generate_series(1, 3000) i"},
        {"varchar(40)", 1043, nullptr,
         "INSERT INTO v SELECT left(md5(i::text), i % 40) FROM generate_series(1, 3000) i"},
        {"char(12)", 1042, nullptr, "INSERT INTO v SELECT left(md5(i::text), i % 12) FROM generate_series(1, 3000) i"},
        {"name", 19, nullptr, "INSERT INTO v SELECT md5(i::text) FROM generate_series(1, 3000) i"},
    };
    return all;
}

TEST(LivePgBinDec, RendersEachTypeLikePostgresText) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    LivePg pg;
    // A fixed seed, so that a mismatch can be reproduced.
    std::mt19937_64 rng(20240501);
    for (const TypeCase& tc : cases()) {
        pg.exec("DROP TABLE IF EXISTS v");
        pg.exec(std::string("CREATE TEMP TABLE v (v ") + tc.type + ")");
        if (tc.value) {
            std::string data;
            pgcopy::header(data);
            for (int i = 0; i < kValues; ++i) {
                pgcopy::tuple_start(1, data);
                pgcopy::field(tc.value(rng), data);
            }
            pgcopy::trailer(data);
            pg.copy_in("COPY v FROM STDIN (FORMAT binary)", data);
        } else if (tc.fill == "numeric") {
            // Text COPY lets the server build the binary numerics itself. This loads 3008 rows,
            // the 8 fixed lines and kValues random ones.
            pg.copy_in("COPY v FROM STDIN", numeric_lines(rng));
        } else {
            pg.exec(tc.fill);
        }

        std::string stream;
        // Pieces are joined first so that the walk below needn't care where the server split the
        // stream.
        for (const std::string& piece : pg.copy_out("COPY (SELECT v, concat(v) FROM v) TO STDOUT (FORMAT binary)")) {
            stream += piece;
        }
        // A view into stream, which must not change while the tuples are read.
        std::string_view rest = std::string_view(stream).substr(pgcopy::header_length(stream).value());
        int compared = 0, mismatched = 0;
        std::string out;
        for (;;) {
            ASSERT_GE(rest.size(), 2u);
            // The trailer is -1 where a field count would stand. It is the only regular way out of
            // the loop; a stream that ends without it fails the size check above.
            if (load_be16(rest.data()) == 0xFFFF) break;
            ASSERT_EQ(load_be16(rest.data()), 2u);
            rest.remove_prefix(2);
            std::string_view fields[2];
            for (auto& f : fields) {
                const auto len = static_cast<int32_t>(load_be32(rest.data()));
                // A length of -1 would mean NULL, which none of the cases insert. Zero is valid,
                // for example for the text rows where i % 7 is 0.
                ASSERT_GE(len, 0);
                f = rest.substr(4, static_cast<size_t>(len));
                rest.remove_prefix(4 + static_cast<size_t>(len));
            }
            out.clear();
            render(tc.oid, fields[0], out);
            ++compared;
            // Every mismatch is counted, but only the first five of a type are printed.
            if (out != fields[1] && ++mismatched <= 5) {
                ADD_FAILURE() << tc.type << ": rendered '" << out << "', PostgreSQL prints '" << fields[1] << "'";
            }
        }
        EXPECT_EQ(mismatched, 0) << tc.type;
        // Keeps an empty or shortened result from passing with zero mismatches.
        EXPECT_GE(compared, tc.oid == 16 ? 2 : 2900) << tc.type;
    }
}

}  // namespace
}  // namespace quarry::wire::pgbindec
