#include "core/wire/codec/pgcopy.h"

#include <gtest/gtest.h>

#include <random>

#include "copy_stream.h"
#include "error_text.h"

namespace quarry::wire::pgcopy {
namespace {

using quarry::testing::be16;
using quarry::testing::be32;
using quarry::testing::copy_stream;
using quarry::testing::numeric;
using quarry::testing::numeric_raw;
using quarry::testing::transfer_message;

std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::string i128_text(i128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    std::string s;
    while (v != 0) {
        const int d = static_cast<int>(v % 10);
        s.insert(s.begin(), static_cast<char>('0' + (d < 0 ? -d : d)));
        v /= 10;
    }
    return neg ? "-" + s : s;
}

TEST(PgCopyWriters, HeaderTupleFieldTrailer) {
    std::string out;
    header(out);
    EXPECT_EQ(hex(out),
              "5047434f50590aff0d0a00"
              "00000000"
              "00000000");
    trailer(out);
    EXPECT_EQ(out.size(), 21u);  // an empty stream
    out.clear();
    tuple_start(3, out);
    field("", out);
    field("ab", out);
    EXPECT_EQ(hex(out),
              "0003"
              "00000000"
              "000000026162");
}

TEST(PgCopyNumericFromStr, GroupsWeightSignAndScale) {
    struct Case {
        const char* text;
        const char* value_hex;  // ndigits, weight, sign, dscale, digits
    };
    const Case cases[] = {
        {"007.50",
         "0002"
         "0000"
         "0000"
         "0002"
         "0007"
         "1388"},
        {"0.0001",
         "0001"
         "ffff"
         "0000"
         "0004"
         "0001"},
        {"10000",
         "0001"
         "0001"
         "0000"
         "0000"
         "0001"},
        {"-0.00",
         "0000"
         "0000"
         "0000"
         "0002"},
        {"5.",
         "0001"
         "0000"
         "0000"
         "0000"
         "0005"},
        {".5",
         "0001"
         "ffff"
         "0000"
         "0001"
         "1388"},
        {"+12",
         "0001"
         "0000"
         "0000"
         "0000"
         "000c"},
        {"-123456.789",
         "0003"
         "0001"
         "4000"
         "0003"
         "000c"
         "0d80"
         "1ed2"},
        {"0",
         "0000"
         "0000"
         "0000"
         "0000"},
        {"0.000000001",
         "0001"
         "fffd"
         "0000"
         "0009"
         "03e8"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        numeric_field_from_str(c.text, out);
        const std::string want = std::string(c.value_hex);
        EXPECT_EQ(hex(out.substr(1)), hex(be32(static_cast<int32_t>(want.size() / 2))) + want) << c.text;
    }
}

TEST(PgCopyNumericFromStr, RefusesWhatIsNotPlainDecimalText) {
    const std::string hundred(100, '9');
    std::string out;
    numeric_field_from_str(hundred, out);
    numeric_field_from_str("1." + std::string(99, '1'), out);
    const std::string before = out;
    for (const std::string& bad : std::vector<std::string>{"", "-", "+", ".", "1.2.3", "1e5", " 1", "NaN", "Infinity",
                                                           "--1", "+-1", "1,5", hundred + "1", "1." + hundred}) {
        EXPECT_EQ(transfer_message([&] { numeric_field_from_str(bad, out); }), "malformed decimal '" + bad + "'");
    }
    EXPECT_EQ(out, before);  // a refusal appends nothing
    EXPECT_EQ(transfer_message([&] { numeric_field_from_str("1\xff", out); }), "malformed decimal '1\xEF\xBF\xBD'");
}

TEST(PgCopyNumericDecode, ScaledValues) {
    EXPECT_EQ(i128_text(numeric_to_scaled_i128_raw(numeric_raw(0, 7, 0, 3)).value), "0");
    EXPECT_EQ(numeric_to_scaled_i128_raw(numeric_raw(0, 7, 0, 3)).scale, 3);
    const std::string one_and_half = numeric_raw(2, 0, 0, 1, {1, 5000});
    EXPECT_EQ(i128_text(numeric_to_scaled_i128_raw(one_and_half).value), "15");
    EXPECT_EQ(numeric_to_scaled_i128_raw(one_and_half).scale, 1);
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(one_and_half, 3)), "1500");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(one_and_half, 0)), "1");
    // Stored digits beyond the display scale (1.50001234 shown at scale 1)
    // are cut off.
    EXPECT_EQ(i128_text(numeric_to_scaled_i128_raw(numeric_raw(3, 0, 0, 1, {1, 5000, 1234})).value), "15");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128_raw(numeric_raw(3, 0, 0x4000, 6, {1, 5000, 1234})).value), "-1500012");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("-1.5"), 0)), "-1");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("-1.5"), -2)), "0");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("123.456"), -1)), "12");
    // Reductions of 39 digits or more, and zero at any target scale.
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("5"), -40)), "0");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("0.00"), 5000)), "0");
    // Largest and smallest that fit.
    const std::string max = "170141183460469231731687303715884105727";
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric(max), 0)), max);
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("-" + max), 0)), "-" + max);
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("1.7014118346046923173168730371588410572"), 37)),
              "17014118346046923173168730371588410572");
    // 38 significant digits at scale 37: the last base-10000 digit is padded
    // with zeros that must not count against the range.
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("-9." + std::string(37, '9')), 37)), "-" + std::string(38, '9'));
    EXPECT_EQ(i128_text(numeric_to_scaled_i128_raw(numeric("0." + std::string(38, '9'))).value), std::string(38, '9'));
}

