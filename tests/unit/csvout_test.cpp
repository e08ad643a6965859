/*
 * Checks the conversion of PostgreSQL COPY text into CSV field by field: unescaping, quoting, the
 * form each delivered type takes, NULLs, row counts and the running cursor maximum. Most tests go
 * through convert, which wraps one tsv_to_csv call and returns its CSV, row count and maximum
 * together; error_of does the same for input that must be refused. Inputs are written as they
 * stand in the COPY stream, so a backslash in the data is two there and four in a C++ literal. The
 * last test covers decimals without a declared precision, which are either written exactly or
 * refused with UnfitValue.
 */
#include "core/wire/codec/csvout.h"

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/wire/codec/pgtext.h"
#include "error_text.h"

namespace quarry::wire::csvout {
namespace {

const Delivered kText = Delivered::of(Delivered::Tag::Text);
const Delivered kJson = Delivered::of(Delivered::Tag::Json);
const Delivered kBytes = Delivered::of(Delivered::Tag::Bytes);
const Delivered kBool = Delivered::of(Delivered::Tag::Bool);
const Delivered kInt = Delivered::integer(8);

struct Converted {
    std::string csv;
    size_t rows;
    std::optional<std::string> max;
};

// The max passed in seeds the running maximum, as if an earlier buffer had left it, and the call
// updates it in place.
Converted convert(std::string_view tsv, std::vector<Delivered> types, bool null_marker = false, size_t cursor_col = 0,
                  CursorKind kind = CursorKind::None, std::optional<std::string> max = {}) {
    Converted r{"", 0, std::move(max)};
    std::string scratch;
    r.rows = tsv_to_csv(tsv, types, null_marker, cursor_col, kind, r.max, r.csv, scratch);
    return r;
}

std::string error_of(std::string_view tsv, std::vector<Delivered> types) {
    return quarry::testing::transfer_message([&] { (void)convert(tsv, std::move(types)); });
}

TEST(PgTextUnescape, BackslashRules) {
    std::string out;
    // An unknown escape loses its backslash and a lone one at the end stays. \N turns into a plain
    // N here, so NULL has to be recognised on the raw field before unescaping.
    pgtext::unescape_into("a\\tb\\nc\\\\d\\N\\b\\f\\r\\v\\x\\", out);
    EXPECT_EQ(out, "a\tb\nc\\dN\b\f\r\vx\\");
}

TEST(CsvOut, QuotingTable) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(CSV_NEEDS_QUOTE[c], c == '\n' || c == '\r' || c == '"' || c == ',') << c;
    }
    std::string out;
    // Each of the four inner quotes is doubled and two enclose the field, which makes ten.
    csv_quote_into("say \"hi\", \"\"", out);
    EXPECT_EQ(out, "\"say \"\"hi\"\", \"\"\"\"\"");
}

TEST(CsvOut, FieldsByDeliveredType) {
    const Delivered utc = Delivered::datetime(true);
    const Delivered wall = Delivered::datetime(false);
    struct Case {
        Delivered type;
        std::string field;
        std::string csv;
    };
    // Escapes are decoded before the quoting decision, so \n in the stream forces quotes while a
    // tab does not. Empty text is written as "" to stay apart from NULL. Only 't' is true, even
    // '1' is false. An offset of hours alone gains ':00'. Bytea may come with or without its \x
    // prefix and leaves as base64: 48 69 becomes SGk=.
    const Case cases[] = {
        {kText, "plain", "plain"},
        {kText, "a,b", "\"a,b\""},
        {kText, "say \"x\"", "\"say \"\"x\"\"\""},
        {kText, "line\\nbreak", "\"line\nbreak\""},
        {kText, "cr\\r", "\"cr\r\""},
        {kText, "tab\\there", "tab\there"},
        {kText, "back\\\\slash", "back\\slash"},
        {kText, "", "\"\""},
        {kJson, "{\"a\":1}", "\"{\"\"a\"\":1}\""},
        {kBool, "t", "true"},
        {kBool, "f", "false"},
        {kBool, "1", "false"},
        {utc, "2024-05-01 10:00:00+00", "2024-05-01 10:00:00+00:00"},
        {utc, "2024-05-01 10:00:00-07", "2024-05-01 10:00:00-07:00"},
        {utc, "2024-05-01 10:00:00+05:30", "2024-05-01 10:00:00+05:30"},
        {wall, "2024-05-01 10:00:00", "2024-05-01 10:00:00"},
        {kBytes, "\\\\x4869", "SGk="},
        {kBytes, "\\\\x", "\"\""},
        {kBytes, "", "\"\""},
        {kBytes, "DEADBEEF", "3q2+7w=="},
        {kBytes, "\\\\x00ff10", "AP8Q"},
        {kInt, "-42", "-42"},
        {Delivered::decimal(10, 2), "1.50", "1.50"},
    };
    for (const Case& c : cases) {
        const Converted r = convert(c.field + "\n", {c.type});
        EXPECT_EQ(r.csv, c.csv + "\n") << c.field;
        EXPECT_EQ(r.rows, 1u);
    }
}

