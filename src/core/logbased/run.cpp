#include "core/logbased/run.h"

#include <array>
#include <type_traits>

#include "core/common/error.h"
#include "core/common/scheme.h"
#include "core/common/overloaded.h"
#include "core/common/pending.h"
#include "core/common/state_row.h"
#include "core/logbased/dest_my/apply.h"
#include "core/logbased/dest_pg/apply.h"
#include "core/logbased/group_run.h"
#include "core/logbased/dest_pg/dest.h"
#include "core/logbased/run_sizing.h"

namespace quarry::logbased {
namespace {

// The change stores: the scheme (as its record names it, aliases folded)
// and the kind it selects.
struct SchemeRow {
    std::string_view name;
    DestKind kind;
};
constexpr std::array<SchemeRow, 5> kSchemes = {{
    {"postgres", DestKind::Pg},
    {"clickhouse", DestKind::Ch},
    {"mysql", DestKind::My},
    {"iceberg", DestKind::Ice},
    {"bigquery", DestKind::Bq},
}};

}  // namespace

// Every operation below visits the store with one arm per built kind, so a
// kind added to `Dest::Store` without its arm fails to compile.

std::string_view short_name(std::string_view table) noexcept {
    const size_t dot = table.rfind('.');
    return dot == std::string_view::npos ? table : table.substr(dot + 1);
}

Error other_primary_key(std::string_view table, std::span<const std::string> existing,
                        std::span<const std::string> source_key) {
    const auto joined = [](std::span<const std::string> items) {
        std::string out;
        for (const auto& s : items) {
            if (!out.empty()) out += ", ";
            out += s;
        }
        return out;
    };
    return Error::invalid_input("log_based: " + std::string(table) + " already has PRIMARY KEY (" + joined(existing) +
                                ") but the source's key is (" + joined(source_key) +
                                ") — the drain would apply updates against the wrong identity. Drop the "
                                "destination table (or its constraint) and re-run.");
}

Error unit_mismatch() { return Error::transfer("internal: unit/dest mismatch"); }

Error changelog_not_here() {
    return Error::invalid_input(
        "log_based: changelog=True lands in ClickHouse and BigQuery — Postgres, MySQL and Iceberg "
        "destinations stay replicas (changelog=False)");
}

std::shared_ptr<Dest> Dest::connect(std::string_view url, const run::CallSettings& settings,
                                    const platform::CancelToken& cancel) {
    const std::string_view name = quarry::scheme::fold(run::scheme(url));
    const SchemeRow* row = nullptr;
    for (const auto& r : kSchemes) {
        if (r.name == name) row = &r;
    }
    if (row == nullptr) {
        throw Error::invalid_input("log_based: unsupported destination scheme '" +
                                   run::shown_scheme(url) +
                                   "' — use postgres, clickhouse, mysql, bigquery or iceberg");
    }
    switch (row->kind) {
        case DestKind::Pg: {
            const size_t lanes = run::apply_lanes(DestKind::Pg, settings.apply_lanes);
            std::shared_ptr<PgStore> store = PgStore::connect(std::string(url), {lanes, settings.lease_ttl}, cancel);
            // The server may have had room for fewer lanes than were asked for.
            const size_t served = store->lanes();
            return std::make_shared<Dest>(Store(std::move(store)), served);
        }
        case DestKind::My:
            return std::make_shared<Dest>(Store(dest_my::MyDest::connect(url, settings.lease_ttl)),
                                          run::apply_lanes(DestKind::My, settings.apply_lanes));
        // A kind this build lacks is refused; its constructor takes the place
        // of its case here.
        case DestKind::Ch:
        case DestKind::Ice:
        case DestKind::Bq:
            break;
    }
    pending::destination(row->name);
}

DestKind Dest::kind() const noexcept {
    return std::visit(Overloaded{[](const std::shared_ptr<PgStore>&) { return DestKind::Pg; },
                                 [](const std::shared_ptr<dest_my::MyDest>&) { return DestKind::My; }}, store_);
}

uint64_t Dest::cdc_window_bytes() const { return run::window_bytes(kind()); }

// ---- fencing and claims ----

lease::TableGuard Dest::guard(std::string_view table) {
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) { return s->guard(table); },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) { return s->guard(table); }},
                      store_);
}

