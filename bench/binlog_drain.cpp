// Follows a MariaDB binlog from a stored position to the server's current one
// through the engine's follow phase, for bench_binlog_drain.py:
//
//   bench_binlog_drain URL TABLE KEY START BUDGET
//
// START is the watermark (file number << 32 | position). The windows are
// taken off the channel and dropped as the apply task would after applying
// them. Prints "events=N windows=N seconds=S drain_cpu=S weight=BYTES last=W",
// drain_cpu the CPU time of the follow phase's thread alone.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "core/common/error.h"
#include "core/logbased/binlog_follow.h"
#include "core/logbased/myrun.h"
#include "platform/my_pool.h"
#include "platform/queue.h"

namespace lb = quarry::logbased;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_binlog_drain URL TABLE KEY START BUDGET\n");
        return 2;
    }
    try {
        const std::string url = argv[1];
        const quarry::platform::MyPool pool = lb::myrun::control_pool(url);
        lb::myrun::FollowInputs in;
        in.source_url = url;
        std::vector<lb::myrun::MyCtx> members(1);
        members[0].qualified = argv[2];
        members[0].keys = {argv[3]};
        in.members = members;
        in.replica_key = "bench";
        in.start = std::stoull(argv[4]);
        in.budget = std::stoull(argv[5]);
        auto [tx, rx] = quarry::platform::channel<lb::DrainOutcome>(1);
        quarry::platform::CancelToken cancel;
        uint64_t last = 0;
        std::string failure;
        const auto t0 = std::chrono::steady_clock::now();
        double drain_cpu = 0;
        std::thread phase([&, sender = tx]() mutable {
            try {
                last = lb::myrun::drain_windows(in, pool, sender, cancel);
            } catch (const quarry::Error& e) {
                failure = e.what();
            }
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            drain_cpu = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
            sender.close();
        });
        uint64_t events = 0, weight = 0, windows = 0;
        while (auto w = rx.recv(cancel)) {
            ++windows;
            for (const auto& [name, t] : std::get<lb::ReplicaTables>(w->tables).tables) {
                events += t.body.events;
                for (const auto& row : t.body.rows) weight += lb::weight(row);
            }
        }
        phase.join();
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("events=%llu windows=%llu seconds=%.3f drain_cpu=%.3f weight=%llu last=%llu\n",
                    (unsigned long long)events, (unsigned long long)windows, secs, drain_cpu,
                    (unsigned long long)weight, (unsigned long long)last);
        return 0;
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
