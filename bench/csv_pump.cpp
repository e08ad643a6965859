// Parses a CSV file with the engine's record pump, from memory: the file is
// read whole first, then fed in chunks the size a network read brings, and
// every record is visited field by field. Prints one line:
//   pump bytes=<n> records=<n> fields=<n> secs=<s> rss_growth_kib=<n> output=<n> ends_scratch=<n>
// rss_growth_kib is the peak resident set during parsing above the resident
// set once the file was in memory.
//
// Usage: bench_csv_pump FILE [CHUNK_KIB]   (default 256)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/source/csv_pump.h"

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_csv_pump FILE [CHUNK_KIB]\n");
        return 2;
    }
    const size_t chunk = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256) << 10;
    std::string data;
    {
        std::ifstream in(argv[1], std::ios::binary);
        in.seekg(0, std::ios::end);
        data.resize(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const long base_kib = status_kib("VmRSS");
    quarry::source::csvfile::CsvPump pump;
    uint64_t records = 0;
    uint64_t fields = 0;
    uint64_t check = 0;
    auto visit = [&](bool at_end) {
        while (auto rec = pump.next_record(at_end)) {
            ++records;
            fields += rec->size();
            for (size_t i = 0; i < rec->size(); ++i) check += rec->field(i).size();
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < data.size(); at += chunk) {
        pump.feed(std::string_view(data).substr(at, chunk));
        visit(false);
    }
    visit(true);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long growth = status_kib("VmHWM") - base_kib;
    std::printf(
        "pump bytes=%zu records=%llu fields=%llu secs=%.4f rss_growth_kib=%ld output=%zu ends_scratch=%zu "
        "field_bytes=%llu\n",
        data.size(), static_cast<unsigned long long>(records), static_cast<unsigned long long>(fields), secs,
        growth < 0 ? 0 : growth, pump.output_size(), pump.ends_scratch_size(), static_cast<unsigned long long>(check));
    return 0;
}