std::string Dest::lease_key(std::string_view table) const {
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) { return s->lease_key(table); },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) { return s->lease_key(table); }},
                      store_);
}

void Dest::lease_open(std::span<const std::string> keys, std::string_view token,
                      const platform::CancelToken& cancel) {
    std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) { s->lease_open(keys, token, cancel); },
                          [&](const std::shared_ptr<dest_my::MyDest>& s) { s->lease_open(keys, token, cancel); }},
               store_);
}

uint64_t Dest::lease_renew(std::span<const std::string> keys, std::string_view token,
                           const platform::CancelToken& cancel) {
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) {
                          return s->lease_renew(keys, token, cancel);
                      },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) { return s->lease_renew(keys, token, cancel); }},
                      store_);
}

std::vector<std::string> Dest::lease_unclaimed(std::string_view token,
                                               const platform::CancelToken& cancel) {
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) {
                          return s->lease_unclaimed(token, cancel);
                      },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) { return s->lease_unclaimed(token, cancel); }},
                      store_);
}

void Dest::close_run(std::string_view token, const platform::CancelToken& cancel) {
    std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) { s->close_run(token, cancel); },
                          [&](const std::shared_ptr<dest_my::MyDest>& s) { s->close_run(token, cancel); }}, store_);
}

Unit Dest::open_unit(std::span<const std::string> keys, std::string_view token,
                     const platform::CancelToken& cancel) {
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) {
                          return Unit(s->open_unit(keys, token, cancel));
                      },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) { return Unit(s->open_unit(keys, token, cancel)); }},
                      store_);
}

void Dest::close_unit(Unit unit, std::span<const lease::Watermark> marks, std::string_view token,
                      const platform::CancelToken& cancel) {
    std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) {
                   PgUnit* u = unit.get<PgUnit>();
                   if (u == nullptr) throw unit_mismatch();
                   s->close_unit(std::move(*u), marks, token, cancel);
               },
                          [&](const std::shared_ptr<dest_my::MyDest>& s) {
                              dest_my::MyTx* u = unit.get<dest_my::MyTx>();
                              if (u == nullptr) throw unit_mismatch();
                              s->close_unit(std::move(*u), marks, token, cancel);
                          }},
               store_);
}

bool Dest::serial_closes() const noexcept { return kind() == DestKind::Bq; }

// ---- state and prechecks ----

void Dest::resolve_names(std::span<const std::string> tables, const platform::CancelToken& cancel) {
    std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) {
                   dest_pg::resolve_names(*s, tables, cancel);
               },
                          [](const std::shared_ptr<dest_my::MyDest>&) {}},
               store_);
}

std::optional<uint64_t> Dest::read_state(std::string_view table, std::string_view source_id,
                                         const platform::CancelToken& cancel) {
    // Each arm reads the row its own way and names the table its own way in
    // the refusals; the position is always taken out by the shared rule.
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) {
                          return naming::cdc_watermark(table, s->read_state(table, source_id, cancel));
                      },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) {
                                     return naming::cdc_watermark(table, s->read_state(table, source_id, cancel));
                                 }},
                      store_);
}

std::vector<DestColumn> Dest::columns_of(std::string_view table, const platform::CancelToken& cancel) {
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>& s) { return dest_pg::columns_of(*s, table, cancel); },
                                 [&](const std::shared_ptr<dest_my::MyDest>& s) { return s->columns_of(table, cancel); }},
                      store_);
}

