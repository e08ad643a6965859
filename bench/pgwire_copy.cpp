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
            for (;;) {
                while (ws.co_window().size() < 5) ws.co_refill();
                auto w = ws.co_window();
                if (w[0] != 'd') {
                    if (ws.co_control()) break;
                    continue;
                }
                uint64_t left = ((uint32_t{w[1]} << 24) | (uint32_t{w[2]} << 16) | (uint32_t{w[3]} << 8) | w[4]) - 4u;
                ws.co_advance(5);
                while (left > 0) {
                    if (ws.co_window().empty()) ws.co_refill();
                    size_t take = static_cast<size_t>(std::min<uint64_t>(left, ws.co_window().size()));
                    ws.co_advance(take);
                    total += take;
                    left -= take;
                }
            }
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("bytes=%llu seconds=%.4f\n", static_cast<unsigned long long>(total), secs);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
