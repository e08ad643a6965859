#include "core/logbased/dest_ch/dest.h"

#include <algorithm>
#include <charconv>

#include "core/logbased/dest_ch/apply.h"
#include "core/logbased/dest_ch/changelog.h"
#include "core/logbased/rowtext.h"

#include "core/common/ch_types.h"
#include "core/common/dialect.h"
#include "core/coord/lease.h"
#include "core/sink/ch/guard.h"
#include "core/sink/ch/lease.h"
#include "core/sink/ch/sink.h"
#include "core/sink/ch/state_table.h"
#include "core/sink/ch/stmt_text.h"
#include "core/source/pg/source.h"
#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/run_context.h"
#include "core/common/sql_clause.h"
#include "core/common/state_row.h"
#include "core/wire/codec/mytsv.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_ch {

namespace {

using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;

std::string op(std::string_view value) { return "'" + ch_str(value) + "'"; }

// Whether a failure is the server's answer that a table is not there.
bool missing_table(const Error& e) {
    return e.kind() == ErrorKind::Transfer && e.message().find("UNKNOWN_TABLE") != std::string::npos;
}

// The uuid of the database's state table, as a scalar subquery.
std::string state_uuid() {
    return "(SELECT toString(uuid) FROM system.tables WHERE database = currentDatabase() AND name = " +
           op(sink::kChStateName) + ")";
}

// The identity rows the state table holds of its own.
std::string own_identity_rows() {
    std::string out(sink::kChStateTable);
    out += " WHERE dest_table = '' AND source_id = " + op(naming::kIdentityKey);
    out += " AND cursor_col = " + state_uuid();
    return out;
}

}  // namespace

std::string insert_only_columns_ddl(std::string_view table) {
    return "ALTER TABLE " + ch_ident(table) +
           " ADD COLUMN IF NOT EXISTS _quarry_ver UInt64 DEFAULT 0, ADD COLUMN IF NOT EXISTS _quarry_deleted UInt8 "
           "DEFAULT 0";
}

std::vector<std::string> insert_only_cols(std::span<const std::string> columns) {
    std::vector<std::string> out(columns.begin(), columns.end());
    out.emplace_back("_quarry_ver");
    out.emplace_back("_quarry_deleted");
    return out;
}

void insert_only_suffix(std::string& line, uint64_t version, uint8_t deleted) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line += '\t' + std::to_string(version) + '\t' + std::to_string(deleted) + '\n';
}

std::string current_view_sql(std::string_view table, std::span<const std::string> key_columns) {
    std::string keys;
    for (size_t i = 0; i < key_columns.size(); ++i) keys += (i ? ", " : "") + ch_ident(key_columns[i]);
    const std::string log = ch_ident(table);
    return "CREATE OR REPLACE VIEW " + ch_ident(std::string(table) + "__current") +
           " AS SELECT * FROM ( SELECT * FROM " + log +
           " WHERE (_quarry_lsn, _quarry_seq) > ( SELECT ifNull(max((_quarry_lsn, _quarry_seq)), "
           "(toUInt64(0), toUInt32(0))) FROM " +
           log + " WHERE _quarry_op = " + op("T") +
           " ) ORDER BY _quarry_lsn DESC, _quarry_seq DESC, _quarry_op = " + op("B") + " ASC LIMIT 1 BY " + keys +
           " ) WHERE _quarry_op != " + op("D");
}

std::string before_window(uint64_t lsn, uint32_t seq) {
    const std::string l = std::to_string(lsn);
    return "(_quarry_lsn < " + l + " OR (_quarry_lsn = " + l + " AND (_quarry_seq < " + std::to_string(seq) +
           " OR _quarry_op = " + op("B") + ")))";
}

std::string ch_partition_expr(std::optional<std::string_view> expr) {
    const std::string_view trimmed = expr ? platform::trim_unicode(*expr) : std::string_view();
    if (trimmed.empty()) return "toYYYYMM(_quarry_at)";
    std::string_view name = trimmed;
    while (!name.empty() && name.front() == '`') name.remove_prefix(1);
    while (!name.empty() && name.back() == '`') name.remove_suffix(1);
    bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (const char c : name) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (plain) return "toYYYYMM(" + ch_ident(name) + ")";
    check_changelog_clause("partition_by", trimmed);
    return std::string(trimmed);
}