TEST(CsvOut, NullsLinesAndCounts) {
    const std::vector<Delivered> types{kInt, kText};
    EXPECT_EQ(convert("", types).rows, 0u);
    EXPECT_EQ(convert("", types).csv, "");
    // Covers four line endings and values at once: a CR before the newline is dropped, an escaped
    // backslash before N is text and not NULL, an empty field differs from NULL, and a last line
    // without a newline still counts.
    const Converted off = convert("1\t\\N\r\n2\t\\\\N\n3\t\n4\tlast", types);
    EXPECT_EQ(off.rows, 4u);
    EXPECT_EQ(off.csv, "1,\n2,\\N\n3,\"\"\n4,last\n");
    // With the marker on, NULL is a bare \N, so the text \N gets quotes although none of its bytes
    // needs them.
    const Converted on = convert("1\t\\N\n2\t\\\\N\n", types, true);
    EXPECT_EQ(on.csv, "1,\\N\n2,\"\\N\"\n");
    EXPECT_EQ(error_of("1\n", types), "tsv row has 1 fields, expected 2");
    EXPECT_EQ(error_of("1\ta\tb\n", types), "tsv row has more fields than the 2 planned columns");
}

TEST(CsvOut, RefusesBadHexInsteadOfGuessing) {
    // Odd digit counts and non-hex digits are refused, with the prefix or without it.
    for (const std::string bad : {"\\\\x486", "\\\\x48zz", "ABC", "\\\\x4g"}) {
        EXPECT_EQ(error_of(bad + "\n", {kBytes}), "tsv column 0: bytea text is not valid hex") << bad;
    }
}

TEST(CsvOut, CursorMaximum) {
    const std::vector<Delivered> types{kInt, kText};
    // Integer cursors compare as numbers; NULLs are skipped; a tie keeps the current text.
    Converted r = convert("9\ta\n10\tb\n\\N\tc\n010\td\n", types, false, 0, CursorKind::Int);
    EXPECT_EQ(r.max, "10");
    // As text the comparison goes byte by byte, so '9' beats '10'.
    r = convert("9\ta\n10\tb\n", types, false, 0, CursorKind::Text);
    EXPECT_EQ(r.max, "9");
    r = convert("5\ta\n", types, false, 0, CursorKind::Int, std::string("x"));
    EXPECT_EQ(r.max, "5");  // a readable integer beats an unreadable one
    r = convert("x\ta\ny\tb\n", types, false, 0, CursorKind::Int);
    EXPECT_EQ(r.max, "y");  // neither reads: byte order
    // A leading plus sign is read as part of the number, and the maximum keeps the text as
    // written.
    r = convert("-5\ta\n+3\tb\n", types, false, 0, CursorKind::Int);
    EXPECT_EQ(r.max, "+3");
    // The first value is 2^127, one more than a signed 128-bit integer holds.
    r = convert("170141183460469231731687303715884105728\ta\n7\tb\n", types, false, 0, CursorKind::Int);
    EXPECT_EQ(r.max, "7");  // past the 128-bit range counts as unreadable
    r = convert("1\tb\\\\c\n1\tb\\\\d\n", types, false, 1, CursorKind::Text);
    EXPECT_EQ(r.max, "b\\\\d");  // the text as it stood in the lane
    // The literal is split because a hex escape takes in every hex digit after it, and 'a' is one.
    // The byte \xff is not valid UTF-8 and appears in the maximum as U+FFFD.
    r = convert(
        "1\t\xff"
        "a\n",
        types, false, 1, CursorKind::Text);
    EXPECT_EQ(r.max,
              "\xEF\xBF\xBD"
              "a");
    r = convert("1\ta\n", types, false, 0, CursorKind::None);
    EXPECT_EQ(r.max, std::nullopt);
}

}  // namespace
}  // namespace quarry::wire::csvout

