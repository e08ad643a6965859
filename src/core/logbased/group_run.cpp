#include "core/logbased/group_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/common/scheme.h"
#include "core/common/urlerr.h"
#include "core/coord/tenure.h"
#include "core/logbased/bootstrap.h"
#include "core/logbased/follow.h"
#include "core/logbased/group.h"
#include "core/logbased/pg_group.h"
#include "core/logbased/pg_shape.h"
#include "core/logbased/pg_source_check.h"
#include "core/logbased/pg_slot.h"
#include "core/logbased/change_store.h"
#include "core/common/source_identity.h"
#include "core/wire/pg/pgconn.h"
#include "platform/pool.h"
#include "platform/task.h"

namespace quarry::logbased::run {

namespace {

constexpr std::string_view kOtherSource =
    "log_based needs a Postgres source (logical replication) or a MySQL source (binlog) — got '";
constexpr std::string_view kChangelogClickHouse =
    "log_based: changelog=True rebuilds the ClickHouse table itself and cannot carry engine= or on_cluster= "
    "through that rebuild yet — a Replicated table would come back as a local MergeTree. Drop those options, "
    "or use changelog=False";

// The group's control connections to the source: at most two, tested before
// use, none kept past half an hour.
platform::PgPool source_pool(std::string_view src, const platform::CancelToken& cancel) {
    platform::PgPoolOptions options;
    options.max_connections = 2;
    options.test_before_acquire = true;
    options.acquire_timeout = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(600);
    options.max_lifetime = std::chrono::seconds(1800);
    try {
        return platform::PgPool::open(std::string(src), std::move(options), platform::check_of(cancel));
    } catch (const platform::PgError& e) {
        if (e.kind() == platform::PgErrorKind::Cancelled) throw Error::cancelled(e.what());
        // As the bulk road's source says it: every database end that cannot
        // be reached or refuses the login reads alike.
        throw urlerr::connect_err("postgres source", src, e.what());
    }
}

// The value of a joined task, or its error thrown again; a task whose
// thread the system would not start says so rather than pass for cancelled.
template <class T>
T joined(platform::TaskResult<T> result) {
    if (result.ok()) return std::move(result.value());
    const platform::JoinError& e = result.error();
    if (e.payload) std::rethrow_exception(e.payload);
    if (!e.reason.empty()) throw Error::transfer("log_based: " + e.reason);
    throw Error::cancelled("the run was cancelled");
}

// Both ends of a group at once (a login each, neither waiting for the
// other); the destination's error first when both fail. `reach`: the
// destination proves it answers too, where connecting alone may not ask it.
GroupEndsPtr open_ends(const std::string& src, std::string_view dst, bool reach, const platform::CancelToken& cancel) {
    platform::Task<platform::PgPool> source = platform::Task<platform::PgPool>::spawn(
        cancel, [&src](const platform::CancelToken& c) { return source_pool(src, c); });
    std::exception_ptr dest_error;
    std::shared_ptr<ChangeStore> dest;
    try {
        dest = ChangeStore::connect(dst, cancel);
        if (reach) dest->reach(cancel);
    } catch (...) {
        dest_error = std::current_exception();
    }
    platform::TaskResult<platform::PgPool> reached = source.join(cancel);
    if (dest_error) std::rethrow_exception(dest_error);
    return std::make_shared<GroupEnds>(GroupEnds{joined(std::move(reached)), std::move(dest)});
}

template <class Shapes>
auto* shape_for(Shapes& shapes, std::string_view table) {
    decltype(&shapes.front()) found = nullptr;
    for (auto& s : shapes)
        if (s.table == table) found = &s;
    return found;
}

// The follow of a group with state, checked against the source's record of
// its bootstrap before and after it: a member made anew or whose partitions
// moved is refused before anything is read; a partition truncated alone is
// refused once the stream has been read past the run's start without the
// whole table's truncate that would explain its new storage.
GroupCounts follow_checked(std::string_view src, std::string_view slot, std::string_view publication,
                           const std::vector<TableCtx>& members, uint64_t resume, size_t groups,
                           const platform::PgPool& pool, lease::Tenure& tenure,
                           const std::shared_ptr<ChangeStore>& dest, bool changelog, wire::Walsender walsender,
                           const platform::CancelToken& cancel) {
    std::vector<TableShape> now;
    for (const TableCtx& m : members) now.push_back(read_shape(pool, m.qualified, m.relid, m.partitioned, cancel));
    std::optional<std::vector<TableShape>> record = read_record(pool, publication, cancel);
    const bool complete = record && std::all_of(members.begin(), members.end(), [&](const TableCtx& m) {
                              return shape_for(*record, m.qualified) != nullptr;
                          });
    if (!complete) {
        // A group bootstrapped before its record was kept: what the source
        // has now is what later runs are held to.
        write_record(pool, publication, now, cancel);
        record = now;
    }
    std::vector<std::set<uint32_t>> suspects;
    bool adopted = false;
    for (size_t i = 0; i < members.size(); ++i) {
        TableShape& recorded = *shape_for(*record, members[i].qualified);
        adopted |= adopt_new_parts(pool, recorded, now[i], cancel);
        if (auto refusal = identity_change(recorded, now[i])) throw *refusal;
        suspects.push_back(restored_parts(recorded, now[i]));
    }
    if (adopted) write_record(pool, publication, *record, cancel);

    // The partitions that a whole-table truncate the stream carried gave new
    // storage go into the record before the window holding it is applied, so
    // that a run stopped after that window does not hold them against the
    // next one; what they explain stays in the stream until it is applied.
    StreamSeen seen;
    std::vector<TableShape> kept = *record;
    const auto settle = [&](bool concluding) {
        bool changed = false;
        std::optional<Error> refusal;
        for (size_t i = 0; i < members.size(); ++i) {
            const TableCtx& m = members[i];
            // A table made anew while the run followed it: the new table's
            // rows reach the stream only once it is published again.
            if (concluding && !refusal)
                refusal = remade(*shape_for(kept, m.qualified), current_relid(pool, m.table, cancel));
            if (!m.partitioned) continue;
            TableShape& recorded = *shape_for(kept, m.qualified);
            const TableShape after = read_shape(pool, m.qualified, recorded.relid, true, cancel);
            if (adopt_new_parts(pool, recorded, after, cancel)) changed = true;
            const std::vector<PartShape> before = recorded.parts;
            std::optional<Error> found = identity_change(recorded, after);
            std::optional<Error> parts =
                settle_parts(recorded, after, seen.truncates[m.qualified], suspects[i], concluding);
            if (!found) found = std::move(parts);
            if (!refusal) refusal = std::move(found);
            for (size_t p = 0; p < before.size(); ++p)
                if (before[p].filenode != recorded.parts[p].filenode) changed = true;
        }
        if (changed) write_record(pool, publication, kept, cancel);
        return refusal;
    };
    seen.on_truncates = [&] { (void)settle(false); };

    std::optional<Error> failure;
    GroupCounts counts;
    try {
        counts =
            drain_group(src, slot, publication, members, resume, groups, pool, tenure, dest, changelog,
                        std::move(walsender), cancel, &seen);
    } catch (const Error& e) {
        failure = e;
    }
    try {
        // A partition truncated alone before the run began shows itself once
        // the stream has been read up to where the run began without the
        // whole-table truncate that would explain it.
        std::optional<Error> refusal = settle(!failure && seen.reached >= seen.target);
        if (!failure) failure = std::move(refusal);
    } catch (const Error& e) {
        if (!failure) failure = e;
    }
    if (failure) throw *failure;
    return counts;
}

// Under the lease: the stored states, the slot, the publication, then the
// bootstrap, the follow or the refusal of a torn group. A publication made
// here goes again when what follows fails: the next run makes it anew, and
// a start that failed leaves nothing behind at the source. A refusal met by
// the follow whose remedy is a fresh load says what that takes of the group.
GroupCounts lease_body(std::string_view src, std::string_view dst, const ProbedGroup& group, GroupSlot& slot,
                       size_t groups, const TransferOptions& opts, const platform::PgPool& pool,
                       lease::Tenure& tenure, const std::shared_ptr<ChangeStore>& dest, wire::Walsender stream,
                       const platform::CancelToken& cancel) {
    const std::vector<const MemberRecord*> records = records_of(group.members);
    const GroupState state = read_group_state(*dest, records, cancel);
    std::vector<TableCtx> members = group.members;
    for (size_t i = 0; i < members.size(); ++i) members[i].stored = state.stored[i].value_or(0);
    slot.settle(tenure, state, cancel);
    const bool made = slot.ensure_publication(cancel);
    try {
        if (state.fresh())
            return bootstrap_group(src, dst, slot, group.members, groups, opts, tenure, *dest, pool, std::move(stream),
                                   cancel);
        if (!state.whole()) throw slot.torn(state, cancel);
        try {
            return follow_checked(src, slot.name(), slot.publication(), members, *state.resume, groups, pool, tenure,
                                  dest, opts.changelog, std::move(stream), cancel);
        } catch (const Error& e) {
            if (!e.asks_reload()) throw;
            throw slot.for_reload(e, cancel);
        }
    } catch (...) {
        if (made) slot.drop_publication_quietly();
        throw;
    }
}

}  // namespace

GroupCounts run_postgres(std::string_view src, std::string_view dst, std::span<const std::string> tables, size_t groups,
                         const TransferOptions& opts, const platform::CancelToken& cancel, GroupEndsPtr ends) {
    wire::walsender::check_ssl_mode(src);
    if (!ends) ends = open_ends(std::string(src), dst, false, cancel);
    const std::shared_ptr<ChangeStore> dest = std::move(ends->dest);
    dest->set_changelog(opts.changelog);
    const platform::PgPool pool = std::move(ends->source);
    ends.reset();
    const ProbedGroup group = probe_group(pool, src, tables, opts.dest_table, cancel);
    // Before the bootstrap: its full load would copy the values, and every
    // change after it would leave them NULL.
    if (auto refusal = generated_refusal(group, dest->computes_generated())) throw *refusal;
    // Before the bootstrap too: a key the destination cannot follow by would
    // leave a loaded table that no window can ever update, and a column no
    // load there carries would fail the first load once the slot was made.
    for (size_t i = 0; i < group.members.size() && i < group.key_types.size(); ++i) {
        dest->check_source_key(group.members[i].keys, group.key_types[i]);
        dest->check_key_index(group.pub_tables[i].schema, group.pub_tables[i].name, group.key_columns[i]);
        dest->check_column_types(group.pub_tables[i].schema, group.pub_tables[i].name, group.typed_columns[i]);
    }
    // What both ends must give before anything is made at either: the
    // destination's login (claim and state tables, a first load), then the
    // source (the publication and the slot), whose check opens the stream.
    check_destination(*dest, records_of(group.members), cancel);
    GroupSlot slot(pool, *dest, group, dst);
    wire::Walsender stream = check_pg_source(pool, src, group, slot.foresee(cancel), cancel);
    return under_lease(
        dest, src, records_of(group.members),
        [&](GroupTenure& tenure) {
            return lease_body(src, dst, group, slot, groups, opts, pool, tenure, dest, std::move(stream), cancel);
        },
        cancel);
}

std::string_view scheme(std::string_view url) noexcept {
    const size_t at = url.find("://");
    return at == std::string_view::npos ? url : url.substr(0, at);
}

std::string shown_scheme(std::string_view url) {
    const std::string_view s = scheme(url);
    const bool plain = s.size() < url.size() && std::all_of(s.begin(), s.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '+' || c == '-' || c == '.';
                       });
    if (plain || url.empty()) return std::string(s);
    // The text before "://" may hold user-info; without "://" it is the whole URL.
    return s.size() < url.size() ? urlerr::hidden_length(s) : urlerr::sanitized(url);
}

