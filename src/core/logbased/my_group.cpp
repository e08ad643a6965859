#include "core/logbased/my_group.h"

#include <utility>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/common/shutdown.h"
#include "core/common/urlerr.h"
#include "core/logbased/apply_task.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/binlog_xa_start.h"
#include "core/logbased/bootstrap.h"
#include "core/logbased/change_source.h"
#include "core/logbased/follow.h"
#include "core/logbased/group.h"
#include "core/logbased/group_run.h"
#include "core/logbased/my_source_check.h"
#include "core/logbased/mysource.h"
#include "core/logbased/sizing.h"
#include "core/logbased/stream_op.h"
#include "core/common/source_identity.h"
#include "core/wire/my/myurl.h"
#include "platform/cancel_check.h"
#include "platform/my_pool.h"
#include "platform/queue.h"
#include "platform/time_limit.h"
#include "platform/watch.h"

namespace quarry::logbased::run {

namespace {

// The binlog windows of this road end at the latest after a fixed time of
// their own; QUARRY_WINDOW_MAX_SECS is the PostgreSQL road's.
constexpr uint64_t kWindowSecs = 30;

constexpr std::string_view kNoBinlogTail =
    " needs a Postgres source — postgres, clickhouse, mysql and bigquery destinations work from MySQL today";

// A member's first-unit marks: its identity row, when it has none yet.
std::vector<lease::Watermark> identity_of(const myrun::MyCtx& m, const MyGroup& g) {
    std::vector<lease::Watermark> out;
    for (lease::Watermark& mark : identity_marks(g.unstamped, g.identity))
        if (mark.dest_table == m.dest) out.push_back(std::move(mark));
    return out;
}

GroupCounts bootstrap(const MyGroup& g, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    mysource::ServerFacts server = mysource::precheck(g.pool, check);
    // Read before the first load: every change committed during the loads
    // lies after it and is read again by the next follow. From MariaDB it
    // may lie before an XA transaction prepared then (binlog_xa_start.h).
    uint64_t position = 0;
    if (const mysource::Gate gate = mysource::server_gate(server.version); gate.mariadb) {
        mysource::MySession session(std::string(), g.members);
        session.fold_case = server.fold_case;
        session.gate = gate;
        const std::string key = replica_key(g.members);
        position = mysource::load_position({g.src, key, g.pool, session}, server.position_form, cancel);
    } else {
        const auto [file, pos] = mysource::master_position(g.pool, server.position_form, check);
        position = mysource::pack_pos(file, pos);
    }

    const bool by_key = load_orders_by_key(g.dst);
    MemberSteps steps;
    steps.load = [&](size_t i, const platform::CancelToken& token) {
        const myrun::MyCtx& m = g.members[i];
        const TransferReport r = nested_load(g.tenure.run(), g.src, g.dst, m.table,
                                             member_load_options(g.opts, m.dest, m.keys, by_key), token);
        return LoadPair{r.rows, static_cast<size_t>(r.parallel)};
    };
    unit_steps(
        steps, g.tenure, *g.dest, records_of(g.members), position, g.opts,
        [&](size_t i) { return identity_of(g.members[i], g); },
        [&](size_t i) { return clearing_marks(g.members[i], g.unstamped); }, cancel);
    // Nothing on the source to undo: the binary log is only read.
    steps.drop_slot = [] {};
    steps.scrub = [&](const std::string& text) { return urlerr::scrub(text, g.src); };
    return run_members(g.members.size(), 1, g.opts.changelog, steps, cancel);
}

GroupCounts follow(const MyGroup& g, const std::vector<uint64_t>& stored, uint64_t resume,
                   const platform::CancelToken& cancel) {
    myrun::FollowInputs in;
    in.source_url = g.src;
    in.members = g.members;
    const std::string key = replica_key(g.members);
    in.replica_key = key;
    in.start = resume;
    in.window_secs = kWindowSecs;
    in.budget = cdc_full_window_budget();
    // A destination that takes a unit's changes in parts is given a big
    // transaction as it is read, so memory stays bounded by the setting.
    if (g.dest->applies_in_parts()) in.spill_at = tx_spill_size();
    in.changelog = g.opts.changelog;
    // A follow of one table into a destination that applies parts in place
    // starts on a big transaction while the rest of it is read: a
    // transaction of some MiB goes in parts there at no cost, while a group
    // (whose parts hold a unit per table) and a staging destination take
    // such transactions whole as before.
    in.ramp = follow_ramps(in.spill_at, in.changelog, g.members.size(), g.dest->applies_parts_in_place());
    // Only a MySQL destination keeps MySQL's zero dates; every other bulk road writes NULL.
    in.zero_dates_null = !g.dest->keeps_zero_dates();
    in.nul_refused = !g.dest->text_holds_nul();
    std::unordered_map<std::string, std::vector<DestColumn>> dest_columns;
    for (const myrun::MyCtx& m : g.members) {
        const auto at = dest_columns.emplace(m.qualified, g.dest->columns_of(m.dest, cancel)).first;
        g.dest->check_keys(m.dest, at->second, m.source_keys, cancel);
        g.dest->check_nulls(m.dest, at->second, m.nullable, cancel);
    }
    in.dest_columns = &dest_columns;

    // Held until the apply task is joined: a SIGTERM meanwhile ends the
    // window being drained, and the phase with it.
    const shutdown::Guard guard = shutdown::Guard::install();
    std::vector<Member> apply_members;
    for (size_t i = 0; i < g.members.size(); ++i) {
        const myrun::MyCtx& m = g.members[i];
        apply_members.push_back(Member{m.dest, m.qualified, m.source_id, stored[i]});
    }
    // Nothing confirms a binlog position to the server; the applied position
    // tells a followed window when the one before it is applied.
    return follow_group(
        std::move(apply_members),
        std::make_shared<RunWrites>(g.tenure, g.dest, identity_marks(g.unstamped, g.identity)), resume,
        [&](FollowChannels& ch) {
            (void)myrun::drain_windows(in, g.pool, ch.windows, cancel, ch.apply_gone, ch.spent.get(), &ch.applied);
        },
        cancel);
}

}  // namespace

std::vector<lease::Watermark> identity_marks(std::span<const myrun::IdentityRow> unstamped, uint64_t identity) {
    std::vector<lease::Watermark> out;
    for (const auto& [dest, key] : unstamped) out.push_back(lease::Watermark::set(dest, key, identity, 0));
    return out;
}

std::vector<lease::Watermark> clearing_marks(const myrun::MyCtx& member,
                                             std::span<const myrun::IdentityRow> unstamped) {
    std::vector<lease::Watermark> out = {lease::Watermark::clear(member.dest, member.source_id)};
    const std::string key = myrun::identity_key(member);
    for (const auto& [dest, identity_key] : unstamped)
        if (dest == member.dest && identity_key == key) out.push_back(lease::Watermark::clear(dest, identity_key));
    return out;
}

std::string replica_key(std::span<const myrun::MyCtx> members) {
    std::string key;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) key += '\x1e';
        key += members[i].source_id;
    }
    return key;
}

