/*
 * Applies windows of captured changes to BigQuery tables: it loads the changed rows into staging
 * tables, collects per target the SQL that merges them, and runs that SQL together with the
 * watermark rows. A BqUnit gathers the statements while windows are staged, and BqStore::close_tx
 * packs them into scripts and runs them under the run's token. Loads and DDL, unlike queued
 * statements, run at once. A replica window is planned from table metadata the store keeps between
 * windows, so the live table is read again after staging, before the merge is queued. The lanes of
 * one group share that metadata, under locks or in the store's own caches.
 */
#include "core/logbased/dest_bq/store.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/common/naming.h"
#include "core/common/pending.h"
#include "core/common/progress_counters.h"
#include "core/common/run_context.h"
#include "core/common/progress.h"
#include "core/logbased/dest_bq/apply.h"
#include "core/logbased/dest_bq/changelog.h"
#include "core/logbased/dest_bq/changelog_target.h"
#include "core/sink/bq/guard.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/sink.h"
#include "core/source/pg/source.h"
#include "core/wire/codec/parquet_mapping.h"
#include "platform/join_set.h"

namespace quarry::logbased::dest_bq {

namespace bq = sink::bigquery;

// The unit points at its store without owning it, so the store has to outlive the unit. close_tx
// also compares this pointer to refuse a unit that another store opened.
BqUnit::BqUnit(const BqStore& store, std::string token, std::vector<std::string> lease_keys)
    : store_(&store), token_(std::move(token)), lease_keys_(std::move(lease_keys)) {}

// Queues statements for the script that close_tx runs; nothing is sent here. An empty list returns
// early, so that it leaves no empty group behind for the table.
void BqUnit::push(std::string_view dest_table, std::vector<std::string> statements) {
    if (statements.empty()) return;
    append(groups_, bare_name(dest_table), std::move(statements));
}

std::vector<std::pair<uint64_t, lease::Watermark>> BqUnit::take_results(std::span<const Member> members,
                                                                        std::span<const uint64_t> positions,
                                                                        std::vector<TableResult> results) {
    return into_groups(groups_, members, positions, std::move(results));
}

// Runs the statement now, in a script of its own, and not with the queued groups: giving up the
// unit later does not take it back. The script is built with the fence, the lease table, the token
// and the lease keys, so the DDL is tied to the run that holds the leases. Half the lease time
// goes in by integer division, so 600 becomes 300.
void BqUnit::ddl(std::string_view statement, const platform::CancelToken& cancel) const {
    const bq::BqConn& conn = store_->conn();
    const std::string script = guarded_ddl_script(bq::fence_fq(conn, token_), bq::LeaseTable::of(conn).name(), token_,
                                                  lease_keys_, store_->lease_ttl() / 2, statement);
    run_owned(conn, script, lease_keys_, token_, cancel);
}

namespace {

// The most a member's statements of a transaction in parts may take: a
// BigQuery script is at most 1,024K characters, its state row and fence
// besides.
constexpr size_t kPartsScriptBytes = 1000000;

}  // namespace

// The write disposition decides what happens to rows already in the staging table: load_part
// passes WRITE_TRUNCATE to replace them or WRITE_APPEND to add to them.
sink::bigquery::NdjsonLoad staging_load(std::string staging, bq::Json fields, std::string_view write) {
    return bq::NdjsonLoad{.table = std::move(staging),
                          .write = write,
                          .fields = std::move(fields),
                          .label = "bigquery cdc staging load",
                          .boundary = "quarry_cdc_boundary",
                          .wait = {}};
}

// Names built without a run's token, in two forms for each kind of scratch table, whereas
// staging() and tmp() name theirs with the token. The two forms can give the same text, so the
// list is made unique; it is sorted first because std::unique drops adjacent duplicates and no
// others.
std::vector<std::string> legacy_scratch(std::string_view bare) {
    const std::string b(bare);
    std::vector<std::string> names = {
        b + "__quarry_cdc", naming::artifact_ident(bare, naming::Artifact::Cdc, bq::kNameLimit), b + "__quarry_cl",
        naming::artifact_ident(bare, naming::Artifact::Cl, bq::kNameLimit)};
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The count makes the script repeatable. Once the rename is done the source name no longer exists,
// the count is 0 and a second run does nothing; without the check it would drop the freshly
// swapped target and then fail on the rename. The source appears as an escaped string literal in
// the lookup, while RENAME TO takes a bare table name, so the target is needed in both its full
// and its bare form.
std::string swap_sql(std::string_view dataset_fq, std::string_view source, std::string_view source_fq,
                     std::string_view target_fq, std::string_view target_bare) {
    return "IF (SELECT COUNT(*) FROM " + std::string(dataset_fq) + ".INFORMATION_SCHEMA.TABLES WHERE table_name = '" +
           bq::sql_str(source) + "') = 1 THEN\nDROP TABLE IF EXISTS " + std::string(target_fq) + ";\nALTER TABLE " +
           std::string(source_fq) + " RENAME TO " + bq::bq_quoted("table", target_bare) + ";\nEND IF;";
}

// Project and dataset share one pair of backticks, which gives
// `project.dataset`.INFORMATION_SCHEMA.TABLES in the script. Going through ddl puts the swap
// behind the same fence as the other DDL of the unit.
void BqUnit::swap(std::string_view source, std::string_view target, const platform::CancelToken& cancel) const {
    const bq::BqConn& conn = store_->conn();
    const std::string dataset_fq = "`" + conn.project + "." + conn.dataset + "`";
    ddl(swap_sql(dataset_fq, source, fq(source), fq(target), target), cancel);
}

// The accepted characters include no quote and no backslash, so the text cannot end the SQL
// literal that prune puts it in. A time such as "10:00:00.5+00:00" passes; one written with the
// letters T or Z does not, and read_state then does not store it.
bool safe_state_time(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '.' || c == ':';
    });
}

