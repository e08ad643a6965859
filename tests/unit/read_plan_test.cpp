// The read's sizing: batch target and channel capacity from the memory
// limit, QUARRY_BATCH_BYTES and materialize; pipes fitted to the limit.

#include <gtest/gtest.h>

#include "core/api/read_impl.h"

namespace quarry::read_impl {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(ReadSizing, BatchTargetAndCapacity) {
    struct Case {
        std::optional<uint64_t> batch_bytes;
        std::optional<uint64_t> limit;
        uint64_t lanes;
        const char* env;
        BatchSizing want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 4, nullptr, {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "+1048576", {1048576, 2}},
        {std::nullopt, 200 * kMiB, 4, "100", {100, 2}},
        {std::nullopt, std::nullopt, 4, "0", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "-1", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "1e6", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "99999999999999999999999", {16 * kMiB, 2}},
        // 60 MiB, 2 lanes: (60 - 56) MiB / 16 = 256 KiB, raised to 1 MiB; capacity 1 below 128 MiB.
        {std::nullopt, 60 * kMiB, 2, nullptr, {1 * kMiB, 1}},
        // 8 GiB, 8 lanes: (8192 - 56) MiB / 44, cut to 32 MiB.
        {std::nullopt, 8192 * kMiB, 8, nullptr, {32 * kMiB, 2}},
        {std::nullopt, 512 * kMiB, 4, nullptr, {(512 - 56) * kMiB / 28, 2}},
        // materialize: one batch per lane, whatever the limit and the variable.
        {uint64_t{INT64_MAX}, 60 * kMiB, 2, "100", {uint64_t{INT64_MAX}, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_sizing(c.batch_bytes, c.limit, c.lanes, c.env), c.want)
            << (c.env ? c.env : "unset") << " lanes=" << c.lanes;
    }
}

TEST(ReadSizing, PipesFitTheLimit) {
    EXPECT_EQ(fit_pipes(1 * kMiB, 60 * kMiB), 2u);
    EXPECT_EQ(fit_pipes(1 * kMiB, 8192 * kMiB), 8u);
    EXPECT_EQ(fit_pipes(1 * kMiB, 8 * kMiB), 1u);
}

TEST(ReadDialect, SchemesAreExact) {
    EXPECT_EQ(read_dialect("postgres://h/db"), ReadDialect::Postgres);
    EXPECT_EQ(read_dialect("postgresql://h/db"), ReadDialect::Postgres);
    EXPECT_EQ(read_dialect("mysql://h/db"), ReadDialect::MySql);
    for (const char* bad : {"MySQL://h/db", "pg://x", "", "postgres:"}) EXPECT_THROW((void)read_dialect(bad), Error);
}

}  // namespace
}  // namespace quarry::read_impl