GroupCounts run_group_mysql(const MyGroup& g, const platform::CancelToken& cancel) {
    const GroupState state = read_group_state(*g.dest, records_of(g.members), cancel);
    if (state.fresh()) return bootstrap(g, cancel);
    std::vector<uint64_t> stored;
    for (const std::optional<uint64_t>& s : state.stored) stored.push_back(s.value_or(0));
    if (state.whole()) return follow(g, stored, *state.resume, cancel);
    throw torn_group(state, "");
}

GroupCounts run_mysql(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                      const TransferOptions& opts, const platform::CancelToken& cancel) {
    // Refused before anything is contacted: a store that takes no binary-log
    // changes takes none, reachable or not.
    if (const ChangeStoreOps* store = change_store_of(scheme(dst)); store != nullptr && !store->takes_binlog)
        throw Error::invalid_input("log_based: mysql → " + std::string(scheme(dst)) + std::string(kNoBinlogTail));
    const std::shared_ptr<ChangeStore> dest = ChangeStore::connect(dst, cancel);
    dest->set_changelog(opts.changelog);
    wire::check_ssl_mode(src);
    const platform::CancelCheck check = platform::check_of(cancel);
    const platform::MyPool pool = myrun::control_pool(src, check);
    const std::vector<myrun::MyCtx> members = myrun::resolve(pool, myrun::default_database(src), tables, opts, check);
    const uint64_t identity = mysource::identity_value(mysource::server_identity(pool, check));
    // Before the destination's state rows are read, and before anything is made there.
    check_destination(*dest, records_of(members), cancel);
    const std::vector<myrun::IdentityRow> unstamped = myrun::identity_check(
        [&](std::string_view table, std::string_view key) { return dest->stored_position(table, key, cancel); },
        members, identity);
    // What the source must give before anything is made at the destination.
    // A member without its identity row is still to be loaded (or was loaded
    // before such rows were kept): its load and the log are tried too.
    myrun::check_my_source(pool, src, members, replica_key(members), !unstamped.empty(), cancel);
    return under_lease(
        dest, src, records_of(members),
        [&](GroupTenure& tenure) {
            return run_group_mysql(MyGroup{src, dst, members, opts, tenure, dest, pool, unstamped, identity}, cancel);
        },
        cancel);
}

}  // namespace quarry::logbased::run
