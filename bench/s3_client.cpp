// Uploads one file as a multipart upload through S3Conn::request: parts of a
// fixed size, sent unsigned by a number of streams at once, the way the S3
// and Iceberg loaders send theirs. Prints one line:
//   seconds=… cpu=… maxrss_kib=… parts=…
//
//   bench_s3_client ENDPOINT FILE STREAMS PART_BYTES

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/sink/object_keys.h"
#include "core/sink/s3/s3_conn.h"
#include "platform/cancel.h"
#include "platform/digest.h"

namespace {

using namespace quarry::sink::s3;

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_s3_client ENDPOINT FILE STREAMS PART_BYTES\n");
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto size = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    const size_t streams = std::stoul(argv[3]);
    const uint64_t part_bytes = std::stoull(argv[4]);
    const uint64_t parts = (size + part_bytes - 1) / part_bytes;
    try {
        const S3Conn conn = S3Conn::parse(std::string("s3://bench-bkt?endpoint=") + quarry::sink::enc_seg(argv[1]) +
                                              "&access_key_id=AKIDBENCH&secret_access_key=bench",
                                          std::nullopt);
        quarry::platform::CancelToken cancel;
        const std::string key = "bench/part-00000.parquet";
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds();
        const std::string created = conn.check(
            conn.request("POST", conn.uri_for(key), {{"uploads", ""}}, {}, kEmptyHash, {}, cancel), "create");
        const std::string id = xml_tag(created, "UploadId").value_or("");
        std::vector<std::string> etags(parts);
        std::atomic<uint64_t> next{0};
        std::mutex failed_mu;
        std::string failed;
        std::vector<std::thread> workers;
        for (size_t s = 0; s < streams; ++s) {
            workers.emplace_back([&] {
                const S3Conn mine = conn.clone();
                try {
                    for (uint64_t n = next++; n < parts; n = next++) {
                        const uint64_t at = n * part_bytes;
                        std::string body(std::min(part_bytes, size - at), '\0');
                        if (::pread(fd, body.data(), body.size(), static_cast<off_t>(at)) !=
                            static_cast<ssize_t>(body.size()))
                            throw quarry::Error::transfer("short read");
                        const auto r = mine.request("PUT", mine.uri_for(key),
                                                    {{"partNumber", std::to_string(n + 1)}, {"uploadId", id}},
                                                    std::move(body), "UNSIGNED-PAYLOAD", {}, cancel);
                        if (!r.ok())
                            throw quarry::Error::transfer("part " + std::to_string(n + 1) + ": " + r.status_line());
                        etags[n] = std::string(r.header("ETag").value_or(""));
                    }
                } catch (const quarry::Error& e) {
                    std::lock_guard lock(failed_mu);
                    failed = e.message();
                    cancel.cancel();
                }
            });
        }
        for (auto& w : workers) w.join();
        if (!failed.empty()) throw quarry::Error::transfer(failed);
        std::string done = "<CompleteMultipartUpload>";
        for (uint64_t n = 0; n < parts; ++n)
            done += "<Part><PartNumber>" + std::to_string(n + 1) + "</PartNumber><ETag>" + etags[n] + "</ETag></Part>";
        done += "</CompleteMultipartUpload>";
        const std::string hash = quarry::platform::hex_lower(quarry::platform::sha256(done));
        (void)conn.check(conn.request("POST", conn.uri_for(key), {{"uploadId", id}}, done, hash, {}, cancel),
                         "complete");
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        std::printf("seconds=%.3f cpu=%.3f maxrss_kib=%ld parts=%llu\n", secs, cpu_seconds() - cpu0, u.ru_maxrss,
                    static_cast<unsigned long long>(parts));
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    ::close(fd);
    return 0;
}
