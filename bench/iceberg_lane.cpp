// One Iceberg lane: a binary COPY file pushed through the lane's Parquet
// encoder (field ids, and in merge the key file) and uploaded as S3
// multipart parts while it grows, the way IcebergLoader does, into the
// discarding S3 stub. Prints one line:
//   seconds=… cpu=… maxrss_kib=… rows=… bytes=…
//
//   bench_iceberg_lane ENDPOINT FILE MERGE(0|1)
//
// The columns are those of bench_iceberg_lane.py's query.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/net/percent.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/s3/parquet_upload.h"
#include "platform/cancel.h"

namespace {

using quarry::Delivered;
using Tag = Delivered::Tag;
namespace s3 = quarry::sink::s3;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_iceberg_lane ENDPOINT FILE MERGE\n");
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    const bool merge = std::string(argv[3]) == "1";
    const std::vector<std::string> names = {"id",         "qty", "price",    "amount", "flag",
                                            "created_at", "day", "category", "name",   "ref"};
    const std::vector<Delivered> kinds = {
        Delivered::integer(8),    Delivered::integer(4),     Delivered::of(Tag::Float64), Delivered::decimal(12, 2),
        Delivered::of(Tag::Bool), Delivered::datetime(true), Delivered::of(Tag::Date),    Delivered::of(Tag::Text),
        Delivered::of(Tag::Text), Delivered::of(Tag::Uuid)};
    std::vector<int32_t> ids;
    for (size_t i = 0; i < names.size(); ++i) ids.push_back(static_cast<int32_t>(i + 1));
    try {
        const s3::S3Conn conn =
            s3::S3Conn::parse(std::string("s3://bench-bkt?endpoint=") + quarry::net::enc_seg(argv[1]) +
                                  "&access_key_id=AKIDBENCH&secret_access_key=bench",
                              std::nullopt);
        quarry::platform::CancelToken cancel;
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto encoder = quarry::wire::ParquetEncoder::new_ext(names, kinds, quarry::wire::ParquetCursor{0, true}, ids,
                                                             merge ? std::optional<size_t>(0) : std::nullopt,
                                                             quarry::RowGroupSize::Mib24,
                                                             quarry::sink::iceberg::kParquetTarget);
        s3::Multipart data = s3::Multipart::open(conn, "wh/t/data/run-00000.parquet", cancel);
        std::optional<s3::Multipart> keys;
        if (merge) keys = s3::Multipart::open(conn, "wh/t/data/run-00000-deletes.parquet", cancel);
        s3::ParquetUpload upload(conn, std::move(encoder), std::move(data), std::move(keys));
        // The pipe's chunks: 4 MiB reads of the lane.
        std::string buf;
        for (;;) {
            buf.resize(4 << 20);
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) throw quarry::Error::transfer("read failed");
            if (n == 0) break;
            buf.resize(static_cast<size_t>(n));
            upload.send({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, cancel);
        }
        const auto stored = upload.finish(cancel);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("seconds=%.3f cpu=%.3f maxrss_kib=%ld rows=%llu bytes=%llu\n", secs, cpu_seconds() - c0,
                    u.ru_maxrss, static_cast<unsigned long long>(stored ? stored->rows : 0),
                    static_cast<unsigned long long>(stored ? stored->data.bytes : 0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_iceberg_lane: %s\n", e.what());
        return 1;
    }
    return 0;
}