// Clustering is on unless the setting is exactly "0": an unset value or any other text leaves it
// on. A table without keys has nothing to cluster by, whatever its size.
bool wants_cluster(const std::optional<std::string>& setting, uint64_t rows, size_t key_count) noexcept {
    return setting != std::optional<std::string>("0") && rows >= kClusterRows && key_count > 0;
}

// Clusters a table that already holds rows by copying it into a clustered table and swapping that
// into its place. Names are checked before the first request, so a bad key name fails before
// anything is built. A table that already has the wanted clustering is left alone, which saves
// copying it whole.
void BqUnit::cluster_target(std::string_view bare, std::span<const std::string> keys,
                            const platform::CancelToken& cancel) const {
    bq::bq_ident("table", bare);
    for (const auto& k : keys) bq::bq_ident("primary key column", k);
    // The leading keys are taken, in key order, because BigQuery limits how many columns a table
    // may cluster by. The min keeps first() within the span when there are fewer keys than the
    // limit.
    const std::span<const std::string> chosen = keys.first(std::min(keys.size(), kClusterColumns));
    if (const std::optional<bq::Json> meta = store_->conn().table_get(bare, cancel)) {
        const bq::Json* fields = bq::json_at(*meta, {"clustering", "fields"});
        std::vector<std::string> have;
        if (fields != nullptr && fields->is_array())
            for (const bq::Json& f : *fields)
                if (f.is_string()) have.push_back(f.get<std::string>());
        // The form of std::equal with both ends given compares lengths too: a table clustered by
        // (a) does not count as clustered by (a, b). Order matters as well, so (b, a) leads to a
        // rebuild.
        if (std::equal(have.begin(), have.end(), chosen.begin(), chosen.end())) return;
    }
    std::string list;
    for (const auto& k : chosen) {
        if (!list.empty()) list += ", ";
        list += bq::bq_quoted("primary key column", k);
    }
    const std::string tmp_name = tmp(bare);
    // The copy is made under the unit's own scratch name while the target stays in place, so a
    // failure here leaves the target as it was. OR REPLACE lets a repeated attempt write over what
    // an earlier one left.
    ddl("CREATE OR REPLACE TABLE " + fq(tmp_name) + " CLUSTER BY " + list + " AS SELECT * FROM " + fq(bare) + ";",
        cancel);
    swap(tmp_name, bare, cancel);
}

void BqUnit::drop_legacy_scratch(std::string_view bare, const platform::CancelToken& cancel) const {
    for (const auto& name : legacy_scratch(bare)) store_->conn().table_delete(name, cancel);
}

void BqUnit::load(std::string_view dest_table, const bq::Json& fields, const std::string& body,
                  const platform::CancelToken& cancel) const {
    bq::load_rows(store_->conn(), staging_load(staging(dest_table), fields), body, cancel);
}

// The first part replaces whatever the staging table holds, such as rows of an earlier attempt.
// Later parts append, because the merges of all parts run at the close and still need the rows of
// the parts before them.
void BqUnit::load_part(std::string_view dest_table, const bq::Json& fields, const std::string& body, bool first,
                       const platform::CancelToken& cancel) const {
    bq::load_rows(store_->conn(), staging_load(staging(dest_table), fields, first ? "WRITE_TRUNCATE" : "WRITE_APPEND"),
                  body, cancel);
}

// Zero means that no part of the transaction has been loaded for this table yet. apply_group
// numbers the next part one above this, so part numbers start at 1 and 0 is free to mean a window
// that came whole.
uint32_t BqUnit::parts(std::string_view dest_table) const {
    const auto it = parts_.find(bare_name(dest_table));
    return it == parts_.end() ? 0 : it->second;
}

void BqUnit::set_parts(std::string_view dest_table, uint32_t parts) {
    parts_.insert_or_assign(std::string(bare_name(dest_table)), parts);
}

std::string BqUnit::fq(std::string_view name) const { return store_->conn().fq(name); }

// The token takes part in the name, which keeps the staging tables of runs with different tokens
// apart. tmp() does the same with another artifact kind, so one unit can have both tables for the
// same target.
std::string BqUnit::staging(std::string_view dest_table) const {
    return naming::artifact_ident_tok(bare_name(dest_table), naming::Artifact::Cdc, bq::kNameLimit, token_);
}

std::string BqUnit::staging_fq(std::string_view dest_table) const { return fq(staging(dest_table)); }

std::string BqUnit::tmp(std::string_view dest_table) const {
    return naming::artifact_ident_tok(bare_name(dest_table), naming::Artifact::Cl, bq::kNameLimit, token_);
}

std::string BqUnit::pending_fq() const { return fq(kPendingTable); }

bq::Rows BqUnit::query(std::string_view sql, const platform::CancelToken& cancel) const {
    return store_->conn().query(sql, cancel);
}

