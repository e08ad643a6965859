// What a change-capture run pays at a ClickHouse destination for its claims
// and its peer checks, for bench/bench_ch_guard.py:
//
//   bench_ch_guard URL TABLES ROUNDS
//
// opens one claim per member table (lease_write), announces the run on every
// table and checks each for peers (guard::announce, guard::check_peers), then
// runs ROUNDS renewal rounds (lease_renew per key, as a keeper tick does) and
// gives the markers back. Prints one line per phase, "phase=<name> ops=<n>
// seconds=<s>", and "rss_kib_first=<k> rss_kib_last=<k>": the resident set
// after the first and after the last renewal round.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/coord/guard.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/guard.h"
#include "core/sink/ch/lease.h"
#include "platform/cancel.h"

namespace {

constexpr uint64_t kTtl = 300;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_ch_guard URL TABLES ROUNDS\n");
        return 2;
    }
    namespace ch = quarry::clickhouse;
    using quarry::sink::ChGuard;
    try {
        const ch::ChConn conn = ch::ChConn::parse(argv[1], ch::config_from_env());
        const quarry::platform::CancelToken cancel;
        const long tables = std::atol(argv[2]);
        const long rounds = std::atol(argv[3]);
        const auto run = quarry::naming::RunId::mint_token(quarry::naming::RunKind::LogBased, "bench");
        std::vector<std::string> names;
        std::vector<std::string> keys;
        for (long i = 0; i < tables; ++i) {
            names.push_back("member_" + std::to_string(i));
            keys.push_back(quarry::sink::ch_lease_key(conn, names.back()));
        }

        auto t0 = std::chrono::steady_clock::now();
        for (const auto& key : keys) quarry::sink::lease_write(conn, key, run.token, kTtl, false, cancel);
        std::printf("phase=open ops=%ld seconds=%.4f\n", tables, since(t0));

        ChGuard guard(conn, std::nullopt, kTtl);
        std::vector<quarry::guard::Announced> announced;
        t0 = std::chrono::steady_clock::now();
        for (const auto& name : names) announced.push_back(quarry::guard::announce(guard, name, run, cancel));
        std::printf("phase=announce ops=%ld seconds=%.4f\n", tables, since(t0));

        t0 = std::chrono::steady_clock::now();
        for (const auto& name : names) quarry::guard::check_peers(guard, name, run, false, cancel);
        std::printf("phase=check ops=%ld seconds=%.4f\n", tables, since(t0));

        long rss_first = 0;
        t0 = std::chrono::steady_clock::now();
        for (long r = 0; r < rounds; ++r) {
            for (const auto& key : keys) (void)quarry::sink::lease_renew(conn, key, run.token, kTtl, cancel);
            if (r == 0) rss_first = rss_kib();
        }
        std::printf("phase=renew ops=%ld seconds=%.4f\n", tables * rounds, since(t0));
        std::printf("rss_kib_first=%ld rss_kib_last=%ld\n", rss_first, rss_kib());

        for (auto& a : announced) (void)quarry::guard::release_or_abandon(guard, std::move(a), cancel);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
