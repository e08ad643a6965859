/*
 * Checks two refusals: a partitioned parent table on a server older than PostgreSQL 13, and two
 * tables that resolve to one destination name. The first comes back as an optional text, the
 * second is thrown as an invalid input error.
 */
#include "core/logbased/pg_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_text.h"

namespace quarry::logbased::run {
namespace {

using quarry::testing::invalid_input_message;

TEST(PgGroupPrep, PartitionedParentNeedsRootPublishing) {
    const std::string refused =
        "log_based: s.p is a partitioned table and this server is PostgreSQL 12 — replicating a partitioned parent "
        "needs publish_via_partition_root, which arrived in PostgreSQL 13. Upgrade the server, or CDC the leaf "
        "partitions individually.";
    const struct {
        std::string kind;
        int32_t version;
        bool refused;
    } cases[] = {{"p", 120000, true},  {"p", 129999, true},  {"p", 130000, false},
                 {"p", 150004, false}, {"r", 120000, false}, {"r", 90600, false}};
    // Versions are major times 10000 plus minor, so 129999 is still 12 and 130000 is the first
    // accepted; an "r" table passes at both versions listed for it.
    for (const auto& c : cases) {
        const auto got = partitioned_refusal("s.p", c.kind, c.version);
        EXPECT_EQ(got.has_value(), c.refused) << c.kind << c.version;
        if (got && c.version == 120000) {
            EXPECT_EQ(*got, refused);
        }
    }
    EXPECT_NE(partitioned_refusal("s.p", "p", 110022)->find("PostgreSQL 11 —"), std::string::npos);
}

TEST(PgGroupPrep, SharedDestinationRefused) {
    const std::vector<std::string> distinct = {"orders", "Orders", "orders2"};
    // Passes by not throwing: names that differ in case are distinct.
    refuse_shared_dest(distinct);
    const std::vector<std::string> shared = {"orders", "items", "orders"};
    EXPECT_EQ(invalid_input_message([&] { refuse_shared_dest(shared); }),
              "log_based: two tables resolve to the same destination name");
}

}  // namespace
}  // namespace quarry::logbased::run