void check_changelog_clause(std::string_view option, std::string_view clause) {
    if (const auto what = sql_clause::hazard(clause, sql_clause::Dialect::ClickHouse)) {
        throw Error::invalid_input("log_based: " + std::string(option) + " '" + platform::utf8_lossy(clause) +
                                   "' is refused — it holds " + std::string(*what) +
                                   "; pass one ClickHouse expression, as it stands in the table's DDL");
    }
}

std::optional<std::string> cl_nullable(std::string_view type) {
    constexpr std::string_view kLow = "LowCardinality(";
    type = platform::trim_unicode(type);
    size_t wrappers = 0;
    while (type.size() > kLow.size() && type.starts_with(kLow) && type.ends_with(')')) {
        type = platform::trim_unicode(type.substr(kLow.size(), type.size() - kLow.size() - 1));
        ++wrappers;
    }
    for (const std::string_view keeps :
         {"Nullable(", "Array(", "Map(", "Tuple(", "Nested(", "AggregateFunction(", "SimpleAggregateFunction("}) {
        if (type.starts_with(keeps)) return std::nullopt;
    }
    std::string out = "Nullable(" + std::string(type) + ")";
    for (size_t i = 0; i < wrappers; ++i) out = "LowCardinality(" + out + ")";
    return out;
}

void ch_engine_ok(std::string_view table, std::string_view engine) {
    if (engine.size() < 10 || !engine.starts_with("Replicated")) return;
    const std::string t(table), e(engine);
    if (run_context::settings().ch_cdc_allow_replicated) {
        progress::warn_or_note(t + " is " + e +
                                   "; QUARRY_CH_CDC_ALLOW_REPLICATED=1 — quarry's own CDC objects stay node-local, "
                                   "so every run must reach the SAME node or the watermark it reads will not be "
                                   "the one it wrote",
                               false);
        return;
    }
    throw Error::invalid_input(
        "log_based: ClickHouse destination " + t + " is " + e +
        " — a replicated (cluster) table. The bootstrap's bulk load can ride on_cluster, but the CDC apply cannot "
        "yet: the objects it creates for itself (the _quarry_state watermark, the per-window __quarry_cdc_del key "
        "table, the changelog rebuild and its __current view) are node-local, so on a cluster they would exist "
        "only on the node the balancer routed — a later drain lands where they are missing, or reads a stale "
        "watermark and silently skips a window. Point log_based at a non-replicated destination table (bulk modes "
        "keep full on_cluster support). If your URL names ONE node rather than a balancer, quarry's node-local "
        "objects are consistent there and you can set QUARRY_CH_CDC_ALLOW_REPLICATED=1");
}

std::string state_set_sql(std::string_view table, std::string_view source_id, std::string_view watermark,
                          uint64_t rows, std::string_view predicate) {
    return sink::ChStateTable::insert_where_sql(sink::ChStateWrite{.dest_table = table,
                                                                   .source_id = source_id,
                                                                   .cursor_col = "_lsn",
                                                                   .watermark = watermark,
                                                                   .mode = "log_based",
                                                                   .last_rows = rows},
                                                predicate);
}

std::string identity_read_sql() {
    return "SELECT count(), argMax(watermark, synced_at) FROM " + own_identity_rows() + " FORMAT TabSeparated";
}

std::optional<std::string> identity_of_answer(std::string_view answer) {
    std::string_view line = answer.substr(0, answer.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> fields = sink::tab_fields(line);
    uint64_t rows = 0;
    std::optional<std::string> value;
    if (fields.size() == 2) {
        const auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), rows);
        if (ec == std::errc() && end == fields[0].data() + fields[0].size())
            value = wire::mytsv::tsv_unescape(fields[1]);
    }
    if (!value) throw Error::transfer("malformed identity row from ClickHouse: " + platform::debug_quoted(line));
    if (rows == 0) return std::nullopt;
    return value;
}