std::optional<bq::Json> BqUnit::table_get(std::string_view table, const platform::CancelToken& cancel) const {
    return store_->conn().table_get(table, cancel);
}

// Gives a condition to append to a WHERE clause that already has one, hence the leading AND.
// Without a remembered state time the result is empty and the query stays unbounded, which costs a
// larger scan but leaves out no rows.
std::string BqUnit::prune(std::string_view bare, std::string_view source_id) const {
    // The state read keeps only times of digits, blanks and "+-.:", so the
    // text goes into the SQL as it is.
    const std::optional<std::string> at = store_->state_time(bare, source_id);
    if (!at) return "";
    return " AND _quarry_at >= TIMESTAMP_SUB(TIMESTAMP '" + *at + "', INTERVAL 31 DAY)";
}

// The clustering setting is read once, here, so a change to it later in the run has no effect on
// this store.
std::shared_ptr<BqStore> BqStore::connect(std::string_view url, uint64_t lease_ttl,
                                          const platform::CancelToken& cancel) {
    auto store = std::make_shared<BqStore>(bq::BqConn::parse(url, cancel), lease_ttl);
    store->cluster_setting_ = run_context::setting("QUARRY_BQ_CLUSTER");
    return store;
}

std::optional<bq::Json> BqStore::table_meta(std::string_view table, const platform::CancelToken& cancel) const {
    return conn_.table_get(table, cancel);
}

// Looks for the metadata in three places: what was kept for this table and layout, what columns_of
// read when the source was checked against the table, and last the live table. Taking the checked
// copy before a live read means that a change made since that check is still found, as
// prove_planned compares the live table with what is returned here. A missing table gives none and
// is not remembered, so the next call asks again.
std::optional<bq::Json> BqStore::planned_meta(std::string_view bare, const std::shared_ptr<const Layout>& layout,
                                              bool changelog, const platform::CancelToken& cancel) const {
    if (std::optional<bq::Json> kept = metas_.find(bare, layout)) return kept;
    std::optional<bq::Json> meta;
    {
        // The lock covers the map lookup and the copy out of it. The request to BigQuery comes
        // after its release, so lanes working on other tables do not wait for it.
        const std::lock_guard lock(checked_mu_);
        if (const auto it = checked_.find(bare); it != checked_.end()) meta = it->second;
    }
    if (!meta) meta = table_meta(bare, cancel);
    if (!meta) return std::nullopt;
    // The kind of target is checked before the metadata is kept. In the other order a table of the
    // wrong kind would be found by the next call, which returns kept entries without this check.
    precheck_meta(bare, *meta, changelog);
    metas_.keep(bare, layout, *meta);
    return meta;
}

// Reads the live table and fails the window when a column it writes has changed shape since
// planning. For a column planned as INT64 and widened to NUMERIC, the text is "column 'c' is now
// NUMERIC, was INT64". Target columns outside `columns` are not compared, so adding one does not
// stop the run.
void BqStore::prove_planned(std::string_view bare, const bq::Json& planned, std::span<const std::string> columns,
                            bool changelog, const platform::CancelToken& cancel) const {
    const std::optional<bq::Json> now = table_meta(bare, cancel);
    // Starts as the answer for a missing table and is overwritten when the table is found. An
    // empty value after that means nothing changed, and the function returns without throwing.
    std::optional<std::string> what = "the table is gone";
    if (now) {
        precheck_meta(bare, *now, changelog);
        what = changed_column(planned, *now, columns);
    }
    if (!what) return;
    metas_.forget(bare);
    throw Error::transfer("log_based: " + std::string(bare) + ": the destination table changed while the follow ran (" +
                          *what +
                          "); nothing of the window was applied — run again, and the table is checked against "
                          "the source's definition anew");
}

// A table that does not exist passes, since it has no kind yet that could contradict the run.
void BqStore::precheck_mode(std::string_view table, bool changelog, const platform::CancelToken& cancel) const {
    const std::string bare(bare_name(table));
    bq::bq_ident("table", bare);
    const std::optional<bq::Json> meta = table_meta(bare, cancel);
    if (meta) precheck_meta(bare, *meta, changelog);
}

// The operation column alone decides the kind: its presence means a changelog, its absence a
// replica. The two refusals keep a replica merge out of a changelog's history and keep changelog
// rows out of a replica.
void BqStore::precheck_meta(std::string_view bare, const bq::Json& meta, bool changelog) {
    const bool has_op = column_types(meta).contains(std::string(kOpField));
    if (has_op && !changelog)
        throw Error::invalid_input("log_based: BigQuery target " + std::string(bare) + " is a CHANGELOG (it has an " +
                                   std::string(kOpField) +
                                   " column) but this run asked for a replica — pass changelog=True, or point at a "
                                   "different dest_table");
    if (!has_op && changelog)
        throw Error::invalid_input("log_based: BigQuery target " + std::string(bare) + " is a REPLICA (no " +
                                   std::string(kOpField) +
                                   " column) but this run asked for changelog=True — a changelog cannot be grafted "
                                   "onto a replica's history. Use a different dest_table, or drop the table and its "
                                   "_quarry_state row to re-bootstrap as a changelog");
}

