#include "core/pipeline/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/scheme.h"
#include "core/schemes/bigquery.h"
#include "core/schemes/gcs.h"
#include "core/schemes/github.h"
#include "core/schemes/github_api.h"
#include "core/schemes/gsheets.h"
#include "core/schemes/iceberg.h"
#include "core/schemes/postgres.h"
#include "scoped_env.h"

namespace quarry::pipeline::dispatch {
namespace {

bool same_model(const MemModel& a, const MemModel& b) {
    return a.fixed_bytes == b.fixed_bytes && a.row_groups == b.row_groups && a.extra_chunks == b.extra_chunks;
}

// The route list is the engine's: every route pairs two schemes whose
// records have those sides, and is the one route of its pair.
TEST(RouteTable, RoutesArePairsOfRecordedSchemes) {
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (const Route& r : routes()) {
        SCOPED_TRACE(std::string(r.source) + "→" + std::string(r.destination));
        EXPECT_TRUE(pairs.emplace(r.source, r.destination).second);
        const scheme::Record* src = scheme::find(r.source);
        const scheme::Record* dst = scheme::find(r.destination);
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        EXPECT_EQ(src->name, r.source);  // routes name schemes, never aliases
        EXPECT_EQ(dst->name, r.destination);
        EXPECT_NE(src->source_ops, nullptr);
        EXPECT_NE(dst->dest_ops, nullptr);
        EXPECT_EQ(find_route(r.source, r.destination), &r);
        ASSERT_NE(r.policy, nullptr);
    }
    EXPECT_EQ(pairs.size(), 36u);
    // Aliases choose a route only once folded.
    EXPECT_EQ(find_route("postgresql", "postgres"), nullptr);
    EXPECT_NE(find_route(fold_scheme("postgresql"), "postgres"), nullptr);
}

// Each web source runs with its own policy, whatever the destination; each
// database pair with the one its destination family shares.
TEST(RouteTable, EachPairHasItsPolicy) {
    const std::map<std::pair<std::string_view, std::string_view>, const RoutePolicy*> own = {
        {{"postgres", "postgres"}, &kPgPg}, {{"mysql", "postgres"}, &kMyPg},
        {{"postgres", "mysql"}, &kMyMy},    {{"mysql", "mysql"}, &kMyMy},
    };
    for (const Route& r : routes()) {
        SCOPED_TRACE(std::string(r.source) + "→" + std::string(r.destination));
        const RoutePolicy* want = nullptr;
        if (r.source == "gsheets") {
            want = &kGsheets;
        } else if (r.source == "github" || r.source == "github+api") {
            want = &kGithub;
        } else if (const auto it = own.find({r.source, r.destination}); it != own.end()) {
            want = it->second;
        } else {
            want = r.destination == "clickhouse" ? &kToCh : &kToBq;
        }
        EXPECT_EQ(r.policy, want);
    }
}

// Every route, as a call reaches it, gets as far as its source's connect (a
// database source) or past it (a web source opens without a request); none
// is refused as a route.
TEST(RouteTable, EveryRouteRuns) {
    testing::ScopedEnv debug("QUARRY_DEBUG", nullptr);
    testing::ScopedEnv sheets("QUARRY_SHEETS_URL", nullptr);
    // The web sources' first request goes nowhere, never to the real service.
    testing::ScopedEnv api("QUARRY_GITHUB_API_URL", "http://127.0.0.1:9");
    testing::ScopedEnv raw("QUARRY_GITHUB_RAW_URL", "http://127.0.0.1:9");
    testing::ScopedEnv token("GITHUB_TOKEN", nullptr);
    testing::ScopedEnv gh_token("GH_TOKEN", nullptr);
    testing::ScopedEnv key("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
    testing::ScopedEnv gcs("QUARRY_GCS_URL", nullptr);
    const std::map<std::string_view, std::string_view> url = {
        {"postgres", "postgres://u:pw@127.0.0.1:1/db"},
        {"mysql", "mysql://u:pw@127.0.0.1:1/db"},
        {"clickhouse", "clickhouse://127.0.0.1:1/db"},
        {"gsheets", "gsheets://sheet1"},
        {"github", "github://octo/repo"},
        {"github+api", "github+api://octo/repo"},
        {"bigquery", "bigquery://p/d"},
        {"gcs", "gcs://bkt"},
        {"s3", "s3://b"},
        {"iceberg", "iceberg://127.0.0.1:9/ns"},
    };
    for (const Route& r : routes()) {
        SCOPED_TRACE(std::string(r.source) + "→" + std::string(r.destination));
        ASSERT_EQ(url.count(r.source), 1u);
        ASSERT_EQ(url.count(r.destination), 1u);
        try {
            (void)single(url.at(r.source), url.at(r.destination), "orders", {}, nullptr, platform::CancelToken());
            ADD_FAILURE() << "ran";
        } catch (const Error& e) {
            // A database source fails to connect. A web source opens
            // without a request, so the run goes on to whichever side
            // fails first: its credentials, the destination, the table.
            const bool web = r.source == "gsheets" || r.source.starts_with("github");
            if (!web) {
                EXPECT_EQ(e.kind(), ErrorKind::Connect) << e.message();
                const std::string prefix = std::string(r.source) + " source: ";
                EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
            }
            EXPECT_EQ(e.message().find("is not built yet"), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("unsupported route"), std::string::npos) << e.message();
        }
    }
}

TEST(RouteTable, MemoryModelFollowsTheDestinationAndIcebergMerge) {
    TransferOptions opts;
    for (Mode mode : {Mode::Replace, Mode::Append, Mode::Merge}) {
        opts.mode = mode;
        const MemModel ice = schemes::IceTo::mem_model(opts);
        EXPECT_EQ(ice.fixed_bytes, mode == Mode::Merge ? 22020096u : 11534336u);
        EXPECT_EQ(ice.row_groups, 3u);
        EXPECT_EQ(ice.extra_chunks, 2u);
        EXPECT_TRUE(same_model(schemes::BqTo::mem_model(opts), kFileModel));
        EXPECT_TRUE(same_model(schemes::PgTo::mem_model(opts), kDatabaseModel));
    }
    EXPECT_EQ(kFileModel.fixed_bytes, 11534336u);
}

TEST(RoutePolicies, DefaultParallelismAndCaps) {
    struct Case {
        uint64_t (*fn)(uint64_t);
        std::vector<uint64_t> want;  // n = 0, 1, 2, 4, 8, 16
    };
    const std::vector<Case> cases = {
        {&pg_pg_parallel, {1, 1, 2, 4, 8, 8}},    {&my_pg_parallel, {2, 4, 8, 8, 8, 8}},
        {&my_my_parallel, {2, 4, 8, 16, 16, 16}}, {&to_ch_parallel, {2, 8, 16, 32, 32, 32}},
        {&to_bq_parallel, {2, 2, 4, 8, 8, 8}},    {&github_parallel, {1, 2, 4, 8, 16, 16}},
        {&gsheets_parallel, {1, 1, 1, 1, 1, 1}},
    };
    const std::vector<uint64_t> ns = {0, 1, 2, 4, 8, 16};
    for (const auto& c : cases) {
        for (size_t i = 0; i < ns.size(); ++i) EXPECT_EQ(c.fn(ns[i]), c.want[i]) << "n=" << ns[i];
    }
    // The product wraps: 4 × 2^62 is 0 in 64 bits, which gives the lower bound.
    EXPECT_EQ(my_my_parallel(uint64_t{1} << 62), 2u);
    EXPECT_EQ(to_ch_parallel(uint64_t{1} << 61), 2u);
    EXPECT_EQ(pg_pg_parallel(UINT64_MAX), 8u);

    for (const RoutePolicy* p : {&kPgPg, &kMyPg, &kMyMy, &kToCh, &kToBq}) {
        EXPECT_EQ(p->spans_per_worker, 6u);
        EXPECT_EQ(p->worker_cap, UINT64_MAX);
    }
    for (const RoutePolicy* p : {&kGithub, &kGsheets}) {
        EXPECT_EQ(p->spans_per_worker, 1u);
        EXPECT_EQ(p->worker_cap, 1u);
    }
    // Only the database-to-PostgreSQL routes open each lane's COPY in a task of its own.
    for (const RoutePolicy* p : {&kPgPg, &kMyPg}) EXPECT_TRUE(p->spawned);
    for (const RoutePolicy* p : {&kMyMy, &kToCh, &kToBq, &kGithub, &kGsheets}) EXPECT_FALSE(p->spawned);
}

TEST(RunTokens, KindsAndNesting) {
    EXPECT_EQ(mint_run(Mode::Replace, "postgres://h/db").token[8], 'r');
    EXPECT_EQ(mint_run(Mode::Append, "postgres://h/db").token[8], 'a');
    EXPECT_EQ(mint_run(Mode::Merge, "postgres://h/db").token[8], 'a');
    EXPECT_FALSE(mint_run(Mode::Replace, "postgres://h/db").parent.has_value());

    naming::RunId grand = mint_run(Mode::Replace, "mysql://h/db");
    naming::RunId parent = mint_run_within(Mode::Replace, "mysql://h/db", grand);
    EXPECT_EQ(parent.parent, grand.token);
    const naming::RunId child = mint_run_within(Mode::Merge, "postgres://h/db", parent);
    EXPECT_EQ(child.parent, parent.token);  // the parent's own parent is not carried
    EXPECT_EQ(child.token.size(), 16u);
    EXPECT_NE(child.token, parent.token);

    // A load nested in a change-capture run carries the run's token with its own kind letter.
    const naming::RunId drain = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://h:5432/db");
    const naming::RunId load = mint_run_within(Mode::Replace, "postgres://h/db", drain);
    EXPECT_EQ(load.parent, drain.token);
    EXPECT_EQ(load.token, drain.token.substr(0, 8) + "r" + drain.token.substr(9));
    EXPECT_EQ(naming::claim_owner(load.token), drain.token);

    for (auto mint : {+[] { (void)mint_run(Mode::LogBased, "postgres://h/db"); },
                      +[] {
                          (void)mint_run_within(Mode::LogBased, "postgres://h/db", naming::RunId{"_x", {}});
                      }}) {
        try {
            mint();
            ADD_FAILURE() << "log_based was minted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(e.message(), "log_based reached the bulk dispatcher");
        }
    }
}

TEST(LaneGrant, ExactGivesAtLeastOneAndAtMostTheWorkers) {
    const auto eight = exact(8);
    EXPECT_EQ(eight(0), 1u);
    EXPECT_EQ(eight(3), 3u);
    EXPECT_EQ(eight(48), 8u);
    EXPECT_EQ(exact(1)(100), 1u);
}

TEST(Schemes, SplitAtTheFirstSeparatorAndFoldTwoAliases) {
    EXPECT_EQ(url_scheme("postgres://u:p@h/db"), "postgres");
    EXPECT_EQ(url_scheme("mysql://h/db?next=http://x"), "mysql");
    EXPECT_EQ(url_scheme("localhost:5432"), "localhost:5432");
    EXPECT_EQ(url_scheme(""), "");
    EXPECT_EQ(fold_scheme("postgresql"), "postgres");
    EXPECT_EQ(fold_scheme("clickhouse+https"), "clickhouse");
    EXPECT_EQ(fold_scheme("Postgresql"), "Postgresql");
    EXPECT_EQ(fold_scheme(" postgresql"), " postgresql");
}

// ---- the whole road from two URLs to a route or a refusal -----------------

std::string refusal(std::string_view src, std::string_view dst, const TransferOptions& opts = {}) {
    const platform::CancelToken cancel;
    try {
        (void)single(src, dst, "orders", opts, nullptr, cancel);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << e.message();
        return e.message();
    }
    ADD_FAILURE() << "no refusal for " << src << " → " << dst;
    return {};
}

std::string unsupported(std::string_view src, std::string_view dst) {
    return "unsupported route " + std::string(src) + ":// → " + std::string(dst) +
           ":// (supported: " + supported_routes() + ")";
}

TEST(SingleTable, SupportedListHasTheThirtySixRoutesInOrder) {
    const std::string list = supported_routes();
    EXPECT_TRUE(list.starts_with("postgres→postgres, postgres→clickhouse, postgres→mysql"));
    EXPECT_TRUE(list.ends_with("github→iceberg, clickhouse→clickhouse"));
    size_t commas = 0;
    for (size_t i = list.find(", "); i != std::string::npos; i = list.find(", ", i + 2)) ++commas;
    EXPECT_EQ(commas, 35u);
}

TEST(SingleTable, SchemePairsGiveTheRouteOrTheRefusal) {
    testing::ScopedEnv debug("QUARRY_DEBUG", nullptr);
    testing::ScopedEnv sheets("QUARRY_SHEETS_URL", nullptr);
    testing::ScopedEnv api("QUARRY_GITHUB_API_URL", nullptr);
    testing::ScopedEnv raw("QUARRY_GITHUB_RAW_URL", nullptr);
    struct Case {
        std::string_view src;
        std::string_view dst;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"clickhouse+https://", "clickhouse://h", "clickhouse url: missing host"},
        {"gsheets://sheet1?credentials=/nonexistent/key.json", "bigquery://p/d",
         "can't read gsheets credentials /nonexistent/key.json: No such file or directory"},
        // A web source opens without a request: the destination adapter
        // checks its URL (here: its key) first.
        {"github+api://octo/repo", "gcs://bkt",
         "gcs needs a service-account key: add ?credentials=/path/key.json to the url or set "
         "GOOGLE_APPLICATION_CREDENTIALS"},
        {"github://octo/repo", "clickhouse+https://", "clickhouse url: missing host"},
        // Without "://" the whole text is the scheme; "mysql" alone is a
        // route, whose source refuses the URL.
        {"mysql", "postgres://h/db", "mysql url: relative URL without a base\n  read as: mysql…"},
        // Refused: case, blanks, one-way schemes, unknown schemes.
        {"Postgres://h/db", "postgres://h/db", unsupported("Postgres", "postgres")},
        {"POSTGRES://h/db", "postgres://h/db", unsupported("POSTGRES", "postgres")},
        {" postgres://h/db", "postgres://h/db", unsupported(" postgres", "postgres")},
        {"clickhouse://h", "postgres://h/db", unsupported("clickhouse", "postgres")},
        {"postgres://h/db", "gsheets://x", unsupported("postgres", "gsheets")},
        {"s3://b/k", "postgres://h/db", unsupported("s3", "postgres")},
        {"postgresql://h/db", "ftp://x", unsupported("postgres", "ftp")},
        {"", "postgres://h/db", unsupported("", "postgres")},
        {"localhost:5432", "postgres://h/db", unsupported("localhost:5432", "postgres")},
        {"postgres://h/db", "", unsupported("postgres", "")},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.src, c.dst), c.want) << c.src << " → " << c.dst;
    EXPECT_TRUE(refusal("", "postgres://h/db").starts_with("unsupported route :// → postgres://"));

