#include "core/logbased/my_group.h"

#include <algorithm>
#include <utility>

#include "core/api/engine.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/common/shutdown.h"
#include "core/common/urlerr.h"
#include "core/logbased/apply_task.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/bootstrap.h"
#include "core/logbased/follow.h"
#include "core/logbased/group_run.h"
#include "core/logbased/mysource.h"
#include "core/logbased/sizing.h"
#include "core/pipeline/source_identity.h"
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

constexpr std::string_view kIceberg =
    "log_based: mysql → iceberg needs a Postgres source — postgres, clickhouse, mysql and bigquery "
    "destinations work from MySQL today";

std::string joined(std::span<const std::string> names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A member's first-unit marks: its identity row, when it has none yet.
std::vector<lease::Watermark> identity_of(const myrun::MyCtx& m, const MyGroup& g) {
    std::vector<lease::Watermark> out;
    for (lease::Watermark& mark : identity_marks(g.unstamped, g.identity))
        if (mark.dest_table == m.dest) out.push_back(std::move(mark));
    return out;
}

// Deletes what the bootstrap's finishes wrote, member by member; a member
// that cannot be cleared does not keep the others from it. Runs to its end
// even when the run was cancelled, under the clean-up's time limit: the
// finish error is the one reported.
void clear_group(const MyGroup& g, const platform::CancelToken& cancel) noexcept {
    try {
        const platform::CleanupToken cleanup(cancel);
        for (const myrun::MyCtx& m : g.members) {
            try {
                const std::string tables[] = {m.dest};
                auto held = g.tenure.open_inner(tables, cleanup.token());
                g.tenure.close(std::move(held), clearing_marks(m, g.unstamped), cleanup.token());
            } catch (...) {
            }
        }
    } catch (...) {
        // No timer to be had: the rows stay, and the next run re-bootstraps.
    }
}

GroupCounts bootstrap(const MyGroup& g, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    mysource::precheck(g.pool, check);
    const auto [file, pos] = mysource::master_position(g.pool, check);
    // Read before the first load: every change committed during the loads
    // lies after it and is read again by the next follow.
    const uint64_t position = mysource::pack_pos(file, pos);
    // The follow's own needs, before a load that may take long and would be of no use without them.
    myrun::probe_log_access(g.src, replica_key(g.members), g.pool, cancel);

    GroupCounts loaded;
    for (const myrun::MyCtx& m : g.members) {
        try {
            const TransferReport r = transfer_within(g.tenure.run(), g.src, g.dst, m.table,
                                                     member_load_options(g.opts, m.dest, m.keys, false), cancel);
            loaded.emplace_back(r.rows, static_cast<size_t>(r.parallel));
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::Cancelled) throw;
            throw Error::transfer("log_based: bootstrap of " + m.qualified +
                                  " failed (no state written; re-run re-bootstraps the group): " +
                                  urlerr::scrub(e.display(), g.src));
        }
    }
    try {
        for (size_t i = 0; i < g.members.size(); ++i) {
            const myrun::MyCtx& m = g.members[i];
            const std::string tables[] = {m.dest};
            auto held = g.tenure.open_inner(tables, cancel);
            std::vector<lease::Watermark> marks = identity_of(m, g);
            marks.insert(marks.begin(),
                         g.dest->finish_member(*held.unit(), m.dest, m.source_id, m.keys, position,
                                               loaded[i].first, g.opts.changelog, cancel));
            g.tenure.close(std::move(held), marks, cancel);
        }
    } catch (const Error&) {
        clear_group(g, cancel);
        throw;
    }
    return loaded;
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
    in.changelog = g.opts.changelog;
    // Only a MySQL destination keeps MySQL's zero dates; every other bulk road writes NULL.
    in.zero_dates_null = !g.dest->keeps_zero_dates();
    std::unordered_map<std::string, std::vector<DestColumn>> dest_columns;
    for (const myrun::MyCtx& m : g.members) dest_columns.emplace(m.qualified, g.dest->columns_of(m.dest, cancel));
    in.dest_columns = &dest_columns;

    // Held until the apply task is joined: a SIGTERM meanwhile ends the
    // window being drained, and the phase with it.
    const shutdown::Guard guard = shutdown::Guard::install();
    std::vector<Member> apply_members;
    for (size_t i = 0; i < g.members.size(); ++i) {
        const myrun::MyCtx& m = g.members[i];
        apply_members.push_back(Member{m.dest, m.qualified, m.source_id, stored[i]});
    }
    auto [windows, windows_rx] = platform::channel<DrainOutcome>(1);
    // Nothing confirms a binlog position to the server; the applied position
    // is kept unread for the length of the phase.
    auto [applied_tx, applied] = platform::watch_channel(resume);
    AbortOnDrop<ApplyResult> apply =
        spawn_apply_task(std::move(apply_members),
                         dest_target(g.tenure, g.dest, identity_marks(g.unstamped, g.identity)),
                         std::move(windows_rx), std::move(applied_tx));
    const MemberTotals totals = run_overlapped(
        [&] {
            // The apply task sees the channel close once the drain returns, however it returns.
            const WindowSender sender = std::move(windows);
            (void)myrun::drain_windows(in, g.pool, sender, cancel);
        },
        std::move(apply), cancel);
    GroupCounts out;
    for (const uint64_t n : totals) out.emplace_back(n, 1);
    return out;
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

Error torn_group(std::span<const std::string> missing) {
    return Error::transfer("log_based: torn group — these members have no watermark: " + joined(missing) +
                           ". Clear the group's state rows to re-bootstrap all of them");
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
    std::optional<uint64_t> resume;
    std::vector<std::string> missing;
    std::vector<uint64_t> stored;
    for (const myrun::MyCtx& m : g.members) {
        const std::optional<uint64_t> state = g.dest->stored_position(m.dest, m.source_id, cancel);
        stored.push_back(state.value_or(0));
        if (!state) {
            missing.push_back(m.qualified);
            continue;
        }
        resume = std::min(resume.value_or(*state), *state);
    }
    if (missing.size() == g.members.size()) return bootstrap(g, cancel);
    if (missing.empty()) return follow(g, stored, *resume, cancel);
    throw torn_group(missing);
}

GroupCounts run_mysql(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                      const TransferOptions& opts, const platform::CancelToken& cancel) {
    // Refused before anything is contacted: no Iceberg destination can take
    // this source, reachable or not.
    if (scheme(dst) == "iceberg") throw Error::invalid_input(std::string(kIceberg));
    const std::shared_ptr<ChangeStore> dest = ChangeStore::connect(dst, cancel);
    wire::check_ssl_mode(src);
    const platform::CancelCheck check = platform::check_of(cancel);
    const platform::MyPool pool = myrun::control_pool(src, check);
    const std::vector<myrun::MyCtx> members =
        myrun::resolve(pool, myrun::default_database(src), tables, opts, check);
    const uint64_t identity = mysource::identity_value(mysource::server_identity(pool, check));
    const std::vector<myrun::IdentityRow> unstamped = myrun::identity_check(
        [&](std::string_view table, std::string_view key) { return dest->stored_position(table, key, cancel); }, members,
        identity);
    const naming::RunId run = naming::RunId::mint_token(naming::RunKind::LogBased, pipeline::source_origin(src));
    std::vector<std::string> dests;
    for (const myrun::MyCtx& m : members) dests.push_back(m.dest);
    dest->resolve_names(dests, cancel);
    const std::unique_ptr<lease::Tenure<ChangeStore>> tenure = lease::Tenure<ChangeStore>::acquire(dest, run, dests, cancel);
    std::optional<Error> failure;
    GroupCounts counts;
    try {
        counts = run_group_mysql(MyGroup{src, dst, members, opts, *tenure, dest, pool, unstamped, identity}, cancel);
    } catch (const Error& e) {
        failure = e;
    }
    tenure->release(cancel);
    if (failure) throw *failure;
    return counts;
}

}  // namespace quarry::logbased::run
