// COPY OUT throughput of the engine's own PostgreSQL client: runs one COPY
// statement through the copying reader or the window reader, drops the data
// and prints "bytes=<n> seconds=<s>".
//
//   bench_pgwire_copy URL STATEMENT copy|window

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/wire/pg/walsender.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_pgwire_copy URL STATEMENT copy|window\n");
        return 2;
    }
    std::string reader = argv[3];
    try {
        auto ws = quarry::wire::Walsender::connect_with(argv[1], std::nullopt, false);
        auto t0 = std::chrono::steady_clock::now();
        ws.copy_out_start(argv[2]);
        uint64_t total = 0;
        if (reader == "copy") {
            std::vector<uint8_t> buf;
            while (ws.copy_out_next(buf, 262144)) total += buf.size();
        } else {
            uint64_t left = 0;
            for (auto run = ws.co_payload(left); !run.empty(); run = ws.co_payload(left)) total += run.size();
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("bytes=%llu seconds=%.4f\n", static_cast<unsigned long long>(total), secs);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
