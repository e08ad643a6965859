// Walking RowBinary rows without decoding them (count_rows), against memcpy
// of the same bytes, for bench/bench_ch_to_ch.py.
//
//   bench_rowbinary_rows [MIB]   a mixed layout (Int64, Nullable(String),
//                                Float64, DateTime64, String, Nullable(Int32))
//                                of about MIB MiB (default 256), walked in
//                                pieces of 1 MiB as a lane receives them
//
// Prints "count_rows GB/s=<x> memcpy GB/s=<y> ratio=<x/y> rows=<n>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/wire/codec/rowbinary_rows.h"

namespace rb = quarry::wire::rowbinary;

namespace {

void leb(std::string& out, uint64_t n) {
    do {
        uint8_t b = n & 0x7F;
        n >>= 7;
        if (n) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (n);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::vector<rb::RowCol> layout{{8, false}, {0, true}, {8, false}, {8, false}, {0, false}, {4, true}};
    std::string data;
    data.reserve(mib << 20);
    uint64_t made = 0;
    while (data.size() < (mib << 20)) {
        data.append(8, static_cast<char>(made));
        if (made % 5 == 0) {
            data.push_back(1);
        } else {
            data.push_back(0);
            const size_t len = 10 + made % 40;
            leb(data, len);
            data.append(len, 'x');
        }
        data.append(16, 'f');
        const size_t len = made % 7 == 0 ? 300 : 12;
        leb(data, len);
        data.append(len, 'y');
        if (made % 3 == 0) {
            data.push_back(1);
        } else {
            data.push_back(0);
            data.append(4, 'i');
        }
        ++made;
    }
    constexpr size_t kPiece = 1 << 20;

    // As a worker: pending gets each piece, whole rows leave it.
    auto t0 = std::chrono::steady_clock::now();
    std::string pending;
    std::string out;
    out.reserve(data.size());
    uint64_t rows = 0;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        pending.append(data, at, kPiece);
        const rb::WholeRows whole = rb::count_rows(pending, layout);
        rows += whole.rows;
        out.append(pending, 0, whole.bytes);
        pending.erase(0, whole.bytes);
    }
    const double walk = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::string copy;
    copy.reserve(data.size());
    std::string piece;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        piece.assign(data, at, kPiece);
        copy.append(piece);
    }
    const double plain = seconds_since(t0);
    if (rows != made || !pending.empty() || out != data || copy != data) {
        std::fprintf(stderr, "mismatch: rows %llu of %llu\n", static_cast<unsigned long long>(rows),
                     static_cast<unsigned long long>(made));
        return 1;
    }
    const double gb = static_cast<double>(data.size()) / 1e9;
    std::printf("count_rows GB/s=%.2f memcpy GB/s=%.2f ratio=%.2f rows=%llu\n", gb / walk, gb / plain, plain / walk,
                static_cast<unsigned long long>(rows));
    return 0;
}