std::string identity_keep_sql(std::string_view value, std::string_view predicate) {
    return "INSERT INTO " + std::string(sink::kChStateTable) +
           " (dest_table, source_id, cursor_col, watermark, mode, last_rows) SELECT '', " + op(naming::kIdentityKey) +
           ", " + state_uuid() + ", " + op(value) + ", 'identity', 0 WHERE (SELECT count() FROM " +
           own_identity_rows() + ") = 0 AND " + std::string(predicate);
}

std::string state_batch_sql(std::string_view token, uint64_t spare_secs, uint64_t pin_expires_us, uint64_t spare_us) {
    return sink::ChStateTable::insert_log_rows_sql(sink::lease_held_keys_sql(token, spare_secs) +
                                                   " AND toUnixTimestamp64Micro(now64(6)) + " +
                                                   std::to_string(spare_us) + " < " + std::to_string(pin_expires_us));
}

void render_state_batch_row(std::string_view dest_key, std::string_view dest_table, std::string_view source_id,
                            uint64_t lsn, uint64_t rows, std::string& out) {
    for (const std::string_view text : {dest_key, dest_table, source_id}) {
        copy_escape(text, out);
        out.push_back('\t');
    }
    out += std::to_string(lsn);
    out.push_back('\t');
    out += std::to_string(rows);
    out.push_back('\n');
}

ChDest::ChDest(clickhouse::ChConn conn, uint64_t lease_ttl, Clock clock)
    : store_(std::move(conn), std::move(clock)), lease_ttl_(lease_ttl == 0 ? lease::ttl_secs() : lease_ttl) {}

std::shared_ptr<ChDest> ChDest::connect(std::string_view url, uint64_t lease_ttl, Clock clock) {
    clickhouse::ChConn conn = clickhouse::ChConn::parse(url, clickhouse::config_from_env());
    conn.set_end("destination");
    return std::make_shared<ChDest>(std::move(conn), lease_ttl, std::move(clock));
}

std::string ChDest::lease_key(std::string_view table) const { return sink::ch_lease_key(conn(), table); }

void ChDest::lease_open(std::span<const std::string> keys, std::string_view token,
                        const platform::CancelToken& cancel) {
    for (const auto& key : keys) sink::lease_write(conn(), key, token, static_cast<int64_t>(lease_ttl_), false, cancel);
}

uint64_t ChDest::lease_renew(std::span<const std::string> keys, std::string_view token,
                             const platform::CancelToken& cancel) {
    uint64_t renewed = 0;
    for (const auto& key : keys) renewed += sink::lease_renew(conn(), key, token, lease_ttl_, cancel).value_or(0);
    return renewed;
}

std::vector<std::string> ChDest::lease_unclaimed(std::string_view token, const platform::CancelToken& cancel) {
    std::string answer;
    try {
        answer = conn().read(sink::lease_unclaimed_sql(token), cancel);
    } catch (const Error& e) {
        // No lease table: no claim either.
        if (!missing_table(e)) throw;
    }
    std::vector<std::string> keys;
    for (const std::string_view line : sink::lines_of(answer))
        if (!line.empty()) keys.emplace_back(line);
    return keys;
}

lease::TableGuard ChDest::guard(std::string_view table) {
    return {std::make_unique<sink::ChGuard>(conn().clone(), std::nullopt, lease_ttl_), std::string(table)};
}

ChUnit ChDest::open_tx(std::span<const std::string> keys, std::string_view token, const platform::CancelToken& cancel,
                       std::optional<uint64_t> bound) {
    // A change log's unit is proved by its first window's probe, which reads
    // the pin along (changelog.cpp), else by its first write.
    return store_.open_unit_at(keys, token, bound, cancel, changelog());
}

void ChDest::ensure_state_table(const platform::CancelToken& cancel) {
    const std::string m = marker("state");
    if (store_.seen(m)) return;
    sink::ChStateTable().create(conn(), cancel);
    (void)store_.first_time(m);
}

