// The fixed cost of a window, for bench_apply_window.py:
//
//   bench_apply_window URL MEMBERS WINDOWS
//
// Creates MEMBERS small tables in a fresh schema, claims them for one run
// and feeds the apply task WINDOWS empty windows, one at a time, each
// waiting for its applied position before the next is sent. Every window
// still opens, applies and closes one unit per member. Prints "members=N
// windows=N lanes=N units_per_s=X idle_window_ms=Y first_window_ms=Z", where
// idle_window_ms is the median time from sending a window to seeing its
// position published.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/coord/tenure.h"
#include "core/logbased/apply_task.h"
#include "platform/pool.h"

namespace lb = quarry::logbased;
using Clock = std::chrono::steady_clock;

// Windows reach the apply task through a channel and its progress comes back through a watch. An
// error the task hits is seen only at the join, so results are judged after the cleanup. Exit code
// 2 means bad usage, 1 a failed run.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL MEMBERS WINDOWS\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const size_t members = std::strtoul(argv[2], nullptr, 10);
    const size_t windows = std::strtoul(argv[3], nullptr, 10);
    const quarry::platform::CancelToken cancel;
    try {
        quarry::platform::PgPoolOptions o;
        o.max_connections = 1;
        auto admin = quarry::platform::PgPool::open(url, o);
        // The process id keeps runs that share a server out of each other's schema.
        const std::string schema = "bench_apply_" + std::to_string(::getpid());
        const std::string qs = quarry::dialect::postgres::quote_ident(schema);
        admin.exec("CREATE SCHEMA " + qs);
        std::vector<lb::Member> group;
        std::vector<std::string> tables;
        for (size_t i = 0; i < members; ++i) {
            const std::string t = "t" + std::to_string(i);
            admin.exec("CREATE TABLE " + qs + "." + t + " (id int PRIMARY KEY, v text)");
            // The third string is what the cleanup matches against source_id, so both must be
            // built the same way.
            group.push_back({schema + "." + t, "src." + t, "bench " + schema});
            tables.push_back(schema + "." + t);
        }
        auto dest = lb::ChangeStore::connect(url, cancel);
        dest->resolve_names(tables, cancel);
        auto tenure = quarry::lease::Tenure::acquire(
            dest, quarry::naming::RunId::mint_token(quarry::naming::RunKind::LogBased, "postgres://bench/db"), tables,
            cancel);
        const size_t lanes = dest->apply_lanes();

        auto [tx, rx] = quarry::platform::channel<lb::DrainOutcome>(1);
        // The watch starts at 0, where the first window starts, so the wait for position 1 cannot
        // end before something is published.
        auto [applied_tx, applied_rx] = quarry::platform::watch_channel(0);
        auto task = lb::run::spawn_apply_task(group, std::make_shared<lb::run::RunWrites>(*tenure, dest), std::move(rx),
                                              std::move(applied_tx));
        std::vector<double> ms;
        const auto t0 = Clock::now();
        for (size_t w = 1; w <= windows; ++w) {
            lb::DrainOutcome window;
            // Each window starts where the one before ended: 0 to 1, then 1 to 2. The end is the
            // position the wait below looks for.
            window.start = w - 1;
            window.end = w;
            const auto sent = Clock::now();
            if (tx.send(std::move(window), cancel) != quarry::platform::QueueStatus::Ok) break;
            // The latest value is checked before waiting, so a position published right after the
            // send is not missed.
            while (applied_rx.latest() != w) {
                if (!applied_rx.changed(cancel)) break;
            }
            // The break above leaves only the wait; this check ends the run without recording a
            // time for a window that was not applied.
            if (applied_rx.latest() != w) break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        // Taken before the close and join, so shutdown does not lower the rate.
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        tx.close();
        auto joined = std::move(task).join(cancel);
        tenure->release(cancel);
        // Dropping the schema does not remove the state rows, which need their own delete.
        admin.exec("DROP SCHEMA " + qs + " CASCADE");
        admin.exec("DELETE FROM _quarry_state WHERE source_id = $1", {"bench " + schema});
        // Two layers of failure: the join itself can fail, or the task can finish and hand back an
        // Error as its value.
        if (!joined.ok()) {
            std::fprintf(stderr, "%s\n", lb::run::apply_task_panicked(joined.error()).message().c_str());
            return 1;
        }
        if (const auto* e = std::get_if<quarry::Error>(&joined.value())) {
            std::fprintf(stderr, "%s\n", e->what());
            return 1;
        }
        if (ms.size() != windows) {
            std::fprintf(stderr, "applied %zu of %zu windows\n", ms.size(), windows);
            return 1;
        }
        // Read before sorting, which loses the sending order.
        const double first = ms.front();
        std::sort(ms.begin(), ms.end());
        // With 200 members and 50 windows in 4 seconds, units_per_s is 10000 / 4 = 2500. For an
        // even count the median is the upper middle value: index 2 of 4.
        std::printf("members=%zu windows=%zu lanes=%zu units_per_s=%.0f idle_window_ms=%.2f first_window_ms=%.2f\n",
                    members, windows, lanes, static_cast<double>(members * windows) / secs, ms[ms.size() / 2], first);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
