// Throughput of the change-apply value escapers on one core: copy_escape and
// render_my_value over text with sparse and with dense special bytes, next
// to a plain byte-by-byte copy and memcpy of the same input, in one run.
//
// Usage: bench_rowtext [MEGABYTES]   (default 256 per case)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/rowtext.h"

namespace {

// Values of about 64 bytes: printable text, with a special byte at the given rate.
std::vector<std::string> make_values(size_t total, double special_rate) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    const char specials[] = {'\t', '\n', '\r', '\\', '\0', '\x1a'};
    std::vector<std::string> out;
    size_t have = 0;
    while (have < total) {
        std::string v(32 + rng() % 64, 'x');
        for (char& c : v) c = u(rng) < special_rate ? specials[rng() % 6] : char('a' + rng() % 26);
        have += v.size();
        out.push_back(std::move(v));
    }
    return out;
}

template <class F>
double gbps(const std::vector<std::string>& values, size_t bytes, F&& f) {
    std::string out;
    out.reserve(bytes * 2 + 1024);
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& v : values) f(v, out);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out.size() < bytes) std::abort();  // keeps the work observable
    return bytes / secs / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    for (double rate : {0.001, 0.1}) {
        auto values = make_values(mb << 20, rate);
        size_t bytes = 0;
        for (const auto& v : values) bytes += v.size();
        double loop = gbps(values, bytes, [](std::string_view v, std::string& out) {
            for (char c : v) out.push_back(c);
        });
        double copy = gbps(values, bytes, [](std::string_view v, std::string& out) { out.append(v); });
        double esc = gbps(values, bytes, [](std::string_view v, std::string& out) {
            quarry::logbased::copy_escape(v, out);
        });
        double my = gbps(values, bytes, [](std::string_view v, std::string& out) {
            quarry::logbased::render_my_value(v, 25, out);
        });
        std::printf("%s specials (%.1f%%): byte loop %.2f GB/s, memcpy %.2f GB/s, copy_escape %.2f GB/s "
                    "(%.2fx memcpy), render_my_value %.2f GB/s (%.2fx memcpy)\n",
                    rate < 0.01 ? "sparse" : "dense", rate * 100, loop, copy, esc, esc / copy, my, my / copy);
    }
    return 0;
}