namespace {

// The failure of a unit whose tables changed since the follow learned them
// (the first named). The rows it appended that a replay would not write
// again go first, so that the next run appends them anew: a change log's
// replay counts a window's rows, it does not compare them. What could not
// be done is told after the failure.
Error kept_changed(ChUnit& unit, std::span<const ChStore::KeptChange> changed, const platform::CancelToken& cancel) {
    std::string left;
    for (const ChStore::KeptChange& c : changed) {
        const auto rows = unit.appended().find(c.table);
        if (rows == unit.appended().end()) continue;
        try {
            unit.delete_where(c.table, rows->second, cancel);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Cancelled) throw;
            left += "; the rows the window appended to " + c.table + " could not be removed (" + e.display() + ")";
        }
    }
    const ChStore::KeptChange& first = changed.front();
    return Error::transfer("log_based: " + first.table + ": the destination table changed while the follow ran (" +
                           first.what +
                           "); the window's position was not stored, so the next run applies it again \u2014 run "
                           "again, and the table is checked against the source's definition anew" +
                           left);
}

}  // namespace

void ChDest::close_tx(ChUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                      const platform::CancelToken& cancel) {
    // A window's writes are shaped by the types the follow keeps, and
    // ClickHouse converts them to the table's own without a word (an Int64
    // wrapped into an Int32, a scale cut, a NULL made a default). No ALTER
    // waits for a unit, so the types are read again once every write of the
    // unit is done and before any position is stored: an ALTER that took
    // effect before one of those writes is seen here, unless a second ALTER
    // put the old type back in between.
    if (const auto changed = store_.changed_since(unit.relied(), cancel); !changed.empty())
        throw kept_changed(unit, changed, cancel);
    write_marks(unit, marks, token, cancel);
    // A working table goes only once every position it covers is durable:
    // with the marks, which a group's windows write in a unit of their own
    // after every member's closed.
    drop_durable(unit, marks, cancel);
}

void ChDest::write_marks(ChUnit& unit, std::span<const lease::Watermark> marks, std::string_view /*token*/,
                         const platform::CancelToken& cancel) {
    if (marks.empty()) {
        // Nothing to write: a fresh reading proves the claims still hold.
        unit.keep(true, cancel);
        return;
    }
    ensure_state_table(cancel);
    const bool batch = marks.size() >= 2 && std::all_of(marks.begin(), marks.end(), [](const lease::Watermark& m) {
                           return m.kind == lease::Watermark::Kind::Set && m.text.empty();
                       });
    if (batch) {
        for (const auto& mark : marks) store_.refuse_clustered(mark.dest_table, cancel);
        unit.keep(false, cancel);
        std::string body;
        for (const auto& mark : marks)
            render_state_batch_row(lease_key(mark.dest_table), mark.dest_table, mark.source_id, mark.position,
                                   mark.rows, body);
        const uint64_t half = half_ttl_secs();
        const auto written = unit.insert_summary_owned(
            state_batch_sql(unit.token(), half, unit.pin().expires_us, half * 1'000'000), std::move(body), cancel);
        if (written) {
            // A fence that turned false for any member wrote nothing of it.
            if (*written != marks.size()) throw lease::no_longer_holds(unit.keys());
            return;
        }
        // No count reported: each row is written again and read back below
        // (a state row written twice is the same row).
    }
    // Whether every write of the close reported its count: the last one,
    // counted under the unit's fence, then proves the claim held for every
    // write before it, as a fresh reading would.
    bool counted = true;
    // What the database keeps to be known by goes first, so that no state
    // row stands without it. It is written only where none is kept: its
    // count cannot tell a fence that turned false, so it counts as none.
    for (const auto& mark : marks) {
        if (mark.kind != lease::Watermark::Kind::Keep) continue;
        unit.keep(false, cancel);
        (void)unit.written_owned(identity_keep_sql(mark.text, unit.pred()), cancel);
        counted = false;
    }
    for (const auto& mark : marks) {
        if (mark.kind == lease::Watermark::Kind::Keep) continue;
        unit.keep(false, cancel);
        if (mark.kind == lease::Watermark::Kind::Clear) {
            counted = false;
            unit.delete_where(sink::kChStateName, sink::ChStateTable::match(mark.dest_table, mark.source_id), cancel);
            // A cleared member's change log, if it has one, starts again
            // from its next bootstrap: its append markers go too.
            clear_pending_owned(unit, mark.dest_table, mark.source_id, cancel);
            continue;
        }
        store_.refuse_clustered(mark.dest_table, cancel);
        const auto written = unit.written_owned(
            state_set_sql(mark.dest_table, mark.source_id, lease::stored_value(mark), mark.rows, unit.pred()), cancel);
        if (written) {
            // A fence that turned false wrote nothing: the claim is gone.
            if (*written != 1) throw lease::no_longer_holds(unit.keys());
            continue;
        }
        counted = false;
        const std::string stored =
            conn().read(sink::ChStateTable::watermark_sql(mark.dest_table, mark.source_id), cancel);
        if (platform::trim_unicode(stored) != lease::stored_value(mark)) throw lease::no_longer_holds(unit.keys());
    }
    // A delete reports no count: the next reading tells whether its fence held.
    if (!counted) unit.keep(true, cancel);
}

