// How much of InnoDB's 3072-byte index a key takes. The sizes are those at
// which MariaDB 10.11 first refused a key with ERROR 1071: a key of int and
// varchar(767) in utf8mb4 is built and one of varchar(768) beside it is not,
// and so on for each row below.

#include "core/sink/my/key_size.h"

#include <gtest/gtest.h>

namespace quarry::sink::mysql {
namespace {

TEST(MyKeySize, PartsAsTheServerCountsThem) {
    const struct {
        const char* type;
        std::optional<uint32_t> bytes;
    } cases[] = {
        {"INT", 4},
        {"int(11) unsigned", 4},
        {"BIGINT", 8},
        {"TINYINT(1)", 1},
        {"DATETIME(6)", 8},
        {"DATE", 3},
        {"DECIMAL(65,30)", 30},
        {"decimal(12,2)", 6},
        {"CHAR(36)", 144},
        {"VARCHAR(768)", 3072},
        {"varchar(500) CHARACTER SET latin1 COLLATE latin1_swedish_ci", 500},
        {"varchar(20) CHARACTER SET utf8mb3 COLLATE utf8mb3_general_ci", 60},
        {"varbinary(100)", 100},
        {"LONGTEXT", std::nullopt},
        {"LONGBLOB", std::nullopt},
        {"JSON", std::nullopt},
        {"varchar(10) CHARACTER SET klingon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_part_bytes(c.type), c.bytes) << c.type;
}

TEST(MyKeySize, OnlyTheLongestPartsAreShortened) {
    using Chars = std::vector<std::optional<uint32_t>>;
    using Lengths = std::optional<std::vector<uint32_t>>;
    EXPECT_EQ(fitting_lengths(0, Chars{std::nullopt}), (Lengths{{768}}));
    EXPECT_EQ(fitting_lengths(4, Chars{std::nullopt}), (Lengths{{767}}));
    EXPECT_EQ(fitting_lengths(0, Chars{500, 500}), (Lengths{{384, 384}}));
    EXPECT_EQ(fitting_lengths(0, Chars{1000, 100}), (Lengths{{668, 100}}));
    EXPECT_EQ(fitting_lengths(0, Chars{std::nullopt, 10, std::nullopt}), (Lengths{{379, 10, 379}}));
    // Nothing fits beside parts that take the whole index.
    EXPECT_EQ(fitting_lengths(3072, Chars{std::nullopt}), std::nullopt);
    EXPECT_EQ(fitting_lengths(3070, Chars{std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace quarry::sink::mysql
