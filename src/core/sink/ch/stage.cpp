// The ClickHouse destination's run: the staging table (prepare), the count of
// what it holds, and the move of its rows into the final table (finalize) or
// its removal (discard).

#include <cstdio>
#include <set>
#include <utility>

#include "core/common/ch_types.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/run_context.h"
#include "core/coord/lease.h"
#include "core/sink/ch/guard.h"
#include "core/sink/ch/sink.h"
#include "core/sink/ch/dates.h"
#include "core/sink/ch/stmt_text.h"
#include "platform/utf8.h"

namespace quarry::sink {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;

namespace {

constexpr std::string_view kVersionCol = "_quarry_ver";
constexpr std::string_view kDeletedCol = "_quarry_deleted";

// Engines whose merges fold several rows into one.
bool collapsing_engine(std::string_view engine) {
    for (const std::string_view word :
         {"Replacing", "Summing", "Aggregating", "Collapsing", "VersionedCollapsing", "Graphite"})
        if (engine.find(word) != std::string_view::npos) return true;
    return false;
}

std::string quoted_names(const TablePlan& plan) {
    std::string out = "[";
    for (size_t i = 0; i < plan.columns.size(); ++i) {
        if (i > 0) out += ", ";
        out += platform::debug_quoted(plan.columns[i].name);
    }
    return out + "]";
}

// A count that reads as a number or else 0 (the cluster's shard count: an
// unreadable answer refuses as an undefined cluster).
uint64_t count_or_zero(std::string_view answer) {
    try {
        return parse_count(answer, "count");
    } catch (const Error&) {
        return 0;
    }
}

std::string replicated_replace_refusal(const std::string& final_name) {
    return "mode='replace' into the existing Replicated table " + final_name +
           " would need a second ZooKeeper path for the shadow copy — use mode='append', drop the table first, or "
           "use on_cluster with a path-less engine spelling";
}

}  // namespace

void ChSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool /*durable*/,
                     const platform::CancelToken& cancel) {
    const bool text_lane = lane.dialect == LaneDialect::PgText;
    const size_t n = std::min(plan.columns.size(), lane.cols.size());

    // 1. The staging table's columns: an existing table's own, else the delivered types.
    std::string defs;
    if (!existing_cols.empty()) {
        for (size_t i = 0; i < std::min(existing_cols.size(), lane.cols.size()); ++i) {
            const auto& [name, type] = existing_cols[i];
            const Delivered& d = lane.cols[i].delivered;
            refuse_inexact(plan.columns[i], d);
            const std::string delivered = ch_type_of(d);
            if (ch_base_type(type) != ch_base_type(delivered))
                throw Error::invalid_input("destination column " + name + " is " + type + " but this source delivers " +
                                           delivered + " — align the destination type or run once with mode='replace'");
            if (text_lane && d.tag == Delivered::Tag::DateTime && !d.utc) {
                const std::optional<std::string> tz = ch_explicit_tz(type);
                if (tz && *tz != "UTC")
                    throw Error::invalid_input("destination column " + name + " is " + type +
                                               ": this transfer uses the text lane, which would parse naive "
                                               "timestamps in that timezone and shift every value — declare the "
                                               "column DateTime64(6) or DateTime64(6, 'UTC')");
            }
        }
        for (const auto& [name, type] : existing_cols) {
            if (!defs.empty()) defs += ", ";
            defs += ch_ident(name) + " " + type;
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const ColumnPlan& c = plan.columns[i];
            const Delivered& d = lane.cols[i].delivered;
            refuse_inexact(c, d);
            const std::string type = ch_type_of(d);
            if (!defs.empty()) defs += ", ";
            defs += ch_ident(c.name) + " " + (c.nullable ? "Nullable(" + type + ")" : type);
        }
    }

    // 2. The version and deleted columns the engine names.
    std::set<std::string> engine_idents = ddl.engine_arg_idents();
    if (engine_idents.contains(std::string(kVersionCol))) defs += ", " + ch_ident(kVersionCol) + " UInt64 DEFAULT 0";
    if (engine_idents.contains(std::string(kDeletedCol))) defs += ", " + ch_ident(kDeletedCol) + " UInt8 DEFAULT 0";

    // 3. The sorting key.
    std::string order;
    if (existing_sorting_key) order = existing_sorting_key->empty() ? "tuple()" : "(" + *existing_sorting_key + ")";
    else if (ddl.order_by) order = "(" + *ddl.order_by + ")";
    else if (plan.cursor) order = ch_ident(*plan.cursor);
    else order = "tuple()";
    std::string primary;
    if (existing_primary_key && (!existing_sorting_key || *existing_sorting_key != *existing_primary_key))
        primary = " PRIMARY KEY (" + *existing_primary_key + ")";

    // 4. What a new table (any replace) must satisfy.
    if (existing_cols.empty()) {
        if (ddl.on_cluster) {
            const uint64_t shards = count_or_zero(conn.exec(
                "SELECT uniqExact(shard_num) FROM system.clusters WHERE cluster = '" + ch_str(*ddl.on_cluster) + "'",
                Idempotent::Yes, cancel));
            if (shards == 0)
                throw Error::invalid_input("cluster '" + *ddl.on_cluster +
                                           "' is not defined on this server — check on_cluster against "
                                           "system.clusters");
            if (shards != 1)
                throw Error::invalid_input("cluster '" + *ddl.on_cluster + "' has " + std::to_string(shards) +
                                           " shards — quarry loads one replication group (its state lives on the "
                                           "connected host); use a single-shard cluster or manage sharding "
                                           "yourself");
        }
        if (mode == Mode::Replace && ddl.is_replicated() && ddl.has_explicit_zk_path() && final_exists(cancel))
            throw Error::invalid_input(replicated_replace_refusal(final_name));
        for (const std::string& ident : engine_idents) {
            if (ident == kVersionCol || ident == kDeletedCol) continue;
            bool found = false;
            for (const ColumnPlan& c : plan.columns) found = found || c.name == ident;
            if (!found)
                throw Error::invalid_input("engine references column '" + ident +
                                           "', which the source doesn't deliver — available: " + quoted_names(plan));
        }
    }

    // 5.
    col_defs = defs;
    order_by_expr = order;

    // 6 to 8. Announce the run, look for peers, re-check an append's resume
    // point, create the staging table.
    staged_.prepare(
        *this, mode,
        [&] {
            if (!ddl.on_cluster) {
                (void)conn.exec("CREATE TABLE " + staging_name + " (" + col_defs + ") ENGINE = MergeTree" + primary +
                                    " ORDER BY " + order_by_expr,
                                Idempotent::No, cancel);
                collapsing_staging_ = false;
                return;
            }
            if (ddl.has_explicit_zk_path())
                throw Error::invalid_input(
                    "on_cluster with an explicit ZooKeeper path cannot stage: staging and final would collide on the "
                    "same path — use the path-less engine spelling (ClickHouse derives a unique {uuid} path per table "
                    "for ON CLUSTER DDL)");
            const std::string engine = ddl.engine.value_or("ReplicatedMergeTree");
            (void)conn.exec("CREATE TABLE " + staging_name + " " + ddl.on_cluster_clause() + " (" + col_defs +
                                ") ENGINE = " + engine + primary + " ORDER BY " + order_by_expr,
                            Idempotent::No, cancel);
            collapsing_staging_ = collapsing_engine(engine);
        },
        cancel);

    // 9, 10. The one INSERT every lane streams into.
    std::string names;
    for (const ColumnPlan& c : plan.columns) {
        if (!names.empty()) names += ", ";
        names += ch_ident(c.name);
    }
    insert_sql =
        "INSERT INTO " + staging_name + " (" + names + ") FORMAT " + (text_lane ? "TabSeparated" : "RowBinary");

    // 11. A date this server would store as another is refused on its way.
    std::vector<ChDateCol> dates;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        dates.push_back(ch_date_col(lane.cols[i].delivered, plan.columns[i].nullable, plan.columns[i].name));
        any = any || dates.back().kind != ChDateCol::Kind::Other;
    }
    if (any) {
        if (auto guard = ChDateGuard::make(std::move(dates), ch_date_range(conn, cancel), !text_lane, table))
            date_guard_ = std::make_shared<const ChDateGuard>(std::move(*guard));
    }
}