void ChDest::reach(const platform::CancelToken& cancel) { (void)conn().read("SELECT 1", cancel); }

std::optional<naming::StateRow> ChDest::read_state(std::string_view table, std::string_view source_id,
                                                   const platform::CancelToken& cancel) {
    store_.refuse_clustered(table, cancel);
    std::string answer;
    try {
        answer = conn().read(sink::ChStateTable::read_sql(table, source_id), cancel);
    } catch (const Error& e) {
        if (!missing_table(e)) throw;
        return std::nullopt;
    }
    // The state table is there: the close's writes need not make it.
    (void)store_.first_time(marker("state"));
    std::optional<naming::StateRow> row = sink::ChStateTable::row_of(answer);
    // A change-log run follows a member with state only into its change log.
    if (row && changelog()) precheck_mode(table, true, cancel);
    return row;
}

std::optional<std::string> ChDest::kept_identity(std::string_view /*table*/, const platform::CancelToken& cancel) {
    try {
        return identity_of_answer(conn().read(identity_read_sql(), cancel));
    } catch (const Error& e) {
        if (!missing_table(e)) throw;
        return std::nullopt;
    }
}

namespace {

// A column takes a PostgreSQL one when it holds what the load would make
// of it, Nullable, LowCardinality and a date-time's zone aside.
class ChPgTypeFit final : public PgTypeFit {
public:
    [[nodiscard]] bool fits(uint32_t type_oid, int32_t typmod, std::string_view dest_type) const override {
        const std::optional<ColumnPlan> column = source::postgres::builtin_column(type_oid, typmod);
        if (!column) return true;
        return ch_base_type(dest_type) ==
               ch_base_type(ch_type_of(source::postgres::delivered_of_udt(*column)));
    }
};

}  // namespace

const PgTypeFit* ChDest::type_fit() noexcept {
    static const ChPgTypeFit fit;
    return &fit;
}

std::vector<DestColumn> ChDest::columns_of(std::string_view table, const platform::CancelToken& cancel) {
    std::vector<DestColumn> out;
    auto columns = store_.columns(table, cancel);
    // The read is the table's newest shape: the window's apply takes its types from here.
    if (!columns.empty()) {
        std::map<std::string, std::string> shape;
        for (const auto& [name, type] : columns) shape.emplace(name, type);
        store_.remember_shape(table, std::move(shape));
    }
    // An insert-only replica's version and tombstone columns are its own,
    // and so are a change log's four reserved columns.
    const bool insert_only = !columns.empty() && store_.detect_insert_only(table, cancel);
    const bool log =
        std::count_if(columns.begin(), columns.end(), [](const auto& c) { return is_reserved_column(c.first); }) == 4;
    for (auto& [name, type] : columns) {
        if (insert_only && (name == "_quarry_ver" || name == "_quarry_deleted")) continue;
        if (log && is_reserved_column(name)) continue;
        DestColumn c;
        c.name = std::move(name);
        c.not_null = !type.starts_with("Nullable(") && !type.starts_with("LowCardinality(Nullable(");
        c.type_text = std::move(type);
        out.push_back(std::move(c));
    }
    return out;
}

void ChDest::validate_changelog_ddl(std::optional<std::string_view> partition_by,
                                    std::optional<std::string_view> order_by) {
    if (partition_by) check_changelog_clause("partition_by", platform::trim_unicode(*partition_by));
    if (order_by) check_changelog_clause("order_by", platform::trim_unicode(*order_by));
}