namespace quarry::wire::csvout {
namespace {

// A decimal of no declared precision goes to BIGNUMERIC: (text, written, or
// the refusal's reason when it cannot be held exactly).
TEST(CsvOut, UnconstrainedDecimalsFitBigNumericOrAreRefused) {
    // The limits are those of a signed 256-bit integer scaled by 10^38: (2^255 - 1) / 10^38 at the
    // top and -2^255 / 10^38 at the bottom. That is why the lowest value ends in 968 and the
    // highest in 967; the next two constants lie one last digit outside.
    const std::string max = "578960446186580977117854925043439539266.34992332820282019728792003956564819967";
    const std::string min = "-578960446186580977117854925043439539266.34992332820282019728792003956564819968";
    const std::string past_max = "578960446186580977117854925043439539266.34992332820282019728792003956564819968";
    const std::string past_min = "-578960446186580977117854925043439539266.34992332820282019728792003956564819969";
    const std::string beyond = "more than 38 digits after the point";
    const std::string range = "a value beyond the range";
    const std::string word = "NaN or an infinity";
    const struct {
        std::string text;
        std::string written;  // empty: refused
        std::string why;
    } cases[] = {
        {"0", "0", ""},
        {"-12345678901234567.89", "-12345678901234567.89", ""},
        {"0.10", "0.10", ""},
        {"007.5", "7.5", ""},
        {max, max, ""},
        {min, min, ""},
        {"578960446186580977117854925043439539265.99999999999999999999999999999999999999",
         "578960446186580977117854925043439539265.99999999999999999999999999999999999999", ""},
        // Zeros past the 38th digit carry nothing and are dropped.
        {"1." + std::string(38, '0') + "000", "1." + std::string(38, '0'), ""},
        {"0." + std::string(38, '0') + "1", "", beyond},
        {past_max, "", range},
        {past_min, "", range},
        {"1" + std::string(39, '0'), "", range},
        {"NaN", "", word},
        {"Infinity", "", word},
        {"-Infinity", "", word},
    };
    // Precision 0 stands for a numeric declared without one.
    const Delivered free = Delivered::decimal(0, 0);
    for (const auto& c : cases) {
        if (c.why.empty()) {
            // The integer in front puts the decimal in column 1, so the refusal's column number is
            // checked against something other than 0.
            EXPECT_EQ(convert("1\t" + c.text + "\n", {kInt, free}).csv, "1," + c.written + "\n") << c.text;
            continue;
        }
        // Caught by hand because the column and the reason are read from the exception itself, not
        // only its message.
        try {
            (void)convert("1\t" + c.text + "\n", {kInt, free});
            ADD_FAILURE() << c.text;
        } catch (const UnfitValue& e) {
            EXPECT_EQ(e.column(), 1u) << c.text;
            EXPECT_NE(e.why().find(c.why), std::string::npos) << c.text << ": " << e.why();
            // A number itself is never part of the message.
            if (c.why != word) {
                // NaN and the infinities are exempt, since there the reason itself names the word.
                EXPECT_EQ(std::string(e.what()).find(c.text), std::string::npos) << c.text;
            }
        }
    }
    // A declared precision is written as it comes.
    EXPECT_EQ(convert("0." + std::string(40, '1') + "\n", {Delivered::decimal(45, 40)}).csv,
              "0." + std::string(40, '1') + "\n");
}

}  // namespace
}  // namespace quarry::wire::csvout
