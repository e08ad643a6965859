// Decodes every rows event of one table in a binary-log file into row images,
// as the change source reads them, for bench_mybinlog.py:
//
//   bench_mybinlog FILE TABLE FLAGS
//
// FLAGS has one letter per column of TABLE: 'u' unsigned, 'b' binary, '-'
// neither. The file is read into memory first; only the decoding is timed.
// Prints "events=N images=N bytes=N seconds=S allocs=N" (allocations counted
// over the decoding, bytes the rows events' bodies).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_count.h"
#include "core/common/error.h"
#include "core/wire/my/mybinlog.h"

namespace mb = quarry::wire::mybinlog;
using quarry::wire::Tuple;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_mybinlog FILE TABLE FLAGS\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string table = argv[2];
        const std::string flags = argv[3];
        mb::TableSchema schema;
        for (size_t j = 0; j < flags.size(); ++j) {
            schema.names.push_back("c" + std::to_string(j));
            schema.keys.push_back(j == 0);
            schema.is_unsigned.push_back(flags[j] == 'u');
            schema.binary.push_back(flags[j] == 'b');
            schema.labels.push_back(nullptr);
        }
        std::unordered_map<uint64_t, mb::TableMap> tables;
        uint64_t events = 0, images = 0, bytes = 0;
        const uint64_t allocs0 = g_allocs.load();
        const auto t0 = std::chrono::steady_clock::now();
        // After the four magic bytes, events follow back to back; each
        // header gives its size, and the last four bytes are the checksum.
        for (size_t at = 4; at + 19 <= file.size();) {
            const uint8_t type = file[at + 4];
            const size_t size = file[at + 9] | file[at + 10] << 8 | file[at + 11] << 16 | size_t{file[at + 12]} << 24;
            if (size < 23 || at + size > file.size()) break;
            const std::span<const uint8_t> body(file.data() + at + 19, size - 23);
            at += size;
            if (type == 19) {
                mb::TableMap m = mb::parse_table_map(body);
                if (m.table != table) continue;
                mb::complete(m, schema);
                tables[m.table_id] = std::move(m);
            } else if ((type >= 23 && type <= 25) || (type >= 30 && type <= 32)) {
                uint64_t id = 0;
                for (size_t k = 6; k-- > 0;) id = (id << 8) | body[k];
                const auto map = tables.find(id);
                if (map == tables.end()) continue;
                (void)mb::read_rows(body, type, map->second,
                                    [&](std::optional<Tuple> before, std::optional<Tuple> after) {
                                        images += (before ? 1 : 0) + (after ? 1 : 0);
                                    });
                ++events;
                bytes += body.size();
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("events=%llu images=%llu bytes=%llu seconds=%.6f allocs=%llu\n",
                    static_cast<unsigned long long>(events), static_cast<unsigned long long>(images),
                    static_cast<unsigned long long>(bytes), secs,
                    static_cast<unsigned long long>(g_allocs.load() - allocs0));
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
