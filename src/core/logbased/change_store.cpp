#include "core/logbased/change_store.h"

#include <array>
#include <variant>

#include "core/common/pending.h"
#include "core/common/scheme.h"
#include "core/common/run_context.h"
#include "core/logbased/dest_bq/store.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_iceberg/store.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/dest_pg/store.h"
#include "core/logbased/group_run.h"

namespace quarry::logbased {
namespace {

// A store as its builder made it, with the lanes it serves.
struct Built {
    std::shared_ptr<ChangeStore> store;
    size_t lanes = 1;
};
using Build = Built (*)(std::string_view url, const run::CallSettings& settings, size_t lanes,
                        const platform::CancelToken& cancel);

Built build_pg(std::string_view url, const run::CallSettings& settings, size_t lanes,
               const platform::CancelToken& cancel) {
    std::shared_ptr<PgStore> store = PgStore::connect(std::string(url), {lanes, settings.lease_ttl}, cancel);
    // The server may have had room for fewer lanes than were asked for.
    const size_t served = store->lanes();
    return {std::move(store), served};
}

Built build_my(std::string_view url, const run::CallSettings& settings, size_t lanes,
               const platform::CancelToken& /*cancel*/) {
    return {dest_my::MyDest::connect(url, settings.lease_ttl), lanes};
}

Built build_iceberg(std::string_view url, const run::CallSettings& /*settings*/, size_t lanes,
                    const platform::CancelToken& cancel) {
    const std::optional<std::string> region = run_context::settings().credentials.aws_region;
    return {
        dest_iceberg::IceStore::connect(url, region ? std::optional<std::string_view>(*region) : std::nullopt, cancel),
        lanes};
}

Built build_ch(std::string_view url, const run::CallSettings& settings, size_t lanes,
               const platform::CancelToken& /*cancel*/) {
    return {dest_ch::ChDest::connect(url, settings.lease_ttl), lanes};
}

Built build_bq(std::string_view url, const run::CallSettings& settings, size_t lanes,
               const platform::CancelToken& cancel) {
    return {dest_bq::BqStore::connect(url, settings.lease_ttl, cancel), lanes};
}

// The change stores: the scheme (as its record names it, aliases folded),
// the builder of its store (none: not built yet), its sizing, what it does
// with a changelog request and how its windows are spread over units.
struct SchemeRecord {
    std::string_view name;
    Build build;
    run::Sizing sizing;
    ChangelogTake changelog = ChangelogTake::No;
    WindowUnits units = WindowUnits::PerMember;
};
using Window = run::Sizing::Window;
using Lanes = run::Sizing::Lanes;
constexpr std::array<SchemeRecord, 5> kSchemes = {{
    {"postgres", build_pg, {Window::Shared, Lanes::One}, ChangelogTake::No},
    {"clickhouse", build_ch, {Window::Shared, Lanes::ByLimits}, ChangelogTake::PlainTable, WindowUnits::MarksAfter},
    {"mysql", build_my, {Window::Shared, Lanes::One}, ChangelogTake::No},
    {"iceberg", build_iceberg, {Window::Shared, Lanes::One}, ChangelogTake::No},
    {"bigquery", build_bq, {Window::Whole, Lanes::Jobs}, ChangelogTake::Yes, WindowUnits::Whole},
}};

const SchemeRecord* record_of(std::string_view folded) noexcept {
    for (const auto& r : kSchemes)
        if (r.name == folded) return &r;
    return nullptr;
}

}  // namespace

std::optional<run::Sizing> sizing_of(std::string_view scheme) noexcept {
    const SchemeRecord* row = record_of(quarry::scheme::fold(scheme));
    if (row == nullptr) return std::nullopt;
    return row->sizing;
}

ChangelogTake changelog_of(std::string_view scheme) noexcept {
    const SchemeRecord* row = record_of(quarry::scheme::fold(scheme));
    return row == nullptr ? ChangelogTake::No : row->changelog;
}

std::shared_ptr<ChangeStore> ChangeStore::connect(std::string_view url, const run::CallSettings& settings,
                                                  const platform::CancelToken& cancel) {
    const SchemeRecord* row = record_of(quarry::scheme::fold(run::scheme(url)));
    if (row == nullptr) {
        throw Error::invalid_input("log_based: unsupported destination scheme '" + run::shown_scheme(url) +
                                   "' — use postgres, clickhouse, mysql, bigquery or iceberg");
    }
    if (row->build == nullptr) pending::destination(row->name);
    Built built = row->build(url, settings, run::apply_lanes(row->sizing, settings.apply_lanes), cancel);
    built.store->size_as(row->sizing, built.lanes, row->units);
    return std::move(built.store);
}

std::optional<uint64_t> ChangeStore::stored_position(std::string_view table, std::string_view source_id,
                                                     const platform::CancelToken& cancel) {
    // Each store reads the row its own way and names the table its own way
    // in the refusals; the position is always taken out by the shared rule.
    return naming::cdc_watermark(table, read_state(table, source_id, cancel));
}

lease::Watermark ChangeStore::finish_member(ChangeUnit& unit, std::string_view table, std::string_view source_id,
                                            std::span<const std::string> key_columns, uint64_t position, uint64_t rows,
                                            const std::optional<ChangelogDdl>& changelog,
                                            const platform::CancelToken& cancel) {
    if (changelog) {
        changelog_finish(unit, table, source_id, key_columns, position, *changelog, cancel);
    } else {
        bootstrap_finish_loaded(unit, table, key_columns, rows, cancel);
    }
    return lease::Watermark::set(std::string(table), std::string(source_id), position, rows);
}

std::vector<Applied> ChangeStore::apply_group(ChangeUnit& /*unit*/, std::span<const Member> /*members*/,
                                              const DrainOutcome& /*window*/, size_t /*lanes*/,
                                              const platform::CancelToken& /*cancel*/) {
    throw unit_mismatch();
}

void ChangeStore::changelog_finish(ChangeUnit& /*unit*/, std::string_view /*table*/, std::string_view /*source_id*/,
                                   std::span<const std::string> /*key_columns*/, uint64_t /*position*/,
                                   const ChangelogDdl& /*ddl*/, const platform::CancelToken& /*cancel*/) {
    throw changelog_not_here();
}

const TableWindow<Collapsed>* replica_part(const DrainOutcome& window, std::string_view source_table) {
    const WindowSlice slice = window.slice(source_table);
    const auto* replica = std::get_if<ReplicaSlice>(&slice);
    if (replica == nullptr) throw changelog_not_here();
    return replica->table;
}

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

}  // namespace quarry::logbased