// Only a positive answer is remembered. A table not found may be created later in the run, by
// ensure_pending_table for one, so a negative answer is asked for again each time.
bool BqStore::pending_exists(const platform::CancelToken& cancel) const {
    if (pending_seen_.load()) return true;
    const bool found = conn_.table_get(kPendingTable, cancel).has_value();
    if (found) pending_seen_.store(true);
    return found;
}

void BqStore::check_source_columns(std::span<const std::string> columns) const {
    if (changelog()) {
        check_changelog_columns(columns);
    } else {
        check_reserved_columns(columns);
    }
}

// The flag is set after the create script has returned. If the script throws, the flag stays unset
// and the next call tries again.
void BqStore::ensure_pending_table(const platform::CancelToken& cancel) const {
    if (pending_seen_.load()) return;
    if (!conn_.table_get(kPendingTable, cancel)) conn_.cdc_script(pending_create_sql(conn_.fq(kPendingTable)), cancel);
    pending_seen_.store(true);
}

// Housekeeping that must not fail the run. The function is noexcept, so an exception leaving it
// would end the process; both handlers are therefore needed, the second for exceptions that are
// not an Error, and each turns the failure into a note.
void BqStore::compact_pending_if_bloated(const platform::CancelToken& cancel) const noexcept {
    if (take_compaction()) return;
    try {
        const std::optional<bq::Json> meta = conn_.table_get(kPendingTable, cancel);
        if (!meta || !pending_bloated(*meta)) return;
        conn_.cdc_script(pending_compact_sql(conn_.fq(kPendingTable)), cancel);
    } catch (const Error& e) {
        progress::warn_or_note(
            "_quarry_cdc_pending compaction skipped (replays are unaffected; the next run retries): " + e.display(),
            false);
    } catch (...) {
        progress::warn_or_note(
            "_quarry_cdc_pending compaction skipped (replays are unaffected; the next run "
            "retries): unknown failure",
            false);
    }
}

void BqStore::settle(std::string_view dest_table, std::string_view source_id, bool committed) noexcept {
    const std::string_view bare = bare_name(dest_table);
    try {
        memo_.settle(bare, source_id, committed);
    } catch (...) {
        // Only an allocation can fail here; a memo entry left as it was makes
        // the next window probe the member again.
        memo_.forget(bare, source_id);
    }
}

// Builds both clauses against the table's live columns and throws the text away, so that a clause
// which cannot be built fails here and not later in changelog_finish. A table that does not exist
// yet has no columns to check against and passes.
void BqStore::validate_changelog_ddl(std::string_view table, const ChangelogDdl& clauses,
                                     const platform::CancelToken& cancel) {
    if (!clauses.partition_by && !clauses.order_by) return;
    const std::optional<bq::Json> meta = table_meta(bare_name(table), cancel);
    if (!meta) return;
    const std::map<std::string, std::string> columns = with_reserved(column_types(*meta));
    if (clauses.partition_by) (void)bq_partition_expr(*clauses.partition_by, columns);
    if (clauses.order_by) (void)bq_cluster_list(*clauses.order_by, columns);
}

void BqStore::changelog_finish(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                               std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& clauses,
                               const platform::CancelToken& cancel) {
    BqUnit& own = unit_as<BqUnit>(unit);
    const std::string bare(bare_name(table));
    // What the memo knows belongs to the table before this bootstrap. It is dropped first, so that
    // it is gone even when a step below throws.
    memo_.forget(bare, source_id);
    changelog_bootstrap_unit(own, bare, key_columns, position, clauses.partition_by, clauses.order_by, cancel);
    // The pending rows of an earlier life of the table go with the state row.
    if (pending_exists(cancel)) own.push(bare, {clear_pending_sql(own.pending_fq(), bare, source_id)});
}

void BqStore::reach(const platform::CancelToken& cancel) {
    // Every group makes the dataset before it works in it; the check before
    // the groups start does the same, or a dataset not there yet would fail
    // a call that one group alone carries through.
    conn_.ensure_dataset(cancel);
    (void)conn_.job_location(cancel);
}

// The state table is looked up before it is queried, because a query on a missing table fails,
// while here its absence just means that no state was saved yet. The time read with the row is
// remembered for prune to use.
std::optional<naming::StateRow> BqStore::read_state(std::string_view table, std::string_view source_id,
                                                    const platform::CancelToken& cancel) {
    const std::string bare(bare_name(table));
    if (!conn_.table_get(bq::kStateTable, cancel)) return std::nullopt;
    bq::StateRead read = bq::read_state_row(conn_, bare, source_id, cancel);
    bq::compact_state_if_bloated(conn_, cancel);
    if (read.row && read.synced_at && safe_state_time(*read.synced_at)) {
        const std::lock_guard lock(times_mu_);
        state_times_[{bare, std::string(source_id)}] = *read.synced_at;
    }
    // The row is a member of a local object, which a return statement does not move by itself;
    // without std::move it would be copied.
    return std::move(read.row);
}

// There are three outcomes: none when the state table does not exist, an empty text when its
// metadata has no creation time in string form, and otherwise that time. BigQuery's REST API sends
// 64-bit integers as JSON strings, hence the string check.
std::optional<std::string> BqStore::state_made(const platform::CancelToken& cancel) const {
    const std::optional<bq::Json> meta = conn_.table_get(bq::kStateTable, cancel);
    if (!meta) return std::nullopt;
    const bq::Json* made = bq::json_at(*meta, {"creationTime"});
    return made != nullptr && made->is_string() ? made->get<std::string>() : std::string();
}

