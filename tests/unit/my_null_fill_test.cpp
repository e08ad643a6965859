// The column definition a refusal's ALTER TABLE gives back to make a column
// take NULL, from a SHOW CREATE TABLE text as MariaDB 10.11 prints it.

#include "core/sink/my/null_fill.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarry::sink::mysql {
namespace {

constexpr std::string_view kDefined =
    "CREATE TABLE `c` (\n"
    "  `id` int(11) NOT NULL,\n"
    "  `a` timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp(),\n"
    "  `b` timestamp(6) NOT NULL DEFAULT '2001-01-01 00:00:00.000000' COMMENT 'not NULL AUTO_INCREMENT',\n"
    "  `w``x` bigint(20) unsigned NOT NULL AUTO_INCREMENT,\n"
    "  `d` timestamp(3) NULL DEFAULT NULL,\n"
    "  PRIMARY KEY (`id`),\n"
    "  UNIQUE KEY `w``x` (`w``x`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";

TEST(MyNullFill, AColumnTakesNullAndKeepsTheRestOfItsDefinition) {
    const struct {
        std::string_view column;
        std::optional<std::string> want;
    } cases[] = {
        {"id", "`id` int(11) NULL"},
        {"a", "`a` timestamp NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()"},
        // Words in a default or a comment stay as they are.
        {"b", "`b` timestamp(6) NULL DEFAULT '2001-01-01 00:00:00.000000' COMMENT 'not NULL AUTO_INCREMENT'"},
        // The server keeps an AUTO_INCREMENT column NOT NULL whatever it is
        // declared: it goes.
        {"w`x", "`w``x` bigint(20) unsigned NULL"},
        // Already NULL, a key's line, another spelling, no such column.
        {"d", std::nullopt},
        {"PRIMARY", std::nullopt},
        {"A", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(taking_null(kDefined, c.column), c.want) << c.column;
}

}  // namespace
}  // namespace quarry::sink::mysql
