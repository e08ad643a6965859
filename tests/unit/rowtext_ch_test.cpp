// The ClickHouse renderers: TabSeparated lines from text and binary values,
// RowBinary rows, key lines and key literals, with their refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/rowtext_ch.h"
#include "core/wire/codec/rowbinary.h"
#include "core/wire/pg/pgoutput.h"
#include "error_text.h"
#include "row_image.h"

namespace quarry::logbased {
namespace {

using quarry::testing::kUnchangedText;
using quarry::testing::transfer_message;
using namespace std::string_literals;
namespace pgo = wire::pgoutput;
using wire::rowbinary::RbColumn;
using wire::rowbinary::RbKind;

const std::string& kMarkU = quarry::testing::kUnchangedMark;

pgo::Tuple nrow(const std::vector<std::optional<std::string>>& cells) { return quarry::testing::cells_image(cells); }

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// Each text value as a TabSeparated field, the edges of every type the
// bulk load carries included.
TEST(RowTextCh, ValuesByType) {
    struct Case {
        uint32_t oid;
        std::string in, out;
    };
    const Case cases[] = {
        {16, "t", "1"},
        {16, "f", "0"},
        {16, "true", "0"},
        {16, "", "0"},
        {20, "-9223372036854775808", "-9223372036854775808"},
        {21, "32767", "32767"},
        {23, "-2147483648", "-2147483648"},
        {26, "4294967295", "4294967295"},
        {700, "3.4028235e+38", "3.4028235e+38"},
        {700, "1e-45", "1e-45"},
        {700, "-0", "-0"},
        {700, "NaN", "NaN"},
        {701, "Infinity", "Infinity"},
        {701, "-Infinity", "-Infinity"},
        {701, "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {701, "5e-324", "5e-324"},
        {1700, "-99999999999999999999999999999999999999", "-99999999999999999999999999999999999999"},
        {1700, "0.000001", "0.000001"},
        {1082, "0001-01-01", "0001-01-01"},
        {1082, "9999-12-31", "9999-12-31"},
        {1083, "23:59:59.999999", "23:59:59.999999"},
        {1114, "2000-02-29 00:00:00.000001", "2000-02-29 00:00:00.000001"},
        {1184, "1970-01-01 00:00:00+00", "1970-01-01 00:00:00+00"},
        {1266, "12:00:00+05:30", "12:00:00+05:30"},
        {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {17, "\\x00ff", "\\\\x00ff"},
        {17, "\\x", "\\\\x"},
        // A MySQL source's binary value goes as its bytes, escaped.
        {kMyBytesType, "\\x", ""},
        {kMyBytesType, "\\x00ff5c78090A", "\0\xff\\\\x\\t\\n"s},
        {25, "a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"},
        {25, "\\N", "\\\\N"},
        {25, "", ""},
        {25, "nul\0 ctrlz\x1a é😀"s, "nul\0 ctrlz\x1a é😀"s},
        {3802, "{\"a\": \"x\\ty\"}", "{\"a\": \"x\\\\ty\"}"},
    };
    for (const Case& c : cases) {
        std::string out = "kept:";
        render_ch_value(c.in, c.oid, out);
        EXPECT_EQ(out, "kept:" + c.out) << c.oid << " " << c.in;
    }
}

// The values ClickHouse would refuse or read as another value fail here,
// naming the value; the buffer keeps what it had.
TEST(RowTextCh, ValuesClickHouseCannotHold) {
    struct Case {
        uint32_t oid;
        std::string in;
    };
    const Case cases[] = {{1700, "NaN"},
                          {1700, "Infinity"},
                          {1700, "-Infinity"},
                          {1082, "infinity"},
                          {1082, "-infinity"},
                          {1082, "0044-03-15 BC"},
                          {1082, "10000-01-01"},
                          {1114, "infinity"},
                          {1114, "0001-01-01 00:00:00 BC"},
                          {1184, "-infinity"},
                          {1184, "12345-01-01 00:00:00+00"}};
    for (const Case& c : cases) {
        std::string out = "kept";
        const std::string msg = transfer_message([&] { render_ch_value(c.in, c.oid, out); });
        EXPECT_NE(msg.find("'" + c.in + "'"), std::string::npos) << msg;
        EXPECT_NE(msg.find("which ClickHouse cannot store"), std::string::npos) << msg;
        EXPECT_EQ(out, "kept");
    }
}

TEST(RowTextCh, LinesOfRowsCellsAndKeys) {
    const std::vector<uint32_t> oids = {23, 16, 25, 1184};
    const std::string want = "7\t1\t\\N\t2024-01-01 00:00:00+00\n";
    std::string out;
    render_ch_row(nrow({"7", "t", std::nullopt, "2024-01-01 00:00:00+00"}), oids, out);
    EXPECT_EQ(out, want);
    out.clear();
    render_ch_row_cells(nrow({"7", "t", std::nullopt, "2024-01-01 00:00:00+00"}).to_cells(), oids, out);
    EXPECT_EQ(out, want);
    out.clear();
    render_ch_row(nrow({}), {}, out);
    EXPECT_EQ(out, "\n");

    // Key lines: empty values stay empty fields, an empty key is a lone LF.
    const std::vector<std::string> key = {"5", "", "a\tb"};
    const std::vector<uint32_t> key_oids = {20, 25, 25};
    out.clear();
    render_ch_key(std::span<const std::string>(key), key_oids, out);
    EXPECT_EQ(out, "5\t\ta\\tb\n");
    const std::vector<std::string_view> views = {"5", "", "a\tb"};
    out.clear();
    render_ch_key(std::span<const std::string_view>(views), key_oids, out);
    EXPECT_EQ(out, "5\t\ta\\tb\n");
    out.clear();
    render_ch_key(std::span<const std::string>(), {}, out);
    EXPECT_EQ(out, "\n");
}

// An unchanged cell first fails before anything is appended; a later one
// after the TAB in front of it; for every line renderer.
TEST(RowTextCh, UnchangedCellStopsEveryLineRenderer) {
    const std::vector<uint32_t> oids = {23, 23};
    struct Case {
        std::vector<std::optional<std::string>> cells;
        std::string left;
    };
    for (const Case& c : {Case{{kMarkU, "1"}, ""}, Case{{"1", kMarkU}, "1\t"}}) {
        std::string a, b;
        EXPECT_EQ(transfer_message([&] { render_ch_row(nrow(c.cells), oids, a); }), kUnchangedText);
        EXPECT_EQ(transfer_message([&] { render_ch_row_cells(nrow(c.cells).to_cells(), oids, b); }), kUnchangedText);
        EXPECT_EQ(a, c.left);
        EXPECT_EQ(b, c.left);
    }
    std::string bin;
    EXPECT_EQ(transfer_message([&] {
                  render_ch_row_binary_as_text(nrow({be32(1), kMarkU}), oids, bin);
              }),
              kUnchangedText);
    EXPECT_EQ(bin, "1\t");
}

// Binary values reach the line as PostgreSQL's text of them would.
TEST(RowTextCh, BinaryValuesAsText) {
    // int4 -1, bool true, bytea 00 ff, timestamptz 2000-01-01 00:00:00.5 UTC, date 2000-01-02, NULL.
    const std::vector<uint32_t> oids = {23, 16, 17, 1184, 1082, 25};
    const auto image = nrow({be32(0xffffffff), "\x01"s, "\x00\xff"s, be64(500000), be32(1), std::nullopt});
    const std::string want = "-1\t1\t\\\\x00ff\t2000-01-01 00:00:00.5+00\t2000-01-02\t\\N\n";
    std::string out;
    render_ch_row_binary_as_text(image, oids, out);
    EXPECT_EQ(out, want);
    out.clear();
    render_ch_row_cells_binary(image.to_cells(), oids, out);
    EXPECT_EQ(out, want);

    // An infinite date fails as a text one does.
    out.clear();
    EXPECT_NE(transfer_message([&] {
                  render_ch_row_binary_as_text(nrow({be32(0x7fffffff)}), std::vector<uint32_t>{1082}, out);
              }).find("'infinity'"),
              std::string::npos);

    // Keys: the line only when every value rendered.
    const std::vector<std::string> key = {be64(42), "x\ty"};
    const std::vector<uint32_t> key_oids = {20, 25};
    out = "kept:";
    render_ch_key_binary(key, key_oids, out);
    EXPECT_EQ(out, "kept:42\tx\\ty\n");
    const std::vector<std::string> bad = {be64(42), "abc"};  // int4 of three bytes
    out = "kept:";
    EXPECT_THROW(render_ch_key_binary(bad, std::vector<uint32_t>{20, 23}, out), Error);
    EXPECT_EQ(out, "kept:");
}

TEST(RowTextCh, RowBinaryRows) {
    const std::vector<RbColumn> cols = {
        {RbKind::fixed(4), false, "id"}, {RbKind::of(RbKind::Tag::String), true}, {RbKind::of(RbKind::Tag::Bool), true}};
    std::string out;
    render_ch_row_rb(nrow({be32(0x01020304), "ab", std::nullopt}), cols, out);
    EXPECT_EQ(out,
              "\x04\x03\x02\x01\x00\x02"
              "ab\x01"s);

    struct Refusal {
        std::vector<std::optional<std::string>> cells;
        std::string message;
        size_t appended;
    };
    const Refusal refusals[] = {
        {{be32(1), "a", "\x01", "extra"}, "log_based: row has 4 columns but the destination table declared 3", 0},
        {{std::nullopt, "a", "\x01"},
         "column id: a NULL, but its ClickHouse column is not Nullable \u2014 make the column Nullable at the "
         "destination, then run again", 0},
        {{be32(1), kMarkU, "\x01"}, kUnchangedText, 4},
        {{"abc", "a", "\x01"}, "field width 3 != 4", 0},
    };
    for (const Refusal& r : refusals) {
        std::string buf = "kept";
        EXPECT_EQ(transfer_message([&] { render_ch_row_rb(nrow(r.cells), cols, buf); }), r.message);
        EXPECT_EQ(buf.size(), 4 + r.appended) << r.message;
    }
}

// A binary numeric: its base-10000 digits, weight, sign word and display scale.
std::string numeric(std::vector<uint16_t> digits, int16_t weight, uint16_t sign, uint16_t dscale) {
    const auto be16 = [](uint16_t v) { return std::string{char(v >> 8), char(v)}; };
    std::string out = be16(uint16_t(digits.size())) + be16(uint16_t(weight)) + be16(sign) + be16(dscale);
    for (const uint16_t d : digits) out += be16(d);
    return out;
}

// The window renderer writes the kinds it meets most without the checked
// writer: every value it takes that way gives the bytes, and every value it
// refuses the refusal, of the bulk load's transcoder, in rows and windows
// of any length.
TEST(RowTextCh, RowBinaryWindowAsTheBulkLoad) {
    const uint16_t pos = 0x0000, neg = 0x4000, nan = 0xC000;
    struct Case {
        RbKind kind;
        std::string value;
    };
    const Case cases[] = {
        {RbKind::fixed(2), "\x80\x01"s},
        {RbKind::fixed(4), be32(0x80000001)},
        {RbKind::fixed(8), be64(0x0102030405060708)},
        {RbKind::of(RbKind::Tag::Bool), "\x01"s},
        {RbKind::of(RbKind::Tag::Uuid), "0123456789abcdef"},
        {RbKind::of(RbKind::Tag::String), ""},
        {RbKind::of(RbKind::Tag::String), std::string(200, 's')},
        {RbKind::of(RbKind::Tag::Jsonb), "\x01{\"a\":1}"s},
        {RbKind::of(RbKind::Tag::Timestamp), be64(0)},
        {RbKind::of(RbKind::Tag::Timestamp), be64(uint64_t(-1))},
        {RbKind::of(RbKind::Tag::Timestamp), be64(uint64_t(-63082281600000000))},   // 0001-01-01
        {RbKind::of(RbKind::Tag::Timestamp), be64(252455615999999999)},             // 9999-12-31 23:59:59.999999
        {RbKind::decimal(8, 2), numeric({1, 2345}, 1, pos, 2)},                     // 12345.00
        {RbKind::decimal(8, 2), numeric({123, 4500}, 0, neg, 2)},                   // -123.45
        {RbKind::decimal(8, 2), numeric({}, 0, pos, 2)},                            // 0
        {RbKind::decimal(8, 2), numeric({1, 2345}, 0, pos, 2)},                     // 1.2345 sent at scale 2
        {RbKind::decimal(8, 3), numeric({1, 2340}, 0, pos, 3)},                     // 1.234
        {RbKind::decimal(8, 1), numeric({1, 2000}, 0, neg, 1)},                     // -1.2
        {RbKind::decimal(8, 2), numeric({1, 0, 5}, 0, pos, 2)},                     // a group past the scale
        {RbKind::decimal(4, 4), numeric({1}, -1, pos, 4)},                          // 0.0001
        {RbKind::decimal(4, 0), numeric({21, 4748, 3647}, 2, pos, 0)},              // 2^31 - 1
        {RbKind::decimal(4, 0), numeric({21, 4748, 3648}, 2, neg, 0)},              // -2^31
        {RbKind::decimal(8, 0), numeric({922, 3372, 368, 5477, 5807}, 4, pos, 0)},  // 2^63 - 1
        {RbKind::decimal(8, 0), numeric({922, 3372, 368, 5477, 5808}, 4, neg, 0)},  // -2^63
        {RbKind::decimal(16, 6), numeric({922, 3372, 368, 5477, 5807}, 4, pos, 6)},
        {RbKind::decimal(16, 3), numeric({12}, 0, neg, 3)},
        {RbKind::decimal(8, 4), numeric({5}, 0, pos, 2)},        // display scale below the column's
        {RbKind::decimal(8, 1), numeric({5, 1000}, 0, pos, 2)},  // 5.10 into scale 1
        {RbKind::of(RbKind::Tag::NumericDouble), numeric({3, 1415}, 0, pos, 4)},
        {RbKind::of(RbKind::Tag::Date), be32(0)},
    };
    const Case refused[] = {
        {RbKind::fixed(8), be32(1)},
        {RbKind::of(RbKind::Tag::Bool), ""},
        {RbKind::of(RbKind::Tag::Uuid), "short"},
        {RbKind::of(RbKind::Tag::Jsonb), "{}"},
        {RbKind::of(RbKind::Tag::Timestamp), be64(0x7fffffffffffffff)},
        {RbKind::of(RbKind::Tag::Timestamp), be64(0x8000000000000000)},
        {RbKind::of(RbKind::Tag::Timestamp), be64(uint64_t(-63082281600000001))},
        {RbKind::of(RbKind::Tag::Timestamp), be64(252455616000000000)},
        {RbKind::decimal(4, 0), numeric({21, 4748, 3648}, 2, pos, 0)},              // 2^31
        {RbKind::decimal(8, 0), numeric({922, 3372, 368, 5477, 5808}, 4, pos, 0)},  // 2^63
        {RbKind::decimal(8, 2), numeric({}, 0, nan, 0)},
        {RbKind::decimal(8, 2), numeric({1, 10000}, 1, pos, 2)},
        {RbKind::decimal(8, 0), numeric({1, 5000}, 0, pos, 1)},  // 1.5 into scale 0
        {RbKind::decimal(8, 2), "\x00\x02\x00\x00"s},
    };
    // The bulk load's bytes for one value, with the Nullable marker.
    const auto bulk = [](const RbColumn& col, const std::string& v) {
        std::string out = col.nullable ? "\x00"s : "";
        wire::rowbinary::transcode_field(col, v, out);
        return out;
    };
    for (const bool nullable : {false, true}) {
        std::vector<RbColumn> cols;
        std::vector<std::optional<std::string>> cells;
        std::string one_row;
        for (const Case& c : cases) {
            cols.push_back({c.kind, nullable, "c"});
            cells.push_back(c.value);
            one_row += bulk(cols.back(), c.value);
            if (!nullable) continue;
            cols.push_back({c.kind, true, "n"});
            cells.push_back(std::nullopt);
            one_row += "\x01"s;
        }
        std::vector<pgo::Tuple> window;
        std::string expected = "kept";
        for (int r = 0; r < 40; ++r) {
            window.push_back(nrow(cells));
            expected += one_row + "v";
        }
        std::string out = "kept";
        render_ch_rows_rb(window, cols, "v", out);
        EXPECT_EQ(out, expected);
        out = "kept";
        render_ch_row_rb(window[0], cols, out);
        EXPECT_EQ(out, "kept" + one_row);
    }
    for (const Case& c : refused) {
        const RbColumn col{c.kind, true, "c"};
        const std::string message = transfer_message([&] { (void)bulk(col, c.value); });
        ASSERT_FALSE(message.empty());
        const std::vector<pgo::Tuple> window = {nrow({c.value}), nrow({c.value})};
        std::string out = "kept";
        EXPECT_EQ(transfer_message([&] { render_ch_rows_rb(window, std::vector<RbColumn>{col}, "", out); }), message);
        EXPECT_EQ(out, "kept\x00"s) << message;  // the marker written before the refusal stays
    }
}

// A value that ends its image, no byte of the image past it, is read within
// the image: numerics of every digit count, one with bytes past its digits,
// and strings, each the only cell of its row, give the bulk load's bytes or
// its refusal.
TEST(RowTextCh, RowBinaryWindowValuesEndingTheImage) {
    const uint16_t pos = 0x0000, neg = 0x4000;
    const std::string numerics[] = {
        numeric({}, 0, pos, 2),
        numeric({7}, 0, pos, 2),
        numeric({1, 2345}, 1, neg, 2),
        numeric({12, 3456, 7800}, 2, pos, 2),
        numeric({1, 2, 3, 4}, 3, neg, 2),
        numeric({9999, 9999, 9999, 9999}, 3, pos, 2),
        numeric({1, 2345}, 1, pos, 2) + "\x01\x02"s,
        numeric({1, 10000}, 1, pos, 2),
    };
    struct Case {
        RbKind kind;
        std::string value;
    };
    std::vector<Case> cases;
    for (const RbKind kind : {RbKind::decimal(4, 2), RbKind::decimal(8, 2), RbKind::decimal(16, 2)}) {
        for (const std::string& v : numerics) cases.push_back({kind, v});
    }
    for (const size_t len : {0, 1, 31, 32, 33})
        cases.push_back({RbKind::of(RbKind::Tag::String), std::string(len, 's')});
    for (const Case& c : cases) {
        const RbColumn col{c.kind, true, "c"};
        std::string one = "\x00"s;
        const std::string message = transfer_message([&] { wire::rowbinary::transcode_field(col, c.value, one); });
        const std::vector<pgo::Tuple> window = {nrow({c.value}), nrow({c.value})};
        std::string out = "kept";
        if (message == "no error") {
            render_ch_rows_rb(window, std::vector<RbColumn>{col}, "v", out);
            EXPECT_EQ(out, "kept" + one + "v" + one + "v");
        } else {
            EXPECT_EQ(transfer_message([&] { render_ch_rows_rb(window, std::vector<RbColumn>{col}, "", out); }),
                      message);
        }
    }
}

// Rows longer than the room the output grows by, a window of short rows that
// outgrows it many times over, a refusal after whole rows (those and its
// row's earlier cells stay), and a row of another width (nothing of it
// written).
TEST(RowTextCh, RowBinaryWindowEdges) {
    const std::vector<RbColumn> cols = {{RbKind::of(RbKind::Tag::String), true, "s"}, {RbKind::fixed(4), false, "i"}};
    const std::string big(200000, 'b');
    std::string out;
    {
        const std::vector<RbColumn> fixed = {
            {RbKind::fixed(8), false, "a"}, {RbKind::of(RbKind::Tag::Bool), true, "b"}, {RbKind::fixed(4), true, "c"}};
        std::vector<pgo::Tuple> window;
        std::string expected = "kept";
        for (uint32_t i = 0; i < 30000; ++i) {
            const std::vector<std::optional<std::string>> cells = {be64(i), std::string(1, char(i & 1)), be32(i * 7)};
            window.push_back(nrow(cells));
            for (size_t c = 0; c < fixed.size(); ++c) {
                if (fixed[c].nullable) expected.push_back('\0');
                wire::rowbinary::transcode_field(fixed[c], *cells[c], expected);
            }
            expected += "v";
        }
        out = "kept";
        render_ch_rows_rb(window, fixed, "v", out);
        EXPECT_EQ(out, expected);
    }
    out.clear();
    render_ch_rows_rb(std::vector<pgo::Tuple>{nrow({big, be32(1)}), nrow({"x", be32(2)})}, cols, "", out);
    EXPECT_EQ(out, "\x00\xc0\x9a\x0c"s + big + "\x01\x00\x00\x00"s + "\x00\x01x\x02\x00\x00\x00"s);

    struct Refusal {
        std::vector<std::optional<std::string>> second;
        std::string message, kept;
    };
    const Refusal refusals[] = {
        {{"y", std::nullopt}, 
         "column i: a NULL, but its ClickHouse column is not Nullable \u2014 make the column Nullable at the "
         "destination, then run again", "\x00\x01y"s},
        {{kMarkU, be32(2)}, kUnchangedText, ""},
        {{"y", be32(2), "z"}, "log_based: row has 3 columns but the destination table declared 2", ""},
    };
    for (const Refusal& r : refusals) {
        const std::vector<pgo::Tuple> window = {nrow({"x", be32(1)}), nrow(r.second), nrow({"z", be32(3)})};
        out.clear();
        EXPECT_EQ(transfer_message([&] { render_ch_rows_rb(window, cols, "v", out); }), r.message);
        EXPECT_EQ(out, "\x00\x01x\x01\x00\x00\x00v"s + r.kept) << r.message;
    }
}

TEST(RowTextCh, KeyLiterals) {
    struct Case {
        uint32_t oid;
        std::string in, out;
    };
    const Case ok[] = {{20, "-42", "-42"},
                       {701, "1.5e-07", "1.5e-07"},
                       {701, "-1.25E+300", "-1.25E+300"},
                       {1700, "0.10", "0.10"},
                       {25, "it's a \\ test", "'it\\'s a \\\\ test'"},
                       {1082, "2024-01-31", "'2024-01-31'"},
                       {25, "", "''"},
                       {25, "é\n", "'é\n'"},
                       {kMyBytesType, "\\xd3d944ff", "unhex('d3d944ff')"},
                       {kMyBytesType, "\\x", "unhex('')"}};
    for (const Case& c : ok) EXPECT_EQ(ch_key_literal(c.in, c.oid), c.out) << c.in;

    struct Bad {
        uint32_t oid;
        std::string in, message;
    };
    const Bad bad[] = {
        {25, "\xff\xfe", "log_based: non-UTF8 key value"},
        {701, "NaN", "log_based: numeric key value 'NaN' has unexpected characters"},
        {700, "-Infinity", "log_based: numeric key value '-Infinity' has unexpected characters"},
        {23, "1 OR 1=1", "log_based: numeric key value '1 OR 1=1' has unexpected characters"},
        {20, "", "log_based: numeric key value '' has unexpected characters"},
        {kMyBytesType, "\\x0", "log_based: bytea value is not \\x followed by an even number of hex digits"},
        {kMyBytesType, "ab", "log_based: bytea value without \\x prefix"},
    };
    for (const Bad& b : bad) EXPECT_EQ(transfer_message([&] { (void)ch_key_literal(b.in, b.oid); }), b.message);
}

}  // namespace
}  // namespace quarry::logbased
