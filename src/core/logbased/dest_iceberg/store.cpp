/*
 * Turns applied change windows into catalog commits. An apply unit opened here collects one
 * table's window through `stage`, and the table changes only when `close_tx` takes the unit back
 * with the watermarks and commits. Both `apply` and `close_tx` compare the unit's connection
 * pointer with the store's own, so a unit must be closed by the store that opened it. The
 * read-back source and the recorded lease claims are shared state, each behind its own mutex.
 */
#include "core/logbased/dest_iceberg/store.h"

#include <utility>

#include "core/common/progress.h"
#include "core/common/source_identity.h"
#include "core/logbased/dest_iceberg/apply.h"
#include "core/sink/iceberg/iceberg.h"

namespace quarry::logbased::dest_iceberg {

namespace {

// The namespace property that holds what the destination is known by.
constexpr std::string_view kIdentityProperty = "quarry.destination";

}  // namespace

// Storing lags one part behind: with parts A, B and C, A is only parked, the call for B stores A's
// files, the call for C stores B's, and C stays in memory for the close to commit. A window that
// came whole therefore stores nothing here.
void IceUnit::stage(std::string_view table, ice::CdcBound bound, size_t key_index, ice::CdcWindow window,
                    const platform::CancelToken& cancel) {
    if (!staged_) {
        staged_.emplace(Staged{std::move(bound), std::string(table), std::move(window), key_index, {}});
        return;
    }
    // The names are compared exactly as received, so one table must be spelled the same way for
    // all its parts.
    if (staged_->table != table)
        throw Error::transfer("internal: " + std::string(table) + ": a second window staged in one unit (it holds " +
                              staged_->table + ")");
    // Every part's files carry the field ids of the columns it was written
    // with, and the commit declares one schema for all of them.
    const ice::CdcBound& first = staged_->bound;
    // Checked before anything is stored or replaced, so a refused part leaves the unit holding
    // what it held.
    if (bound.metadata.current_schema_id != first.metadata.current_schema_id || bound.names != first.names ||
        bound.field_ids != first.field_ids || key_index != staged_->key_index)
        throw Error::invalid_input("log_based: iceberg table '" + bound.table +
                                   "' changed its schema while a transaction too big to hold in memory was applied "
                                   "in parts — nothing of it was committed; re-run to take it again");
    // The parked part has to be stored through its own bound before the next two lines overwrite
    // both. If storing throws, that part is still the staged one. `key_index` needs no update
    // because the check above proved it equal.
    staged_->earlier.push_back(staged_->bound.store_part(staged_->window, staged_->key_index, cancel));
    staged_->bound = std::move(bound);
    staged_->window = std::move(window);
}

// Schemas are ignored on both sides: "public.orders" matches a mark for "sales.orders", since both
// shorten to "orders".
std::optional<size_t> carrier(std::string_view table, std::span<const lease::Watermark> marks) {
    const std::string_view bare = short_name(table);
    for (size_t i = 0; i < marks.size(); ++i) {
        if (marks[i].kind == lease::Watermark::Kind::Set && short_name(marks[i].dest_table) == bare) return i;
    }
    return std::nullopt;
}

std::shared_ptr<IceStore> IceStore::connect(std::string_view url, std::optional<std::string_view> env_region,
                                            const platform::CancelToken& cancel) {
    return std::make_shared<IceStore>(ice::IcebergConn::parse(url, env_region, cancel));
}

std::optional<naming::StateRow> IceStore::read_state(std::string_view table, std::string_view source_id,
                                                     const platform::CancelToken& cancel) {
    const std::string_view bare = short_name(table);
    const std::optional<ice::TableMetadata> loaded = conn_.load_table(bare, cancel);
    if (!loaded) return std::nullopt;
    std::optional<naming::StateRow> row = ice::state_row_of(loaded->properties, source_id);
    // Only a table that holds a row for this source gets here, so a table without state leaves no
    // uuid behind.
    if (row) uuids_.check(bare, loaded->table_uuid);
    return row;
}

std::optional<std::string> IceStore::kept_identity(std::string_view /*table*/, const platform::CancelToken& cancel) {
    if (!conn_.keeps_namespace_properties()) return std::nullopt;
    const std::map<std::string, std::string> properties = conn_.namespace_properties(cancel);
    const auto found = properties.find(std::string(kIdentityProperty));
    // An empty property counts as none, so `keep_identity` will write over it.
    if (found == properties.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// Failing to keep the value does not fail the caller; it is reported and the close goes on.
// Cancellation is the exception.
void IceStore::keep_identity(std::string_view value, const platform::CancelToken& cancel) {
    if (!conn_.keeps_namespace_properties()) return;
    // The state is whole without it: only a fresh load through another
    // address then makes a slot of another name.
    const auto not_kept = [&](const Error& failure, bool warning) {
        progress::warn_or_note(
            "log_based: the catalog did not keep the property " + std::string(kIdentityProperty) +
                " of namespace " + conn_.namespace_name() + " (" + failure.message() +
                "), by which every address of this destination names the source's slots alike: a fresh load "
                "through another address makes a slot of another name, and the refusal that asks for it names the "
                "slot and publication to drop",
            warning);
    };
    try {
        // A value already there wins and is never replaced, even when it differs from `value`.
        if (kept_identity({}, cancel)) return;
        const auto refused =
            conn_.set_namespace_properties({{std::string(kIdentityProperty), std::string(value)}}, cancel);
        if (!refused) return;
        // A catalog without the call says so at every call: a note. One that
        // refuses this login (403) or failed is warned of.
        const uint16_t status = refused->status;
        // The flag is true for a warning: 404, 405, 406 and 501 give false and so a note, while
        // 403 or 500 gives true.
        not_kept(refused->failure, !(status == 404 || status == 405 || status == 406 || status == 501));
    } catch (const Error& e) {
        // Cancellation must reach the caller; swallowed here, it would let the close go on to its
        // commits.
        if (e.kind() == ErrorKind::Cancelled) throw;
        not_kept(e, true);
    }
}

std::string IceStore::own_origin(std::string_view url) const {
    std::string out = source_origin(url);
    char sep = '?';
    const auto add = [&](std::string_view key, std::string_view value) {
        out += sep;
        out += key;
        out += '=';
        out += ice::enc_q(value);
        sep = '&';
    };
    // base_url is "scheme://host[:port][/base]".
    const std::string& root = conn_.base_url();
    const size_t scheme_end = root.find("://");
    const size_t path = scheme_end == std::string::npos ? std::string::npos : root.find('/', scheme_end + 3);
    if (path != std::string::npos) add("base", std::string_view(root).substr(path + 1));
    if (!conn_.prefix().empty()) add("prefix", conn_.prefix());
    return out;
}

std::string IceStore::refit_reload(std::string_view table) const {
    return dest_iceberg::refit_reload(conn_.namespace_name() + "." + std::string(short_name(table)));
}

std::vector<DestColumn> IceStore::columns_of(std::string_view table, const platform::CancelToken& cancel) {
    const std::optional<ice::TableMetadata> loaded = conn_.load_table(short_name(table), cancel);
    // A missing table gives an empty list, not an error.
    if (!loaded) return {};
    std::vector<DestColumn> out;
    for (const ice::NestedField& f : loaded->current_schema().fields) {
        DestColumn c;
        c.name = f.name;
        c.type_text = ice::type_text(f.type);
        out.push_back(std::move(c));
    }
    return out;
}

void IceStore::bootstrap_finish(ChangeUnit& unit, std::string_view /*table*/, std::span<const std::string> key_columns,
                                const platform::CancelToken& /*cancel*/) {
    (void)unit_as<IceUnit>(unit);
    // The column types are not known at this point, so only the count is checked and the refusal
    // gets an empty type list.
    if (key_columns.size() != 1) throw key_refusal(key_columns, {});
}

void IceStore::check_source_key(std::span<const std::string> key_columns, std::span<const uint32_t> key_types) const {
    // The order matters: the size tests come first so that `key_types[0]` is read only when it
    // exists.
    if (key_columns.size() != 1 || key_types.size() != 1 || !key_kind_known(key_types[0]))
        throw key_refusal(key_columns, key_types);
}

void IceStore::read_back_from(std::shared_ptr<const resolve::Source> source) {
    const std::lock_guard lock(source_mu_);
    source_ = std::move(source);
}

Applied IceStore::apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                        std::string_view source_id, const DrainOutcome& window, const platform::CancelToken& cancel) {
    IceUnit& own = unit_as<IceUnit>(unit);
    if (own.conn_ != &conn_) throw unit_mismatch();
    std::shared_ptr<const resolve::Source> source;
    {
        // The pointer is copied under the lock and used after it is released. The copy keeps the
        // source alive through the whole apply, even if `read_back_from` replaces it meanwhile,
        // and the lock is not held during the slow work.
        const std::lock_guard lock(source_mu_);
        source = source_;
    }
    return apply_unit(own, dest_table, source_id, replica_part(window, source_table), window.end, window.binary,
                      source_table, source.get(), cancel);
}

IceUnit IceStore::open_tx(std::span<const std::string> /*keys*/, std::string_view /*token*/,
                          const platform::CancelToken& /*cancel*/) {
    return IceUnit(conn_, uuids_);
}

void IceStore::close_tx(IceUnit unit, std::span<const lease::Watermark> marks, std::string_view /*token*/,
                        const platform::CancelToken& cancel) {
    if (unit.conn_ != &conn_) throw unit_mismatch();
    // Moving from an optional leaves it engaged, so the exchange is what really empties the unit.
    std::optional<Staged> staged = std::exchange(unit.staged_, std::nullopt);
    std::optional<size_t> carried;
    if (staged) {
        // Looked up before the first write, so a staged window without its mark ends the close
        // with nothing committed.
        carried = carrier(staged->table, marks);
        if (!carried)
            throw Error::transfer("internal: " + staged->table + ": a staged window closed without its watermark");
    }
    // What the destination is known by goes first, so that no state stands
    // without it.
    for (const lease::Watermark& mark : marks)
        if (mark.kind == lease::Watermark::Kind::Keep) keep_identity(mark.text, cancel);
    for (size_t i = 0; i < marks.size(); ++i) {
        const lease::Watermark& mark = marks[i];
        const std::string bare(short_name(mark.dest_table));
        if (mark.kind == lease::Watermark::Kind::Keep) continue;
        if (mark.kind == lease::Watermark::Kind::Clear) {
            ice::cdc_clear_watermark(conn_, bare, mark.source_id, cancel);
        } else if (carried && *carried == i) {
            // The window is consumed whatever the commit gives.
            const Staged window = std::move(*staged);
            staged.reset();
            // Earlier parts, last part and watermark go in together, so the stored position cannot
            // get ahead of the rows.
            window.bound.cdc_commit(window.earlier, window.window, mark, window.key_index, cancel);
        } else {
            // Takes the marks that carry no files. With a window staged for "a" and Set marks for
            // "a" and "b", the first goes with the commit above and the second comes here.
            ice::cdc_set_watermark(conn_, bare, mark.source_id, lease::stored_value(mark), uuids_, cancel);
        }
    }
}

lease::TableGuard IceStore::guard(std::string_view table) {
    return {std::make_unique<Unguarded>(), std::string(table)};
}

void IceStore::lease_open(std::span<const std::string> keys, std::string_view token,
                          const platform::CancelToken& /*cancel*/) {
    // A span does not own its strings, so they are copied, and before the lock is taken to keep it
    // short.
    std::vector<std::string> copy(keys.begin(), keys.end());
    const std::lock_guard lock(opened_mu_);
    opened_.insert_or_assign(std::string(token), std::move(copy));
}

uint64_t IceStore::lease_renew(std::span<const std::string> keys, std::string_view /*token*/,
                               const platform::CancelToken& /*cancel*/) {
    // Claims live in this process only, so every key asked for counts as renewed.
    return keys.size();
}

std::vector<std::string> IceStore::lease_unclaimed(std::string_view token, const platform::CancelToken& /*cancel*/) {
    const std::lock_guard lock(opened_mu_);
    const auto found = opened_.find(token);
    if (found == opened_.end()) return {};
    // Returns a copy; the record itself stays until `close_run` removes it.
    return found->second;
}

void IceStore::close_run(std::string_view token, const platform::CancelToken& /*cancel*/) {
    const std::lock_guard lock(opened_mu_);
    // The map's transparent comparison lets `find` take the view without building a string. A
    // token that is unknown or already closed is ignored.
    const auto found = opened_.find(token);
    if (found != opened_.end()) opened_.erase(found);
}

}  // namespace quarry::logbased::dest_iceberg