// The creation time of the state table goes into the lookup, as it does in state_pairs when the
// identity is written. A state table that was dropped and made again has another creation time.
// The table argument plays no part: the identity is looked up in the state table as a whole.
std::optional<std::string> BqStore::kept_identity(std::string_view /*table*/, const platform::CancelToken& cancel) {
    const std::optional<std::string> made = state_made(cancel);
    if (!made) return std::nullopt;
    const bq::Rows rows = conn_.query(identity_read_sql(conn_.state_fq(), *made), cancel);
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
}

// Returns a copy made under the lock, so the caller holds no reference into a map that another
// thread may be changing.
std::optional<std::string> BqStore::state_time(std::string_view bare, std::string_view source_id) const {
    const std::lock_guard lock(times_mu_);
    const auto it = state_times_.find({std::string(bare), std::string(source_id)});
    if (it == state_times_.end()) return std::nullopt;
    return it->second;
}

namespace {

// A column's type as the schema check reads a number's capacity: INT64 as a
// signed 64-bit integer, NUMERIC and BIGNUMERIC as decimals of their declared
// (else their full) precision and scale; any other type by its standard name.
std::string number_capacity(const bq::Json& field) {
    const std::string type = standard_type(field.value("type", ""));
    if (type == "INT64") return "bigint";
    if (type != "NUMERIC" && type != "BIGNUMERIC") return type;
    const bool big = type == "BIGNUMERIC";
    // The value is accepted as a JSON string or as a bare number, whose dump is its digits. A
    // field with precision "20" and scale "3" ends as decimal(20,3), and a NUMERIC field with
    // neither as decimal(38,9).
    const auto text_of = [&](const char* key, std::string_view fallback) {
        const auto it = field.find(key);
        if (it == field.end()) return std::string(fallback);
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const std::string precision = text_of("precision", big ? "76" : "38");
    const std::string scale = text_of("scale", big ? "38" : "9");
    const auto digits = [](const std::string& t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Text that is not all digits would give a decimal that bq_type_takes cannot read back. The
    // plain type name is returned instead, and it then fits just a load of that same type.
    if (!digits(precision) || !digits(scale)) return type;
    return "decimal(" + precision + "," + scale + ")";
}

// Whether a column of `dest_type` (as `number_capacity` gives it) takes
// every value a load delivering `d` writes: a decimal where it holds at least
// as many digits on each side of the point, any other type where it is the
// type the load makes.
bool bq_type_takes(std::string_view dest_type, const Delivered& d) {
    const std::string_view load = bq::bq_type_of(d);
    if (dest_type.starts_with("decimal(")) {
        if (load != "NUMERIC" && load != "BIGNUMERIC") return false;
        unsigned precision = 0;
        unsigned scale = 0;
        // A scale above the precision is refused here because both are unsigned: the subtraction
        // in the final comparison would wrap round to a huge number and let every value through.
        if (std::sscanf(std::string(dest_type).c_str(), "decimal(%u,%u)", &precision, &scale) != 2 ||
            scale > precision)
            return false;
        // An unsigned 64-bit integer has 20 digits; a decimal without a
        // precision loads as BIGNUMERIC and needs all of it.
        const bool whole = d.tag == Delivered::Tag::Int;
        // Digits before the point are the precision less the scale. A source with precision 12 and
        // scale 2 needs 10 and 2, and fits decimal(20,3), which offers 17 and 3. With a scale
        // above the precision, say 2 and 5, no digit stands before the point, so 0 is used where
        // the subtraction would wrap. Integers that load as INT64 have already been refused above;
        // this case is for those that load as a decimal.
        const unsigned digits = whole ? 20 : d.p == 0 ? 38 : d.s > d.p ? 0 : d.p - d.s;
        const unsigned fraction = whole ? 0 : d.p == 0 ? 38 : d.s;
        return digits <= precision - scale && fraction <= scale;
    }
    if (dest_type == "bigint") return load == "INT64";
    return dest_type == load;
}

// A column takes a PostgreSQL one when it takes what a load of it writes over
// either lane the load may pick (over the CSV lane a boolean is INT64 and
// bytes are their text, over Parquet BOOL and BYTES). A table made outside
// quarry may hold a text column in another type, and a boolean as a number or
// its text: the apply casts each such value, checked, into the column.
class BqPgTypeFit final : public PgTypeFit {
public:
    [[nodiscard]] bool fits(uint32_t type_oid, int32_t typmod, std::string_view dest_type) const override {
        const std::optional<ColumnPlan> column = source::postgres::builtin_column(type_oid, typmod);
        // A type without a built-in plan cannot be judged here, so it is let through and not
        // reported as a mismatch.
        if (!column) return true;
        const std::string_view udt = column->udt;
        // These types fit a column of any type, as the apply casts their text into it. A value
        // that does not convert is found when the statement runs, not by this check.
        if (udt == "text" || udt == "varchar" || udt == "bpchar") return true;
        if (udt == "bool" && (dest_type == "bigint" || dest_type.starts_with("decimal(") || dest_type == "FLOAT64" ||
                              dest_type == "STRING"))
            return true;
        TablePlan plan;
        plan.columns.push_back(*column);
        // One lane that fits is enough, so the loop returns at the first match and answers false
        // after both have failed.
        for (const LaneDialect dialect : {LaneDialect::BinaryCopy, LaneDialect::PgText}) {
            if (dialect == LaneDialect::BinaryCopy) {
                // A negative precision has to be dropped before the conversion to unsigned, where
                // -1 would turn into 4294967295 and be taken for a real precision.
                const std::optional<uint32_t> p = column->p && *column->p >= 0
                                                      ? std::optional<uint32_t>(static_cast<uint32_t>(*column->p))
                                                      : std::nullopt;
                // When Parquet cannot hold the column, or the source cannot produce it in binary,
                // a load would not use this lane. Skipping it leaves the text lane to decide.
                if (!wire::parquet_col_ok(column->udt, p) || !source::postgres::can_produce(plan, dialect))
                    continue;
            }
            const Lane lane = source::postgres::plan_lane(plan, dialect);
            if (bq_type_takes(dest_type, bq::bq_load_delivered(*column, lane.cols[0].delivered))) return true;
        }
        return false;
    }
};

}  // namespace

// One stateless object serves every store. It is made on first use and lives until the program
// ends, so the caller must not delete the pointer.
const PgTypeFit* BqStore::type_fit() noexcept {
    static const BqPgTypeFit fit;
    return &fit;
}

// A table that does not exist gives an empty list and leaves the remembered metadata as it was.
// Otherwise the metadata is stored before the columns are read from it, and planned_meta later
// picks up that same copy.
std::vector<DestColumn> BqStore::columns_of(std::string_view table, const platform::CancelToken& cancel) {
    const std::string bare(bare_name(table));
    bq::bq_ident("table", bare);
    const std::optional<bq::Json> meta = table_meta(bare, cancel);
    std::vector<DestColumn> out;
    if (!meta) return out;
    {
        // What the call checks the source against is what its windows are
        // planned by and proved against.
        const std::lock_guard lock(checked_mu_);
        checked_.insert_or_assign(bare, *meta);
    }
    const auto fields = meta->find("schema");
    // This has to come before column_types, which throws for a resource without schema fields;
    // here such a table simply has no columns to report.
    if (fields == meta->end() || !fields->contains("fields")) return out;
    // A changelog target's reserved columns are none of the source's; which
    // kind of target a window may go into, each apply checks.
    const std::map<std::string, std::string> types = column_types(*meta);
    // All four reserved columns must be there before any is hidden. A table that has just some of
    // them keeps them in the list, so they are compared like other columns. This is stricter than
    // precheck_meta, which goes by the operation column alone.
    const bool changelog = types.contains(std::string(kOpField)) && types.contains(std::string(kLsnField)) &&
                           types.contains(std::string(kSeqField)) && types.contains(std::string(kAtField));
    for (const auto& f : (*fields)["fields"]) {
        DestColumn c;
        c.name = f.value("name", "");
        if (changelog && (c.name == kOpField || c.name == kLsnField || c.name == kSeqField || c.name == kAtField))
            continue;
        c.type_text = number_capacity(f);
        c.not_null = f.value("mode", "") == "REQUIRED";
        out.push_back(std::move(c));
    }
    return out;
}

void BqStore::bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                               const platform::CancelToken& cancel) {
    // Passes 0 as the row count because the caller gave none. That lies below any positive row
    // threshold, in which case the table is not clustered.
    bootstrap_finish_loaded(unit, table, key_columns, 0, cancel);
}

void BqStore::bootstrap_finish_loaded(ChangeUnit& unit, std::string_view table,
                                      std::span<const std::string> key_columns, uint64_t rows,
                                      const platform::CancelToken& cancel) {
    BqUnit& own = unit_as<BqUnit>(unit);
    const std::string bare(bare_name(table));
    bq::bq_ident("table", bare);
    for (const auto& k : key_columns) bq::bq_ident("column", k);
    // Comes before the clustering decision, so the old scratch tables are dropped for small tables
    // and tables without keys too.
    own.drop_legacy_scratch(bare, cancel);
    if (!wants_cluster(cluster_setting_, rows, key_columns.size())) return;
    const size_t n = std::min(key_columns.size(), kClusterColumns);
    own.cluster_target(bare, key_columns.first(n), cancel);
}

Applied BqStore::apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                       std::string_view source_id, const DrainOutcome& window, const platform::CancelToken& cancel) {
    const Member one{std::string(dest_table), std::string(source_table), std::string(source_id), 0};
    std::vector<Applied> applied = apply_group(unit, std::span<const Member>(&one, 1), window, 1, cancel);
    // Calling back() on an empty vector is undefined, so an empty answer is turned into an error
    // first.
    if (applied.empty()) throw unit_mismatch();
    return std::move(applied.back());
}