    // The postgres and mysql sources are built: their routes reach their
    // connect, which names the source and hides the password.
    const std::pair<std::string_view, std::string_view> built_routes[] = {
        {"postgres://u:pw@127.0.0.1:1/db", "postgres://127.0.0.1:1/db"},
        {"postgresql://127.0.0.1:1/db", "postgres://127.0.0.1:1/db"},
        {"postgresql://127.0.0.1:1/db", "bigquery://p/d"},
        {"postgresql://127.0.0.1:1/db", "clickhouse+https://h"},
        {"mysql://u:pw@127.0.0.1:1/db", "clickhouse://h"},
        {"mysql://u:pw@127.0.0.1:1/db", "mysql://127.0.0.1:1/db"},
        {"mysql://u:pw@127.0.0.1:1/db?next=s3://x", "postgres://h"},
    };
    for (const auto& [src, dst] : built_routes) {
        try {
            (void)single(src, dst, "orders", {}, nullptr, platform::CancelToken());
            ADD_FAILURE() << "connected to " << src;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Connect) << e.message();
            const std::string_view name = src.starts_with("mysql") ? "mysql source: " : "postgres source: ";
            EXPECT_TRUE(e.message().starts_with(name)) << e.message();
            EXPECT_EQ(e.message().find(":pw@"), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("pw"), std::string::npos) << e.message();
        }
    }
}

