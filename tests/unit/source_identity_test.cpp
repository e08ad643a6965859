/*
 * Checks the stable name given to a source table, so that different spellings of one address lead
 * to the same stored state. The address is first reduced to scheme, host, port and path, and the
 * table name is then appended after "::".
 */
#include "core/common/source_identity.h"

#include <gtest/gtest.h>

namespace quarry {
namespace {

TEST(SourceIdentity, Origins) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // User, password, query and fragment are dropped, scheme aliases are folded and a trailing
    // slash is removed. A missing port becomes the default for Postgres and MySQL and 0 for the
    // other schemes; a missing host becomes "unknown".
    const Case cases[] = {
        {"postgresql://alice:secret@h/app/", "postgres://h:5432/app"},
        {"postgres://bob:other@h:5432/app", "postgres://h:5432/app"},
        {"postgres://h:6543/a/b/?sslmode=require#x", "postgres://h:6543/a/b"},
        {"postgres://[::1]/db", "postgres://[::1]:5432/db"},
        {"mysql://u:p@db.example/shop", "mysql://db.example:3306/shop"},
        {"mysql://u:p@db.example:3307/shop", "mysql://db.example:3307/shop"},
        {"clickhouse+https://u:p@ch.example/default", "clickhouse://ch.example:0/default"},
        {"clickhouse://ch.example:8123", "clickhouse://ch.example:8123/"},
        {"github://octo/repo/dir", "github://octo:0/repo/dir"},
        {"gsheets:sheet1", "gsheets://unknown:0/sheet1"},
        {"postgres:/db", "postgres://unknown:5432/db"},
        // Not a URL: the part after the last "@", never the credentials.
        {"postgres://u:p/w@x@h/db", "h/db"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(source_origin(c.url), c.origin) << c.url;
}

// An unqualified Postgres name means the public schema, so both spellings must give one identity.
// Other sources keep the name as written.
TEST(SourceIdentity, PostgresTablesGetTheirSchema) {
    EXPECT_EQ(source_identity("postgres://h/app", "orders"), "postgres://h:5432/app::public.orders");
    EXPECT_EQ(source_identity("postgresql://u:p@h:5432/app", "public.orders"),
              source_identity("postgres://h/app", "orders"));
    EXPECT_EQ(source_identity("postgres://h/app", "sales.orders"), "postgres://h:5432/app::sales.orders");
    EXPECT_EQ(source_identity("mysql://h/app", "orders"), "mysql://h:3306/app::orders");
    EXPECT_EQ(source_identity("clickhouse+https://h/app", "orders"), "clickhouse://h:0/app::orders");
}

}  // namespace
}  // namespace quarry
