#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/logbased/myrun.h"
#include "error_text.h"

namespace quarry::logbased::myrun {
namespace {

using quarry::testing::invalid_input_message;

TEST(MyRun, FilePrefixes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"binlog.000042", "binlog"}, {"mysql-bin.000123", "mysql-bin"},
        {"my.log.000003", "my.log"}, {"binlog", "binlog"},
        {"other", "binlog"},         {".000001", ""},
    };
    for (const auto& [file, prefix] : cases) EXPECT_EQ(prefix_of(file), prefix) << file;
}

TEST(MyRun, DefaultDatabaseIsTheUrlsPath) {
    EXPECT_EQ(default_database("mysql://u:p@127.0.0.1:3306/shop"), "shop");
    EXPECT_EQ(default_database("mysql://u:p@127.0.0.1:3306/shop?ssl-mode=disabled"), "shop");
    EXPECT_EQ(default_database("mysql://u:p@127.0.0.1/shop/"), "shop");
    // Without a path there is no database, never the authority.
    EXPECT_EQ(default_database("mysql://u:p%2Fq@127.0.0.1:3306"), "");
}

MyCtx member(std::string db_table, std::string dest) {
    MyCtx m;
    m.table = db_table;
    m.qualified = db_table;
    m.dest = std::move(dest);
    m.keys = {"id"};
    m.source_id = "mysql:" + db_table;
    return m;
}

TEST(MyRun, IdentityCheck) {
    const std::vector<MyCtx> members = {member("shop.a", "a"), member("shop.b", "b"), member("shop.c", "c")};
    EXPECT_EQ(identity_key(members[1]), "server-identity:mysql:shop.b");
    std::map<std::pair<std::string, std::string>, uint64_t> rows;
    std::vector<std::string> asked;
    const ReadState read = [&](std::string_view dest, std::string_view key) -> std::optional<uint64_t> {
        asked.emplace_back(std::string(dest) + "|" + std::string(key));
        auto it = rows.find({std::string(dest), std::string(key)});
        if (it == rows.end()) return std::nullopt;
        return it->second;
    };

    // A first run: every member is listed, in member order.
    EXPECT_EQ(identity_check(read, members, 7), (std::vector<IdentityRow>{{"a", "server-identity:mysql:shop.a"},
                                                                          {"b", "server-identity:mysql:shop.b"},
                                                                          {"c", "server-identity:mysql:shop.c"}}));
    EXPECT_EQ(asked.front(), "a|server-identity:mysql:shop.a");

    // Stamped members pass; a member whose row was cleared is listed again.
    rows[{"a", "server-identity:mysql:shop.a"}] = 7;
    rows[{"c", "server-identity:mysql:shop.c"}] = 7;
    EXPECT_EQ(identity_check(read, members, 7), (std::vector<IdentityRow>{{"b", "server-identity:mysql:shop.b"}}));

    // One member drained from another server refuses the group, whatever the others hold.
    rows[{"c", "server-identity:mysql:shop.c"}] = 8;
    EXPECT_EQ(invalid_input_message([&] { (void)identity_check(read, members, 7); }),
              "log_based: shop.c was last drained from a DIFFERENT MySQL server than the one this URL now reaches. "
              "A binlog (file, position) is only meaningful on the server that wrote it, so resuming here would "
              "read unrelated changes at the stored coordinate and report success. If the source really did move — "
              "a promoted replica, a restored backup, a failover — clear this table's quarry state on the "
              "destination and re-run, which bootstraps it against the new server. If it did not, check that the "
              "URL still points where you think it does.");
}

}  // namespace
}  // namespace quarry::logbased::myrun
