// Drains a logical-replication stream into windows until one ends at or past
// a given position, for bench_drain.py:
//
//   bench_drain_windows URL SLOT PUBLICATION TABLE KEY START_LSN END_LSN replica|changelog
//
// Prints "events=N windows=N seconds=S weight=BYTES": the row events the
// windows hold and the summed weight of their row images (the estimate the
// transaction buffer limit is measured in).

#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "core/common/error.h"
#include "core/logbased/drain.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/walsender.h"
#include "platform/watch.h"

namespace lb = quarry::logbased;

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: bench_drain_windows URL SLOT PUBLICATION TABLE KEY START_LSN END_LSN replica|changelog\n");
        return 2;
    }
    try {
        auto conn = quarry::wire::Walsender::connect(argv[1]);
        uint64_t position = quarry::wire::lsn_from_string(argv[6]);
        const uint64_t end = quarry::wire::lsn_from_string(argv[7]);
        const bool changelog = std::string(argv[8]) == "changelog";
        const lb::KeyMap tables{{argv[4], {argv[5]}}};
        auto t0 = std::chrono::steady_clock::now();
        conn.start_replication(argv[2], argv[3], position, false);
        auto [applied_tx, applied] = quarry::platform::watch_channel(0);
        lb::DrainSession session;
        uint64_t events = 0, weight = 0, windows = 0;
        while (position < end) {
            lb::DrainOutcome out = lb::drain::drain(position, end, 3600, UINT64_MAX, conn, session, tables, applied,
                                                    std::nullopt, changelog, conn.binary_stream());
            ++windows;
            position = out.end;
            applied_tx.send(position);
            if (const auto* r = std::get_if<lb::ReplicaTables>(&out.tables)) {
                for (const auto& [name, t] : r->tables) {
                    events += t.body.events;
                    for (const auto& row : t.body.rows) weight += lb::weight(row);
                }
            } else {
                for (const auto& [name, t] : std::get<lb::ChangelogTables>(out.tables).tables) {
                    events += t.body.count();
                    for (const auto& c : t.body.entries())
                        if (c.row) weight += lb::weight(*c.row);
                }
            }
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("events=%llu windows=%llu seconds=%.3f weight=%llu\n", (unsigned long long)events,
                    (unsigned long long)windows, secs, (unsigned long long)weight);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