void ChSink::refuse_inexact(const ColumnPlan& col, const Delivered& d) const {
    // A numeric without a declared precision (or one wider than any Decimal)
    // reaches the lanes as a double: ClickHouse would store it rounded.
    if (d.tag == Delivered::Tag::Float64 && (col.udt == "numeric" || col.udt == "decimal"))
        throw Error::invalid_input("table " + table + ", column " + col.name + ": " + col.native.value_or(col.udt) +
                                   " has no exact ClickHouse type (Float64 would round its values) — declare a "
                                   "precision and scale at the source (numeric(p,s) with p up to 76), or cast it in "
                                   "a source view to such a numeric or to text");
}

std::string ChSink::settings_suffix() const {
    return ddl.on_cluster ? " SETTINGS select_sequential_consistency = 1" : std::string();
}

void ChSink::sync_cluster_replicas(const platform::CancelToken& cancel) const {
    if (!ddl.on_cluster) return;
    (void)conn.exec("SYSTEM SYNC REPLICA ON CLUSTER " + ch_ident(*ddl.on_cluster) + " " + staging_name,
                    Idempotent::Yes, cancel);
}

uint64_t ChSink::rows_staged(uint64_t counted, const platform::CancelToken& cancel) {
    sync_cluster_replicas(cancel);
    const std::string answer =
        conn.exec("SELECT count() FROM " + staging_name + settings_suffix(), Idempotent::Yes, cancel);
    const uint64_t stored = parse_count(answer, "staged row count of " + staging_name);
    return staged_rows(table, stored, counted, *acks_, collapsing_staging_);
}

