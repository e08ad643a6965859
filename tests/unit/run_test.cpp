// The change-capture destination by its scheme's record: what it refuses
// before any connection is tried, and the kinds this build does not have yet.
#include "core/logbased/change_store.h"

#include <gtest/gtest.h>

#include <string>

#include "error_text.h"

namespace quarry::logbased {
namespace {

using quarry::testing::error_display;

const platform::CancelToken kNoCancel;

TEST(DestConnect, SchemeTable) {
    const auto unsupported = [](const std::string& scheme) {
        return "invalid input: log_based: unsupported destination scheme '" + scheme +
               "' — use postgres, clickhouse, mysql, bigquery or iceberg";
    };
    const struct {
        std::string url;
        std::string want;
    } cases[] = {
        {"Postgres://h/db", unsupported("Postgres")},
        {"pg://h/db", unsupported("pg")},
        {"s3://bucket/prefix", unsupported("s3")},
        {"gcs://bucket/prefix", unsupported("gcs")},
        {"POSTGRESQL://h/db", unsupported("POSTGRESQL")},
        // Without "://" the whole URL is the scheme, shown only in its display form.
        {"host=127.0.0.1 dbname=x", unsupported("host=127.0.0\u2026")},
        {"", unsupported("")},
        {"mysql://u:secret@h/db", "no error"},  // built without I/O
        {"clickhouse://h/db", "no error"},      // connects lazily
        {"clickhouse+https://h/db", "no error"},
        // Built by parsing the URL and reading its key (none here).
        {"bigquery://project/dataset",
         "invalid input: bigquery needs a service-account key: add ?credentials=/path/key.json to the url or set "
         "GOOGLE_APPLICATION_CREDENTIALS"},
        // Refused by the Iceberg store itself, before any request.
        {"iceberg://h:8181/", "invalid input: iceberg url needs a namespace: iceberg://host:port/<namespace>"},
        // A bare scheme name goes to its kind, whose constructor refuses it.
        {"mysql", "invalid input: mysql url: relative URL without a base\n  read as: mysql…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_display([&] { (void)ChangeStore::connect(c.url, kNoCancel); }), c.want) << c.url;
    }
}

TEST(DestNames, ShortName) {
    const struct {
        std::string_view name, want;
    } cases[] = {{"orders", "orders"}, {"shop.orders", "orders"}, {"a.b.c", "c"},
                 {"trailing.", ""},    {".lead", "lead"},         {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(short_name(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace quarry::logbased
