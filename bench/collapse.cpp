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
//
// Then the filling of unchanged-TOAST cells of a changelog window: a list of
// ROWS entries, every tenth an update whose name arrived unchanged (half of
// them of a key inserted earlier in the window, half of a key only the
// destination holds), resolved with resolve_masked against copying every
// cell of the same list into new buffers (the floor of any filling), with
// the allocations and bytes each asked for: "case=NAME rows=N cpu_ms=MIN
// allocs=A bytes=B filled=F".

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "core/logbased/changelog.h"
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

struct Measured {
    double ms = 0;
    uint64_t allocs = 0;
    uint64_t bytes = 0;
    size_t filled = 0;
};

// Every tenth entry an update of (key, qty, price, unchanged name).
lb::changelog::Changes toast_window(size_t rows, lb::changelog::ReadBack& back) {
    namespace cl = lb::changelog;
    auto inserts = images(1, rows, 1);
    cl::Changes list(layout(1));
    std::string buf;
    for (size_t i = 0; i < rows; ++i) {
        if (i % 10 != 9) {
            list.insert(std::move(inserts[i]));
            continue;
        }
        // Keys of the window's own inserts, or keys past them that only
        // the destination holds.
        const std::string id = std::to_string(i % 20 == 19 ? i - 5 + 1 : rows + i);
        const std::string qty = std::to_string(i % 977);
        std::vector<pgo::CellSpan> spans = {{pgo::CellKind::Value, 0, uint32_t(id.size())},
                                            {pgo::CellKind::Value, uint32_t(id.size()), uint32_t(qty.size())},
                                            {pgo::CellKind::Value, uint32_t(id.size() + qty.size()), 4},
                                            {pgo::CellKind::Unchanged, 0, 0}};
        list.update(nullptr, pgo::Tuple(std::move(spans), quarry::wire::SharedBytes::adopt(id + qty + "9.75")));
        if (i % 20 != 19) back.emplace(lb::Key{id}, std::vector<std::optional<std::string>>{"name-" + id});
    }
    return list;
}

Measured resolve(const lb::changelog::Changes& list, const lb::changelog::ReadBack& back) {
    const std::vector<size_t> columns = {3};
    Measured m;
    const uint64_t a0 = g_allocs.load(), b0 = g_alloc_bytes.load();
    const double t0 = cpu_ms();
    {
        lb::changelog::ResolvedRows out = list.resolve_masked(columns, back);
        m.filled = out.size();
        m.allocs = g_allocs.load() - a0;
        m.bytes = g_alloc_bytes.load() - b0;
    }
    m.ms = cpu_ms() - t0;
    return m;
}

// The floor: every row of the list copied cell by cell into a buffer of its
// own, as any filling that built whole new images would.
Measured copy_all(const lb::changelog::Changes& list) {
    Measured m;
    const uint64_t a0 = g_allocs.load(), b0 = g_alloc_bytes.load();
    const double t0 = cpu_ms();
    {
        std::vector<pgo::Tuple> out;
        out.reserve(list.entries().size());
        for (const auto& e : list.entries()) {
            if (!e.row) continue;
            const pgo::Tuple& row = *e.row;
            size_t total = 0;
            for (const auto& c : row.cells()) total += c.kind == pgo::CellKind::Value ? c.len : 0;
            std::shared_ptr<uint8_t[]> store = std::make_shared_for_overwrite<uint8_t[]>(total);
            std::vector<pgo::CellSpan> spans(row.size());
            size_t at = 0;
            for (size_t c = 0; c < row.size(); ++c) {
                const pgo::CellView v = row.cell(c);
                if (v.kind != pgo::CellKind::Value) continue;
                std::memcpy(store.get() + at, v.bytes.data(), v.bytes.size());
                spans[c] = {pgo::CellKind::Value, uint32_t(at), uint32_t(v.bytes.size())};
                at += v.bytes.size();
            }
            const uint8_t* data = store.get();
            out.emplace_back(std::move(spans), quarry::wire::SharedBytes(std::move(store), data, total));
        }
        m.filled = out.size();
        m.allocs = g_allocs.load() - a0;
        m.bytes = g_alloc_bytes.load() - b0;
    }
    m.ms = cpu_ms() - t0;
    return m;
}

void print(const char* name, size_t rows, const Measured& m) {
    std::printf("case=%s rows=%zu cpu_ms=%.1f allocs=%llu bytes=%llu filled=%zu\n", name, rows, m.ms,
                static_cast<unsigned long long>(m.allocs), static_cast<unsigned long long>(m.bytes), m.filled);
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

    lb::changelog::ReadBack back;
    const lb::changelog::Changes list = toast_window(rows, back);
    Measured fill, floor;
    fill.ms = floor.ms = std::numeric_limits<double>::max();
    // Alternating, so that both see the same state of the machine.
    for (int r = 0; r < repeats; ++r) {
        Measured f = resolve(list, back);
        if (f.ms < fill.ms) fill = f;
        Measured c = copy_all(list);
        if (c.ms < floor.ms) floor = c;
    }
    print("resolve_masked", rows, fill);
    print("copy_floor", rows, floor);
    return 0;
}