void ChDest::validate_changelog_ddl(std::string_view table, const ChangelogDdl& ddl,
                                    const platform::CancelToken& cancel) {
    validate_changelog_clauses(store_, table, ddl, cancel);
}

void ChDest::changelog_finish(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                              std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& ddl,
                              const platform::CancelToken& cancel) {
    ChUnit& own = unit_as<ChUnit>(unit);
    if (!own.pinned()) own.keep(false, cancel);
    changelog_bootstrap_finish(own, memo_, table, source_id, key_columns, position, ddl, cancel);
}

void ChDest::settle(std::string_view table, std::string_view source_id, bool ok) { memo_.settle(table, source_id, ok); }

void ChDest::bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> /*key_columns*/,
                              const platform::CancelToken& cancel) {
    ChUnit& own = unit_as<ChUnit>(unit);
    if (!own.pinned()) own.keep(false, cancel);
    own.drop_legacy_scratch(table, cancel);
    // The engine read's failure leaves the table as loaded: a plain replica.
    if (store_.engine_of(table, cancel).starts_with("ReplacingMergeTree")) {
        own.keep(false, cancel);
        (void)own.exec_owned(insert_only_columns_ddl(table), cancel);
        own.remade(table);
    }
}

Applied ChDest::apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                      std::string_view source_id, const DrainOutcome& window, const platform::CancelToken& cancel) {
    ChUnit& own = unit_as<ChUnit>(unit);
    const WindowSlice slice = window.slice(source_table);
    if (const auto* log = std::get_if<ChangelogSlice>(&slice)) {
        ChangelogApplied done = apply_changelog_unit(own, dest_table, source_id, log->table, window.start, window.end,
                                                     window.binary, memo_, cancel);
        // The unit leaves its apply pinned, as every unit of the window's
        // watermarks is opened within the pins of the units before it.
        if (!own.pinned()) own.keep(false, cancel);
        memo_.hold(dest_table, source_id, done.plan);
        return done.applied;
    }
    if (!own.pinned()) own.keep(false, cancel);
    const TableWindow<Collapsed>* part = replica_part(window, source_table);
    // What other runs left is known before the first window with changes:
    // their kept rows serve its reads, and its close drops what it makes
    // of no more use.
    if (window.partial || window.last_commit != 0) list_left(own, dest_table, cancel);
    // A transaction that comes in parts is staged until the window of its
    // commit, which applies all of it at once.
    if (window.partial || own.staging()) {
        const uint64_t events = stage_part(own, dest_table, part, window.binary, window.start, cancel);
        if (!window.partial) apply_staged(own, window.end, cancel);
        return {events, lease::Watermark::set(std::string(dest_table), std::string(source_id), window.end, events)};
    }
    return apply_unit(own, dest_table, source_id, part, window.end, window.binary, cancel, window.start);
}

void ChDest::precheck_mode(std::string_view table, bool changelog, const platform::CancelToken& cancel) {
    const std::string answer =
        conn().read("SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = '" +
                        ch_str(table) + "' AND name = '_quarry_op'",
                    cancel);
    const bool is_changelog = platform::trim_unicode(answer) != "0";
    const std::string t(table);
    if (is_changelog && !changelog) {
        throw Error::invalid_input("log_based: ClickHouse target " + t +
                                   " is a CHANGELOG (it has an _quarry_op column) but this run asked for a replica — "
                                   "pass changelog=True, or point at a different dest_table");
    }
    if (!is_changelog && changelog) {
        throw Error::invalid_input(
            "log_based: ClickHouse target " + t +
            " is a REPLICA (no _quarry_op column) but this run asked for changelog=True — a changelog cannot be "
            "grafted onto a replica's history. Use a different dest_table, or drop the table and its _quarry_state "
            "row to re-bootstrap as a changelog");
    }
}

void ChDest::resolve_names(std::span<const std::string> tables, const platform::CancelToken& cancel) {
    // A replica run never writes into a change log; a change-log run checks
    // its members with state as it reads their state (a member without one
    // is loaded anew).
    for (const std::string& table : tables) {
        store_.refuse_clustered(table, cancel);
        if (!changelog()) precheck_mode(table, false, cancel);
    }
}

}  // namespace quarry::logbased::dest_ch
