// Change-capture windows committed into one Iceberg table, one after
// another, the way a drain closes its units: per window the table is
// loaded, the window's final rows are encoded as a Parquet data file, and
// the window commit stores it with an equality-delete file of the changed
// keys and the new watermark in one snapshot. Window w changes ids
// w*ROWS/2 .. w*ROWS/2+ROWS-1, so half of its keys replace rows of the
// window before. Prints one line:
//   seconds=… peak_rss_kib=… committed=…
//
//   bench_iceberg_window_commit URL TABLE WINDOWS ROWS

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/coord/lease.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "core/sink/iceberg/iceberg_window.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/pgcopy.h"
#include "platform/cancel.h"

namespace {

using namespace quarry;
using namespace quarry::sink::iceberg;
using Clock = std::chrono::steady_clock;

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
}

std::string be64(int64_t v) {
    std::string out(8, '\0');
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(u >> (56 - 8 * i));
    return out;
}

// The window's rows (id, s) as the apply's Parquet data file.
std::string data_file(int64_t first, long rows, long window) {
    wire::ParquetEncoder enc =
        wire::ParquetEncoder::new_ext({"id", "s"}, {Delivered::integer(8), Delivered::of(Delivered::Tag::Text)},
                                      std::nullopt, std::vector<int32_t>{1, 2}, std::nullopt, RowGroupSize::Mib8,
                                      sink::iceberg::kParquetTarget);
    std::string copy;
    wire::pgcopy::header(copy);
    for (long i = 0; i < rows; ++i) {
        wire::pgcopy::tuple_start(2, copy);
        wire::pgcopy::field(be64(first + i), copy);
        wire::pgcopy::field("value-" + std::to_string(first + i) + "-w" + std::to_string(window), copy);
    }
    wire::pgcopy::trailer(copy);
    (void)enc.push({reinterpret_cast<const uint8_t*>(copy.data()), copy.size()});
    (void)enc.finish_file();
    const std::vector<uint8_t> bytes = enc.out().take_all();
    return {bytes.begin(), bytes.end()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_iceberg_window_commit URL TABLE WINDOWS ROWS\n");
        return 2;
    }
    const std::string table = argv[2];
    const long windows = std::stol(argv[3]);
    const long rows = std::stol(argv[4]);
    try {
        platform::CancelToken cancel;
        const IcebergConn conn = IcebergConn::parse(argv[1], std::nullopt, cancel);
        const auto t0 = Clock::now();
        long committed = 0;
        for (long w = 0; w < windows; ++w) {
            const TableMetadata metadata = conn.load_table(table, cancel).value();
            TableStorage st = storage_for(conn, metadata);
            const int64_t first = w * (rows / 2);
            CdcWindow window;
            window.data = data_file(first, rows, w);
            window.rows = static_cast<uint64_t>(rows);
            for (long i = 0; i < rows; ++i) window.int_keys.push_back(first + i);
            window.lsn = static_cast<uint64_t>(w + 1);
            const CdcBound bound{metadata,
                                 conn,
                                 table,
                                 std::move(st.s3),
                                 std::move(st.location),
                                 std::move(st.key_prefix),
                                 {"id", "s"},
                                 {Delivered::integer(8), Delivered::of(Delivered::Tag::Text)},
                                 {1, 2}};
            bound.cdc_commit(window, lease::Watermark::set(table, "bench", window.lsn, window.rows), 0, cancel);
            ++committed;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("seconds=%.3f peak_rss_kib=%ld committed=%ld\n", seconds, status_kib("VmHWM"), committed);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
