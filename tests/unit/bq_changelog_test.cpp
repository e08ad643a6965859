// The texts and answer readers of the BigQuery changelog apply: the probe
// and facts queries, the append statements, the masked read-back, the
// target's rebuild and current view, and the clause checks.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/dest_bq/changelog.h"
#include "core/logbased/dest_bq/changelog_target.h"
#include "core/logbased/dest_bq/staging.h"
#include "error_text.h"

namespace quarry::logbased::dest_bq {
namespace {

using quarry::testing::error_of;
using sink::bigquery::Json;
using sink::bigquery::Rows;

// The text opens with a blank and AND, so it can only follow a WHERE condition that is already
// there. The builders add it as it stands: the probe and facts queries at the end of a table's
// SELECT, the delete just before its semicolon.
const std::string kPrune =
    " AND _quarry_at >= TIMESTAMP_SUB(TIMESTAMP '2024-05-01 12:00:00.000000+00', INTERVAL 31 DAY)";

// One 'm' arm reads the newest pending marker of each table and source, rn = 1 being the highest
// lsn and, within it, the latest `at`. Then each table adds a 'c' arm with its row count and top
// lsn, 'B' rows left out. UNION ALL needs matching column types, so the numbers are cast to STRING
// and the column that a 'c' arm cannot fill is a typed NULL.
TEST(BqChangelogText, ProbeWithAndWithoutStateTime) {
    // The quote in src'1 must come out escaped inside the SQL literal. Only the second table has a
    // state time, so the prune clause may appear in its arm alone.
    const std::vector<ProbeItem> items = {{"`p.d.a`", "a", "src'1", ""}, {"`p.d.b`", "b", "s2", kPrune}};
    EXPECT_EQ(probe_group_sql("`p.d._quarry_cdc_pending`", items),
              "WITH k AS (SELECT * FROM UNNEST([STRUCT('a' AS t, 'src\\'1' AS s), STRUCT('b' AS t, 's2' AS s)])), m "
              "AS (SELECT p.dest_table, p.lsn, p.seq_base, p.events, ROW_NUMBER() OVER (PARTITION BY p.dest_table, "
              "p.source_id ORDER BY p.lsn DESC, p.`at` DESC) AS rn FROM `p.d._quarry_cdc_pending` p JOIN k ON "
              "p.dest_table = k.t AND p.source_id = k.s) SELECT 'm', dest_table, CAST(lsn AS STRING), CAST(seq_base "
              "AS STRING), CAST(events AS STRING) FROM m WHERE rn = 1 UNION ALL SELECT 'c', 'a', CAST(COUNT(*) AS "
              "STRING), CAST(IFNULL(MAX(_quarry_lsn), -1) AS STRING), CAST(NULL AS STRING) FROM `p.d.a` WHERE "
              "_quarry_op != 'B' UNION ALL SELECT 'c', 'b', CAST(COUNT(*) AS STRING), CAST(IFNULL(MAX(_quarry_lsn), "
              "-1) AS STRING), CAST(NULL AS STRING) FROM `p.d.b` WHERE _quarry_op != 'B'" +
                  kPrune);
}

// Every fact is taken at the one lsn, 900, without 'B' rows. An item's number moves just the third
// and fourth facts, the count and the top sequence from that number on: 0 for a, 7 for b. The row
// count, overall top and distinct count ignore it. An empty set gives -1 as its top, which no real
// sequence from 0 up can be mistaken for.
TEST(BqChangelogText, FactsWithAndWithoutStateTime) {
    const std::vector<FactsItem> items = {{"`p.d.a`", "a", 0, ""}, {"`p.d.b`", "b", 7, kPrune}};
    EXPECT_EQ(facts_group_sql(900, items),
              "SELECT 'a', CAST(COUNT(*) AS STRING), CAST(IFNULL(MAX(_quarry_seq), -1) AS STRING), "
              "CAST(COUNTIF(_quarry_seq >= 0) AS STRING), CAST(IFNULL(MAX(IF(_quarry_seq >= 0, _quarry_seq, NULL)), "
              "-1) AS STRING), CAST(COUNT(DISTINCT _quarry_seq) AS STRING) FROM `p.d.a` WHERE _quarry_lsn = 900 AND "
              "_quarry_op != 'B' UNION ALL SELECT 'b', CAST(COUNT(*) AS STRING), CAST(IFNULL(MAX(_quarry_seq), -1) AS "
              "STRING), CAST(COUNTIF(_quarry_seq >= 7) AS STRING), CAST(IFNULL(MAX(IF(_quarry_seq >= 7, _quarry_seq, "
              "NULL)), -1) AS STRING), CAST(COUNT(DISTINCT _quarry_seq) AS STRING) FROM `p.d.b` WHERE _quarry_lsn = "
              "900 AND _quarry_op != 'B'" +
                  kPrune);
}

// Order is part of the contract: the delete of leftover rows comes first, then the pending marker,
// then the statement that loads the rows. Were the delete to run after the load, it would remove
// the new rows too, as they share the lsn and the sequence range.
TEST(BqChangelogText, AppendStatementsInTheirThreeParts) {
    const StatementContext ctx{"`p.d.t`", "`p.d._quarry_cdc_pending`", kPrune, "t", "s'x"};
    replay::ReplayPlan plan;
    plan.trim_from = 5;
    plan.start = 100;
    plan.events = 4;
    plan.end = 180;
    plan.seq_base = 5;
    plan.appends = true;
    // The delete touches only the rows at the plan's start lsn from sequence 5 on. Rows 0 to 4
    // stay, and so do 'B' rows, whatever their sequence.
    const std::string del =
        "DELETE FROM `p.d.t` WHERE _quarry_lsn = 100 AND _quarry_op != 'B' AND _quarry_seq >= 5" + kPrune + ";";
    const std::string pending =
        "INSERT INTO `p.d._quarry_cdc_pending` (dest_table, source_id, lsn, seq_base, end_lsn, events, `at`) VALUES "
        "('t', 's\\'x', 100, 5, 180, 4, CURRENT_TIMESTAMP());";
    // With a trim point, a plan that appends and a load statement given, all three parts appear.
    EXPECT_EQ(changelog_group_sql(plan, ctx, std::string("INSERT x;")),
              (std::vector<std::string>{del, pending, "INSERT x;"}));
    // Without a trim point there is nothing to delete, and without a load statement the marker
    // stands alone.
    plan.trim_from.reset();
    EXPECT_EQ(changelog_group_sql(plan, ctx, std::nullopt), (std::vector<std::string>{pending}));
    // A plan that appends nothing leaves no marker either, so the group is empty and there is no
    // statement to run.
    plan.appends = false;
    EXPECT_TRUE(changelog_group_sql(plan, ctx, std::nullopt).empty());
}

TEST(BqChangelogText, SelectListOfAChangelogTarget) {
    // The table's metadata spells the type INTEGER while SQL wants INT64, so the cast has to
    // translate the name. Only the REQUIRED scalar is cast; the nullable column and the REQUIRED
    // record are selected by bare name.
    const Json table = {{"schema",
                         {{"fields",
                           {{{"name", "id"}, {"type", "INTEGER"}, {"mode", "REQUIRED"}},
                            {{"name", "v"}, {"type", "STRING"}, {"mode", "NULLABLE"}},
                            {{"name", "r"}, {"type", "RECORD"}, {"mode", "REQUIRED"}}}}}}};
    EXPECT_EQ(changelog_select_list(table), "CAST(`id` AS INT64) AS `id`, `v`, `r`");
    // Metadata with no schema at all and a schema with an empty field list are told apart. The
    // second means the table exists without columns, and its message names the step that has to
    // come first.
    EXPECT_EQ(error_of([] { (void)changelog_select_list(Json::object()); }).display(),
              "transfer: log_based: BigQuery table has no schema");
    EXPECT_EQ(error_of([] {
                  (void)changelog_select_list(Json{{"schema", {{"fields", Json::array()}}}});
              }).display(),
              "transfer: log_based changelog: BigQuery target has no columns — the bootstrap must run first");
}

// Both statements depend on the same row order. The rebuild writes 'B' rows at a given lsn with
// sequence 0, and the view ranks a 'B' row below any other row with the same lsn and sequence. A
// change at (77, 0) therefore wins over a 'B' row at (77, 0).
TEST(BqChangelogText, CurrentViewAndRebuild) {
    // The inner query finds the last 'T' row, by lsn and then by sequence, and only rows strictly
    // after it survive; with no 'T' row the bound falls back to (0, 0). The newest row per key is
    // picked before 'D' rows are dropped. Filtering 'D' earlier would let an older row of a
    // deleted key come back as current.
    EXPECT_EQ(
        current_view_sql("`p.d.t__current`", "`p.d.t`", std::vector<std::string>{"a", "b"}),
        "CREATE OR REPLACE VIEW `p.d.t__current` AS SELECT * EXCEPT(_quarry_tr_l, _quarry_tr_s) FROM ( SELECT "
        "_quarry_s.*, _quarry_tr.l AS _quarry_tr_l, _quarry_tr.s AS _quarry_tr_s FROM `p.d.t` _quarry_s CROSS JOIN ( "
        "SELECT IFNULL(MAX(_quarry_lsn), 0) AS l, IFNULL(MAX(_quarry_seq), 0) AS s FROM `p.d.t` WHERE _quarry_op = "
        "'T' AND _quarry_lsn = (SELECT MAX(_quarry_lsn) FROM `p.d.t` WHERE _quarry_op = 'T') ) _quarry_tr WHERE "
        "_quarry_s._quarry_lsn > _quarry_tr.l OR (_quarry_s._quarry_lsn = _quarry_tr.l AND _quarry_s._quarry_seq > "
        "_quarry_tr.s) QUALIFY ROW_NUMBER() OVER ( PARTITION BY _quarry_s.`a`, _quarry_s.`b` ORDER BY "
        "_quarry_s._quarry_lsn DESC, _quarry_s._quarry_seq DESC, _quarry_s._quarry_op = 'B' ASC) = 1 ) WHERE "
        "_quarry_op != 'D';");
    // The default clauses: monthly on the capture time, clustered on the key.
    EXPECT_EQ(changelog_rebuild_sql("`p.d.s`", "`p.d.t`", "`id`, `v`", "", "`id`", 77),
              "CREATE OR REPLACE TABLE `p.d.s` PARTITION BY TIMESTAMP_TRUNC(_quarry_at, MONTH) CLUSTER BY `id` AS "
              "SELECT `id`, `v`, 'B' AS _quarry_op, CAST(77 AS INT64) AS _quarry_lsn, CAST(0 AS INT64) AS "
              "_quarry_seq, CURRENT_TIMESTAMP() AS _quarry_at FROM `p.d.t`;");
    // Given clauses, and no cluster list.
    const std::map<std::string, std::string> cols = {{"id", "INT64"}, {"d", "DATE"}, {"v", "STRING"}};
    // The messy cluster list shows the clean-up: backticks and blanks are stripped and the empty
    // entry between the two commas is skipped. A DATE column takes DATE_TRUNC, as the truncating
    // function follows the column's type.
    EXPECT_EQ(changelog_rebuild_sql("`p.d.s`", "`p.d.t`", "`id`", bq_partition_expr("d", cols),
                                    bq_cluster_list(" `v` ,, id ", cols), 9),
              "CREATE OR REPLACE TABLE `p.d.s` PARTITION BY DATE_TRUNC(`d`, MONTH) CLUSTER BY `v`, `id` AS SELECT "
              "`id`, 'B' AS _quarry_op, CAST(9 AS INT64) AS _quarry_lsn, CAST(0 AS INT64) AS _quarry_seq, "
              "CURRENT_TIMESTAMP() AS _quarry_at FROM `p.d.t`;");
    // A cluster list of blanks drops the whole CLUSTER BY clause, because the keyword without
    // columns would not parse. The empty partition expression still falls back to the monthly
    // default.
    EXPECT_EQ(changelog_rebuild_sql("`p.d.s`", "`p.d.t`", "`id`", "", "  ", 9),
              "CREATE OR REPLACE TABLE `p.d.s` PARTITION BY TIMESTAMP_TRUNC(_quarry_at, MONTH) AS SELECT `id`, 'B' "
              "AS _quarry_op, CAST(9 AS INT64) AS _quarry_lsn, CAST(0 AS INT64) AS _quarry_seq, CURRENT_TIMESTAMP() "
              "AS _quarry_at FROM `p.d.t`;");
}

TEST(BqChangelogText, ClusterAndPartitionClauses) {
    // with_reserved adds the columns that the changelog itself owns. That is why _quarry_at
    // resolves as a TIMESTAMP below although it is not in this list.
    const std::map<std::string, std::string> cols = with_reserved(
        {{"a", "INT64"}, {"b", "STRING"}, {"c", "TIMESTAMP"}, {"d", "DATETIME"}, {"e", "INT64"}, {"f", "DATE"}});
    // Repeats are passed through rather than merged.
    EXPECT_EQ(bq_cluster_list("a,a", cols), "`a`, `a`");
    EXPECT_EQ(bq_partition_expr("c", cols), "TIMESTAMP_TRUNC(`c`, MONTH)");
    EXPECT_EQ(bq_partition_expr("d", cols), "DATETIME_TRUNC(`d`, MONTH)");
    EXPECT_EQ(bq_partition_expr("_quarry_at", cols), "TIMESTAMP_TRUNC(`_quarry_at`, MONTH)");
    // Each entry is checked as a column name before the number of entries is. The second case has
    // five entries too, yet it reports lower(b) and not the count. Lists with nothing but commas
    // and blanks are refused like the empty one, instead of silently giving no clustering.
    const struct {
        std::string order_by;
        std::string message;
    } orders[] = {
        {"a, b, c, d, e",
         "invalid input: log_based changelog: order_by names 5 columns — BigQuery clusters on at most 4"},
        {"a, lower(b), c, d, e",
         "invalid input: log_based changelog: order_by='a, lower(b), c, d, e' — BigQuery clusters on COLUMN NAMES, "
         "and 'lower(b)' is not a column of the target. Give up to four of its own columns, comma-separated "
         "(expressions are ClickHouse-only)"},
        {" , ,", "invalid input: log_based changelog: order_by=' , ,' names no columns"},
        {"", "invalid input: log_based changelog: order_by='' names no columns"},
    };
    for (const auto& c : orders)
        EXPECT_EQ(error_of([&] { (void)bq_cluster_list(c.order_by, cols); }).display(), c.message) << c.order_by;
    // Column lookup is case-sensitive: c exists, C does not.
    EXPECT_EQ(error_of([&] { (void)bq_partition_expr("C", cols); }).display(),
              "invalid input: log_based changelog: partition_by='C' is not a column of the BigQuery target — "
              "partition on one of its own columns, or leave it unset for monthly on _quarry_at");
    // A known column can still be refused for its type. The integer e is a valid cluster column
    // but has no monthly truncation.
    EXPECT_EQ(error_of([&] { (void)bq_partition_expr("e", cols); }).display(),
              "invalid input: log_based changelog: BigQuery cannot partition on column 'e' of type INT64 — "
              "partitioning must be by time (DATE/TIMESTAMP/DATETIME). Put 'e' in order_by instead (it becomes the "
              "cluster key, which prunes just as well), or leave partition_by unset for monthly on _quarry_at");
}

TEST(BqChangelogText, PendingCompactionBound) {
    // The bound is strict: 4096 rows are fine, 4097 are too many. The row count is read only when
    // it is a JSON string, so the bare number 99999 counts as unknown. Unknown, unreadable and
    // negative counts all answer false, which means that odd metadata never sets off a compaction.
    const struct {
        Json rows;
        bool bloated;
    } cases[] = {{"4096", false}, {"4097", true},   {"+4097", true},  {"40a7", false},
                 {"+", false},    {"-5000", false}, {nullptr, false}, {99999, false}};
    for (const auto& c : cases) {
        Json meta = Json::object();
        // A null case leaves the key out altogether, so it tests missing metadata and not a stored
        // null.
        if (!c.rows.is_null()) meta["numRows"] = c.rows;
        EXPECT_EQ(pending_bloated(meta), c.bloated) << c.rows.dump();
    }
}

// The ceiling has three states that callers must keep apart. A null pointer means that the answer
// held no row for the table, an empty optional means a log without counted rows, and a value is
// the highest lsn.
TEST(BqChangelogAnswers, ProbeRows) {
    const Rows rows = {{"m", "a", "100", "5", "3"},
                       {"c", "a", "12", "100", std::nullopt},
                       {"c", "b", "0", "-1", std::nullopt},
                       {"c", "c", "0", "junk", std::nullopt}};
    const ProbeAnswer answer = read_probe(rows);
    // The assertion stops the test here if the table is missing, since the next line dereferences
    // the pointer.
    ASSERT_NE(answer.ceiling("a"), nullptr);
    EXPECT_EQ(*answer.ceiling("a"), std::optional<uint64_t>(100));
    EXPECT_EQ(*answer.ceiling("b"), std::nullopt);
    // With a row count of 0 the second number carries no weight: junk gives the same empty ceiling
    // as -1.
    EXPECT_EQ(*answer.ceiling("c"), std::nullopt);
    EXPECT_EQ(answer.ceiling("d"), nullptr);
    // The marker keeps the lsn and the sequence base, 100 and 5, from the 'm' row.
    EXPECT_EQ(answer.marker("a"), (replay::Pending{100, 5}));
    EXPECT_EQ(answer.marker("b"), std::nullopt);

    // The first cell must be exactly 'm' or 'c'. NULL, an empty text and the longer "cc" are all
    // refused, so matching by first letter would fail here.
    for (const Rows& bad : std::vector<Rows>{{{"x", "a"}}, {{std::nullopt, "a"}}, {{"cc", "a"}}, {{"", "a"}}}) {
        const Error e = error_of([&] { (void)read_probe(bad); });
        EXPECT_EQ(e.message().rfind("log_based changelog: unreadable probe ", 0), 0u) << e.message();
    }
    // The message shows the row so that NULL and an empty string can be told apart: NULL has no
    // quotes, the empty cell has.
    EXPECT_EQ(error_of([] {
                  (void)read_probe(Rows{{"x", std::nullopt, ""}});
              }).message(),
              "log_based changelog: unreadable probe [(\"x\", NULL, \"\")]");
    // An unreadable row count is an error, unlike the junk maximum above. Taking it as zero would
    // make a filled log look empty.
    EXPECT_EQ(error_of([] {
                  (void)read_probe(Rows{{"c", "a", "many", "1"}});
              }).message(),
              "log_based: the destination answered \"many\" for the log's row count");
}

// A plan over (id INT64 key, blob BYTES, n NUMERIC, s STRING, flag BOOL).
ApplyPlan readback_plan(std::vector<std::string> keys = {"id"}) {
    // Names and type numbers pair up by position, so the two lists must change together. The
    // target map is keyed by name and may hold more, such as j, which no source column feeds.
    const std::vector<std::string> cols = {"id", "blob", "n", "s", "flag", "k2"};
    const std::vector<uint32_t> types = {23, 17, 1700, 25, 16, 25};
    const std::map<std::string, std::string> target = {{"id", "INT64"}, {"blob", "BYTES"}, {"n", "NUMERIC"},
                                                       {"s", "STRING"}, {"flag", "BOOL"},  {"k2", "STRING"},
                                                       {"j", "JSON"}};
    return ApplyPlan::build("t", cols, types, keys, target);
}

TEST(BqChangelogReadBack, QueryTextOfOneChunk) {
    // A key of two parts makes the join compare both, each against its own column of the key list.
    const ApplyPlan plan = readback_plan({"id", "k2"});
    replay::ReplayPlan rp;
    rp.start = 300;
    rp.seq_base = 4;
    const std::vector<Key> keys = {{"7", "x"}, {"9", "y'z"}};
    // Positions index the plan's columns, so 1 to 4 ask for blob, n, s and flag. The key columns
    // are not read back; the slot number says which key a row belongs to.
    const std::vector<size_t> positions = {1, 2, 3, 4};
    const auto sqls = read_base_sqls("`p.d.t`", plan, keys, positions, rp);
    ASSERT_EQ(sqls.size(), 1u);
    // The casts come from the same helper that the builder uses, applied to quoted literals. This
    // test therefore fixes where they stand and how quotes are escaped, not the wording of the
    // cast.
    const std::string k0 = cast_expr_of("'7'", "id", 23, "INT64"), k1 = cast_expr_of("'x'", "k2", 25, "STRING");
    const std::string k2 = cast_expr_of("'9'", "id", 23, "INT64"), k3 = cast_expr_of("'y\\'z'", "k2", 25, "STRING");
    // Only rows from before the plan's start count: any lsn below 300, or lsn 300 with a sequence
    // under 4 or a 'B' row. If no 'T' row exists its lsn is NULL, and the IS NULL branch then
    // keeps everything. The flag needs its own NULL test as well, because IF over a NULL condition
    // takes the else branch and would turn an unknown value into 'f'.
    EXPECT_EQ(
        sqls[0],
        "WITH _quarry_pre AS (SELECT * FROM `p.d.t` _quarry_p WHERE (_quarry_p._quarry_lsn < 300 OR "
        "(_quarry_p._quarry_lsn = 300 AND (_quarry_p._quarry_seq < 4 OR _quarry_p._quarry_op = 'B')))), _quarry_tr "
        "AS (SELECT MAX(_quarry_lsn) AS _quarry_l FROM _quarry_pre WHERE _quarry_op = 'T'), _quarry_trs AS (SELECT "
        "MAX(_quarry_p._quarry_seq) AS _quarry_s FROM _quarry_pre _quarry_p CROSS JOIN _quarry_tr WHERE "
        "_quarry_p._quarry_op = 'T' AND _quarry_p._quarry_lsn = _quarry_tr._quarry_l), _quarry_keys AS (SELECT 0 AS "
        "_quarry_k, " +
            k0 + " AS _quarry_k0, " + k1 + " AS _quarry_k1 UNION ALL SELECT 1 AS _quarry_k, " + k2 +
            " AS _quarry_k0, " + k3 +
            " AS _quarry_k1) SELECT _quarry_k, IF(`blob` IS NULL, NULL, CONCAT(r'\\x', LOWER(TO_HEX(`blob`)))), "
            "CAST(`n` AS STRING), `s`, IF(`flag` IS NULL, NULL, IF(`flag`, 't', 'f')) FROM ( SELECT _quarry_p.*, "
            "_quarry_keys._quarry_k FROM _quarry_pre _quarry_p JOIN _quarry_keys ON _quarry_p.`id` = "
            "_quarry_keys._quarry_k0 AND _quarry_p.`k2` = _quarry_keys._quarry_k1 CROSS JOIN _quarry_tr CROSS JOIN "
            "_quarry_trs WHERE (_quarry_tr._quarry_l IS NULL OR _quarry_p._quarry_lsn > _quarry_tr._quarry_l OR "
            "(_quarry_p._quarry_lsn = _quarry_tr._quarry_l AND _quarry_p._quarry_seq > _quarry_trs._quarry_s)) "
            "QUALIFY ROW_NUMBER() OVER ( PARTITION BY _quarry_keys._quarry_k ORDER BY _quarry_p._quarry_lsn DESC, "
            "_quarry_p._quarry_seq DESC, _quarry_p._quarry_op = 'B' ASC) = 1 ) WHERE _quarry_op != 'D'");
    // No keys or no columns means no query at all, so a caller can loop over the result without a
    // special case.
    EXPECT_TRUE(read_base_sqls("`p.d.t`", plan, {}, positions, rp).empty());
    EXPECT_TRUE(read_base_sqls("`p.d.t`", plan, keys, {}, rp).empty());
}

TEST(BqChangelogReadBack, ChunksPastTheLimitEachWithTheFullHead) {
    const ApplyPlan plan = readback_plan();
    replay::ReplayPlan rp;
    rp.start = 1;
    std::vector<Key> keys;
    // Counting from 1000000 keeps all the keys seven digits long.
    for (int i = 0; i < 6000; ++i) keys.push_back({std::to_string(1000000 + i)});
    const std::vector<size_t> positions = {3};
    const auto sqls = read_base_sqls("`p.d.t`", plan, keys, positions, rp);
    ASSERT_GT(sqls.size(), 1u);
    // The 17 is the length of the searched text, so the head runs up to and including the opening
    // bracket of the key list. A WITH clause lives only inside its own statement, which is why
    // each chunk has to repeat it.
    const std::string head = sqls[0].substr(0, sqls[0].find("_quarry_keys AS (") + 17);
    size_t selects = 0;
    for (const auto& sql : sqls) {
        EXPECT_EQ(sql.rfind(head, 0), 0u);
        // The tail is what follows the key list, so the length compared below is that of the head
        // plus the keys. The closing SELECT is not held against the limit.
        const size_t tail = sql.size() - sql.find(") SELECT _quarry_k, ");
        EXPECT_LE(sql.size() - tail, kReadBackLimit);
        // The comma in the searched text matters: it matches the slot column, one per key, and not
        // the key part columns such as _quarry_k0.
        for (size_t at = sql.find(" AS _quarry_k,"); at != std::string::npos; at = sql.find(" AS _quarry_k,", at + 1))
            ++selects;
    }
    // The slots over all chunks add up to the number of keys, so no key is lost or doubled where
    // one chunk ends and the next begins.
    EXPECT_EQ(selects, keys.size());
    // The slots run on across the chunks.
    EXPECT_NE(sqls.back().find("SELECT 5999 AS _quarry_k,"), std::string::npos);
}

TEST(BqChangelogReadBack, RefusalsOfKeysAndColumns) {
    const ApplyPlan plan = readback_plan();
    const replay::ReplayPlan rp;
    const std::vector<size_t> one = {3};
    // The key's part count is checked against the plan first; a short or long key would otherwise
    // be joined on the wrong columns.
    EXPECT_EQ(error_of([&] {
                  (void)read_base_sqls("`t`", plan, std::vector<Key>{{"1", "2"}}, one, rp);
              }).display(),
              "transfer: log_based changelog: readback key has 2 part(s), the key has 1");
    EXPECT_EQ(error_of([&] { (void)read_base_sqls("`t`", plan, std::vector<Key>{{"\xff"}}, one, rp); }).display(),
              "transfer: log_based: non-UTF8 key value");
    // The plan is built with an accepted type and changed afterwards. That way the refusals below
    // come from the read-back itself and not from building the plan.
    const ApplyPlan json_plan =
        ApplyPlan::build("t", std::vector<std::string>{"id", "j"}, std::vector<uint32_t>{23, 25},
                         std::vector<std::string>{"id"}, {{"id", "INT64"}, {"j", "STRING"}});
    ApplyPlan bad = json_plan;
    // Each entry pairs the source type number with the BigQuery type, and index 1 is column j.
    bad.col_types[1].second = "JSON";
    const std::vector<size_t> second = {1};
    EXPECT_EQ(error_of([&] { (void)read_base_sqls("`t`", bad, std::vector<Key>{{"1"}}, second, rp); }).display(),
              "invalid input: log_based: BigQuery column 'j' has type JSON, which the CDC apply path can't cast into "
              "from WAL text — run mode='replace' once so quarry owns the DDL, or drop the column from replication");
    // Now the source side is boolean, as the message confirms, so the refusal is about the pair
    // and not about DATE alone.
    bad.col_types[1] = {16, "DATE"};
    EXPECT_EQ(error_of([&] { (void)read_base_sqls("`t`", bad, std::vector<Key>{{"1"}}, second, rp); }).display(),
              "invalid input: log_based: boolean column 'j' maps to BigQuery type DATE, which the CDC path can't fill "
              "— run mode='replace' once so quarry owns the DDL");
}

TEST(BqChangelogReadBack, AnswerRows) {
    const std::vector<Key> keys = {{"1"}, {"2"}};
    // Rows are matched by slot, not by arrival: slot 1 comes first and still lands on the second
    // key. A leading plus is accepted, and a NULL cell stays distinct from text. The last argument
    // is the number of value cells expected after the slot.
    const changelog::ReadBack got = read_base_answer(Rows{{"+1", "x", std::nullopt}, {"0", "a", "b"}}, keys, 2);
    EXPECT_EQ(got.at(Key{"2"}), (std::vector<std::optional<std::string>>{"x", std::nullopt}));
    EXPECT_EQ(got.at(Key{"1"}), (std::vector<std::optional<std::string>>{"a", "b"}));
    // The slot has to be a plain whole number that fits and points into the key list. Trailing
    // blanks, a lone plus and a minus are refused, as is a value of twenty nines, which is past 64
    // bits. With two keys the valid slots are 0 and 1, so 2 is out of range.
    const struct {
        Rows rows;
        std::string message;
    } bad[] = {
        {{{std::nullopt, "x", "y"}}, "log_based changelog: masked readback without its key slot"},
        {{{}}, "log_based changelog: masked readback without its key slot"},
        {{{"1 ", "x", "y"}}, "log_based changelog: masked readback slot '1 ' is not a number"},
        {{{"", "x", "y"}}, "log_based changelog: masked readback slot '' is not a number"},
        {{{"+", "x", "y"}}, "log_based changelog: masked readback slot '+' is not a number"},
        {{{"-1", "x", "y"}}, "log_based changelog: masked readback slot '-1' is not a number"},
        {{{"99999999999999999999", "x", "y"}},
         "log_based changelog: masked readback slot '99999999999999999999' is not a number"},
        {{{"1", "x"}}, "log_based changelog: masked readback column count mismatch"},
        {{{"2", "x", "y"}}, "log_based changelog: masked readback slot 2 is out of range"},
    };
    for (const auto& c : bad)
        EXPECT_EQ(error_of([&] { (void)read_base_answer(c.rows, keys, 2); }).message(), c.message) << c.message;
}

}  // namespace
}  // namespace quarry::logbased::dest_bq