// Stages a window for several tables and returns one result per member, in member order. Changelog
// windows take their own path. For replicas the part numbers are fixed, the lanes load and plan,
// the numbers are recorded, the script size is checked, and only then are the statements queued.
// Queueing last means that a failure in one lane leaves the unit's groups without statements of
// this window from the others.
std::vector<Applied> BqStore::apply_group(ChangeUnit& unit, std::span<const Member> members, const DrainOutcome& window,
                                          size_t lanes, const platform::CancelToken& cancel) {
    BqUnit& own = unit_as<BqUnit>(unit);
    if (members.empty()) return {};
    if (std::holds_alternative<ChangelogTables>(window.tables)) {
        if (window.binary)
            throw Error::invalid_input("log_based: " + members.front().dest_table +
                                       ": BigQuery stages the change stream's text values — unset QUARRY_PG_BINARY "
                                       "for a BigQuery destination");
        // The first window of the run (or after a failed one) checks each
        // target's kind before it probes.
        for (const Member& m : members) {
            const std::string bare(bare_name(m.dest_table));
            if (std::holds_alternative<replay::Unprobed>(memo_.ask(bare, m.source_id, window.start)))
                precheck_mode(bare, true, cancel);
        }
        ChangelogApplied applied = apply_group_changelog_unit(own, members, window, memo_, lanes, cancel);
        std::vector<Applied> out;
        out.reserve(members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            // The plan is held, not yet taken as done: whether the unit committed is known later,
            // when settle tells the memo.
            memo_.hold(bare_name(members[i].dest_table), members[i].source_id, applied.plans[i]);
            auto& [rows, mark] = applied.marks[i];
            out.push_back(Applied{rows, std::move(mark)});
        }
        return out;
    }
    // A member whose transaction comes in parts stages each part beside the
    // ones before it, numbered; its numbers are taken before the lanes run.
    std::vector<uint32_t> numbers(members.size(), 0);
    // The lanes write their own elements at the same time. That works with char, where each
    // element is a separate memory location; std::vector<bool> packs its elements into shared
    // words, and neighbouring writes would race.
    std::vector<char> loaded(members.size(), 0);
    for (size_t i = 0; i < members.size(); ++i) {
        const uint32_t had = own.parts(members[i].dest_table);
        // The second condition catches the last part, which arrives in a window no longer marked
        // partial. A transaction in three parts gets 1 and 2 from partial windows and 3 because
        // two parts are already there; a window with no parts before it stays at 0.
        if (window.partial || had > 0) numbers[i] = had + 1;
    }
    // One member's stage: its statements, nothing yet queued.
    const auto stage = [&](size_t i, const platform::CancelToken& lane_cancel) {
        const Member& m = members[i];
        const TableWindow<Collapsed>* part = replica_part(window, m.source_table);
        // A member without changes in this window makes no request and queues no statement, but it
        // still gets a watermark at the window's end below.
        if (part == nullptr) return TableResult{i, 0, {}};
        if (window.binary)
            throw Error::invalid_input("log_based: " + m.dest_table +
                                       ": BigQuery stages the change stream's text values — unset QUARRY_PG_BINARY "
                                       "for a BigQuery destination");
        const std::string bare(bare_name(m.dest_table));
        bq::bq_ident("table", bare);
        const std::optional<bq::Json> meta = planned_meta(bare, part->layout, false, lane_cancel);
        if (!meta)
            throw Error::invalid_input("log_based: BigQuery target " + bare +
                                       " is missing — run once with mode='replace' to bootstrap it");
        bool did = false;
        std::vector<std::string> statements =
            stage_member(own, m.dest_table, *part, column_types(*meta), lane_cancel, numbers[i], &did);
        loaded[i] = did ? 1 : 0;
        // BigQuery widens a column's type in place (INT64 to NUMERIC,
        // BIGNUMERIC or FLOAT64; NUMERIC to BIGNUMERIC or FLOAT64), and the
        // MERGE coerces the values cast into the planned types to the column
        // as it now is: a FLOAT64 rounds them, and matches a key by its
        // double. The state row commits in the MERGE's own script, so the
        // target is read again here, once the rows are staged and before that
        // script starts; a change between this read and the MERGE is not
        // seen, since no DDL waits for a script.
        if (did) prove_planned(bare, *meta, part->layout->columns, false, lane_cancel);
        return TableResult{i, part->body.events, std::move(statements)};
    };

    std::vector<TableResult> results;
    try {
        // The lambda refers to local variables of this function. That holds because the stages are
        // joined before stage_members returns or throws, so no lane outlives them. Results come
        // back in member order, which lets results[i] be read beside members[i].
        results = stage_members(members.size(), lanes, "BigQuery stage", stage, cancel);
    } catch (...) {
        // The failure may be a target changed under the follow.
        for (const Member& m : members) metas_.forget(bare_name(m.dest_table));
        throw;
    }
    // The count moves on after the lanes have ended, so the unit's map is written by one thread. A
    // member that loaded nothing keeps its old count, and its next part is given the same number
    // again.
    for (size_t i = 0; i < members.size(); ++i)
        if (numbers[i] > 0 && loaded[i] != 0) own.set_parts(members[i].dest_table, numbers[i]);
    // Every part's MERGE runs at the close in the member's one script, which
    // BigQuery takes up to 1,024K characters long.
    for (size_t i = 0; i < members.size(); ++i) {
        if (numbers[i] == 0) continue;
        size_t bytes = results[i].statements.empty() ? 0 : results[i].statements.front().size();
        for (const Group& g : own.groups())
            if (g.table == bare_name(members[i].dest_table))
                for (const std::string& st : g.statements) bytes += st.size();
        // With two merges of 400,000 bytes queued, a third of that size makes 1,200,000 and is
        // refused. Bytes are counted where BigQuery counts characters; UTF-8 text has at least as
        // many bytes as characters, so the count errs towards refusing early. The throw comes
        // before take_results, so this part's merge is not queued.
        if (bytes > kPartsScriptBytes)
            throw Error::transfer("log_based: " + members[i].dest_table +
                                  ": a transaction larger than QUARRY_TX_BUF_BYTES came in more parts than one "
                                  "BigQuery script merges with its state row; nothing of it was kept. Raise "
                                  "QUARRY_TX_BUF_BYTES so that each part holds more of it");
    }

    // Every member moves to the same position, those without rows included; otherwise a quiet
    // table would hold its watermark back and its next run would start from further behind.
    const std::vector<uint64_t> positions(members.size(), window.end);
    std::vector<Applied> out;
    out.reserve(members.size());
    for (auto& [rows, mark] : own.take_results(members, positions, std::move(results)))
        out.push_back(Applied{rows, std::move(mark)});
    return out;
}