TEST(PgCopyNumericDecode, RoundTripsRandomDecimalTexts) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 5000; ++i) {
        std::string digits;
        const size_t n = 1 + rng() % 37;
        for (size_t k = 0; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
        const size_t point = rng() % (n + 1);
        const bool neg = rng() % 2;
        const std::string text = (neg ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point);
        const Scaled s = numeric_to_scaled_i128_raw(numeric(text));
        ASSERT_EQ(s.scale, static_cast<int32_t>(n - point)) << text;
        std::string want = digits;
        want.erase(0, std::min(want.find_first_not_of('0'), want.size()));
        if (want.empty()) want = "0";
        if (neg && want != "0") want = "-" + want;
        ASSERT_EQ(i128_text(s.value), want) << text;
    }
}

TEST(PgCopyNumericDecode, Refusals) {
    const auto subject = [](const std::string& v) {
        return transfer_message([&] { (void)numeric_to_scaled_i128_raw(v); });
    };
    EXPECT_EQ(subject("\0\0\0\0"), "pg binary COPY: malformed numeric field");
    EXPECT_EQ(subject(numeric_raw(0, 0, 0xC000, 0)), "pg binary COPY: malformed numeric NaN field");
    EXPECT_EQ(subject(numeric_raw(0, 0, 0xD000, 0)), "pg binary COPY: malformed numeric Infinity field");
    EXPECT_EQ(subject(numeric_raw(0, 0, 0xF000, 0)), "pg binary COPY: malformed numeric Infinity field");
    EXPECT_EQ(subject(numeric_raw(0, 0, 0x4001, 0)), "pg binary COPY: malformed numeric sign field");
    EXPECT_EQ(subject(numeric_raw(2, 0, 0, 0, {1})), "pg binary COPY: malformed numeric digits field");
    EXPECT_EQ(subject(numeric_raw(1, 0, 0, 0, {10000})), "pg binary COPY: malformed numeric digit field");
    EXPECT_EQ(subject(numeric_raw(3, 0, 0, 0, {1, 2, 65535})), "pg binary COPY: malformed numeric digit field");
    EXPECT_EQ(subject(numeric(std::string(40, '9'))), "pg binary COPY: malformed numeric overflow field");
    EXPECT_EQ(subject(numeric("1" + std::string(39, '0'))), "pg binary COPY: malformed numeric overflow field");
    EXPECT_EQ(subject(numeric_raw(1, 20, 0, 0, {1})), "pg binary COPY: malformed numeric overflow field");
    EXPECT_EQ(transfer_message([] { (void)numeric_to_scaled_i128(numeric("1"), 39); }),
              "pg binary COPY: malformed numeric overflow field");
    EXPECT_EQ(transfer_message([] { (void)numeric_to_scaled_i128(numeric("2"), 38); }),
              "pg binary COPY: malformed numeric overflow field");
    EXPECT_EQ(i128_text(numeric_to_scaled_i128(numeric("1"), 38)), "1" + std::string(38, '0'));
}

TEST(PgCopyReading, HeaderLength) {
    std::string h;
    header(h);
    EXPECT_EQ(header_length(h.substr(0, 18)), std::nullopt);
    EXPECT_EQ(header_length(h), 19u);
    std::string ext = h.substr(0, 15) + be32(3) + "abc";
    EXPECT_EQ(header_length(ext.substr(0, 21)), std::nullopt);
    EXPECT_EQ(header_length(ext), 22u);
    std::string bad = h;
    bad[6] = 'x';
    EXPECT_EQ(header_length(bad.substr(0, 18)), std::nullopt);  // not judged before 19 bytes
    EXPECT_EQ(transfer_message([&] { (void)header_length(bad); }), "pg binary COPY: bad header");
    EXPECT_EQ(field_count_mismatch(-3, 2).message(), "pg binary COPY: tuple has -3 fields, expected 2");
}

