#include "core/logbased/window.h"

#include <type_traits>

#include "core/common/error.h"

namespace quarry::logbased {

namespace {

[[noreturn]] void wrong_width(const std::string& table, size_t cells, size_t columns) {
    throw Error::transfer("log_based: " + table + ": a row in this window has " + std::to_string(cells) +
                          " columns but the window's layout has " + std::to_string(columns) +
                          " — the table's definition changed inside one source transaction. Clear this table's "
                          "quarry state on the destination and re-run to bootstrap it from its current schema.");
}

void check_collapsed(const std::string& table, const Collapsed& c, size_t n) {
    for (const auto& row : c.rows)
        if (row.size() != n) wrong_width(table, row.size(), n);
    for (const ResidueOp& op : c.residue) {
        const Cells* cells = std::visit(
            [](const auto& o) -> const Cells* {
                if constexpr (requires { o.cells; }) return &o.cells;
                return nullptr;
            },
            op);
        if (cells != nullptr && cells->size() != n) wrong_width(table, cells->size(), n);
    }
}

void check_changes(const std::string& table, const changelog::Changes& changes, size_t n) {
    for (const changelog::Change& c : changes.entries()) {
        if (!c.row) continue;
        size_t cells = c.row->size();
        bool ok = c.op == changelog::Op::Delete ? cells <= n : cells == n;
        if (!ok) wrong_width(table, cells, n);
    }
}

}  // namespace

uint64_t window_events(const WindowTables& tables) noexcept {
    uint64_t n = 0;
    std::visit(
        [&](const auto& w) {
            for (const auto& [name, t] : w.tables) {
                if constexpr (std::is_same_v<std::decay_t<decltype(w)>, ReplicaTables>) {
                    n += t.body.events;
                } else {
                    n += t.body.count();
                }
            }
        },
        tables);
    return n;
}

WindowTables Bodies::seal(bool changelog) && {
    // Both maps are dropped with the Bodies whatever happens here.
    Bodies self = std::move(*this);
    if (!changelog) {
        ReplicaTables out;
        for (auto& [name, collapser] : self.collapsers) {
            auto layout = collapser.layout();
            Collapsed c = std::move(collapser).finish();
            check_collapsed(name, c, layout->columns.size());
            out.tables.emplace(name, TableWindow<Collapsed>{std::move(c), std::move(layout)});
        }
        return out;
    }
    ChangelogTables out;
    for (auto& [name, changes] : self.changes) {
        auto layout = changes.layout();
        check_changes(name, changes, layout->columns.size());
        out.tables.emplace(name, TableWindow<changelog::Changes>{std::move(changes), std::move(layout)});
    }
    return out;
}

WindowSlice DrainOutcome::slice(std::string_view table) const {
    if (const auto* r = std::get_if<ReplicaTables>(&tables)) {
        auto it = r->tables.find(std::string(table));
        return ReplicaSlice{it == r->tables.end() ? nullptr : &it->second};
    }
    const auto& c = std::get<ChangelogTables>(tables);
    auto it = c.tables.find(std::string(table));
    return ChangelogSlice{it == c.tables.end() ? nullptr : &it->second};
}

}  // namespace quarry::logbased