uint64_t staged_rows(std::string_view table, uint64_t stored, uint64_t counted, const ChAcks& acks, bool collapsing) {
    if (!collapsing) return stored;
    const std::string name(table);
    if (!acks.complete()) {
        std::fprintf(stderr,
                     "quarry: %s: the server did not confirm the rows it received, so the %llu rows sent cannot be "
                     "checked against what it stored\n",
                     name.c_str(), static_cast<unsigned long long>(counted));
        return counted;
    }
    if (acks.rows() < counted)
        throw Error::transfer("the server acknowledged " + std::to_string(acks.rows()) + " rows of " + name +
                              " but the workers sent " + std::to_string(counted) +
                              " — nothing was published; run the transfer again");
    if (run_context::debug() && stored < counted)
        std::fprintf(stderr, "[ch stage] %s: the engine collapsed %llu of %llu rows\n", name.c_str(),
                     static_cast<unsigned long long>(counted - stored), static_cast<unsigned long long>(counted));
    return counted;
}

void ChSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void ChSink::drop_unpublished(const platform::CancelToken& cancel) {
    try {
        (void)conn.exec("DROP TABLE IF EXISTS " + staging_name + ddl.on_cluster_clause(), Idempotent::Yes, cancel);
    } catch (const Error&) {
        // The next run's peer check names what stays.
    }
}

void ChSink::publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    sync_cluster_replicas(cancel);
    // An empty staging (a nested load's) has no highest cursor value.
    std::optional<std::string> watermark;
    if (cursor_col && rows > 0)
        watermark = std::string(platform::trim_unicode(
            conn.exec("SELECT toString(max(" + ch_ident(*cursor_col) + ")) FROM " + staging_name + settings_suffix(),
                      Idempotent::Yes, cancel)));
    switch (mode) {
        case Mode::Merge: throw Error::invalid_input("merge is not supported for ClickHouse destinations yet");
        case Mode::LogBased:
            throw Error::invalid_input(
                "log_based reached the ClickHouse bulk destination — change capture into ClickHouse applies "
                "through its own path");
        case Mode::Append:
            (void)conn.exec("ALTER TABLE " + final_name + " ATTACH PARTITION ID 'all' FROM " + staging_name,
                            Idempotent::No, cancel);
            (void)conn.exec("DROP TABLE " + staging_name, Idempotent::No, cancel);
            if (watermark) write_state(*watermark, rows, cancel);
            return;
        case Mode::Replace: replace_steps(watermark, rows, cancel); return;
    }
}

