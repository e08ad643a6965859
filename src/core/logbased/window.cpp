#include "core/logbased/window.h"

#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/common/error.h"
#include "core/common/stderr.h"

namespace quarry::logbased {

namespace {

[[noreturn]] void wrong_width(const std::string& table, size_t cells, size_t columns) {
    throw Error::transfer("log_based: " + table + ": a row in this window has " + std::to_string(cells) +
                          " columns but the window's layout has " + std::to_string(columns) +
                          " — the table's definition changed inside one source transaction. Clear this table's "
                          "quarry state on the destination and re-run to bootstrap it from its current schema.")
        .asking_reload();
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

std::shared_ptr<const Layout> layout_for_table(const Bodies::LayoutOf& layout_of, const std::string& table) {
    std::shared_ptr<const Layout> layout = layout_of(table);
    if (!layout) throw Error::transfer("log_based: no column layout for " + table + " \u2014 decoder invariant broken");
    return layout;
}

// The collector of each change's table; a run of changes of one table (the
// usual transaction) looks its collector up once.
template <class Collector>
class Collectors {
public:
    Collectors(std::map<std::string, Collector>& collectors, const Bodies::LayoutOf& layout_of)
        : collectors_(collectors), layout_of_(layout_of) {}

    Collector& of(const TableName& table) {
        if (last_ == nullptr || (table != table_ && *table != *table_)) {
            auto it = collectors_.find(*table);
            if (it == collectors_.end())
                it = collectors_.emplace(*table, Collector(layout_for_table(layout_of_, *table))).first;
            last_ = &it->second;
            table_ = table;
        }
        return *last_;
    }

private:
    std::map<std::string, Collector>& collectors_;
    const Bodies::LayoutOf& layout_of_;
    Collector* last_ = nullptr;
    TableName table_;
};

template <class Collector>
void apply_op(Collector& c, StreamOp& op, uint64_t commit) {
    std::visit(
        [&](auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, stream_op::Insert>) {
                c.insert(std::move(o.row));
            } else if constexpr (std::is_same_v<O, stream_op::Update>) {
                c.update(o.old ? &*o.old : nullptr, std::move(o.row));
            } else if constexpr (std::is_same_v<O, stream_op::Delete>) {
                // A collapser keeps only the key; a change list keeps the image.
                if constexpr (std::is_same_v<Collector, Collapser>) c.delete_row(o.old);
                else c.delete_row(std::move(o.old));
            } else if constexpr (std::is_same_v<Collector, Collapser>) {
                c.truncate(commit);
            } else {
                c.truncate();
            }
        },
        op);
}

// The inserts and updates of a transaction whose changes are all of one
// table; none when it has changes of several.
std::optional<size_t> one_table_images(const TxEntries& entries) {
    const TableName* same = &entries.front().table;
    size_t images = 0;
    for (const TxEntry& e : entries) {
        if (e.table != *same) {
            if (*e.table != **same) return std::nullopt;
            same = &e.table;
        }
        if (std::holds_alternative<stream_op::Insert>(e.op) || std::holds_alternative<stream_op::Update>(e.op))
            ++images;
    }
    return images;
}

}  // namespace

void Bodies::add(TxEntries entries, bool changelog, const LayoutOf& layout_of, uint64_t commit) {
    // Each entry is freed as it moves, so a large transaction is not held twice.
    Collectors<changelog::Changes> lists(changes, layout_of);
    Collectors<Collapser> folds(collapsers, layout_of);
    if (!changelog && entries.size() > 1) {
        if (const std::optional<size_t> images = one_table_images(entries))
            folds.of(entries.front().table).reserve(entries.size(), *images);
    }
    while (!entries.empty()) {
        TxEntry e = std::move(entries.front());
        entries.pop_front();
        if (changelog) {
            apply_op(lists.of(e.table), e.op, commit);
            continue;
        }
        Collapser& fold = folds.of(e.table);
        const uint64_t had = fold.replaced();
        apply_op(fold, e.op, commit);
        // An image took the place of another (an insert's or an update's
        // without unchanged cells): the change keeps no more than that image.
        if (const uint64_t gone = fold.replaced() - had; gone != 0)
            freed = add_sat(freed, add_sat(weight_besides_image(e.op), gone));
    }
}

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

size_t table_parts(const WindowTables& tables) noexcept {
    return std::visit([](const auto& t) { return t.tables.size(); }, tables);
}

void write_window_line(uint32_t number, const DrainOutcome& window, std::chrono::steady_clock::duration drained) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(drained).count());
    progress::write_stderr(
        "[log_based] window=" + std::to_string(number) + " tables=" + std::to_string(table_parts(window.tables)) +
        " drain=" + secs + "s events=" + std::to_string(window_events(window.tables)) +
        " budget_hit=" + (window.budget_hit ? "true" : "false") + " bytes=" + std::to_string(window.bytes) + "\n");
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
