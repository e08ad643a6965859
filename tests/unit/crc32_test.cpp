/*
 * Compares crc32 with crc32_tables over fixed, random and split inputs, and with the standard
 * check value of "123456789", which does not rest on the tables. The first argument is the running
 * value: 0 starts a checksum, and an earlier result continues it.
 */
#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "platform/byte_text.h"

namespace quarry::platform {
namespace {

TEST(Crc32, KnownValues) {
    EXPECT_EQ(crc32(0, {}), 0u);
    EXPECT_EQ(crc32(0, bytes_of("123456789")), 0xCBF43926u);
    const std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(crc32(0, zeros), crc32_tables(0, zeros));
    EXPECT_EQ(crc32(0, bytes_of(std::string(1000, 'a'))), crc32_tables(0, bytes_of(std::string(1000, 'a'))));
}

// Every length around the folding's steps, at every alignment, from any
// running value, and in pieces: the same as zlib's tables.
TEST(Crc32, FoldsAsTheTablesDo) {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(4096 + 64);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    for (size_t len = 0; len <= 300; ++len) {
        // Sixteen starts in a row meet each alignment modulo 16, wherever the vector's storage
        // begins.
        for (size_t at = 0; at < 16; ++at) {
            const auto piece = std::span<const uint8_t>(data).subspan(at, len);
            const auto seed = static_cast<uint32_t>(rng());
            ASSERT_EQ(crc32(seed, piece), crc32_tables(seed, piece)) << len << " at " << at;
        }
    }
    for (size_t len : {1023u, 1024u, 1025u, 4095u, 4096u}) {
        const auto piece = std::span<const uint8_t>(data).first(len);
        EXPECT_EQ(crc32(0, piece), crc32_tables(0, piece)) << len;
        // For 1024 bytes the cut is at 341: the second call takes the other 683 and the first
        // call's result.
        const size_t cut = len / 3;
        EXPECT_EQ(crc32(crc32(0, piece.first(cut)), piece.subspan(cut)), crc32_tables(0, piece)) << len;
    }
}

}  // namespace
}  // namespace quarry::platform
