// Applies one window to a PostgreSQL table through the change-capture
// destination, for bench_dest_pg_apply.py:
//
//   bench_dest_pg_apply URL TABLE KEY UPSERTS.tsv DELETES.tsv
//
// UPSERTS.tsv holds final rows as COPY text lines in the table's column order
// (no escapes, "\N" for NULL), DELETES.tsv one key per line. The window is
// built in memory first; then one unit is opened under a fresh claim, the
// window applied and the unit committed. Prints "rows=N deletes=N
// build_seconds=S apply_seconds=S".

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/dest_pg/store.h"
#include "platform/pool.h"

namespace lb = quarry::logbased;
namespace pgo = quarry::wire::pgoutput;

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One tuple per line over one shared buffer per line, as the decoder gives them.
pgo::Tuple tuple_of(std::string_view line) {
    std::vector<pgo::CellSpan> spans;
    std::string buf;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        const std::string_view cell = line.substr(start, tab == std::string_view::npos ? line.npos : tab - start);
        if (cell == "\\N") {
            spans.push_back({pgo::CellKind::Null, 0, 0});
        } else {
            spans.push_back(
                {pgo::CellKind::Value, static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(cell.size())});
            buf.append(cell);
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return pgo::Tuple(std::move(spans), quarry::wire::SharedBytes::adopt(buf));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_dest_pg_apply URL TABLE KEY UPSERTS.tsv DELETES.tsv\n");
        return 2;
    }
    try {
        const std::string url = argv[1], table = argv[2], key = argv[3];
        const quarry::platform::CancelToken cancel;
        const auto t0 = std::chrono::steady_clock::now();

        const std::shared_ptr<lb::PgStore> dest = lb::PgStore::connect(url, cancel);
        const std::vector<std::string> members{table};
        dest->resolve_names(members, cancel);
        // The table's columns, in order, from the destination itself.
        const auto cols = dest->apply_pool().exec(
            "SELECT attname::text FROM pg_attribute WHERE attrelid = $1::regclass AND attnum > 0 AND NOT "
            "attisdropped ORDER BY attnum",
            {table});
        auto layout = std::make_shared<lb::Layout>();
        for (int r = 0; r < cols.rows(); ++r) {
            layout->columns.emplace_back(*cols.text(r, 0));
            layout->type_ids.push_back(25);
            if (layout->columns.back() == key) {
                layout->key_columns.push_back(key);
                layout->key_idx.push_back(static_cast<size_t>(r));
            }
        }

        lb::Collapsed body;
        const std::string upserts = slurp(argv[4]);
        for (size_t at = 0; at < upserts.size();) {
            const size_t nl = upserts.find('\n', at);
            body.rows.push_back(tuple_of(std::string_view(upserts).substr(at, nl - at)));
            at = nl + 1;
        }
        const std::string deletes = slurp(argv[5]);
        for (size_t at = 0; at < deletes.size();) {
            const size_t nl = deletes.find('\n', at);
            body.deletes.push_back({deletes.substr(at, nl - at)});
            at = nl + 1;
        }
        body.events = body.rows.size() + body.deletes.size();
        const size_t n_rows = body.rows.size(), n_deletes = body.deletes.size();
        lb::ReplicaTables tables;
        tables.tables.emplace("src", lb::TableWindow<lb::Collapsed>{std::move(body), layout});
        lb::DrainOutcome window;
        window.tables = std::move(tables);
        window.start = 1;
        window.end = 2;
        const auto t1 = std::chrono::steady_clock::now();

        const std::string token = quarry::naming::RunId::mint_token(quarry::naming::RunKind::LogBased, "bench").token;
        const std::vector<std::string> keys{dest->lease_key(table)};
        dest->lease_open(keys, token, cancel);
        lb::ChangeStore::Unit unit = dest->open_unit(keys, token, cancel);
        const lb::Applied applied = dest->apply(*unit, table, "src", "bench", window, cancel);
        const std::vector<quarry::lease::Watermark> marks{applied.watermark};
        dest->close_unit(std::move(unit), marks, token, cancel);
        const auto t2 = std::chrono::steady_clock::now();

        std::printf("rows=%zu deletes=%zu build_seconds=%.3f apply_seconds=%.3f\n", n_rows, n_deletes,
                    std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.display().c_str());
        return 1;
    }
    return 0;
}
