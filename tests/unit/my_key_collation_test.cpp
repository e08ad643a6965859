// How a MySQL key column compares against how the source does, and the
// column definition a refusal's ALTER TABLE gives back, from SHOW CREATE
// TABLE texts as MariaDB 10.11 prints them.

#include "core/sink/my/key_collation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarry::sink::mysql {
namespace {

TEST(MyKeyCollation, OnlyBinaryCollationsWithoutPaddingCompareBytes) {
    for (const char* c : {"utf8mb4_nopad_bin", "utf8mb4_0900_bin", "latin1_nopad_bin", "binary", "UTF8MB4_NOPAD_BIN"})
        EXPECT_TRUE(compares_bytes(c)) << c;
    // A PAD SPACE binary collation takes 'a' and 'a ' as one.
    for (const char* c : {"utf8mb4_bin", "utf8mb4_general_ci", "utf8mb4_unicode_ci", "utf8mb4_nopad_general_ci",
                          "utf8mb4_0900_ai_ci", "_nopad_bin", ""})
        EXPECT_FALSE(compares_bytes(c)) << c;
}

TEST(MyKeyCollation, ADestinationIsAsStrictAsItsSourceOrStricter) {
    const std::optional<std::string> bytes;  // a PostgreSQL source, or a binary string type
    EXPECT_TRUE(as_strict(std::nullopt, bytes));
    EXPECT_TRUE(as_strict("utf8mb4_nopad_bin", bytes));
    EXPECT_FALSE(as_strict("utf8mb4_bin", bytes));
    EXPECT_FALSE(as_strict("utf8mb4_general_ci", bytes));
    // A MySQL source's own collation, or one that compares bytes.
    EXPECT_TRUE(as_strict("utf8mb4_bin", "utf8mb4_bin"));
    EXPECT_TRUE(as_strict("utf8mb4_nopad_bin", "utf8mb4_general_ci"));
    EXPECT_TRUE(as_strict("utf8mb4_general_ci", "utf8mb4_general_ci"));
    EXPECT_FALSE(as_strict("utf8mb4_general_ci", "utf8mb4_bin"));
    EXPECT_FALSE(as_strict("utf8mb4_bin", "utf8mb4_nopad_bin"));
}

constexpr std::string_view kCreate =
    "CREATE TABLE `t` (\n"
    "  `k` varchar(20) NOT NULL DEFAULT 'x COLLATE y' COMMENT 'it''s the key',\n"
    "  `b` varchar(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
    "  `c` char(3) COLLATE utf8mb4_unicode_ci NOT NULL,\n"
    "  `e` enum('a)','b''c') NOT NULL,\n"
    "  `we``ird` varchar(5) NOT NULL,\n"
    "  `n` int(11) DEFAULT NULL,\n"
    "  PRIMARY KEY (`k`,`b`,`c`,`e`,`we``ird`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

TEST(MyKeyCollation, AColumnTakesTheCollationAndKeepsTheRestOfItsDefinition) {
    const struct {
        std::string_view column;
        std::optional<std::string> want;
    } cases[] = {
        {"k",
         "`k` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT 'x COLLATE y' COMMENT "
         "'it''s the key'"},
        {"b", "`b` varchar(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL"},
        {"c", "`c` char(3) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL"},
        {"e", "`e` enum('a)','b''c') CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL"},
        {"we`ird", "`we``ird` varchar(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL"},
        {"K", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(with_collation(kCreate, c.column, "utf8mb4", "utf8mb4_nopad_bin"), c.want) << c.column;
}

}  // namespace
}  // namespace quarry::sink::mysql
