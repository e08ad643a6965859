// The group driver's checks that need no server: the scheme, how a refused
// scheme is shown, the changelog precheck, and the follow deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/common/options.h"
#include "core/logbased/follow.h"
#include "core/logbased/group_run.h"
#include "error_text.h"
#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using testing::invalid_input_message;
using testing::ScopedEnv;

// scheme returns the text before "://" with its case unchanged, or the whole text if there is no
// "://". That text can hold a password when the URL is malformed, so messages must use
// shown_scheme. In the last case the scheme is 3 + 1 + 10 = 14 characters, and only that length is
// shown.
TEST(GroupRun, SchemeAndHowARefusedOneIsShown) {
    const struct {
        const char* url;
        const char* scheme;
        const char* shown;
    } cases[] = {
        {"postgres://u:pw@h/db", "postgres", "postgres"},
        {"PostgreSQL://h/db", "PostgreSQL", "PostgreSQL"},
        {"clickhouse+https://h", "clickhouse+https", "clickhouse+https"},
        {"", "", ""},
        // Without "://" the scheme is the whole text: only its display form shows.
        {"admin:Tr0ub4dor3@db.example.com/app", "admin:Tr0ub4dor3@db.example.com/app",
         "admin:<10 chars, hidden>@db.example.c…"},
        // User-info before "://" is hidden whole.
        {"adm:Tr0ub4dor3://x@h/db", "adm:Tr0ub4dor3", "<14 chars, hidden>"},
    };
    for (const auto& c : cases) {
        // The URL is attached to each check because all cases share the same two lines.
        EXPECT_EQ(scheme(c.url), c.scheme) << c.url;
        EXPECT_EQ(shown_scheme(c.url), c.shown) << c.url;
    }
}

// Without changelog the destination does not matter. With it, ClickHouse and BigQuery pass and the
// others get the replica text; ClickHouse is refused again, with another text, once an engine is
// given.
TEST(GroupRun, ChangelogPrecheck) {
    const std::string ch =
        "log_based: changelog=True rebuilds the ClickHouse table itself and cannot carry engine= or on_cluster= "
        "through that rebuild yet — a Replicated table would come back as a local MergeTree. Drop those options, "
        "or use changelog=False";
    const std::string replica =
        "log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and Iceberg destinations "
        "stay replicas (changelog=False)";
    const struct {
        const char* dst;
        bool changelog;
        bool engine;
        std::string want;
    } cases[] = {
        {"postgres://h/db", false, false, "no error"},
        {"postgres://h/db", true, false, replica},
        {"mysql://h/db", true, false, replica},
        {"iceberg://h/ns", true, false, replica},
        {"bigquery://p/d", true, false, "no error"},
        {"clickhouse://h", true, false, "no error"},
        {"clickhouse://h", true, true, ch},
        {"clickhouse+https://h", true, true, ch},
    };
    for (const auto& c : cases) {
        TransferOptions opts;
        opts.changelog = c.changelog;
        // Stays unset otherwise, because the two plain ClickHouse rows differ only in this option.
        if (c.engine) opts.engine = "ReplicatedMergeTree";
        EXPECT_EQ(invalid_input_message([&] { precheck_changelog(c.dst, opts); }), c.want) << c.dst;
    }
}

// Both calls must throw before they connect, as no server is running. The first has a valid
// source, so only the empty list can stop it; the second supplies one table to get past that check
// and reach the one on the source.
TEST(GroupRun, EmptyTablesAndOtherSourcesAreRefusedFirst) {
    const TransferOptions opts;
    EXPECT_EQ(invalid_input_message([&] { (void)run_group("postgres://h/db", "postgres://h/db", {}, 1, opts, {}); }),
              "tables list is empty");
    const std::string t[] = {"t"};
    EXPECT_EQ(invalid_input_message([&] { (void)run_group("sqlite://x", "postgres://h/db", t, 1, opts, {}); }),
              "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got 'sqlite'");
}

// The current time is passed in, so the expected deadline is exact and not a range. Without the
// setting there is no deadline at all.
TEST(GroupRun, FollowDeadline) {
    const auto now = std::chrono::steady_clock::now();
    {
        ScopedEnv unset("QUARRY_FOLLOW_SECS", nullptr);
        EXPECT_EQ(follow_deadline(now), std::nullopt);
    }
    {
        ScopedEnv set("QUARRY_FOLLOW_SECS", "600");
        EXPECT_EQ(follow_deadline(now), now + std::chrono::seconds(600));
    }
    // Seconds too large for the clock give the latest time point instead of wrapping to one in the
    // past. The first number does not fit a signed 64-bit count; the second fits, but overflows
    // once converted to nanoseconds.
    for (const char* huge : {"18446744073709551615", "9223372036854775807"}) {
        ScopedEnv set("QUARRY_FOLLOW_SECS", huge);
        EXPECT_EQ(follow_deadline(now), std::chrono::steady_clock::time_point::max()) << huge;
    }
}

}  // namespace
}  // namespace quarry::logbased::run