TEST(SingleTable, ClickHouseOptionsAreCheckedBeforeTheRoute) {
    TransferOptions opts;
    opts.engine = "MergeTree";
    // Even a scheme pair without a route gets the options refusal first.
    EXPECT_EQ(refusal("s3://b", "postgres://h/db", opts),
              "engine/order_by/on_cluster only apply to ClickHouse destinations");
    // Options that pass reach the route, which opens its source first.
    const auto route_reached = [](std::string_view src, std::string_view dst, const TransferOptions& o) {
        try {
            (void)single(src, dst, "orders", o, nullptr, platform::CancelToken());
        } catch (const Error& e) {
            return e.kind() == ErrorKind::Connect && e.message().starts_with("mysql source: ");
        }
        return false;
    };
    EXPECT_TRUE(route_reached("mysql://127.0.0.1:1/db", "clickhouse+https://h", opts));

    TransferOptions cluster;
    cluster.on_cluster = "c1";
    for (Mode mode : {Mode::Replace, Mode::Merge}) {
        cluster.mode = mode;
        EXPECT_TRUE(route_reached("mysql://127.0.0.1:1/db", "clickhouse://h", cluster));
    }
    cluster.mode = Mode::Append;
    EXPECT_TRUE(refusal("mysql://127.0.0.1:1/db", "clickhouse://h", cluster)
                    .starts_with("mode='append' with on_cluster is not supported yet"));
}

