#pragma once
// One table's replica window folded into one final state per key, for the
// destinations that write whole rows: a PostgreSQL update leaves the values of
// unchanged TOAST columns out of its new image, and collapsing keeps such
// images apart (as residue) from the final images. `resolve_window` fills
// those cells from earlier images of the same key in the window and reads
// nothing else; `Source::refetch_masked` then reads the rows whose images
// still lack values back from the source database.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/collapse.h"
#include "core/logbased/layout.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::logbased::resolve {

// A complete image: the cells of an upsert of the window, not copied.
struct Borrowed {
    const Cells* cells = nullptr;
};
// A complete image, owned: no cell is unchanged TOAST.
struct Full {
    Cells cells;
};
// An image with unchanged-TOAST cells left. `origin`: the key under which the
// destination still holds the row those cells keep, when the key changed in
// the window; none means the entry's own key.
struct Partial {
    Cells cells;
    std::optional<Key> origin;
};
// The key ends the window deleted.
struct Gone {};
using Fin = std::variant<Borrowed, Full, Partial, Gone>;

// The final states of one table's window. Borrows from the window (the cells
// of `Borrowed` entries, the keys of `bare_deletes`), which must outlive it.
struct Resolved {
    // One entry per key that has a final image or a residue operation, in
    // the order the keys first appear: the final images' keys, then the
    // residue's new keys; a later state of a key replaces the earlier in place.
    std::vector<std::pair<Key, Fin>> finals;
    // The window's deleted keys without an entry, in their order; empty when
    // the window truncated the table.
    std::vector<const Key*> bare_deletes;
};

// The cells of an entry's image; null for `Gone`.
[[nodiscard]] const Cells* image_of(const Fin& fin) noexcept;
// Whether any entry is `Partial`.
[[nodiscard]] bool has_partial(const Resolved& resolved) noexcept;

// A new image with unchanged-TOAST cells laid over the key's current image
// `base` (none without one): each unchanged cell takes the base's cell at
// its position, whatever that holds. `Partial` with `origin` while an
// unchanged cell is left, else `Full`.
[[nodiscard]] Fin patch(const Cells& cells, const Cells* base, std::optional<Key> origin);

// Folds the window's final images, then its residue in order, into
// `Resolved`. Reads nothing and cannot fail.
[[nodiscard]] Resolved resolve_window(const TableWindow<Collapsed>& window);
// The same over a collapsed body and its layout, both borrowed.
[[nodiscard]] Resolved resolve_window(const Collapsed& body, const Layout& layout);

// The Transfer error "log_based: source refetch: {}" of a database failure.
[[nodiscard]] Error db_err(const platform::PgError& e);

// The run's PostgreSQL source as the apply reads rows back from it: a pool
// of its own, up to `connections` connections, none made before the first
// read-back. One handle serves every member of a group.
class Source {
public:
    Source(std::string_view url, size_t connections);

    // Fills every `Partial` entry from the source table `table` ("schema.name")
    // in one transaction, one query per entry, looked up by the entry's key in
    // the key columns' own types: the unchanged cells take the source row's
    // values, which makes the entry `Full`; a key the source no longer has
    // becomes `Gone` (a debug line names it). The values come back in the
    // change stream's text forms (UTC timestamps, ISO dates, bytea as \x hex).
    // Without a `Partial` entry nothing is read and no connection is taken.
    // A database failure throws `db_err`, a key that is not UTF-8 Transfer
    // "log_based: non-UTF8 key value"; entries filled before stay filled.
    void refetch_masked(Resolved& resolved, const Layout& layout, std::string_view table,
                        const platform::CancelToken& cancel) const;

    // The statement a read-back runs per key (the key values as $1, $2, …).
    [[nodiscard]] static std::string refetch_sql(const Layout& layout, std::string_view table);

private:
    platform::PgPool pool_;
    bool debug_ = false;
};

}  // namespace quarry::logbased::resolve
