// Reads CSV from stdin through the engine's record pump and prints each
// record on one line: its fields in hexadecimal, separated by ",", so any
// byte survives the trip. The whole input is first read, then fed in chunks:
//
//   csv_pump_tool whole | csv_pump_tool bytes | csv_pump_tool random SEED
//
// (one chunk, one-byte chunks, or chunks of 1 to 64 bytes cut at random).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>

#include "core/source/csv_pump.h"

namespace {

void drain(quarry::source::csvfile::CsvPump& pump, bool at_end, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (auto rec = pump.next_record(at_end)) {
        for (size_t i = 0; i < rec->size(); ++i) {
            if (i > 0) out += ',';
            for (const char c : rec->field(i)) {
                out += kHex[static_cast<unsigned char>(c) >> 4];
                out += kHex[static_cast<unsigned char>(c) & 15];
            }
        }
        out += '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "whole";
    const std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0);
    quarry::source::csvfile::CsvPump pump;
    std::string out;
    for (size_t at = 0; at < data.size();) {
        size_t n = data.size();
        if (mode == "bytes") n = 1;
        if (mode == "random") n = 1 + rng() % 64;
        n = std::min(n, data.size() - at);
        pump.feed(std::string_view(data).substr(at, n));
        at += n;
        drain(pump, false, out);
    }
    drain(pump, true, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
