// Catalog calls through IcebergConn: LOADS table loads, then COMMITS
// property-only commits (the table's UUID asserted, one property set), one
// after another on one connection, the way a run's preparation and commits
// reach the catalog. Prints one line:
//   load_seconds=… commit_seconds=… rss_growth_kib=… committed=…
// The resident-set growth is measured from after the first load and commit
// (the pool's connection, the TLS-free client, the allocator's arenas are
// warm by then) to the end.
//
//   bench_iceberg_catalog URL TABLE LOADS COMMITS

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/common/error.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "platform/cancel.h"

namespace {

using namespace quarry::sink::iceberg;
using Clock = std::chrono::steady_clock;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_iceberg_catalog URL TABLE LOADS COMMITS\n");
        return 2;
    }
    const std::string table = argv[2];
    const long loads = std::stol(argv[3]);
    const long commits = std::stol(argv[4]);
    try {
        quarry::platform::CancelToken cancel;
        const IcebergConn conn = IcebergConn::parse(argv[1], std::nullopt, cancel);
        const std::string uuid = conn.load_table(table, cancel).value().table_uuid;
        auto commit = [&](long i) {
            return conn.commit_table(table, {AssertTableUuid{uuid}}, {SetProperties{{{"bench.n", std::to_string(i)}}}},
                                     cancel);
        };
        if (commit(-1).kind != CommitOutcome::Kind::Committed) throw quarry::Error::transfer("warm-up commit refused");
        const long rss0 = rss_kib();

        auto t0 = Clock::now();
        for (long i = 0; i < loads; ++i)
            if (!conn.load_table(table, cancel)) throw quarry::Error::transfer("the table is gone");
        const double load_s = since(t0);
        long committed = 0;
        t0 = Clock::now();
        for (long i = 0; i < commits; ++i) committed += commit(i).kind == CommitOutcome::Kind::Committed ? 1 : 0;
        const double commit_s = since(t0);
        std::printf("load_seconds=%.3f commit_seconds=%.3f rss_growth_kib=%ld committed=%ld\n", load_s, commit_s,
                    rss_kib() - rss0, committed);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