void ChSink::replace_steps(const std::optional<std::string>& watermark, uint64_t rows,
                           const platform::CancelToken& cancel) {
    const std::string cluster = ddl.on_cluster_clause();
    const auto create = [&](const std::string& name, bool if_not_exists, const std::string& engine) {
        (void)conn.exec(std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + name + cluster + " (" +
                            col_defs + ") ENGINE = " + engine + " ORDER BY " + order_by_expr,
                        if_not_exists ? Idempotent::Yes : Idempotent::No, cancel);
    };
    const auto attach = [&](const std::string& into) {
        (void)conn.exec("ALTER TABLE " + into + " ATTACH PARTITION ID 'all' FROM " + staging_name, Idempotent::No,
                        cancel);
    };
    const auto exchange = [&](const std::string& a) {
        (void)conn.exec("EXCHANGE TABLES " + a + " AND " + final_name + cluster, Idempotent::No, cancel);
    };
    const auto drop_quietly = [&](const std::string& name) {
        try {
            (void)conn.exec("DROP TABLE IF EXISTS " + name + cluster, Idempotent::Yes, cancel);
        } catch (const Error&) {
            // What stays is this run's working table: the next run names it.
        }
    };

    if (ddl.on_cluster) {
        create(final_name, true, ddl.engine.value_or("ReplicatedMergeTree"));
        exchange(staging_name);
        drop_quietly(staging_name);
    } else if (!ddl.engine) {
        (void)conn.exec("CREATE TABLE IF NOT EXISTS " + final_name + " AS " + staging_name, Idempotent::Yes, cancel);
        exchange(staging_name);
        (void)conn.exec("DROP TABLE " + staging_name, Idempotent::No, cancel);
    } else if (!final_exists(cancel)) {
        create(final_name, true, *ddl.engine);
        attach(final_name);
        (void)conn.exec("DROP TABLE " + staging_name, Idempotent::No, cancel);
    } else if (ddl.is_replicated() && ddl.has_explicit_zk_path()) {
        drop_quietly(staging_name);
        throw Error::invalid_input(replicated_replace_refusal(final_name));
    } else {
        const std::string fresh = ch_ident(naming::artifact_ident_run(table, naming::Artifact::New, kChNameLimit, run));
        create(fresh, false, *ddl.engine);
        attach(fresh);
        (void)conn.exec("DROP TABLE " + staging_name, Idempotent::No, cancel);
        create(final_name, true, *ddl.engine);
        exchange(fresh);
        drop_quietly(fresh);
    }
    state_steps(watermark, rows, cancel);
}

void ChSink::state_steps(const std::optional<std::string>& watermark, uint64_t rows,
                         const platform::CancelToken& cancel) const {
    ensure_state_table(cancel);
    state_table().clear(conn, table, std::nullopt, cancel);
    if (watermark) write_state(*watermark, rows, cancel);
}

void ChSink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void ChSink::drop_staging(const platform::CancelToken& cancel) {
    std::optional<Error> first;
    for (const naming::Artifact kind : {naming::Artifact::Staging, naming::Artifact::New}) {
        try {
            ChGuard store(conn.clone(), ddl.on_cluster, lease::ttl_secs());
            store.drop_object(naming::artifact_ident_run(table, kind, kChNameLimit, run), cancel);
        } catch (const Error& e) {
            if (!first) first = e;
        }
    }
    if (first) throw *first;
}

}  // namespace quarry::sink