TEST(SingleTable, RefusalsOfTheRunComeBeforeAnyConnection) {
    TransferOptions zero;
    zero.parallel = 0;
    zero.mode = Mode::LogBased;  // the sizing speaks first
    EXPECT_EQ(refusal("postgres://h/db", "postgres://h/db", zero), "parallel must be at least 1");
    TransferOptions log_based;
    log_based.mode = Mode::LogBased;
    EXPECT_EQ(refusal("postgres://h/db", "postgres://h/db", log_based), "log_based reached the bulk dispatcher");
}

TEST(SingleTable, RefusedSchemesNeverShowAPassword) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"user:s3cretpw@db.example.com:5432/app", "s3cretpw"},
        {"user:s3cret@pw@host/db", "s3cret@pw"},
        {"u:s3cretpw://x@h/db", "s3cretpw"},
    };
    for (const auto& [src, secret] : cases) {
        const std::string msg = refusal(src, "postgres://h/db");
        EXPECT_TRUE(msg.starts_with("unsupported route ")) << msg;
        EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
        EXPECT_NE(msg.find("chars, hidden>"), std::string::npos) << msg;
        const std::string back = refusal("postgres://h/db", src);
        EXPECT_TRUE(back.starts_with("unsupported route postgres:// → ")) << back;
        EXPECT_EQ(back.find(secret), std::string::npos) << back;
    }
    EXPECT_EQ(refusal("user:s3cretpw@db.example.com:5432/app", "x"),
              unsupported("user:<8 chars, hidden>@db.example.com:5432/app", "x"));
}

}  // namespace
}  // namespace quarry::pipeline::dispatch

