// One resumable upload through the engine's Cloud Storage client: the file
// at PATH read CHUNK bytes at a time into one buffer and sent with
// GcsConn::put_chunk to a session begun with GcsConn::begin_resumable.
//
//   bench_gcs_client URL PATH OBJECT CHUNK
//
// Prints "seconds=… cpu=… maxrss_kib=… start_rss_kib=…" (the URL's parse,
// which fetches a token, is outside the timing; the start RSS is taken once
// the chunk buffer is filled).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/sink/gcs/gcs_conn.h"
#include "platform/cancel.h"

namespace {

double cpu_secs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_gcs_client URL PATH OBJECT CHUNK\n");
        return 2;
    }
    const quarry::platform::CancelToken never;
    try {
        const auto conn = quarry::sink::gcs::GcsConn::parse(argv[1], never);
        std::ifstream in(argv[2], std::ios::binary);
        in.seekg(0, std::ios::end);
        const uint64_t total = static_cast<uint64_t>(in.tellg());
        in.seekg(0);
        const uint64_t chunk = std::stoull(argv[4]);
        std::vector<uint8_t> buf(chunk);
        auto read = [&](uint64_t n) {
            buf.resize(n);
            in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
        };
        read(std::min(chunk, total));
        const long start_rss = rss_kb("VmRSS:");
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_secs();
        const std::string session = conn.begin_resumable(argv[3], never);
        uint64_t offset = 0;
        do {
            const uint64_t n = std::min(chunk, total - offset);
            if (offset > 0) read(n);
            conn.put_chunk(session, offset, buf, offset + n == total, total, never);
            offset += n;
        } while (offset < total);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("seconds=%.3f cpu=%.3f maxrss_kib=%ld start_rss_kib=%ld\n", secs, cpu_secs() - c0, rss_kb("VmHWM:"),
                    start_rss);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "error %s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
