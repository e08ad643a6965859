// Folds synthetic change events through one Collapser per window, as the
// replica drain does, and reports the CPU time of the folding alone:
//
//   bench_collapse ROWS [REPEATS]
//
// Each repeat builds the row images first (text cells over one shared buffer
// per 1,000 rows, as decoded messages share theirs), then times, on this
// thread's CPU clock, three windows: ROWS updates of distinct int8 keys
// (the million-row UPDATE), ROWS inserts of which every fourth key is then
// deleted and every eighth updated again, and ROWS updates of two-part keys.
// Prints "case=NAME rows=N cpu_ms=MIN" per case, the best of the repeats.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/logbased/collapse.h"

namespace lb = quarry::logbased;
namespace pgo = quarry::wire::pgoutput;

namespace {

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Images of rows (id, qty, price, name) for ids [first, first + n), keys of
// `parts` parts (the id, then the id again reversed for a second part).
std::vector<pgo::Tuple> images(size_t first, size_t n, int parts) {
    std::vector<pgo::Tuple> out;
    out.reserve(n);
    for (size_t base = 0; base < n; base += 1000) {
        std::string buf;
        std::vector<std::vector<pgo::CellSpan>> spans;
        for (size_t i = base; i < std::min(n, base + 1000); ++i) {
            std::string id = std::to_string(first + i);
            std::vector<std::string> cells = {id, std::to_string((i * 7919) % 1000000), "512.25", "name-" + id};
            if (parts == 2) cells.insert(cells.begin() + 1, std::string(id.rbegin(), id.rend()));
            std::vector<pgo::CellSpan> row;
            for (const std::string& c : cells) {
                row.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(c.size())});
                buf += c;
            }
            spans.push_back(std::move(row));
        }
        quarry::wire::SharedBytes shared = quarry::wire::SharedBytes::adopt(std::move(buf));
        for (auto& row : spans) out.emplace_back(std::move(row), shared);
    }
    return out;
}

std::shared_ptr<const lb::Layout> layout(int parts) {
    auto l = std::make_shared<lb::Layout>();
    l->columns = {"id", "qty", "price", "name"};
    l->type_ids = {20, 23, 701, 25};
    l->key_columns = {"id"};
    l->key_idx = {0};
    if (parts == 2) {
        l->columns.insert(l->columns.begin() + 1, "di");
        l->type_ids.insert(l->type_ids.begin() + 1, 25);
        l->key_columns.push_back("di");
        l->key_idx.push_back(1);
    }
    return l;
}

// Folds the case and drops what it produced, all inside the timing: the
// window's teardown is part of the cost.
double updates(size_t rows, int parts) {
    auto rows_in = images(1, rows, parts);
    auto l = layout(parts);
    const double t0 = cpu_ms();
    {
        lb::Collapser c(l);
        for (auto& r : rows_in) c.update(nullptr, std::move(r));
        lb::Collapsed out = std::move(c).finish();
        if (out.rows.size() != rows) std::abort();
    }
    return cpu_ms() - t0;
}

double mixed(size_t rows) {
    auto inserts = images(1, rows, 1);
    auto again = images(1, rows, 1);
    auto l = layout(1);
    const double t0 = cpu_ms();
    {
        lb::Collapser c(l);
        for (auto& r : inserts) c.insert(std::move(r));
        for (size_t i = 0; i < rows; i += 4) c.delete_row(again[i]);
        for (size_t i = 2; i < rows; i += 8) c.update(nullptr, std::move(again[i]));
        lb::Collapsed out = std::move(c).finish();
        if (out.deletes.size() != (rows + 3) / 4) std::abort();
    }
    return cpu_ms() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_collapse ROWS [REPEATS]\n");
        return 2;
    }
    const size_t rows = std::strtoull(argv[1], nullptr, 10);
    const int repeats = argc == 3 ? std::atoi(argv[2]) : 5;
    double best[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                      std::numeric_limits<double>::max()};
    for (int r = 0; r < repeats; ++r) {
        best[0] = std::min(best[0], updates(rows, 1));
        best[1] = std::min(best[1], mixed(rows));
        best[2] = std::min(best[2], updates(rows, 2));
    }
    const char* names[3] = {"update", "mixed", "update_2part"};
    for (int i = 0; i < 3; ++i) std::printf("case=%s rows=%zu cpu_ms=%.1f\n", names[i], rows, best[i]);
    return 0;
}
