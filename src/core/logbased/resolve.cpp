/*
 * Reduces a table's window to one final state per key, then fills the cells the change stream left
 * unchanged by reading the rows back from the Postgres source. `resolve_window` enters the final
 * images first and replays the residue over them in order, with `patch` merging each update into
 * the state known so far. A state that still has unchanged cells is a `Partial`; `refetch_masked`
 * turns each of those into a `Full` or, when the source has no such row, a `Gone`. Borrowed images
 * and bare deletes point into the window's body, which must therefore outlive the result.
 */
#include "core/logbased/resolve.h"

#include <algorithm>
#include <unordered_map>

#include "core/common/debug.h"
#include "core/common/dialect.h"
#include "core/common/stderr.h"
#include "platform/cancel_check.h"
#include "platform/utf8.h"

namespace quarry::logbased::resolve {
namespace {

namespace pgo = wire::pgoutput;
using KeyIndex = std::unordered_map<Key, size_t, KeyHash>;

bool unchanged(const pgo::Cell& c) noexcept { return std::holds_alternative<pgo::UnchangedCell>(c); }

// Records `fin` as the final state of `key`: in place when the key has an
// entry, else appended.
void put(std::vector<std::pair<Key, Fin>>& finals, KeyIndex& index, Key key, Fin fin) {
    const auto found = index.find(key);
    if (found != index.end()) {
        finals[found->second].second = std::move(fin);
        return;
    }
    // The index takes a copy of the key and the position the entry is about to get, so this must
    // come before the append that moves the key away.
    index.emplace(key, finals.size());
    finals.emplace_back(std::move(key), std::move(fin));
}

// What is known of a key before the next change. The pointers may lead into `finals`, so they hold
// only until the next `put`, which can replace the entry or reallocate the vector; callers copy
// what they need first.
struct Current {
    const Cells* base = nullptr;
    const std::optional<Key>* origin = nullptr;  // a Partial entry's
};

Current current(const std::vector<std::pair<Key, Fin>>& finals, const KeyIndex& index, const Key& key) {
    const auto found = index.find(key);
    // An unknown key and a `Gone` one both give a null base, so `patch` then has nothing to fill
    // from.
    if (found == index.end()) return {};
    const Fin& fin = finals[found->second].second;
    Current out{image_of(fin), nullptr};
    if (const auto* p = std::get_if<Partial>(&fin)) out.origin = &p->origin;
    return out;
}

// The key of an upsert's cells: a value gives its bytes, anything else an
// empty part.
Key key_of(const Cells& cells, const Layout& layout) {
    Key key;
    key.reserve(layout.key_idx.size());
    for (const size_t at : layout.key_idx) {
        const auto* value = at < cells.size() ? std::get_if<wire::SharedBytes>(&cells[at]) : nullptr;
        key.emplace_back(value != nullptr ? std::string(value->text()) : std::string());
    }
    return key;
}

// The type a key value is bound as, so that the key's index serves the
// lookup; none for a type compared by its text.
std::optional<std::string_view> key_cast(uint32_t oid) noexcept {
    switch (oid) {
        case 20: return "int8";
        case 21: return "int2";
        case 23: return "int4";
        case 25:
        // A varchar key is bound as text, because Postgres compares varchar with the operators of
        // text.
        case 1043: return "text";
        case 2950: return "uuid";
        default: return std::nullopt;
    }
}

constexpr uint32_t kBytea = 17;

// The session settings the change stream's text forms are made under.
constexpr std::string_view kSessionSql =
    "SET LOCAL TimeZone = 'UTC'; SET LOCAL DateStyle = 'ISO'; SET LOCAL IntervalStyle = 'postgres'; "
    "SET LOCAL extra_float_digits = 3; SET LOCAL client_encoding = 'UTF8'";

}  // namespace

// Null for `Gone`. The image of a `Full` or `Partial` lives inside `fin` and ends with it; that of
// a `Borrowed` belongs to the window.
const Cells* image_of(const Fin& fin) noexcept {
    if (const auto* b = std::get_if<Borrowed>(&fin)) return b->cells;
    if (const auto* f = std::get_if<Full>(&fin)) return &f->cells;
    if (const auto* p = std::get_if<Partial>(&fin)) return &p->cells;
    return nullptr;
}

bool has_partial(const Resolved& resolved) noexcept {
    return std::any_of(resolved.finals.begin(), resolved.finals.end(),
                       [](const auto& e) { return std::holds_alternative<Partial>(e.second); });
}

// Fills the unchanged cells from `base`. Cells {7, unchanged, b} over {7, a, c} give {7, a, b}, a
// `Full`. With no base, or one that is itself unchanged at that column, the gap remains and the
// result is a `Partial`. The origin is kept only in a `Partial`.
Fin patch(const Cells& cells, const Cells* base, std::optional<Key> origin) {
    Cells out = cells;
    if (base != nullptr) {
        const size_t n = std::min(out.size(), base->size());
        for (size_t i = 0; i < n; ++i)
            if (unchanged(out[i])) out[i] = (*base)[i];
    }
    if (std::any_of(out.begin(), out.end(), unchanged)) return Partial{std::move(out), std::move(origin)};
    return Full{std::move(out)};
}

Resolved resolve_window(const TableWindow<Collapsed>& window) { return resolve_window(window.body, *window.layout); }

// The order matters: residue changes build on the final images, and a later change of a key
// replaces its entry in place, so each key has one entry, at the position where it was first seen.
Resolved resolve_window(const Collapsed& body, const Layout& layout) {
    Resolved out;
    KeyIndex index;
    index.reserve(body.rows.size());
    out.finals.reserve(body.rows.size());
    for (const pgo::Tuple& row : body.rows) {
        Cells cells = row.to_cells();
        Key key = key_of(cells, layout);
        put(out.finals, index, std::move(key), Full{std::move(cells)});
    }
    for (const ResidueOp& op : body.residue) {
        if (const auto* p = std::get_if<Patch>(&op)) {
            const Current cur = current(out.finals, index, p->key);
            // An update does not move the row, so it passes on the origin an earlier `Partial`
            // had, and sets none itself.
            std::optional<Key> origin = cur.origin != nullptr ? *cur.origin : std::nullopt;
            Fin next = patch(p->cells, cur.base, std::move(origin));
            put(out.finals, index, p->key, std::move(next));
        } else if (const auto* u = std::get_if<Upsert>(&op)) {
            put(out.finals, index, key_of(u->cells, layout), Borrowed{&u->cells});
        } else if (const auto* d = std::get_if<DeleteOp>(&op)) {
            put(out.finals, index, d->key, Gone{});
        } else {
            const auto& r = std::get<Rekey>(op);
            // Must be read before the old key is set to `Gone` below, which overwrites the entry
            // it points into.
            const Current cur = current(out.finals, index, r.old_key);
            // The first old key is carried through a chain. For A to B, then B to C with cells
            // still unchanged, B gets origin A, and C takes A from B's entry rather than B.
            std::optional<Key> origin =
                cur.origin != nullptr && cur.origin->has_value() ? **cur.origin : std::optional<Key>(r.old_key);
            Fin next = patch(r.cells, cur.base, std::move(origin));
            // The old key comes first, so that when both keys are equal the new image is the one
            // that stays.
            put(out.finals, index, r.old_key, Gone{});
            put(out.finals, index, r.new_key, std::move(next));
        }
    }
    // A delete is listed only when its key has no entry in `finals`, since an entry already states
    // how the key ends. With `truncate` set, none is listed.
    if (!body.truncate)
        for (const Key& k : body.deletes)
            if (!index.contains(k)) out.bare_deletes.push_back(&k);
    return out;
}

Error db_err(const platform::PgError& e) {
    return Error::transfer(std::string("log_based: source refetch: ") + e.what());
}

Source::Source(std::string_view url, size_t connections)
    : pool_([&] {
          platform::PgPoolOptions options;
          // The clamp comes before the narrowing cast: 0 connections become 1 and 200 become 64.
          options.max_connections = static_cast<uint32_t>(std::clamp<size_t>(connections, 1, 64));
          options.connect_at_open = false;
          options.test_before_acquire = true;
          try {
              return platform::PgPool::open(std::string(url), std::move(options));
          } catch (const platform::PgError& e) {
              throw Error::transfer(std::string("log_based: source connect: ") + e.what());
          }
      }()),
      debug_(progress::debug_enabled()) {}

// Selects the columns in layout order, so that result column i is cell i. For `id` (type 23, the
// key) and `doc` (type 25) it selects both as text where id = $1::int4, with the names quoted; a
// key type without a cast compares id::text = $1 instead. Parameters follow the order of
// `key_idx`.
std::string Source::refetch_sql(const Layout& layout, std::string_view table) {
    namespace pg = dialect::postgres;
    const size_t n = std::min(layout.columns.size(), layout.type_ids.size());
    std::string sql = "SELECT ";
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) sql += ", ";
        const std::string col = pg::quote_ident(layout.columns[i]);
        // A plain text cast of bytea depends on the session's `bytea_output`, which `kSessionSql`
        // does not set; encoding it here fixes the hex form. A null stays null through the
        // concatenation.
        sql += layout.type_ids[i] == kBytea ? "'\\x' || encode(" + col + ", 'hex')" : col + "::text";
    }
    sql += " FROM " + pg::quote_ident_path(table) + " WHERE ";
    for (size_t j = 0; j < layout.key_idx.size(); ++j) {
        if (j > 0) sql += " AND ";
        const size_t at = layout.key_idx[j];
        const std::string col = pg::quote_ident(layout.columns.at(at));
        const std::string param = "$" + std::to_string(j + 1);
        // A key column without a type id is looked up as type 0, which has no cast, and so is
        // compared by its text.
        const std::optional<std::string_view> cast = key_cast(at < layout.type_ids.size() ? layout.type_ids[at] : 0);
        sql += cast ? col + " = " + param + "::" + std::string(*cast) : col + "::text = " + param;
    }
    return sql;
}

