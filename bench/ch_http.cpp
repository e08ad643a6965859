// The ClickHouse client's two shapes of traffic, for bench/bench_ch_http.py:
//
//   bench_ch_http stream URL FILE TIMES the RowBinary rows in FILE (read once
//                                       into memory) sent TIMES over as one
//                                       streamed INSERT
//   bench_ch_http statements URL N      runs N small statements, one after the
//                                       other, over the connection's pool
//   bench_ch_http loader URL FILE TIMES LANES
//                                       the rows in FILE sent TIMES over in all,
//                                       through LANES streamed loaders at once,
//                                       each buffer a fresh copy (as a worker
//                                       fills its chunk); QUARRY_CH_MAX_BODY caps
//                                       each request as in a transfer
//
// Prints "bytes=<n> seconds=<s>" (stream, loader) or "statements=<n> seconds=<s>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/loader.h"
#include "platform/cancel.h"

namespace ch = quarry::clickhouse;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_ch_http stream URL FILE TIMES | statements URL N | loader URL FILE TIMES LANES\n");
        return 2;
    }
    const std::string mode = argv[1];
    try {
        const ch::ChConn conn = ch::ChConn::parse(argv[2], ch::config_from_env());
        const quarry::platform::CancelToken cancel;
        const auto t0 = std::chrono::steady_clock::now();
        if (mode == "stream" && argc == 5) {
            std::ifstream in(argv[3], std::ios::binary);
            const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const uint64_t total = std::strtoull(argv[4], nullptr, 10) * block.size();
            uint64_t sent = 0;
            // One pipeline buffer at a time, as a loader hands them over.
            conn.insert_stream("INSERT INTO t (a, s) FORMAT RowBinary",
                               quarry::http::BodyProducer([&](std::string& piece) {
                                   if (sent == total) return false;
                                   piece.assign(block);
                                   sent += block.size();
                                   return true;
                               }),
                               cancel);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("bytes=%llu seconds=%.4f\n", static_cast<unsigned long long>(sent), secs);
        } else if (mode == "loader" && argc == 6) {
            std::ifstream in(argv[3], std::ios::binary);
            const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const uint64_t times = std::strtoull(argv[4], nullptr, 10);
            const uint64_t lanes = std::max<uint64_t>(1, std::strtoull(argv[5], nullptr, 10));
            const uint64_t max_body = quarry::sink::ch_max_body(std::getenv("QUARRY_CH_MAX_BODY"));
            auto acks = std::make_shared<quarry::sink::ChAcks>();
            std::vector<std::string> failures(lanes);
            std::vector<std::thread> workers;
            for (uint64_t lane = 0; lane < lanes; ++lane) {
                workers.emplace_back([&, lane] {
                    try {
                        auto loader = quarry::sink::ChLoader::open(conn, "INSERT INTO t (a, s) FORMAT RowBinary",
                                                                   max_body, acks, cancel);
                        for (uint64_t i = lane; i < times; i += lanes) loader->send(std::string(block), cancel);
                        (void)loader->finish(cancel);
                    } catch (const quarry::Error& e) {
                        failures[lane] = e.what();
                    }
                });
            }
            for (auto& w : workers) w.join();
            for (const auto& f : failures) {
                if (!f.empty()) throw quarry::Error::transfer(f);
            }
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("bytes=%llu seconds=%.4f requests=%llu\n",
                        static_cast<unsigned long long>(times * block.size()), secs,
                        static_cast<unsigned long long>(acks->requests()));
        } else if (mode == "statements") {
            const long n = std::atol(argv[3]);
            for (long i = 0; i < n; ++i) (void)conn.exec("SELECT 1", ch::Idempotent::Yes, cancel);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("statements=%ld seconds=%.4f\n", n, secs);
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