void Dest::precheck_mode(std::string_view /*table*/, bool /*changelog*/,
                         const platform::CancelToken& /*cancel*/) {
    // A PostgreSQL or MySQL target is always a replica and needs no look.
    std::visit(Overloaded{[](const std::shared_ptr<PgStore>&) {}, [](const std::shared_ptr<dest_my::MyDest>&) {}},
               store_);
}

void Dest::validate_changelog_ddl(std::string_view /*table*/,
                                  std::optional<std::string_view> /*partition_by*/,
                                  std::optional<std::string_view> /*order_by*/,
                                  const platform::CancelToken& /*cancel*/) {
    // Only the changelog destinations take these clauses.
    std::visit(Overloaded{[](const std::shared_ptr<PgStore>&) {}, [](const std::shared_ptr<dest_my::MyDest>&) {}},
               store_);
}

// ---- bootstrap ----

lease::Watermark Dest::bootstrap_finish(Unit& unit, std::string_view table,
                                        std::string_view source_id,
                                        std::span<const std::string> key_columns, uint64_t position,
                                        uint64_t rows, bool changelog,
                                        std::optional<std::string_view> /*partition_by*/,
                                        std::optional<std::string_view> /*order_by*/,
                                        const platform::CancelToken& cancel) {
    // The changelog destinations' finishes come first; every other pairing
    // with changelog on is refused before the unit is even looked at.
    if (changelog) throw changelog_not_here();
    std::visit(Overloaded{[&](const std::shared_ptr<PgStore>&) {
                   PgUnit* u = unit.get<PgUnit>();
                   if (u == nullptr) throw unit_mismatch();
                   dest_pg::add_primary_key(*u, table, key_columns, cancel);
               },
                          [&](const std::shared_ptr<dest_my::MyDest>& s) {
                              dest_my::MyTx* u = unit.get<dest_my::MyTx>();
                              if (u == nullptr) throw unit_mismatch();
                              s->bootstrap_finish(*u, table, key_columns, cancel);
                          }},
               store_);
    return lease::Watermark::set(std::string(table), std::string(source_id), position, rows);
}

// ---- window apply ----

Applied Dest::apply(Unit& unit, std::string_view dest_table, std::string_view source_table,
                    std::string_view source_id, const DrainOutcome& window,
                    const resolve::Source* /*refetch*/, const platform::CancelToken& cancel) {
    const WindowSlice slice = window.slice(source_table);
    const auto* replica = std::get_if<ReplicaSlice>(&slice);
    if (replica == nullptr) throw changelog_not_here();
    return std::visit(Overloaded{[&](const std::shared_ptr<PgStore>&) {
                          PgUnit* u = unit.get<PgUnit>();
                          if (u == nullptr) throw unit_mismatch();
                          return dest_pg::apply_unit(*u, dest_table, source_id, replica->table,
                                                     window.start, window.end, cancel);
                      },
                                 [&](const std::shared_ptr<dest_my::MyDest>&) {
                                     dest_my::MyTx* u = unit.get<dest_my::MyTx>();
                                     if (u == nullptr) throw unit_mismatch();
                                     return dest_my::apply_unit(*u, dest_table, source_id, replica->table, window.end,
                                                                cancel);
                                 }},
                      store_);
}

std::vector<Applied> Dest::apply_group(Unit& /*unit*/, std::span<const Member> /*members*/,
                                       const DrainOutcome& /*window*/, size_t /*lanes*/,
                                       const platform::CancelToken& /*cancel*/) {
    // Only a BigQuery destination applies a window as one group.
    throw unit_mismatch();
}

void Dest::settle(std::string_view /*dest_table*/, std::string_view /*source_id*/,
                  bool /*committed*/) {
    // Only the destinations that receive a change log keep replay
    // bookkeeping; PostgreSQL and MySQL have none.
    std::visit(Overloaded{[](const std::shared_ptr<PgStore>&) {}, [](const std::shared_ptr<dest_my::MyDest>&) {}},
               store_);
}

}  // namespace quarry::logbased
