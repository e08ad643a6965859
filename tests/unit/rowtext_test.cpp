#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/rowtext.h"
#include "core/wire/pg/pgoutput.h"
#include "error_text.h"
#include "row_image.h"
#include "platform/utf8.h"

namespace quarry::logbased {
namespace {

using quarry::testing::cells_image;
using quarry::testing::kUnchangedText;
using quarry::testing::transfer_message;
using namespace std::string_literals;

TEST(RowText, CopyEscapeTouchesOnlyTheFourSpecials) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c :
         {Case{"", ""}, Case{"plain text longer than eight", "plain text longer than eight"},
          Case{"a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"}, Case{"\\N", "\\\\N"},
          Case{"nul\0 ctrlz\x1a é😀"s, "nul\0 ctrlz\x1a é😀"s}, Case{"0123456\t89abcdef\\", "0123456\\t89abcdef\\\\"}}) {
        std::string out = "kept:";
        copy_escape(c.in, out);
        EXPECT_EQ(out, "kept:" + c.out);
    }
}

// Each byte next to a digit range, at each position of a value longer than a
// vector register, is refused; all 22 digits pass.
TEST(RowText, ByteaHexChecksEveryDigit) {
    const std::string digits = "0123456789abcdefABCDEF";
    EXPECT_EQ(bytea_hex("\\x" + digits + digits), digits + digits);
    for (const char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xc6'}) {
        for (size_t at = 0; at < 40; ++at) {
            std::string value = "\\x" + std::string(40, 'a');
            value[2 + at] = bad;
            EXPECT_THROW((void)bytea_hex(value), Error) << int(bad) << " at " << at;
        }
    }
}

// A real as the double it is exactly: what a bulk load puts into a column of
// doubles.
TEST(RowText, RealAsDouble) {
    EXPECT_EQ(real_as_double("0.1"), "0.10000000149011612");
    EXPECT_EQ(real_as_double("3.4028235e+38"), "3.4028234663852886e+38");
    EXPECT_EQ(real_as_double("1e-45"), "1.401298464324817e-45");
    EXPECT_EQ(real_as_double("-0"), "-0");
    EXPECT_EQ(real_as_double("0.5"), "0.5");
    EXPECT_EQ(real_as_double("NaN"), "NaN");
    EXPECT_EQ(real_as_double("-Infinity"), "-Infinity");
    EXPECT_EQ(transfer_message([] { (void)real_as_double("1x"); }), "log_based: the real '1x' does not read as one");
    EXPECT_EQ(transfer_message([] { (void)real_as_double(""); }), "log_based: the real '' does not read as one");
}

TEST(RowText, CopyRowsAndTheUnchangedCell) {
    std::string out;
    render_copy_row(cells_image({"1", std::nullopt, "", "a\tb"}), out);
    render_copy_row(cells_image({}), out);
    EXPECT_EQ(out, "1\t\\N\t\ta\\tb\n\n");
    std::string first;
    EXPECT_EQ(transfer_message([&] { render_copy_row(cells_image({"\x01U", "1"}), first); }), kUnchangedText);
    EXPECT_EQ(first, "");
    std::string later;
    EXPECT_EQ(transfer_message([&] { render_copy_row(cells_image({"1", "\x01U"}), later); }), kUnchangedText);
    EXPECT_EQ(later, "1\t");
}

TEST(RowText, MysqlValuesByType) {
    struct Case {
        std::string value;
        uint32_t oid;
        std::string out;
    };
    for (const Case& c :
         {Case{"t", 16, "1"}, Case{"f", 16, "0"}, Case{"true", 16, "0"}, Case{"", 16, "0"}, Case{"\\x00ff", 17, "00ff"},
          Case{"\\x", 17, ""}, Case{"2024-01-01 12:00:00+00", 1184, "2024-01-01 12:00:00"},
          Case{"2024-01-01 12:00:00+00:00", 1184, "2024-01-01 12:00:00"}, Case{"12:00:00+00", 1266, "12:00:00"},
          Case{"nul\0 z\x1a t\t n\n r\r b\\ \\N"s, 25, "nul\\0 z\\Z t\\t n\\n r\\r b\\\\ \\\\N"}}) {
        std::string out;
        render_my_value(c.value, c.oid, out);
        EXPECT_EQ(out, c.out) << c.value;
    }
    EXPECT_EQ(transfer_message([] {
                  std::string out;
                  render_my_value("00ff", 17, out);
              }),
              "log_based: bytea value without \\x prefix");
    for (std::string_view bad : {"\\x0", "\\x0g", "\\xzz", "\\x00 1"}) {
        EXPECT_EQ(transfer_message([&] {
                      std::string out;
                      render_my_value(bad, 17, out);
                  }),
                  "log_based: bytea value is not \\x followed by an even number of hex digits")
            << bad;
    }
    for (std::string_view bad : {"2024-01-01 12:00:00+05", "12:00:00+05:30", "00", "x\xff+01"})
        EXPECT_EQ(transfer_message([&] { (void)strip_utc_offset(bad); }),
                  "log_based: timestamptz '" + platform::utf8_lossy(bad) +
                      "' does not carry a +00 offset — the replication session should be pinned to UTC (walsender "
                      "bug?)");
}

TEST(RowText, MysqlRowsKeysAndKeyRefs) {
    std::vector<uint32_t> oids{23, 16, 1184, 17};
    std::string out;
    render_my_row(cells_image({"7", "t", "2024-01-01 00:00:00+00", std::nullopt}), oids, out);
    EXPECT_EQ(out, "7\t1\t2024-01-01 00:00:00\t\\N\n");
    auto image = cells_image({"k\t1", std::nullopt, "\x01U", "v"});
    std::vector<size_t> idx{3, 0, 1, 2};
    auto refs = row_key_refs(image, idx);
    EXPECT_EQ(refs, (std::vector<std::string_view>{"v", "k\t1", "", ""}));
    std::string key;
    std::vector<uint32_t> key_oids{25, 25, 25, 25};
    render_my_key(std::span<const std::string_view>(refs), key_oids, key);
    std::vector<std::string> owned{};
    render_my_key(std::span<const std::string>(owned), {}, key);
    EXPECT_EQ(key, "v\tk\\t1\t\t\n\n");
}

}  // namespace
}  // namespace quarry::logbased