// Opens nothing at BigQuery, which is why the cancel token is unused: the unit just collects
// statements until close_tx. Token and keys are copied, so the caller's views need not outlive the
// call.
BqUnit BqStore::open_tx(std::span<const std::string> keys, std::string_view token,
                        const platform::CancelToken& /*cancel*/) {
    return BqUnit(*this, std::string(token), std::vector<std::string>(keys.begin(), keys.end()));
}

// Turns each watermark into SQL under its table's bare name, so that close_tx can join it with
// that table's merges. A Set mark writes the state row and a Keep mark the identity; what is left
// is Clear, which removes the state row and the pending rows where those tables exist.
std::vector<std::pair<std::string, std::string>> BqStore::state_pairs(std::span<const lease::Watermark> marks,
                                                                      const platform::CancelToken& cancel) {
    const std::string state_fq = conn_.state_fq();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& mark : marks) {
        const std::string bare(bare_name(mark.dest_table));
        // A Clear mark does not create the state table, as there is no use in making a table just
        // to delete from it. The flag is set after the creation has succeeded, so a failed attempt
        // is repeated for the next mark that needs the table.
        if (mark.kind != lease::Watermark::Kind::Clear && !state_table_ready_.load()) {
            bq::StateTable::create(conn_, cancel);
            state_table_ready_.store(true);
        }
        if (mark.kind == lease::Watermark::Kind::Set) {
            pairs.emplace_back(bare,
                               state_insert_sql(state_fq, bare, mark.source_id, lease::stored_value(mark), mark.rows));
            continue;
        }
        if (mark.kind == lease::Watermark::Kind::Keep) {
            // Goes with the member's state in its script's transaction.
            pairs.emplace_back(bare, identity_keep_sql(state_fq, mark.text, state_made(cancel).value_or("")));
            continue;
        }
        // The clearing form asks every time: a table dropped since must not
        // make the script fail.
        if (conn_.table_get(bq::kStateTable, cancel))
            pairs.emplace_back(bare, state_clear_sql(state_fq, bare, mark.source_id));
        if (pending_exists(cancel))
            pairs.emplace_back(bare, clear_pending_sql(conn_.fq(kPendingTable), bare, mark.source_id));
    }
    return pairs;
}

