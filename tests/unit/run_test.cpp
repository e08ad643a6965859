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

// A connected store answers from its kind's record, and an answer that
// depends on the form the members take follows the form the group sets.
TEST(DestConnect, TheStoreAnswersFromItsRecordByItsForm) {
    const auto ch = ChangeStore::connect("clickhouse://127.0.0.1:1/db", kNoCancel);
    EXPECT_TRUE(ch->takes_binary_values());
    EXPECT_NE(ch->pg_type_fit(), nullptr);
    EXPECT_TRUE(ch->applies_in_parts());  // a replica's transaction is staged in parts
    ch->set_changelog(true);
    EXPECT_FALSE(ch->applies_in_parts());  // a change log takes its windows whole
    EXPECT_FALSE(ch->applies_parts_in_place());

    const auto my = ChangeStore::connect("mysql://u:p@127.0.0.1:1/app", kNoCancel);
    EXPECT_FALSE(my->takes_binary_values());
    EXPECT_NE(my->pg_type_fit(), nullptr);
    EXPECT_NE(my->pg_type_fit(), ch->pg_type_fit());
    my->set_changelog(true);
    EXPECT_TRUE(my->applies_in_parts());
    EXPECT_TRUE(my->applies_parts_in_place());
    EXPECT_TRUE(my->text_holds_nul());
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
