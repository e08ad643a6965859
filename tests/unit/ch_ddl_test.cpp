// The ClickHouse table options: their checks before any request, the readings
// later steps take of them, and how one table of the destination is bound.

#include "core/sink/ch/ddl.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/common/naming.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/sink.h"
#include "error_text.h"

namespace quarry::sink {
namespace {

using quarry::testing::invalid_input_message;
using Opt = std::optional<std::string>;

// An option that was left out, which is not the same as an empty one: the table below accepts kNo
// for order_by but refuses "" with "order_by is empty".
const Opt kNo = std::nullopt;
// The text starts at the closing quote, so a case puts "engine '" and the name in front of it. The
// name ends at the first parenthesis: "Merge Tree(x)" is reported as 'Merge Tree'.
const std::string kFamily =
    "' is not a MergeTree-family engine — quarry loads through a staging table and attaches its parts, which only "
    "the MergeTree family supports (e.g. MergeTree, ReplacingMergeTree(v), ReplicatedReplacingMergeTree(v))";
// Ends on an opening quote; a case appends the whole engine text and then "')" to complete the
// message.
const std::string kArgs =
    "engine must be exactly Family or Family(args) — put PARTITION BY/TTL/SETTINGS on a pre-created table instead "
    "(got '";
// Expected for a plain MergeTree and also when no engine is given, since a missing engine does not
// count as Replicated.
const std::string kClusterEngine =
    "on_cluster requires a Replicated* engine — with a local engine the other replicas would get the table but "
    "never the data";
// Expected when a Replicated engine has no quoted path and on_cluster is absent.
// ReplicatedReplacingMergeTree(ver) falls here too, because ver is a column and not a path.
const std::string kZkPath =
    "a Replicated* engine without explicit ZooKeeper path arguments needs on_cluster=... (ClickHouse derives the "
    "unique {uuid} path only for ON CLUSTER DDL on Atomic databases) — pass on_cluster, or spell the path: "
    "ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/db/table', '{replica}', version)";

// The checks run in a fixed order and the first one that fails supplies the message. "MergeTree;"
// holds a forbidden character yet gets the family text, while "MergeTree(x;y)" passes the family
// check and is refused for ';'. Reordering the checks in validate() would change which message a
// user sees.
TEST(ChDdlValidate, AcceptsAndRefusesWithTheExactText) {
    const struct {
        // Same order as the members of ChDdl, which the loop fills by position.
        Opt engine, order_by, on_cluster;
        std::string want;  // empty: accepted
    } cases[] = {
        // accepted
        {kNo, kNo, kNo, ""},
        {" ReplacingMergeTree(ver) ", kNo, kNo, ""},
        {"MergeTree()", "id", kNo, ""},
        {"MergeTree", "toYYYYMM(created_at), id", kNo, ""},
        {"VersionedCollapsingMergeTree(sign, 'a)b', ver)", kNo, kNo, ""},
        {"ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/db/t', '{replica}', ver)", kNo, kNo, ""},
        {"ReplicatedMergeTree", kNo, "main-cluster_2", ""},
        {"ReplicatedMergeTree('/p/{uuid}', '{replica}')", "a, b", "c1", ""},
        // the family, before the characters
        {"Memory", kNo, kNo, "engine 'Memory" + kFamily},
        {"replacingmergetree", kNo, kNo, "engine 'replacingmergetree" + kFamily},
        {"MergeTree;", kNo, kNo, "engine 'MergeTree;" + kFamily},
        {"Merge Tree(x)", kNo, kNo, "engine 'Merge Tree" + kFamily},
        {"", kNo, kNo, "engine '" + kFamily},
        // the characters
        {"MergeTree(x;y)", kNo, kNo, "engine contains unexpected character ';'"},
        {"MergeTree(`x`)", kNo, kNo, "engine contains unexpected character '`'"},
        {"MergeTree(a\tb)", kNo, kNo, "engine contains unexpected character '\t'"},
        {"MergeTree(vér)", kNo, kNo, "engine contains unexpected character 'é'"},
        {"MergeTree(\"v\")", kNo, kNo, "engine contains unexpected character '\"'"},
        // the arguments
        {"MergeTree(", kNo, kNo, kArgs + "MergeTree(')"},
        {"ReplacingMergeTree(ver", kNo, kNo, kArgs + "ReplacingMergeTree(ver')"},
        {"ReplacingMergeTree(ver) PARTITION BY d", kNo, kNo, kArgs + "ReplacingMergeTree(ver) PARTITION BY d')"},
        {"ReplacingMergeTree(f(ver)", kNo, kNo, kArgs + "ReplacingMergeTree(f(ver)')"},
        {"ReplacingMergeTree('v)'", kNo, kNo, kArgs + "ReplacingMergeTree('v)'')"},
        // order_by
        {kNo, "   ", kNo, "order_by is empty"},
        {kNo, "", kNo, "order_by is empty"},
        {kNo, "`id`", kNo, "order_by contains unexpected character '`' — pass a column list like \"client_id, id\""},
        {kNo, "id; DROP", kNo,
         "order_by contains unexpected character ';' — pass a column list like \"client_id, id\""},
        {kNo, "a)(b", kNo, "order_by has unbalanced parentheses (got 'a)(b')"},
        {kNo, "f(a", kNo, "order_by has unbalanced parentheses (got 'f(a')"},
        // on_cluster
        {"ReplicatedMergeTree", kNo, "c 1", "on_cluster 'c 1' is not a plain cluster name"},
        {"ReplicatedMergeTree", kNo, "", "on_cluster '' is not a plain cluster name"},
        {"ReplicatedMergeTree", kNo, "c`", "on_cluster 'c`' is not a plain cluster name"},
        {"MergeTree", kNo, "c1", kClusterEngine},
        {kNo, kNo, "c1", kClusterEngine},
        // a Replicated engine without a path
        {"ReplicatedMergeTree", kNo, kNo, kZkPath},
        {"ReplicatedMergeTree()", kNo, kNo, kZkPath},
        {"ReplicatedReplacingMergeTree(ver)", kNo, kNo, kZkPath},
    };
    for (const auto& c : cases) {
        const ChDdl ddl{c.engine, c.order_by, c.on_cluster};
        // The helper returns "no error" when nothing is thrown, so an accepted case also has a
        // text to compare. The whole message is compared, not just a part of it.
        const std::string got = invalid_input_message([&] { ddl.validate(); });
        EXPECT_EQ(got, c.want.empty() ? "no error" : c.want)
            << c.engine.value_or("-") << " | " << c.order_by.value_or("-") << " | " << c.on_cluster.value_or("-");
    }
}

// Quoted text yields no tokens and runs of digits are dropped, though "2x" stays because it holds
// a letter. In "a'b c'd" the a is lost as well, since it touches the opening quote, and only d
// remains. The result is a set, so "id, id" gives one entry.
TEST(ChDdl, IdentTokens) {
    const struct {
        std::string text;
        std::set<std::string> want;
    } cases[] = {
        {"toYYYYMM(created_at), id", {"toYYYYMM", "created_at", "id"}},
        {"ver, 8192", {"ver"}},
        {"'/clickhouse/tables/{shard}/t', '{replica}', ver", {"ver"}},
        {"a'b c'd", {"d"}},
        {"", {}},
        {"_1, 2x, 12", {"_1", "2x"}},
        {"id, id", {"id"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ChDdl::ident_tokens(c.text), c.want) << c.text;
}

// validate() is not called here, so the readings have to cope with raw text, including spaces
// around the engine and a missing engine, which reads as no arguments, not replicated and no path.
TEST(ChDdl, ReadingsOfTheEngineAndCluster) {
    const struct {
        Opt engine;
        std::set<std::string> args;
        // A path needs a quoted argument: '/p/{shard}' counts even after a space, while the bare
        // amount in ReplicatedSummingMergeTree(amount) does not.
        bool replicated, zk_path;
    } cases[] = {
        {kNo, {}, false, false},
        {"MergeTree", {}, false, false},
        {"ReplacingMergeTree(ver) ", {"ver"}, false, false},
        {"  ReplicatedMergeTree", {}, true, false},
        {"ReplicatedReplacingMergeTree( '/p/{shard}', '{replica}', ver)", {"ver"}, true, true},
        {"ReplicatedSummingMergeTree(amount)", {"amount"}, true, false},
    };
    for (const auto& c : cases) {
        const ChDdl ddl{c.engine, kNo, kNo};
        EXPECT_EQ(ddl.engine_arg_idents(), c.args) << c.engine.value_or("-");
        EXPECT_EQ(ddl.is_replicated(), c.replicated) << c.engine.value_or("-");
        EXPECT_EQ(ddl.has_explicit_zk_path(), c.zk_path) << c.engine.value_or("-");
    }
    // The clause carries its own leading space, so it can follow a table name directly, and it is
    // empty without a cluster.
    EXPECT_EQ((ChDdl{kNo, kNo, "main_c-1"}).on_cluster_clause(), " ON CLUSTER `main_c-1`");
    EXPECT_EQ((ChDdl{}).on_cluster_clause(), "");
}

// A connection that is never used: bind sends nothing.
clickhouse::ChConn unused_conn() { return clickhouse::ChConn::parse("clickhouse://127.0.0.1:9/db", {}); }

TEST(ChSinkBind, NamesTheTableAndTheRunsStaging) {
    // A fixed token instead of a minted one, so that the expected names can be written out in
    // full.
    const naming::RunId run{"_0s44we8rkhsi3v9", std::nullopt};
    auto s = ChSink::bind(unused_conn(), "db.sch.events", ChDdl{}, run);
    EXPECT_EQ(s->table, "events");
    EXPECT_EQ(s->final_name, "`events`");
    // Built from the table, the token and the suffix: events + _0s44we8rkhsi3v9 +
    // __quarry_staging, all inside one pair of backticks.
    EXPECT_EQ(s->staging_name, "`events_0s44we8rkhsi3v9__quarry_staging`");
    EXPECT_EQ(s->staging_name,
              "`" + naming::artifact_ident_run("events", naming::Artifact::Staging, kChNameLimit, run) + "`");
    EXPECT_EQ(s->mode_label, "replace");
    EXPECT_FALSE(s->source_id || s->cursor_col);

    // The database part is cut off and the table is kept raw; only the quoted names put a
    // backslash before the backtick and the backslash.
    auto odd = ChSink::bind(unused_conn(), "a.we`ird\\", ChDdl{}, run);
    EXPECT_EQ(odd->table, "we`ird\\");
    EXPECT_EQ(odd->final_name, "`we\\`ird\\\\`");
    EXPECT_EQ(odd->staging_name, "`we\\`ird\\\\_0s44we8rkhsi3v9__quarry_staging`");

    // Past the limit the table part is shortened, and the name stays unique.
    const std::string longest(1100, 'x');
    auto cut = ChSink::bind(unused_conn(), longest, ChDdl{}, run);
    // The extra 2 are the enclosing backticks. Nothing in a row of x needs escaping, so the quoted
    // length is exact.
    EXPECT_EQ(cut->staging_name.size(), kChNameLimit + 2);
    EXPECT_TRUE(cut->staging_name.ends_with("_0s44we8rkhsi3v9__quarry_staging`"));
}

TEST(ChSinkBind, RefusesBadOptionsAndTheEnginesOwnTables) {
    const naming::RunId run{"_0s44we8rkhsi3v9", std::nullopt};
    EXPECT_EQ(invalid_input_message([&] {
                  (void)ChSink::bind(unused_conn(), "t", ChDdl{"Memory", kNo, kNo}, run);
              }),
              "engine 'Memory" + kFamily);
    // A database prefix does not hide a reserved name, and the message repeats the name as it was
    // given, prefix included.
    for (const std::string name : {"_quarry_state", "db._quarry_state", "t_0s44we8lkhsi3v9__quarry_staging",
                                   "t_0s44we8lkhsi3v9__quarry_lock", "_quarry_lease"}) {
        EXPECT_EQ(invalid_input_message([&] { (void)ChSink::bind(unused_conn(), name, ChDdl{}, run); }),
                  "dest_table '" + name +
                      "' names one of quarry's own tables (its incremental state, run markers or working tables): "
                      "choose another destination table")
            << name;
    }
    // A bad address is refused as invalid input, just like a bad option, and not as a failed
    // transfer.
    EXPECT_EQ(invalid_input_message([&] { (void)ChSink::connect("clickhouse:///db", {}, "t", ChDdl{}, run); }),
              "clickhouse url: missing host");
}

}  // namespace
}  // namespace quarry::sink
