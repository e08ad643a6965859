// The ClickHouse apply's row and key pieces: RowBinary descriptors of a
// column list, key conditions, residue lines and trimmed change-log lines.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/wire/pg/pgoutput.h"
#include "error_text.h"
#include "row_image.h"

namespace quarry::logbased::dest_ch {
namespace {

using quarry::testing::transfer_message;
using namespace std::string_literals;
namespace pgo = wire::pgoutput;
using wire::rowbinary::RbColumn;
using wire::rowbinary::RbKind;
using Tag = RbKind::Tag;

// Builds a row image from cells, where an empty optional is a NULL; the cells hold text or binary
// bytes, and the flag given to the function under test says which.
pgo::Tuple row(const std::vector<std::optional<std::string>>& cells) { return quarry::testing::cells_image(cells); }

// One column of each ClickHouse type against one source type: its
// descriptor, or none when the pair does not carry the same values.
TEST(ChRows, RowBinaryDescriptors) {
    struct Case {
        std::string type;
        uint32_t oid;
        // Empty when rb_types_for must give no descriptor list at all for the pair.
        std::optional<RbColumn> want;
    };
    // A Decimal's precision picks its byte width: 9 digits fit in 4 bytes, 10 to 18 in 8, 38 in
    // 16, and 40 is past what is mapped. The second number is the scale, so Decimal(18, 4) wants
    // decimal(8, 4). A sign before the precision is accepted, but a sign without digits is not.
    const Case cases[] = {
        {"Int16", 21, RbColumn{RbKind::fixed(2), false}},
        {"Nullable(Int64)", 20, RbColumn{RbKind::fixed(8), true}},
        {"Int32", 23, RbColumn{RbKind::fixed(4), false}},
        {"Float32", 700, RbColumn{RbKind::fixed(4), false}},
        {"Float64", 701, RbColumn{RbKind::fixed(8), false}},
        {"Bool", 16, RbColumn{RbKind::of(Tag::Bool), false}},
        {"UInt8", 16, RbColumn{RbKind::of(Tag::Bool), false}},
        {"Int8", 16, RbColumn{RbKind::of(Tag::Bool), false}},
        {"Date32", 1082, RbColumn{RbKind::of(Tag::Date), false}},
        {"DateTime64(6, 'UTC')", 1184, RbColumn{RbKind::of(Tag::Timestamp), false}},
        {"Nullable(DateTime64(6))", 1114, RbColumn{RbKind::of(Tag::Timestamp), true}},
        {"Decimal(18, 4)", 1700, RbColumn{RbKind::decimal(8, 4), false}},
        {"Decimal(9,2)", 1700, RbColumn{RbKind::decimal(4, 2), false}},
        {"Decimal(38, 10)", 1700, RbColumn{RbKind::decimal(16, 10), false}},
        {"Decimal(+10, 0)", 1700, RbColumn{RbKind::decimal(8, 0), false}},
        {"String", 25, RbColumn{RbKind::of(Tag::String), false}},
        {"String", 1043, RbColumn{RbKind::of(Tag::String), false}},
        {"String", 3802, RbColumn{RbKind::of(Tag::Jsonb), false}},
        {"UUID", 2950, RbColumn{RbKind::of(Tag::Uuid), false}},
        // Not the same values, or not looked through.
        {"Decimal(40, 2)", 1700, std::nullopt},
        {"Decimal(10)", 1700, std::nullopt},
        {"Decimal(+, 2)", 1700, std::nullopt},
        {"DateTime64(3)", 1114, std::nullopt},
        {"DateTime", 1184, std::nullopt},
        {"Date", 1082, std::nullopt},
        {"JSON", 3802, std::nullopt},
        {"LowCardinality(String)", 25, std::nullopt},
        {"string", 25, std::nullopt},
        {"Int64", 23, std::nullopt},
        // Unsigned columns fed by signed values: -1 would land as the largest number.
        {"UInt16", 21, std::nullopt},
        {"UInt32", 23, std::nullopt},
        {"UInt64", 20, std::nullopt},
        // Same width, other number family: the bits would change meaning.
        {"Int32", 700, std::nullopt},
        {"Float32", 23, std::nullopt},
        {"Int64", 701, std::nullopt},
        {"Float64", 20, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each pair runs as a list of one column, so an unmapped type shows as a missing list
        // rather than as a gap in it.
        const std::vector<std::string> cols = {"c"};
        const auto got = rb_types_for(cols, {{"c", c.type}}, std::vector<uint32_t>{c.oid});
        if (!c.want) {
            EXPECT_EQ(got, std::nullopt) << c.type << " " << c.oid;
            // Skips the rest because c.want is empty here and is dereferenced below.
            continue;
        }
        ASSERT_TRUE(got) << c.type << " " << c.oid;
        RbColumn want = *c.want;
        want.name = "c";  // named for the values it refuses
        EXPECT_EQ(*got, std::vector<RbColumn>{want}) << c.type;
    }
    // One column that does not map, a missing name, too few type ids: none.
    const std::map<std::string, std::string> types = {{"a", "Int32"}, {"b", "LowCardinality(String)"}};
    // In order: b has a type that does not map, z is not in the type map, and two columns come
    // with one type id. Each makes the whole list fail, even though a alone would map.
    EXPECT_EQ(rb_types_for(std::vector<std::string>{"a", "b"}, types, std::vector<uint32_t>{23, 25}), std::nullopt);
    EXPECT_EQ(rb_types_for(std::vector<std::string>{"a", "z"}, types, std::vector<uint32_t>{23, 23}), std::nullopt);
    EXPECT_EQ(rb_types_for(std::vector<std::string>{"a", "a"}, types, std::vector<uint32_t>{23}), std::nullopt);
    // An empty column list is a success with no descriptors, which differs from nullopt.
    EXPECT_EQ(rb_types_for(std::vector<std::string>{}, types, std::vector<uint32_t>{}),
              std::optional<std::vector<RbColumn>>(std::vector<RbColumn>{}));
}

// Numerics into Decimal columns whose scale would cut digits off are
// refused naming the table, the column and the remedy; trailing zeros, NULLs
// and columns of other types pass.
TEST(ChRows, DecimalsCutByTheColumnScaleAreRefused) {
    const std::vector<std::string> cols = {"id", "price", "rate", "note"};
    const std::map<std::string, std::string> types = {
        {"id", "Int64"}, {"price", "Nullable(Decimal(10, 2))"}, {"rate", "Decimal(38, 0)"}, {"note", "String"}};
    const std::vector<uint32_t> ids = {20, 1700, 1700, 25};
    // A scale is kept only where a numeric source (1700) meets a Decimal column; other columns get
    // nullopt and are not checked.
    const auto scales = decimal_scales(cols, types, ids);
    EXPECT_EQ(scales, (std::vector<std::optional<uint32_t>>{std::nullopt, 2u, 0u, std::nullopt}));
    // With the ids swapped, price is a Decimal fed by text and note is a String fed by a numeric:
    // neither gets a scale, so both sides of the pair count.
    EXPECT_EQ(decimal_scales(cols, types, std::vector<uint32_t>{20, 25, 1700, 1700}),
              (std::vector<std::optional<uint32_t>>{std::nullopt, std::nullopt, 0u, std::nullopt}));

    struct Case {
        std::optional<std::string> price, rate;
        std::string refused;  // empty: passes
    };
    // The limits are 2 places for price and 0 for rate. Trailing zeros do not count: -1.2300000
    // needs two places and 7.000 none, while 1.235 needs three and 7.5 one.
    const Case cases[] = {
        {"1.23", "7", ""},
        {"-1.2300000", "7.000", ""},
        {std::nullopt, "12345678901234567890", ""},
        {"1.235", "7",
         "log_based: shop.orders.price: the value 1.235 has more decimal places than the destination "
         "column's 2, and ClickHouse would cut them off — widen the column's scale (ALTER TABLE ... "
         "MODIFY COLUMN) or round the value in a source view, then re-run"},
        {"0.001", "7", "log_based: shop.orders.price: the value 0.001 "},
        {"1.2", "7.5", "log_based: shop.orders.rate: the value 7.5 "},
    };
    for (const Case& c : cases) {
        // The note cell x.123 looks like three decimal places but has no scale, so it must not
        // cause a refusal.
        const auto image = row({"1", c.price, c.rate, "x.123"});
        const std::string got = transfer_message([&] {
            refuse_cut_decimals("shop.orders", cols, scales, image, ids, false);
            // Reached only when the check lets the row through. The empty error gives
            // transfer_message something to return, so "" means passed and any other text is the
            // refusal.
            throw Error::transfer("");
        });
        if (c.refused.empty()) {
            EXPECT_EQ(got, "") << c.price.value_or("NULL");
        } else {
            EXPECT_TRUE(got.starts_with(c.refused)) << got;
        }
    }

    // The same of binary numerics (base-10000 digits after weight, sign and
    // display scale): the display scale may exceed the places kept.
    const auto numeric = [](int16_t weight, uint16_t dscale, std::vector<uint16_t> digits) {
        std::string out;
        const auto put = [&](uint16_t v) {
            // High byte first, the network order of the binary format.
            out.push_back(static_cast<char>(v >> 8));
            out.push_back(static_cast<char>(v & 0xff));
        };
        put(static_cast<uint16_t>(digits.size()));
        // The cast keeps the two's complement bits, so a negative weight would be written
        // correctly too.
        put(static_cast<uint16_t>(weight));
        // Sign word: zero is positive.
        put(0);
        put(dscale);
        for (const uint16_t d : digits) put(d);
        return out;
    };
    const std::string seven = numeric(0, 0, {7});
    // With weight 0 the first digit is the whole part and the next holds four decimal places. {1,
    // 2300} is 1.2300, two places once the zeros go, so it passes even with display scale 4. {1,
    // 2350} is 1.235, three places against 2. {7, 5000} is 7.5 against a scale of 0.
    const Case binary[] = {
        {numeric(0, 2, {1, 2300}), seven, ""},
        {numeric(0, 4, {1, 2300}), seven, ""},
        {numeric(0, 3, {1, 2350}), seven, "log_based: shop.orders.price: the value 1.235 "},
        {numeric(0, 2, {1, 2000}), numeric(0, 1, {7, 5000}), "log_based: shop.orders.rate: the value 7.5 "},
    };
    for (const Case& c : binary) {
        // The id is a big-endian 8-byte 1. The s suffix keeps the zero bytes; a plain literal
        // would end at the first one.
        const auto image = row({"\0\0\0\0\0\0\0\1"s, c.price, c.rate, "x.123"});
        const std::string got = transfer_message([&] {
            refuse_cut_decimals("shop.orders", cols, scales, image, ids, true);
            throw Error::transfer("");
        });
        if (c.refused.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_TRUE(got.starts_with(c.refused)) << got;
        }
    }
}

// Integer keys are written bare and text keys quoted, with backticks and quotes escaped by a
// backslash. Text and binary values must give the same form of condition.
TEST(ChRows, KeyConditions) {
    const std::vector<std::string> cols = {"a", "b`c"};
    EXPECT_EQ(key_pred(cols, std::vector<std::string>{"7", "it's"}, std::vector<uint32_t>{20, 25}, false),
              "`a` = 7 AND `b\\`c` = 'it\\'s'");
    EXPECT_EQ(key_pred(cols, std::vector<std::string>{"\0\0\0\x07"s, "x"}, std::vector<uint32_t>{23, 25}, true),
              "`a` = 7 AND `b\\`c` = 'x'");
    // Fewer values than columns gives a condition on the leading columns only.
    EXPECT_EQ(key_pred(cols, std::vector<std::string>{"7"}, std::vector<uint32_t>{20, 25}, false), "`a` = 7");
    // A numeric key goes into the SQL unquoted, so a value such as NaN, which would read as an
    // identifier, is refused.
    EXPECT_EQ(transfer_message([&] {
                  (void)key_pred(cols, std::vector<std::string>{"NaN", "x"}, std::vector<uint32_t>{701, 25}, false);
              }),
              "log_based: numeric key value 'NaN' has unexpected characters");
}

// Residue lines end in a newline and refuse an unchanged-TOAST cell; trimmed lines have no newline
// and write that cell as NULL.
TEST(ChRows, ResidueAndTrimmedLines) {
    const std::vector<uint32_t> oids = {23, 25, 16};
    const std::vector<size_t> read_back = {1};
    std::string out;
    render_residue_row(row({"1", "a\tb\\c", "t"}).to_cells(), oids, read_back, false, out);
    render_residue_row(row({"\0\0\0\x02"s, "x\ty", "\x01"}).to_cells(), oids, read_back, true, out);
    render_residue_row(row({"3", std::nullopt, "f"}).to_cells(), oids, {}, false, out);
    // The three calls append to one buffer. Text t and binary \x01 both become 1, f becomes 0, and
    // tabs and backslashes are escaped so that they cannot split a cell or line.
    EXPECT_EQ(out, "1\ta\\tb\\\\c\t1\n2\tx\\ty\t1\n3\t\\N\t0\n");
    out.clear();
    EXPECT_EQ(transfer_message([&] {
                  // Byte 1 followed by U marks an unchanged-TOAST cell; U is not a hex digit, so
                  // the escape ends before it.
                  render_residue_row(row({"1", "\x01U", "t"}).to_cells(), oids, {}, false, out);
              }),
              "log_based: unchanged-TOAST cell survived the readback — bug");
    // The failed call leaves what it had already appended, so the buffer holds a partial line
    // after the error.
    EXPECT_EQ(out, "1\t");

    out.clear();
    // The count 5 exceeds the row's four cells, so the fifth is filled with \N.
    render_ch_row_trim(row({"1", "\x01U", "t", "extra"}), std::vector<uint32_t>{23, 25, 16, 25, 25}, 5, out);
    EXPECT_EQ(out, "1\t\\N\t1\textra\t\\N");
    out.clear();
    // A count below the row's width drops the cells beyond it: x is not written.
    render_ch_row_trim(row({"1", "x"}), oids, 1, out);
    EXPECT_EQ(out, "1");
}

}  // namespace
}  // namespace quarry::logbased::dest_ch
