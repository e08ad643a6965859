/*
 * Picks the change store for a destination URL and holds the behaviour that stores share. The
 * URL's scheme leads to a registry record, whose ops table supplies the builder, the sizing and
 * the capability answers. Connecting builds the store, sizes it and then binds it to that table,
 * which the small predicates read from then on. Steps that a store may lack have base bodies that
 * throw, and the helpers at the end build the refusals and pick names and window slices.
 */
#include "core/logbased/change_store.h"

#include <variant>

#include "core/common/pending.h"
#include "core/common/scheme.h"
#include "core/common/source_identity.h"
#include "core/logbased/group_run.h"

namespace quarry::logbased {

// Null covers two cases that callers cannot tell apart here: a scheme with no record, and a record
// that has no change store.
const ChangeStoreOps* change_store_of(std::string_view scheme) noexcept {
    const quarry::scheme::Record* record = quarry::scheme::find(scheme);
    return record == nullptr ? nullptr : record->change_store;
}

std::optional<run::Sizing> sizing_of(std::string_view scheme) noexcept {
    const ChangeStoreOps* ops = change_store_of(scheme);
    if (ops == nullptr) return std::nullopt;
    return ops->sizing;
}

ChangelogTake changelog_of(std::string_view scheme) noexcept {
    const ChangeStoreOps* ops = change_store_of(scheme);
    return ops == nullptr ? ChangelogTake::No : ops->changelog;
}

// Looks the record up itself instead of calling change_store_of, because the record's name is
// needed further down. Throws InvalidInput for a scheme without a change store.
std::shared_ptr<ChangeStore> ChangeStore::connect(std::string_view url, const run::CallSettings& settings,
                                                  const platform::CancelToken& cancel) {
    const quarry::scheme::Record* record = quarry::scheme::find(run::scheme(url));
    const ChangeStoreOps* ops = record == nullptr ? nullptr : record->change_store;
    if (ops == nullptr) {
        // The schemes offered in the message come from the registry, so a record that gains a
        // change store shows up here without an edit.
        std::vector<std::string> kept;
        for (const quarry::scheme::Record* r :
             quarry::scheme::listed([](const quarry::scheme::Record& r) { return r.change_store != nullptr; })) {
            kept.emplace_back(r->name);
        }
        throw Error::invalid_input("log_based: unsupported destination scheme '" + run::shown_scheme(url) +
                                   "' — use " + quarry::scheme::spoken(kept, "or"));
    }
    // A record may have an ops table but no builder. This call has to leave by throwing, since the
    // next line calls through the pointer.
    if (ops->build == nullptr) pending::destination(record->name);
    BuiltStore built = ops->build(url, settings, run::apply_lanes(ops->sizing, settings.apply_lanes), cancel);
    // Sized with the lane count the builder gave back, which need not be the one passed to it.
    built.store->size_as(ops->sizing, built.lanes, ops->units);
    // Until this runs the store answers from kUnconnected, so code inside the builder cannot rely
    // on the capability predicates.
    built.store->answer_as(*ops);
    return std::move(built.store);
}

namespace {

// The answers of a store no record connected (one a test builds itself).
constexpr ChangeStoreOps kUnconnected{};

}  // namespace

// ops_ starts at a static table rather than null, which lets the predicates dereference it
// unchecked.
ChangeStore::ChangeStore() noexcept : ops_(&kUnconnected) {}

// Keeps the address of `ops`, not a copy, so the table must outlive the store. The type fit is
// fetched once here and is null when the table has no function for it.
void ChangeStore::answer_as(const ChangeStoreOps& ops) noexcept {
    ops_ = &ops;
    type_fit_ = ops.pg_type_fit == nullptr ? nullptr : ops.pg_type_fit();
}

bool ChangeStore::computes_generated() const noexcept { return ops_->computes_generated; }
bool ChangeStore::keeps_zero_dates() const noexcept { return ops_->keeps_zero_dates; }
bool ChangeStore::text_holds_nul() const noexcept { return ops_->text_holds_nul; }
bool ChangeStore::takes_binary_values() const noexcept { return ops_->takes_binary_values; }
bool ChangeStore::keeps_identity() const noexcept { return ops_->keeps_identity; }

std::string ChangeStore::own_origin(std::string_view url) const { return source_origin(url); }

std::string ChangeStore::refit_reload(std::string_view /*table*/) const { return std::string(kReloadRemedy); }
bool ChangeStore::reads_back() const noexcept { return ops_->reads_back; }
bool ChangeStore::applies_parts_in_place() const noexcept { return ops_->applies_parts_in_place; }
bool ChangeStore::marks_alone_cost() const noexcept { return ops_->marks_alone_cost; }
bool ChangeStore::unit_spans_tables() const noexcept { return ops_->unit_spans_tables; }

// ReplicaOnly depends on the store's mode: with a change log the answer is false, without one
// true. A value outside the three cases counts as false.
bool ChangeStore::applies_in_parts() const noexcept {
    switch (ops_->applies_in_parts) {
        case InParts::Never: return false;
        case InParts::ReplicaOnly: return !changelog();
        case InParts::Always: return true;
    }
    return false;
}

std::optional<uint64_t> ChangeStore::stored_position(std::string_view table, std::string_view source_id,
                                                     const platform::CancelToken& cancel) {
    // Each store reads the row its own way and names the table its own way
    // in the refusals; the position is always taken out by the shared rule.
    return naming::cdc_watermark(table, read_state(table, source_id, cancel));
}

// The presence of `changelog` picks the finish. The replica branch is not given `position` or
// `source_id`, and the change-log branch is not given `rows`; the returned watermark carries all
// three for the caller.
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

// Reached when a store does not override it; throwing keeps the window from being taken as
// applied.
std::vector<Applied> ChangeStore::apply_group(ChangeUnit& /*unit*/, std::span<const Member> /*members*/,
                                              const DrainOutcome& /*window*/, size_t /*lanes*/,
                                              const platform::CancelToken& /*cancel*/) {
    throw unit_mismatch();
}

void ChangeStore::prepare_close(ChangeUnit& /*unit*/, std::span<const lease::Watermark> /*marks*/,
                                std::string_view /*token*/, const platform::CancelToken& /*cancel*/) {
    throw unit_mismatch();
}

// finish_member ends here when it is given a change log on a store that has no such finish.
void ChangeStore::changelog_finish(ChangeUnit& /*unit*/, std::string_view /*table*/, std::string_view /*source_id*/,
                                   std::span<const std::string> /*key_columns*/, uint64_t /*position*/,
                                   const ChangelogDdl& /*ddl*/, const platform::CancelToken& /*cancel*/) {
    throw changelog_not_here();
}

// Throws if the table's slice is not a replica one. The slice is a local, so the pointer it holds
// is what goes out, with no null check.
const TableWindow<Collapsed>* replica_part(const DrainOutcome& window, std::string_view source_table) {
    const WindowSlice slice = window.slice(source_table);
    const auto* replica = std::get_if<ReplicaSlice>(&slice);
    if (replica == nullptr) throw changelog_not_here();
    return replica->table;
}

// Cuts at the last dot: "a.b.orders" gives "orders", and "orders" comes back whole. The result
// views the caller's characters and must not outlive them.
std::string_view short_name(std::string_view table) noexcept {
    const size_t dot = table.rfind('.');
    return dot == std::string_view::npos ? table : table.substr(dot + 1);
}

// Builds the error without comparing the keys or throwing; both are left to the caller. Columns
// are listed in the order given, so {id, region} reads "id, region".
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