// Takes the unit by value, so its queued statements are used up whether the scripts succeed or
// fail. Packing keeps a group whole, which keeps a table's merge in one script with its state row:
// neither can be carried out in a script without the other.
void BqStore::close_tx(BqUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                       const platform::CancelToken& cancel) {
    if (unit.store_ != this) throw unit_mismatch();
    std::vector<std::string> targets;
    // The names are copied now because the groups are moved away below, and the failure path still
    // needs to know which tables to forget.
    for (const Group& g : unit.groups_) targets.push_back(g.table);
    auto pairs = state_pairs(marks, cancel);
    const auto scripts = pack_whole_groups(close_groups(std::move(pairs), std::move(unit.groups_)), kScriptLimit);
    try {
        run_fenced(conn_, token, unit.lease_keys_, scripts, cancel);
    } catch (...) {
        // A script the target refused may show it changed under the follow.
        for (const std::string& t : targets) metas_.forget(t);
        throw;
    }
}

lease::TableGuard BqStore::guard(std::string_view table) {
    return {std::make_unique<bq::BqGuard>(conn_), std::string(bare_name(table))};
}

// The dataset is part of the key, so tables of the same name in two datasets do not block each
// other: `orders` in dataset `shop` gives shop.orders.
std::string BqStore::lease_key(std::string_view table) const {
    return conn_.dataset + "." + std::string(bare_name(table));
}

void BqStore::lease_open(std::span<const std::string> keys, std::string_view token,
                         const platform::CancelToken& cancel) {
    bq::LeaseTable::of(conn_).open(conn_, keys, token, lease_ttl_, cancel);
}

// The keys are ignored because renewal goes by the token, under which lease_open took them.
uint64_t BqStore::lease_renew(std::span<const std::string> /*keys*/, std::string_view token,
                              const platform::CancelToken& cancel) {
    return bq::LeaseTable::of(conn_).renew(conn_, token, lease_ttl_, cancel);
}

std::vector<std::string> BqStore::lease_unclaimed(std::string_view token, const platform::CancelToken& cancel) {
    return bq::LeaseTable::of(conn_).unclaimed(conn_, token, cancel);
}

void BqStore::close_run(std::string_view token, const platform::CancelToken& cancel) {
    bq::close_run(conn_, token, cancel);
}

}  // namespace quarry::logbased::dest_bq
