// The statements a refusal prints to clear tables' state, which the
// destination's login runs as printed: every spelling of each name, each
// quoted as its dialect reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sink/my/state_table.h"
#include "core/sink/pg/state_table.h"

namespace quarry::sink {
namespace {

TEST(StateClear, PostgresNamesEachTableBareAndInItsSchema) {
    const std::vector<std::string> tables = {"orders", "o'x", "b\\s"};
    EXPECT_EQ(postgres::StateTable("public").printed_clear("public", tables),
              "DELETE FROM \"public\".\"_quarry_state\" WHERE dest_table IN ('orders', 'public.orders', 'o''x', "
              "'public.o''x', E'b\\\\s', E'public.b\\\\s')");
    const std::vector<std::string> one = {"t"};
    EXPECT_EQ(postgres::StateTable("Sales \"EU\"").printed_clear("Sales \"EU\"", one),
              "DELETE FROM \"Sales \"\"EU\"\"\".\"_quarry_state\" WHERE dest_table IN ('t', 'Sales \"EU\".t')");
}

TEST(StateClear, MySqlNamesEachTableAsGivenAndAfterItsDatabase) {
    const std::vector<std::string> tables = {"orders", "shop.items", "o'x", "b\\s"};
    EXPECT_EQ(mysql::StateTable("shop").printed_clear(tables),
              "DELETE FROM `shop`.`_quarry_state` WHERE dest_table IN ('orders', 'shop.items', 'items', 'o''x', "
              "'b\\\\s')");
}

}  // namespace
}  // namespace quarry::sink
