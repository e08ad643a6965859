// The Iceberg manifest writer and reader on one large manifest, for
// bench_avro_manifest.py, which runs fastavro on the same records.
//
//   bench_avro_manifest write N OUT   writes a data manifest of N entries
//   bench_avro_manifest read FILE     reads every entry of a manifest
//
// Each prints one JSON line: the time of the work itself (ns, the file is
// read into memory first), and for reading the entries, the rows they add
// up to and the growth of the resident set while reading (after a warm-up
// read of one entry, as the benchmark does for fastavro).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/sink/iceberg/iceberg_manifest.h"

namespace {

namespace ice = quarry::sink::iceberg;

// The records both writers get (bench_avro_manifest.py builds the same).
ice::DataFile entry(int64_t i) {
    ice::DataFile f;
    char path[128];
    std::snprintf(path, sizeof path, "s3://bench-bucket/warehouse/db/events/data/%08lld-0-3f1c2a9e-%04lld.parquet",
                  static_cast<long long>(i), static_cast<long long>(i % 997));
    f.file_path = path;
    f.record_count = 1000 + (i * 7919) % 100000;
    f.file_size_in_bytes = f.record_count * 37 + 4096;
    return f;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

int64_t ns_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "write" && argc == 4) {
            const int64_t n = std::stoll(argv[2]);
            std::vector<ice::DataFile> files;
            files.reserve(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) files.push_back(entry(i));
            ice::Schema schema;
            schema.fields.push_back({1, "id", false, ice::Type::of(ice::TypeId::Long), {}, {}, {}});
            const auto t0 = std::chrono::steady_clock::now();
            ice::MemoryFileStore store;
            const auto m = ice::write_manifest_avro(store, "memory://bench-m0-a0.avro", schema, ice::PartitionSpec{},
                                                    files, 8765432123456789, ice::ManifestContent::Data);
            const int64_t ns = ns_since(t0);
            std::ofstream(argv[3], std::ios::binary)
                .write(reinterpret_cast<const char*>(m.bytes.data()), static_cast<std::streamsize>(m.bytes.size()));
            std::printf("{\"write_ns\": %lld, \"bytes\": %zu}\n", static_cast<long long>(ns), m.bytes.size());
            return 0;
        }
        if (cmd == "read" && argc == 3) {
            std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
            std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            {
                // Warm up as the other reader is warm: its code is loaded
                // and has read an entry before it is measured.
                ice::ManifestReader warm(bytes);
                ice::ManifestEntry first;
                (void)warm.next(first);
            }
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = status_kb("VmRSS:");
            const auto t0 = std::chrono::steady_clock::now();
            ice::ManifestReader reader(bytes);
            ice::ManifestEntry e;
            int64_t entries = 0;
            int64_t rows = 0;
            while (reader.next(e)) {
                ++entries;
                rows += e.data_file.record_count;
            }
            const int64_t ns = ns_since(t0);
            const long grown = status_kb("VmHWM:") - before;
            std::printf("{\"read_ns\": %lld, \"entries\": %lld, \"rows\": %lld, \"rss_growth\": %ld}\n",
                        static_cast<long long>(ns), static_cast<long long>(entries), static_cast<long long>(rows),
                        grown * 1024);
            return 0;
        }
        std::fprintf(stderr, "usage: bench_avro_manifest write N OUT | read FILE\n");
        return 1;
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
