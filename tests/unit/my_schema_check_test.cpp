// Whether a MySQL member's columns as the catalog has them now still fit its
// destination table: names, and number columns no wider or finer than the
// destination's.

#include "core/logbased/my_schema_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarry::logbased::mysource {
namespace {

wire::mybinlog::TableSchema source(std::vector<std::string> names, std::vector<std::string> types) {
    wire::mybinlog::TableSchema s;
    s.names = std::move(names);
    s.column_types = std::move(types);
    return s;
}

DestColumn pg(std::string name, uint32_t oid, int32_t typmod, std::string text) {
    DestColumn c;
    c.name = std::move(name);
    c.type_oid = oid;
    c.typmod = typmod;
    c.type_text = std::move(text);
    return c;
}

DestColumn my(std::string name, std::string text) {
    DestColumn c;
    c.name = std::move(name);
    c.type_text = std::move(text);
    return c;
}

constexpr int32_t numeric(int p, int s) { return ((p << 16) | s) + 4; }

TEST(MySchemaCheck, NumbersTheDestinationHoldsUnchanged) {
    struct Case {
        const char* source_type;
        DestColumn dest;
        bool fits;
    };
    const Case cases[] = {
        {"int(11)", pg("c", 23, -1, "integer"), true},
        {"int(10) unsigned", pg("c", 20, -1, "bigint"), true},
        {"int(10) unsigned", pg("c", 23, -1, "integer"), false},
        {"bigint(20)", pg("c", 23, -1, "integer"), false},
        {"bigint(20) unsigned", pg("c", 1700, -1, "numeric"), true},
        {"tinyint(4)", pg("c", 21, -1, "smallint"), true},
        {"decimal(12,2)", pg("c", 1700, numeric(12, 2), "numeric(12,2)"), true},
        {"decimal(14,4)", pg("c", 1700, numeric(12, 2), "numeric(12,2)"), false},
        {"decimal(14,2)", pg("c", 1700, numeric(12, 2), "numeric(12,2)"), false},
        {"decimal(10,2)", pg("c", 1700, numeric(12, 2), "numeric(12,2)"), true},
        {"decimal(5,1)", pg("c", 23, -1, "integer"), false},
        {"varchar(10)", pg("c", 25, -1, "text"), true},
        {"int(11)", my("c", "int(11)"), true},
        {"bigint(20)", my("c", "int(11)"), false},
        {"int(10) unsigned", my("c", "int(11)"), false},
        {"int(10) unsigned", my("c", "bigint(20)"), true},
        {"smallint(6)", my("c", "int(10) unsigned"), false},
        {"decimal(14,4)", my("c", "decimal(12,2)"), false},
        {"decimal(12,2)", my("c", "decimal(14,4)"), true},
        {"mediumint(8) unsigned", my("c", "mediumint(8) unsigned"), true},
    };
    for (const Case& c : cases) {
        const std::vector<DestColumn> dest = {c.dest};
        EXPECT_EQ(!dest_misfit(source({"c"}, {c.source_type}), dest).has_value(), c.fits)
            << c.source_type << " into " << c.dest.type_text;
    }
    const std::vector<DestColumn> dest = {pg("c", 1700, numeric(12, 2), "numeric(12,2)")};
    EXPECT_EQ(dest_misfit(source({"c"}, {"decimal(14,4)"}), dest),
              Misfit{"column \"c\" is decimal(14,4) at the source now, which the destination's numeric(12,2) "
                     "cannot hold unchanged"});
}

TEST(MySchemaCheck, ColumnsByName) {
    const std::vector<DestColumn> dest = {my("id", "int(11)"), my("v", "text")};
    EXPECT_EQ(dest_misfit(source({"id", "v"}, {"int(11)", "text"}), dest), std::nullopt);
    EXPECT_EQ(dest_misfit(source({"id", "v", "x"}, {"int(11)", "text", "int(11)"}), dest),
              Misfit{"column \"x\" is new at the source (added or renamed there)"});
    // Dropped at the source or added at the destination: the log shows
    // neither, and dropping it at the destination serves both.
    EXPECT_EQ(dest_misfit(source({"id"}, {"int(11)"}), dest),
              (Misfit{"the destination has column \"v\", which the source lacks (dropped at the source, or added "
                      "at the destination), and no change carries a value for it",
                      "drop that column at the destination and run again, or clear the table's state and re-run "
                      "to bootstrap it"}));
}

}  // namespace
}  // namespace quarry::logbased::mysource
