// The keys of quarry's own tables at a MySQL destination compare as the
// server compares table names: which collations do, and the ALTER TABLE that
// brings the tables of earlier releases to one, from SHOW CREATE TABLE texts
// as MariaDB 10.11 and MySQL 8 print them.

#include "core/sink/my/bookkeeping_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry::sink::mysql {
namespace {

TEST(MyBookkeepingKeys, ACollationComparesAsNamesByTheServersFolding) {
    const struct {
        std::string_view collation;
        bool exact;   // where the server tells names apart by case
        bool folded;  // where it folds them
    } cases[] = {
        {"utf8mb4_bin", true, false},
        {"utf8mb4_nopad_bin", true, false},
        {"utf8mb4_0900_bin", true, false},
        {"UTF8MB4_BIN", true, false},
        {"utf8mb4_general_ci", false, true},
        {"utf8mb4_unicode_ci", false, true},
        {"utf8mb4_0900_ai_ci", false, true},
        {"utf8mb4_uca1400_as_ci", false, true},
        // Case-sensitive is not byte for byte: 'a' and 'a\u0301' may be one.
        {"utf8mb4_0900_as_cs", false, false},
        // A narrower character set cannot hold every name.
        {"latin1_bin", false, false},
        {"latin1_swedish_ci", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compares_as_names(c.collation, false), c.exact) << c.collation;
        EXPECT_EQ(compares_as_names(c.collation, true), c.folded) << c.collation;
    }
    // What a table is made with compares as names there.
    EXPECT_TRUE(compares_as_names(names_collation(false), false));
    EXPECT_TRUE(compares_as_names(names_collation(true), true));
}

constexpr std::string_view kMariaDbState =
    "CREATE TABLE `_quarry_state` (\n"
    "  `dest_table` varchar(255) NOT NULL,\n"
    "  `source_id` varchar(512) NOT NULL COMMENT 'where from',\n"
    "  `cursor_col` varchar(255) DEFAULT NULL,\n"
    "  PRIMARY KEY (`dest_table`,`source_id`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
constexpr std::string_view kMySql8Lease =
    "CREATE TABLE `_quarry_lease` (\n"
    "  `dest_key` varchar(320) COLLATE utf8mb4_0900_ai_ci NOT NULL,\n"
    "  `token` varchar(64) NOT NULL,\n"
    "  PRIMARY KEY (`dest_key`,`token`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci";

TEST(MyBookkeepingKeys, TheConversionChangesOnlyTheKeysCollation) {
    const std::vector<std::string> state = {"dest_table", "source_id"};
    EXPECT_EQ(key_alter("shop", "_quarry_state", kMariaDbState, state, false),
              "ALTER TABLE `shop`.`_quarry_state` MODIFY `dest_table` varchar(255) CHARACTER SET utf8mb4 COLLATE "
              "utf8mb4_bin NOT NULL, MODIFY `source_id` varchar(512) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT "
              "NULL COMMENT 'where from'");
    const std::vector<std::string> lease = {"dest_key"};
    EXPECT_EQ(key_alter("s`p", "_quarry_lease", kMySql8Lease, lease, true),
              "ALTER TABLE `s``p`.`_quarry_lease` MODIFY `dest_key` varchar(320) CHARACTER SET utf8mb4 COLLATE "
              "utf8mb4_general_ci NOT NULL");
    // A column the text does not show is given as quarry makes it.
    EXPECT_EQ(key_alter("shop", "_quarry_lease", kMariaDbState, lease, false),
              "ALTER TABLE `shop`.`_quarry_lease` MODIFY `dest_key` VARCHAR(320) CHARACTER SET utf8mb4 COLLATE "
              "utf8mb4_bin NOT NULL");
}

}  // namespace
}  // namespace quarry::sink::mysql