void Source::refetch_masked(Resolved& resolved, const Layout& layout, std::string_view table,
                            const platform::CancelToken& cancel) const {
    // Without a partial entry no connection is taken.
    if (!has_partial(resolved)) return;
    const std::string sql = refetch_sql(layout, table);
    const platform::CancelCheck check = platform::check_of(cancel);
    const auto failed = [&](const platform::PgError& e) -> Error {
        // A cancelled token counts as well as the error's kind, so any database error raised after
        // cancellation is reported as cancelled, not as a transfer failure.
        if (e.kind() == platform::PgErrorKind::Cancelled || cancel.cancelled())
            return Error::cancelled("log_based: the read-back from the source was cancelled");
        return db_err(e);
    };
    try {
        // Dropped on a failure inside the transaction: the pool closes a
        // connection left in one, which ends it.
        platform::PgPooledConn conn = pool_.acquire(check);
        (void)conn->exec("BEGIN", check);
        (void)conn->exec(kSessionSql, check);
        // One parameter per key column, refilled for each partial entry.
        std::vector<platform::PgParam> params(layout.key_idx.size());
        for (auto& [key, fin] : resolved.finals) {
            auto* partial = std::get_if<Partial>(&fin);
            if (partial == nullptr) continue;
            for (size_t j = 0; j < params.size(); ++j) {
                const std::string& part = key.at(j);
                // The session declares UTF8 as its client encoding, so the key bytes must be valid
                // in it. This error is not a `PgError` and passes the handler below unchanged.
                if (!platform::is_valid_utf8(part)) throw Error::transfer("log_based: non-UTF8 key value");
                params[j] = std::string_view(part);
            }
            const platform::PgResult r = conn->exec(sql, params, check);
            if (r.rows() == 0) {
                if (debug_)
                    progress::write_stderr("[log_based] TOAST refetch: " + std::string(table) + " key '" +
                                           std::string(key.at(0)) +
                                           "' is gone on the source — dropping the row image\n");
                // The read sees the source as it is now, not as it was at the window, so the row
                // may have been deleted or given another key since.
                fin = Gone{};
                continue;
            }
            // Works on a copy: if a later column throws, the entry is still the `Partial` it was.
            // Entries finished earlier keep their new state even when the call fails.
            Cells cells = partial->cells;
            for (size_t i = 0; i < cells.size(); ++i) {
                // Values the window carried are kept, even where the source now holds a different
                // one.
                if (!unchanged(cells[i])) continue;
                if (i >= static_cast<size_t>(r.columns()))
                    throw platform::PgError(platform::PgErrorKind::Client, "the row has fewer columns than the window");
                const std::optional<std::string_view> v = r.text(0, static_cast<int>(i));
                // An SQL null becomes a `NullCell`, distinct from an empty text, which stays a
                // value.
                cells[i] = v ? pgo::Cell(wire::SharedBytes::adopt(std::string(*v))) : pgo::Cell(pgo::NullCell{});
            }
            fin = Full{std::move(cells)};
        }
        (void)conn->exec("COMMIT", check);
    } catch (const platform::PgError& e) {
        throw failed(e);
    }
}

}  // namespace quarry::logbased::resolve
