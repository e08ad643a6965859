#include "core/logbased/dest_pg/store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/progress.h"
#include "core/common/server_room.h"
#include "core/common/state_row.h"
#include "core/common/urlerr.h"
#include "core/common/conn_room.h"
#include "core/sink/pg/guard.h"
#include "core/sink/pg/lease_table.h"
#include "core/sink/pg/state_table.h"
#include "platform/time_limit.h"

namespace quarry::logbased {
namespace {

using platform::PgError;

// The schema and table of a lease key (or member name) cut at its last ".".
sink::PgParts split_key(std::string_view key) {
    if (auto parts = sink::PgParts::split(key)) return std::move(*parts);
    return {"public", std::string(key)};
}

std::string join_key(const sink::PgParts& p) { return p.schema + "." + p.table; }

// How long a dropped unit's rollback may take before its connection is
// closed instead, which rolls it back on the server as well.
constexpr std::chrono::seconds kRollbackLimit{5};

}  // namespace

PgUnit& PgUnit::operator=(PgUnit&& other) noexcept {
    if (this != &other) {
        roll_back();
        parts = std::move(other.parts);
        tx = std::move(other.tx);
        left = std::move(other.left);
        held_at = other.held_at;
        savepoint = std::exchange(other.savepoint, false);
        held = std::move(other.held);
        prepared = std::exchange(other.prepared, false);
    }
    return *this;
}

platform::PgConn& PgUnit::conn(const platform::CancelCheck& check) {
    if (!held.empty()) (void)send_held({}, check);
    return *tx;
}

std::vector<platform::PgResult> PgUnit::send_held(std::span<const platform::PgConn::Batched> then,
                                                  const platform::CancelCheck& check) {
    const std::vector<Held> pending = std::exchange(held, {});
    std::vector<platform::PgConn::Batched> batch;
    for (const Held& h : pending) batch.insert(batch.end(), h.statements.begin(), h.statements.end());
    const size_t own = batch.size();
    batch.insert(batch.end(), then.begin(), then.end());
    if (batch.empty()) return {};
    std::vector<platform::PgResult> answers;
    size_t failed = 0;
    try {
        answers = tx->exec_batch(batch, check, &failed);
    } catch (const PgError& e) {
        if (failed < own) throw db_err(e);
        throw;
    }
    try {
        size_t at = 0;
        for (const Held& h : pending) {
            h.answered(*tx, std::span<const platform::PgResult>(answers).subspan(at, h.statements.size()), check);
            at += h.statements.size();
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(own));
    return answers;
}

void PgUnit::roll_back() noexcept {
    if (tx) tx->keep_statements(false);
    if (!tx || !tx->usable() || !tx->busy()) return;
    try {
        const platform::CleanupToken cleanup(kRollbackLimit);
        tx->exec("ROLLBACK", platform::check_of(cleanup.token()));
    } catch (...) {
        // The pool closes a connection that is still in its transaction,
        // which rolls it back on the server as well.
        tx.discard();
    }
}

std::shared_ptr<PgStore> PgStore::connect(const std::string& url, const PgStoreOptions& options,
                                          const platform::CancelToken& cancel) {
    const uint64_t ttl = options.lease_ttl != 0 ? options.lease_ttl : lease::ttl_secs();
    const size_t wanted = std::max<size_t>(options.lanes, 1);
    platform::PgPoolOptions lease;
    lease.max_connections = 1;
    try {
        auto l = [&] {
            try {
                return platform::PgPool::open(url, lease, platform::check_of(cancel));
            } catch (const PgError& e) {
                if (e.kind() == platform::PgErrorKind::Cancelled) throw;
                // As the bulk road's destination says it: every database end
                // that cannot be reached or refuses the login reads alike.
                throw urlerr::connect_err("postgres destination", url, e.what());
            }
        }();
        // One connection per lane and one for the statements beside the
        // units, as far as the server gives them: the room is read on the
        // lease pool's connection, which it already counts as taken.
        const auto room = lanes_by_connections(
            wanted + 1, std::array{ConnEnd{"postgres destination", pg_conn_room(l, cancel)}});
        if (room.lanes == 0)
            throw Error::connect(
                "log_based: the destination has no connection left for applying changes, without "
                "taking the slots the server keeps back (" +
                room.limit + "); try again once other clients have disconnected, or raise the limit");
        const size_t lanes = std::min<size_t>(wanted, room.lanes);
        if (lanes < wanted)
            progress::warn_or_note(std::to_string(wanted) + " apply lanes lowered to " + std::to_string(lanes) +
                                       ": the destination has no more connections to give (" + room.limit + ")",
                                   true);
        platform::PgPoolOptions apply;
        apply.max_connections = static_cast<uint32_t>(room.lanes);
        apply.wait_without_limit = true;
        // The lease pool's connection has proved the login; the first unit
        // connects the apply pool.
        apply.connect_at_open = false;
        auto a = platform::PgPool::open(url, apply, platform::check_of(cancel));
        return std::make_shared<PgStore>(std::move(a), std::move(l), lanes, room.lanes, ttl);
    } catch (const PgError& e) {
        if (e.kind() == platform::PgErrorKind::Cancelled) throw Error::cancelled(e.what());
        throw Error::transfer("log_based: dest connect: " + std::string(e.what()));
    }
}

std::optional<ConnRoom> PgStore::connection_room(const platform::CancelToken& cancel) {
    try {
        return pg_conn_room(lease_, cancel);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

sink::PgParts PgStore::parts_of(std::string_view name) const {
    {
        std::lock_guard lock(parts_mu_);
        if (auto it = parts_.find(name); it != parts_.end()) return it->second;
    }
    return split_key(name);
}

std::vector<std::string> PgStore::schemas() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(parts_mu_);
        for (const auto& [name, parts] : parts_) out.push_back(parts.schema);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void PgStore::remember(std::string name, sink::PgParts parts) {
    std::lock_guard lock(parts_mu_);
    parts_.insert_or_assign(std::move(name), std::move(parts));
}

void PgStore::resolve_schemas(std::span<const std::string> names, const platform::CancelToken& cancel) {
    // Before any lookup: the server would look up, and later make, the name
    // cut short.
    std::vector<std::optional<sink::PgParts>> split;
    std::vector<sink::postgres::PgNameAsked> asked;
    split.reserve(names.size());
    asked.reserve(names.size());
    for (const auto& name : names) split.push_back(sink::PgParts::split(name));
    for (size_t i = 0; i < names.size(); ++i)
        asked.push_back({split[i] ? std::string_view(split[i]->schema) : std::string_view(),
                         split[i] ? std::string_view(split[i]->table) : std::string_view(names[i])});
    const std::vector<sink::postgres::PgKeptName> kept = sink::postgres::PgKeptName::check(apply_, asked, cancel);
    for (size_t i = 0; i < names.size(); ++i) {
        auto [schema, table] = sink::postgres::resolve_parts(apply_, names[i], cancel);
        remember(names[i], {std::move(schema), std::move(table)});
        const std::lock_guard lock(parts_mu_);
        name_limits_.insert_or_assign(names[i], kept[i].derived_limit());
    }
}

std::optional<naming::StateRow> PgStore::read_state(std::string_view table, std::string_view source_id,
                                                    const platform::CancelToken& cancel) {
    const auto [bare, qualified] = naming::pg_state_keys(table);
    try {
        return sink::postgres::StateTable(parts_of(table).schema).read(apply_, bare, qualified, source_id, cancel);
    } catch (const PgError& e) {
        // No state table (or no schema) yet: no member has a stored position.
        if (e.is("42P01") || e.is("3F000")) return std::nullopt;
        throw db_err(e);
    }
}

std::optional<std::string> PgStore::kept_identity(std::string_view table, const platform::CancelToken& cancel) {
    try {
        return sink::postgres::StateTable(parts_of(table).schema).kept(apply_, naming::kIdentityKey, cancel);
    } catch (const PgError& e) {
        if (e.is("42P01") || e.is("3F000")) return std::nullopt;
        throw db_err(e);
    }
}

std::string PgStore::clear_state_statement(std::span<const std::string> tables) const {
    // One statement per state table.
    std::map<std::string, std::vector<std::string>> by_schema;
    for (const std::string& t : tables) {
        sink::PgParts parts = parts_of(t);
        by_schema[parts.schema].push_back(std::move(parts.table));
    }
    std::string out;
    for (const auto& [schema, names] : by_schema)
        out += (out.empty() ? "" : "; ") + sink::postgres::StateTable(schema).printed_clear(schema, names);
    return out;
}

void PgStore::ensure_state_table(std::string_view schema, const platform::CancelToken& cancel) {
    {
        const std::lock_guard lock(parts_mu_);
        if (state_ready_.contains(schema)) return;
    }
    bool made = false;
    try {
        const sink::postgres::StateTable table(schema);
        const auto found =
            apply_.exec("SELECT to_regclass($1) IS NOT NULL", {table.name()}, platform::check_of(cancel));
        made = !(found.rows() == 1 && found.boolean(0, 0).value_or(false));
        table.create(apply_, cancel);
    } catch (const PgError& e) {
        throw db_err(e);
    }
    const std::lock_guard lock(parts_mu_);
    state_ready_.emplace(schema);
    if (made) made_state_.emplace(schema);
}

PgUnit PgStore::open_tx(std::span<const std::string> keys, std::string_view token,
                        const platform::CancelToken& cancel) {
    for (const auto& key : keys) ensure_state_table(split_key(key).schema, cancel);
    const auto check = platform::check_of(cancel);
    // BEGIN and the lock of each claim row go in one round trip. The rows
    // stay locked to the commit, so no run can collect them meanwhile.
    std::vector<std::string> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> locks;
    std::vector<std::array<platform::PgParam, 2>> params;
    for (const auto& key : sorted) {
        locks.push_back(sink::postgres::LeaseTable(split_key(key).schema).hold_sql());
        params.push_back({key, token});
    }
    std::vector<platform::PgConn::Batched> batch{{"BEGIN", {}}};
    for (size_t i = 0; i < sorted.size(); ++i) batch.push_back({locks[i], params[i]});
    const auto lock_failed = [&](const PgError& e) -> Error {
        // No lease table in the schema (dropped, or the schema with it):
        // the claim is gone as surely as a missing row.
        if (e.is("42P01") || e.is("3F000")) return lease::no_longer_holds(keys);
        return db_err(e);
    };
    std::vector<platform::PgResult> answers;
    // Taken before the locks, so that what the claims have left is never
    // counted from later than it was read.
    auto held_at = std::chrono::steady_clock::now();
    PgUnit unit({}, [&] {
        try {
            // BEGIN is the test of an idle connection: one that died while
            // it waited gives way to a tested one, nothing done on it yet.
            auto conn = apply_.acquire_untested(check);
            // A follow sends the claim, state and lease statements on every
            // window: each is parsed and planned once per connection.
            conn->keep_statements(true);
            try {
                answers = conn->exec_batch(batch, check);
            } catch (const PgError& e) {
                if (conn->usable() || e.kind() == platform::PgErrorKind::Cancelled) throw;
                conn.discard();
                conn = platform::PgPooledConn{};
                conn = apply_.acquire(check);
                conn->keep_statements(true);
                held_at = std::chrono::steady_clock::now();
                answers = conn->exec_batch(batch, check);
            }
            return conn;
        } catch (const PgError& e) {
            // Leaving by a throw gives back a connection in a transaction,
            // which the pool closes, rolling the locks back.
            throw lock_failed(e);
        }
    }());
    unit.held_at = held_at;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const std::optional<int64_t> left = sink::postgres::LeaseTable::held_left(answers[i + 1]);
        if (!left) throw lease::no_longer_holds(keys);
        unit.left.emplace_back(sorted[i], *left);
    }
    for (const auto& key : keys) unit.parts.push_back(split_key(key));
    return unit;
}

void PgStore::prepare_close(ChangeUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                            const platform::CancelToken& cancel) {
    prepare_tx(unit_as<PgUnit>(unit), marks, token, cancel);
}

void PgStore::prepare_tx(PgUnit& unit, std::span<const lease::Watermark> marks, std::string_view token,
                         const platform::CancelToken& cancel) {
    if (unit.prepared) throw Error::transfer("internal: a unit's close prepared twice");
    const auto check = platform::check_of(cancel);
    std::vector<std::string> sorted;
    for (const auto& p : unit.parts) sorted.push_back(join_key(p));
    std::sort(sorted.begin(), sorted.end());
    // The claim rows have been locked since the unit took them uncollected,
    // so no run can have collected them meanwhile; the commit still proves
    // them held (the unit's own statements could have touched them), and
    // extends one only once it is due for its renewal.
    const auto held_for = std::chrono::steady_clock::now() - unit.held_at;
    const auto due = [&](const std::string& key) {
        const auto it = std::find_if(unit.left.begin(), unit.left.end(), [&](const auto& l) { return l.first == key; });
        return it == unit.left.end() || lease::extend_due(it->second, held_for, ttl_secs_);
    };
    // A unit of one member with its state row (a follow's window): the row
    // and the proof go in one statement.
    std::optional<size_t> beside;
    for (size_t i = 0; sorted.size() == 1 && i < marks.size() && !beside; ++i)
        if (marks[i].kind == lease::Watermark::Kind::Set && lease_key(marks[i].dest_table) == sorted[0]) beside = i;
    // Rows held back go with the state row when it is the close's first
    // statement; else before everything.
    if (!beside || marks.size() > 1) (void)unit.conn(check);
    platform::PgConn& tx = *unit.tx;
    write_marks(tx, marks, cancel, beside);
    for (const auto& key : sorted) {
        const sink::postgres::LeaseTable lease(split_key(key).schema);
        const bool extend = due(key);
        bool held = false;
        try {
            if (beside) {
                const lease::Watermark& mark = marks[*beside];
                const std::string position = lease::stored_value(mark);
                const std::string rows = std::to_string(mark.rows);
                const auto bare = naming::pg_state_keys(mark.dest_table).first;
                std::vector<platform::PgParam> params{bare, mark.source_id, "_lsn", position, "log_based", rows, key,
                                                      token};
                if (extend) params.emplace_back(ttl_);
                const std::string sql = sink::postgres::StateTable(parts_of(mark.dest_table).schema)
                                            .upsert_beside_sql(lease.proof_sql(extend, 7));
                const platform::PgConn::Batched state{sql, params};
                held = sink::postgres::StateTable::held_count(unit.send_held({&state, 1}, check).at(0)) == 1;
            } else {
                held = lease.prove(tx, key, token, extend, ttl_, cancel);
            }
        } catch (const PgError& e) {
            if (e.is("42P01") || e.is("3F000")) throw lease::no_longer_holds(sorted);
            throw db_err(e);
        }
        if (!held) throw lease::no_longer_holds(sorted);
    }
    unit.prepared = true;
}

void PgStore::close_tx(PgUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                       const platform::CancelToken& cancel) {
    // A unit prepared ahead wrote these marks then.
    if (!unit.prepared) prepare_tx(unit, marks, token, cancel);
    const auto check = platform::check_of(cancel);
    platform::PgConn& tx = *unit.tx;
    try {
        tx.exec("COMMIT", check);
    } catch (const PgError& e) {
        throw db_err(e);
    }
    tx.keep_statements(false);
}

void PgStore::write_marks(platform::PgConn& tx, std::span<const lease::Watermark> marks,
                          const platform::CancelToken& cancel, std::optional<size_t> skip) const {
    for (size_t i = 0; i < marks.size(); ++i) {
        if (skip == i) continue;
        const lease::Watermark& mark = marks[i];
        const auto [bare, qualified] = naming::pg_state_keys(mark.dest_table);
        const sink::postgres::StateTable table(parts_of(mark.dest_table).schema);
        try {
            if (mark.kind == lease::Watermark::Kind::Clear) {
                table.clear(tx, bare, qualified, mark.source_id, cancel);
            } else if (mark.kind == lease::Watermark::Kind::Keep) {
                table.keep(tx, mark.source_id, mark.text, cancel);
            } else {
                const std::string position = lease::stored_value(mark);
                table.upsert(tx, {bare, mark.source_id, "_lsn", position, "log_based", static_cast<int64_t>(mark.rows)},
                             cancel);
            }
        } catch (const PgError& e) {
            throw db_err(e);
        }
    }
}

lease::TableGuard PgStore::guard(std::string_view table) {
    auto parts = parts_of(table);
    size_t limit = sink::postgres::kPgNameLimit;
    {
        const std::lock_guard lock(parts_mu_);
        if (auto it = name_limits_.find(table); it != name_limits_.end()) limit = it->second;
    }
    return {std::make_unique<sink::PgGuard>(apply_, std::move(parts.schema), limit), std::move(parts.table)};
}

std::string PgStore::lease_key(std::string_view table) const { return join_key(parts_of(table)); }

void PgStore::lease_open(std::span<const std::string> keys, std::string_view token,
                         const platform::CancelToken& cancel) {
    for (const auto& [schema, group] : by_schema(keys)) {
        const sink::postgres::LeaseTable table(schema);
        try {
            if (table.create(apply_, cancel)) {
                const std::lock_guard lock(parts_mu_);
                made_lease_.emplace(schema);
            }
        } catch (const PgError& e) {
            throw Error::transfer("lease table: " + std::string(e.what()));
        }
        try {
            table.open(apply_, group, token, ttl_, cancel);
        } catch (const PgError& e) {
            throw Error::transfer("lease open: " + std::string(e.what()));
        }
    }
}

uint64_t PgStore::lease_renew(std::span<const std::string> keys, std::string_view token,
                              const platform::CancelToken& cancel) {
    uint64_t renewed = 0;
    for (const auto& [schema, group] : by_schema(keys)) {
        try {
            renewed += sink::postgres::LeaseTable(schema).renew(lease_, group, token, ttl_, cancel);
        } catch (const PgError& e) {
            throw Error::transfer("lease renew: " + std::string(e.what()));
        }
    }
    return renewed;
}

std::vector<std::string> PgStore::lease_unclaimed(std::string_view token, const platform::CancelToken& cancel) {
    std::vector<std::string> out;
    for (const auto& schema : schemas()) {
        try {
            for (auto& key : sink::postgres::LeaseTable(schema).unclaimed(lease_, token, cancel))
                out.push_back(std::move(key));
        } catch (const PgError& e) {
            throw Error::transfer("lease read: " + std::string(e.what()));
        }
    }
    return out;
}

void PgStore::close_run(std::string_view, const platform::CancelToken&) {
    // Nothing belongs to a PostgreSQL run as a whole; its claims are closed
    // table by table through the guard store.
}

void PgStore::take_back_made(const platform::CancelToken& cancel) noexcept {
    std::set<std::string, std::less<>> lease;
    std::set<std::string, std::less<>> state;
    {
        const std::lock_guard lock(parts_mu_);
        lease.swap(made_lease_);
        state.swap(made_state_);
        for (const std::string& schema : state) state_ready_.erase(schema);
    }
    for (const std::string& schema : state)
        sink::postgres::drop_if_empty(apply_, sink::postgres::StateTable(schema).name(), cancel);
    for (const std::string& schema : lease)
        sink::postgres::drop_if_empty(apply_, sink::postgres::LeaseTable(schema).name(), cancel);
}

std::map<std::string, std::vector<std::string>> by_schema(std::span<const std::string> names) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& name : names) out[split_key(name).schema].push_back(name);
    return out;
}

std::string lease_table(std::string_view schema) { return sink::postgres::LeaseTable(schema).name(); }

}  // namespace quarry::logbased