Error other_source(std::string_view src) {
    return Error::invalid_input(std::string(kOtherSource) + shown_scheme(src) + "'");
}

void precheck_changelog(std::string_view dst, const TransferOptions& opts) {
    if (!opts.changelog) return;
    switch (changelog_of(run::scheme(dst))) {
        case ChangelogTake::Yes: return;
        case ChangelogTake::PlainTable:
            if (opts.engine || opts.on_cluster) throw Error::invalid_input(std::string(kChangelogClickHouse));
            return;
        case ChangelogTake::No: break;
    }
    throw changelog_not_here();
}

std::vector<GroupEndsPtr> check_call(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                     const TransferOptions& opts, const platform::CancelToken& cancel) {
    precheck_changelog(dst, opts);
    wire::walsender::check_ssl_mode(src);
    std::vector<GroupEndsPtr> ends{open_ends(std::string(src), dst, true, cancel)};
    // Before any group makes anything there: a login that lacks a privilege
    // would fail every group alike, each after its own start.
    ends.front()->dest->refuse_lacking(tables, cancel);
    return ends;
}

GroupCounts run_group(std::string_view src, std::string_view dst, std::span<const std::string> tables, size_t groups,
                      const TransferOptions& opts, const platform::CancelToken& cancel, GroupEndsPtr ends) {
    if (tables.empty()) throw Error::invalid_input("tables list is empty");
    precheck_changelog(dst, opts);
    const ChangeSourceOps* source = change_source_of(src);
    if (source == nullptr) throw other_source(src);
    return source->run_group(src, dst, tables, groups, opts, cancel, std::move(ends));
}

const ChangeSourceOps* change_source_of(std::string_view url) noexcept {
    const quarry::scheme::Record* record = quarry::scheme::of_url(url);
    return record == nullptr ? nullptr : record->change_source;
}

}  // namespace quarry::logbased::run
