#pragma once
// Windows of changes: the per-table collectors of an open window, and the
// sealed window that crosses to the apply task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/logbased/changelog.h"
#include "core/logbased/collapse.h"
#include "core/logbased/layout.h"
#include "core/logbased/stream_op.h"

namespace quarry::logbased {

template <class Body>
struct TableWindow {
    Body body;
    std::shared_ptr<const Layout> layout;
};

struct ReplicaTables {
    std::unordered_map<std::string, TableWindow<Collapsed>> tables;
};
struct ChangelogTables {
    std::unordered_map<std::string, TableWindow<changelog::Changes>> tables;
};
using WindowTables = std::variant<ReplicaTables, ChangelogTables>;

// The change events of every table of a window, as the stream delivered them.
[[nodiscard]] uint64_t window_events(const WindowTables& tables) noexcept;
// The number of tables with a part.
[[nodiscard]] size_t table_parts(const WindowTables& tables) noexcept;

// The collectors of an open window, by table name; only the map of the
// window's mode is filled.
struct Bodies {
    std::map<std::string, Collapser> collapsers;
    std::map<std::string, changelog::Changes> changes;
    // What the collapsers let go of as changes folded onto keys whose image
    // the window held already: the weight of each such change beyond its new
    // image, and of the image it took the place of. A drain counts a change's
    // weight as it buffers it and takes this off once the change is folded.
    uint64_t freed = 0;

    // The layout a table's collector is made with; null when there is none.
    using LayoutOf = std::function<std::shared_ptr<const Layout>(const std::string& table)>;

    // Moves one committed transaction into the collectors of the window's
    // mode, in order. A table's first change makes its collector from
    // `layout_of` (none: "log_based: no column layout for {} — decoder
    // invariant broken"). A failing change (a key that cannot be taken)
    // throws; the changes after it are dropped. `commit`: where the
    // transaction commits (0: not known yet, a part of a transaction that
    // goes in parts), which a replica's collector keeps for a truncate.
    void add(TxEntries entries, bool changelog, const LayoutOf& layout_of, uint64_t commit = 0);

    // Consumes the collectors. Every row must match its table's layout in
    // width (a changelog Delete may be narrower; a residue Delete has no
    // cells); the first offender, in table-name order, refuses the whole
    // window with a Transfer error.
    [[nodiscard]] WindowTables seal(bool changelog) &&;
};

// One table's part of a sealed window: the window's mode, and the table's
// window when it had changes.
struct ReplicaSlice {
    const TableWindow<Collapsed>* table = nullptr;
};
struct ChangelogSlice {
    const TableWindow<changelog::Changes>* table = nullptr;
};
using WindowSlice = std::variant<ReplicaSlice, ChangelogSlice>;

struct DrainOutcome {
    WindowTables tables;
    uint64_t start = 0;
    uint64_t end = 0;
    bool budget_hit = false;
    bool binary = false;
    // The window ends inside a transaction that was too big to hold until
    // its commit: its changes so far are here, in order, and the windows
    // after it carry the rest. `end` is the last transaction boundary before
    // it, no place to resume from until the transaction's last window is
    // made durable.
    bool partial = false;
    // The window's weight as the drain counted it against its budget.
    uint64_t bytes = 0;
    // The end of the last transaction whose commit the window holds; 0 when
    // none committed in it. The stream gives transactions in commit order, so
    // every transaction that began before this position is in this window or
    // an earlier one.
    uint64_t last_commit = 0;
    // The window ends before a prepared transaction whose outcome the log
    // does not show yet, and nothing after it is read: the phase ends here.
    bool waits = false;

    // By exact table name.
    [[nodiscard]] WindowSlice slice(std::string_view table) const;
};

// Writes the debug line of the `number`th window of a follow, drained in
// `drained`: "[log_based] window={n} tables={t} drain={s}s events={e}
// budget_hit={b} bytes={w}".
void write_window_line(uint32_t number, const DrainOutcome& window, std::chrono::steady_clock::duration drained);

}  // namespace quarry::logbased