std::string reframe(std::string_view stream, const std::vector<size_t>& cuts, bool* complete = nullptr) {
    Reframer r;
    std::string out;
    quarry::testing::feed(stream, cuts, [&](std::string_view piece) { r.push(piece, out); });
    if (complete) *complete = r.complete();
    return out;
}

TEST(PgCopyReframer, DropsHeaderExtensionAndTrailerWhateverTheCuts) {
    const std::string stream = copy_stream({{std::string("a"), std::nullopt}, {std::string("bcd"), std::string()}});
    const std::string tuples = stream.substr(19, stream.size() - 21);
    const std::string with_ext = stream.substr(0, 15) + be32(5) + "12345" + stream.substr(19);
    std::mt19937_64 rng(3);
    for (const std::string* s : {&stream, static_cast<const std::string*>(&with_ext)}) {
        bool complete = false;
        EXPECT_EQ(reframe(*s, {}, &complete), tuples);
        EXPECT_TRUE(complete);
        EXPECT_EQ(reframe(*s, quarry::testing::one_byte_cuts(s->size()), &complete), tuples);
        EXPECT_TRUE(complete);
        for (int i = 0; i < 200; ++i) {
            std::vector<size_t> cuts;
            for (size_t sum = 0; sum < s->size(); sum += cuts.back()) cuts.push_back(rng() % 6);
            EXPECT_EQ(reframe(*s, cuts, &complete), tuples);
            EXPECT_TRUE(complete);
        }
    }
}

TEST(PgCopyReframer, SpansJoinBackToBack) {
    const std::string a = copy_stream({{std::string("1")}});
    const std::string b = copy_stream({{std::string("2")}, {std::string("3")}});
    const std::string empty = copy_stream({});
    std::string out;
    header(out);
    for (const std::string* s : {&a, &empty, &b}) {
        Reframer r;
        r.push(*s, out);
        EXPECT_TRUE(r.complete());
    }
    trailer(out);
    EXPECT_EQ(out, copy_stream({{std::string("1")}, {std::string("2")}, {std::string("3")}}));
    EXPECT_EQ(reframe(empty, {}), "");
}

TEST(PgCopyReframer, IncompleteAndBadStreams) {
    const std::string s = copy_stream({{std::string("1")}});
    bool complete = true;
    reframe(s.substr(0, s.size() - 1), {}, &complete);
    EXPECT_FALSE(complete);  // stopped after the first trailer byte
    reframe(s.substr(0, s.size() - 2) + "\x00\x01", {}, &complete);
    EXPECT_FALSE(complete);  // the last two bytes are not the trailer
    reframe(s.substr(0, 12), {}, &complete);
    EXPECT_FALSE(complete);  // header incomplete
    reframe(s.substr(0, 15) + be32(4) + "ab", {}, &complete);
    EXPECT_FALSE(complete);  // extension incomplete

    // A NULL field is the length word FF FF FF FF: a stream cut right after
    // one ends in the trailer's two bytes without having reached the trailer.
    const std::string nulls = copy_stream({{std::string("1"), std::nullopt}, {std::nullopt, std::nullopt}});
    const std::string no_trailer = nulls.substr(0, nulls.size() - 2);
    const std::string mid_row = nulls.substr(0, nulls.size() - 6);  // after the last row's first field
    for (const std::string* cut : {&no_trailer, &mid_row}) {
        reframe(*cut, {}, &complete);
        EXPECT_FALSE(complete) << cut->size();
        reframe(*cut, quarry::testing::one_byte_cuts(cut->size()), &complete);
        EXPECT_FALSE(complete) << cut->size();
    }
    reframe(nulls, quarry::testing::one_byte_cuts(nulls.size()), &complete);
    EXPECT_TRUE(complete);
    reframe(nulls + "\xff\xff", {}, &complete);
    EXPECT_FALSE(complete);  // bytes after the trailer
    reframe(s.substr(0, s.size() - 2) + be16(1) + be32(-2) + be16(-1), {}, &complete);
    EXPECT_FALSE(complete);  // a field length below -1 is no tuple

    std::string flags = s;
    flags[12] = 1;  // flags are not examined
    EXPECT_EQ(reframe(flags, {}), s.substr(19, s.size() - 21));

    std::string bad = s;
    bad[0] = 'Q';
    Reframer r;
    std::string out;
    for (size_t i = 0; i < 18; ++i) r.push(bad.substr(i, 1), out);
    EXPECT_EQ(transfer_message([&] { r.push(bad.substr(18, 1), out); }), "pg binary COPY: bad header");
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quarry::wire::pgcopy