namespace quarry::pipeline::dispatch {
namespace {

TEST(Adapters, WebServicesTakeTheirBaseUrlSettingsWhereTheirClientsAreBuilt) {
    testing::ScopedEnv no_key("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
    const platform::CancelToken cancel;
    const SinkCfg cfg{};
    const std::string plain_http = ": plain http is accepted only for a loopback host — use https for example.com";
    struct Case {
        const char* setting;
        std::function<void()> connect;
        std::string unset_refusal;
    };
    const std::vector<Case> cases = {
        {"QUARRY_BIGQUERY_URL", [&] { (void)schemes::BqTo::connect("bigquery://p/d", "t", cfg, cancel); },
         "bigquery needs a service-account key: add ?credentials=/path/key.json to the url or set "
         "GOOGLE_APPLICATION_CREDENTIALS"},
        {"QUARRY_GCS_URL", [&] { (void)schemes::GcsTo::connect("gcs://bkt", "t", cfg, cancel); },
         "gcs needs a service-account key: add ?credentials=/path/key.json to the url or set "
         "GOOGLE_APPLICATION_CREDENTIALS"},
        {"QUARRY_SHEETS_URL", [&] { (void)schemes::GsFrom::connect("gsheets://id", 1, cancel); },
         "gsheets needs a service-account key: add ?credentials=/path/key.json to the url or set "
         "GOOGLE_APPLICATION_CREDENTIALS"},
        // Built without a request.
        {"QUARRY_GITHUB_API_URL", [&] { (void)schemes::GhApiFrom::connect("github+api://o/r", 1, cancel); },
         "(connected)"},
        {"QUARRY_GITHUB_API_URL", [&] { (void)schemes::GhFrom::connect("github://o/r", 1, cancel); }, "(connected)"},
        {"QUARRY_GITHUB_RAW_URL", [&] { (void)schemes::GhFrom::connect("github://o/r", 1, cancel); }, "(connected)"},
    };
    const auto message = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("(connected)");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        {
            testing::ScopedEnv unset(c.setting, nullptr);
            EXPECT_EQ(message(c.connect), c.unset_refusal);
        }
        testing::ScopedEnv remote(c.setting, "http://example.com");
        EXPECT_EQ(message(c.connect), std::string(c.setting) + plain_http);
    }
    // The URL is read before the setting.
    testing::ScopedEnv remote("QUARRY_SHEETS_URL", "http://example.com");
    EXPECT_EQ(message([&] { (void)schemes::GsFrom::connect("gsheets://", 1, cancel); }),
              "gsheets url needs a spreadsheet id: gsheets://<spreadsheet_id>?credentials=/path/key.json");
}

}  // namespace
}  // namespace quarry::pipeline::dispatch
