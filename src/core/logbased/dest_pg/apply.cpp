#include "core/logbased/dest_pg/apply.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/residue_plan.h"
#include "core/logbased/rowtext.h"
#include "platform/byte_text.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_pg {
namespace {

using platform::PgError;
using wire::pgoutput::CellKind;
namespace pgo = wire::pgoutput;

std::string quote(std::string_view name) { return dialect::postgres::quote_ident(name); }

std::string quoted_list(std::span<const std::string> names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += quote(n);
    }
    return out;
}

// One element of a text[] literal: quoted, its quotes and backslashes escaped.
std::string array_item(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// One COPY … FROM STDIN on the unit's connection, fed from one reusable
// buffer in pieces of a little over kCopyFlushBytes. A COPY left unfinished
// (a render failed) is abandoned when the feed goes, so the connection is
// idle again for the rollback.
class CopyFeed {
public:
    CopyFeed(platform::PgConn& tx, std::string& buf, std::string_view sql, const platform::CancelCheck& check)
        : tx_(tx), buf_(buf), check_(check) {
        buf_.clear();
        // Taken once a window copies at all: most windows of a follow
        // insert a few rows and copy nothing.
        if (buf_.capacity() < kCopyFlushBytes) buf_.reserve(kCopyFlushBytes + 64 * 1024);
        tx_.copy_in_start(sql, check_);
        open_ = true;
    }
    CopyFeed(const CopyFeed&) = delete;
    CopyFeed& operator=(const CopyFeed&) = delete;
    ~CopyFeed() {
        if (open_) tx_.copy_in_abort("the window apply stopped");
    }

    // After each line: a buffer past the flush size goes out whole.
    void line_done() {
        if (buf_.size() > kCopyFlushBytes) send();
    }
    void finish() {
        if (!buf_.empty()) send();
        open_ = false;
        (void)tx_.copy_in_finish(check_);
    }

private:
    void send() {
        tx_.copy_in_send({reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()}, check_);
        buf_.clear();
    }

    platform::PgConn& tx_;
    std::string& buf_;
    const platform::CancelCheck& check_;
    bool open_ = false;
};

// The key fields of a row image as one COPY line; a key cell that is not a
// value is an empty field. Written straight from the image: one line per
// final row, no allocation.
void render_row_key(const pgo::Tuple& row, std::span<const size_t> key_idx, std::string& out) {
    for (size_t i = 0; i < key_idx.size(); ++i) {
        if (i > 0) out.push_back('\t');
        const size_t at = key_idx[i];
        if (at >= row.size()) continue;
        const pgo::CellView cell = row.cell(at);
        if (cell.kind == CellKind::Value) copy_escape(platform::text_of(cell.bytes), out);
    }
    out.push_back('\n');
}

// The residue batch by batch. A batch's rows go by COPY into a temporary
// table of its kind and column set, typed as the destination's columns (so a
// value converts, or is refused, exactly as a final image's is), and one
// statement applies the batch; a key change takes up to three, which make it
// safe to apply again (see residue_plan.h). Each staging table is made once
// per unit and emptied before it is used again.
class ResidueApply {
public:
    ResidueApply(platform::PgConn& tx, std::string_view dest_table, std::string target, const Layout& layout,
                 std::string& buf, const platform::CancelCheck& check)
        : tx_(tx), dest_table_(dest_table), target_(std::move(target)), layout_(layout), buf_(buf), check_(check) {
        for (const auto& c : layout_.columns) quoted_.push_back(quote(c));
        for (size_t i = 0; i < quoted_.size(); ++i) {
            const bool key = std::find(layout_.key_idx.begin(), layout_.key_idx.end(), i) != layout_.key_idx.end();
            if (key) continue;
            if (!excluded_.empty()) excluded_ += ", ";
            excluded_ += quoted_[i] + " = EXCLUDED." + quoted_[i];
        }
    }

    void run(const ResiduePlan& plan) {
        for (const auto& segment : plan.segments) {
            for (const ResidueBatch& b : segment) batch(plan, b);
        }
    }

private:
    struct Staging {
        BatchKind kind;
        std::vector<bool> columns;
        std::string name;
        bool used = false;
    };

    // "t.k1 = r.p0 AND t.k2 = r.p1" over the key columns.
    std::string key_match(std::string_view t, std::string_view r, std::string_view prefix) const {
        std::string out;
        for (size_t j = 0; j < layout_.key_idx.size(); ++j) {
            if (j > 0) out += " AND ";
            out += std::string(t) + "." + quoted_[layout_.key_idx[j]] + " = " + std::string(r) + "." +
                   std::string(prefix) + std::to_string(j);
        }
        return out;
    }
    // "col = r.cI" of every column of the batch's set.
    std::string set_list(const std::vector<bool>& columns) const {
        std::string out;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i]) continue;
            if (!out.empty()) out += ", ";
            out += quoted_[i] + " = r.c" + std::to_string(i);
        }
        return out;
    }

    Staging& staging(const ResidueBatch& b) {
        for (Staging& s : stagings_) {
            if (s.kind != b.kind || s.columns != b.columns) continue;
            if (s.used) tx_.exec("TRUNCATE " + s.name, check_);
            s.used = true;
            return s;
        }
        Staging& s =
            stagings_.emplace_back(Staging{b.kind, b.columns, "_qy_r" + std::to_string(stagings_.size()), true});
        std::string list;
        const auto item = [&](std::string expr) {
            if (!list.empty()) list += ", ";
            list += expr;
        };
        const auto keys = [&](std::string_view prefix) {
            for (size_t j = 0; j < layout_.key_idx.size(); ++j)
                item(quoted_[layout_.key_idx[j]] + " AS " + std::string(prefix) + std::to_string(j));
        };
        if (b.kind == BatchKind::Rekey) keys("o");
        if (b.kind != BatchKind::Upsert) keys("k");
        for (size_t i = 0; i < b.columns.size(); ++i) {
            if (b.columns[i]) item(quoted_[i] + " AS c" + std::to_string(i));
        }
        if (b.kind == BatchKind::Rekey) item("false AS w");
        // A unit that takes its window in parts makes it anew for each.
        tx_.exec("DROP TABLE IF EXISTS pg_temp." + s.name, check_);
        tx_.exec(
            "CREATE TEMP TABLE " + s.name + " ON COMMIT DROP AS SELECT " + list + " FROM " + target_ + " WHERE false",
            check_);
        return s;
    }

    // A text value must be valid UTF-8; replacing the bad bytes would store
    // another value than the source holds, so the window stops here.
    void check_utf8(std::string_view column, std::string_view text) const {
        if (platform::is_valid_utf8(text)) return;
        throw Error::transfer("log_based: " + std::string(dest_table_) + ": column '" + std::string(column) +
                              "' holds a value that is not valid UTF-8 — it cannot be sent as "
                              "text, and altering it would store another value than the source "
                              "holds (is the source database SQL_ASCII?)");
    }

    void key_fields(const Key& key, bool& first) {
        for (size_t j = 0; j < key.size(); ++j) {
            const std::string& part = key[j];
            if (j < layout_.key_columns.size()) check_utf8(layout_.key_columns[j], part);
            if (!first) buf_.push_back('\t');
            first = false;
            copy_escape(part, buf_);
        }
    }

    void load(const ResiduePlan& plan, const ResidueBatch& b, const Staging& s) {
        CopyFeed feed(tx_, buf_, "COPY " + s.name + " FROM STDIN", check_);
        for (const PlannedOp& op : b.ops) {
            bool first = true;
            if (b.kind == BatchKind::Rekey) {
                key_fields(*op.key, first);
                key_fields(*op.new_key, first);
            } else if (b.kind != BatchKind::Upsert) {
                key_fields(*op.key, first);
            }
            for (size_t i = 0; i < b.columns.size(); ++i) {
                if (!b.columns[i]) continue;
                if (!first) buf_.push_back('\t');
                first = false;
                const pgo::Cell* cell = plan.cells[op.cells + i];
                if (cell == nullptr || std::holds_alternative<pgo::UnchangedCell>(*cell))
                    throw Error::transfer("log_based: unchanged-TOAST cell reached the bulk path — collapse bug");
                if (const auto* bytes = std::get_if<wire::SharedBytes>(cell)) {
                    check_utf8(layout_.columns[i], bytes->text());
                    copy_escape(bytes->text(), buf_);
                } else {
                    buf_ += "\\N";
                }
            }
            if (b.kind == BatchKind::Rekey) buf_ += op.written_before ? "\tt" : "\tf";
            buf_.push_back('\n');
            feed.line_done();
        }
        feed.finish();
    }

    void batch(const ResiduePlan& plan, const ResidueBatch& b) {
        const Staging& s = staging(b);
        load(plan, b, s);
        const std::string from = " FROM " + s.name + " AS r WHERE ";
        switch (b.kind) {
            case BatchKind::Delete:
                exec("DELETE FROM " + target_ + " AS t USING " + s.name + " AS r WHERE " + key_match("t", "r", "k"));
                return;
            case BatchKind::Upsert: {
                std::string values;
                for (size_t i = 0; i < quoted_.size(); ++i) values += (i ? ", c" : "c") + std::to_string(i);
                exec("INSERT INTO " + target_ + " (" + quoted_list(layout_.columns) + ") SELECT " + values + " FROM " +
                     s.name + " ON CONFLICT (" + quoted_list(layout_.key_columns) + ") " +
                     (excluded_.empty() ? "DO NOTHING" : "DO UPDATE SET " + excluded_));
                return;
            }
            case BatchKind::Patch:
                exec("UPDATE " + target_ + " AS t SET " + set_list(b.columns) + from + key_match("t", "r", "k"));
                return;
            case BatchKind::Rekey: {
                // A row already under the new key is stale when the old key's
                // row was written in this window: that row is the one to move.
                if (std::any_of(b.ops.begin(), b.ops.end(), [](const PlannedOp& o) { return o.written_before; }))
                    exec("DELETE FROM " + target_ + " AS t USING " + s.name + " AS r WHERE r.w AND " +
                         key_match("t", "r", "k") + " AND EXISTS (SELECT 1 FROM " + target_ + " AS o WHERE " +
                         key_match("o", "r", "o") + ")");
                const std::string set = set_list(b.columns);
                // A row moved by an earlier application of this change takes its values.
                if (!set.empty()) exec("UPDATE " + target_ + " AS t SET " + set + from + key_match("t", "r", "k"));
                std::string moved;
                for (size_t j = 0; j < layout_.key_idx.size(); ++j)
                    moved += (j ? ", " : "") + quoted_[layout_.key_idx[j]] + " = r.k" + std::to_string(j);
                exec("UPDATE " + target_ + " AS t SET " + moved + (set.empty() ? "" : ", " + set) + from +
                     key_match("t", "r", "o") + " AND NOT EXISTS (SELECT 1 FROM " + target_ + " AS n WHERE " +
                     key_match("n", "r", "k") + ")");
                return;
            }
        }
    }

    void exec(const std::string& sql) { (void)tx_.exec(sql, check_); }

    platform::PgConn& tx_;
    std::string_view dest_table_;
    std::string target_;
    const Layout& layout_;
    std::string& buf_;
    const platform::CancelCheck& check_;
    std::vector<std::string> quoted_;
    std::string excluded_;
    std::vector<Staging> stagings_;
};

// Whether a row added under a key the table already holds is refused at
// once: an immediate unique index, valid, whole (no predicate, no
// expression), over key columns only. The listed columns must also take a
// given value as an INSERT does (no identity column that is always
// generated), so that a straight load stores what the staged insert would.
bool key_refuses_duplicates(platform::PgConn& tx, const std::string& target, const Layout& layout,
                            const platform::CancelCheck& check) {
    std::string keys = "{", columns = "{";
    for (const auto& k : layout.key_columns) {
        if (keys.size() > 1) keys += ",";
        keys += array_item(k);
    }
    for (const auto& c : layout.columns) {
        if (columns.size() > 1) columns += ",";
        columns += array_item(c);
    }
    keys += "}";
    columns += "}";
    const platform::PgResult r = tx.exec(
        "SELECT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = $1::regclass AND i.indisunique AND "
        "i.indimmediate AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL AND NOT EXISTS (SELECT 1 "
        "FROM unnest(i.indkey::int2[]) AS k(n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n "
        "WHERE a.attname <> ALL ($2::text[]))) AND NOT EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = "
        "$1::regclass AND a.attidentity = 'a' AND a.attname = ANY ($3::text[]))",
        {std::string_view(target), std::string_view(keys), std::string_view(columns)}, check);
    return r.rows() == 1 && r.text(0, 0) == std::optional<std::string_view>("t");
}

// The keys of `deletes` and of `rows` (none: no rows) removed from the
// table through a temporary key table loaded by COPY.
void remove_keys(platform::PgConn& tx, const std::string& target, const Layout& layout, std::span<const Key> deletes,
                 const std::vector<pgo::Tuple>* rows, std::string& buf, const platform::CancelCheck& check) {
    const std::string keys = quoted_list(layout.key_columns);
    // A unit that takes its window in parts makes it anew for each.
    tx.exec("DROP TABLE IF EXISTS pg_temp._qy_del", check);
    tx.exec("CREATE TEMP TABLE _qy_del ON COMMIT DROP AS SELECT " + keys + " FROM " + target + " WHERE false", check);
    {
        CopyFeed feed(tx, buf, "COPY _qy_del (" + keys + ") FROM STDIN", check);
        for (const Key& key : deletes) {
            render_key_row(key, buf);
            feed.line_done();
        }
        if (rows != nullptr) {
            for (const pgo::Tuple& row : *rows) {
                render_row_key(row, layout.key_idx, buf);
                feed.line_done();
            }
        }
        feed.finish();
    }
    std::string pred;
    for (const auto& k : layout.key_columns) {
        if (!pred.empty()) pred += " AND ";
        const std::string qk = quote(k);
        pred += target + "." + qk + " = _qy_del." + qk;
    }
    tx.exec("DELETE FROM " + target + " USING _qy_del WHERE " + pred, check);
}

// Up to this many rows go in by a kept INSERT each, all in one round trip;
// more go by COPY, which takes two (its start, then the rows) but costs less
// per row.
constexpr size_t kInsertedRows = 16;

// The rows of a window whose keys the table may hold: the keys' rows
// removed, the rows copied into a working table and inserted from it.
void load_staged(platform::PgConn& tx, const std::string& target, const Layout& layout, const std::string& columns,
                 const std::vector<pgo::Tuple>& rows, bool removed, std::string& buf, const platform::CancelCheck& check) {
    if (!removed) remove_keys(tx, target, layout, {}, &rows, buf, check);
    tx.exec("DROP TABLE IF EXISTS pg_temp._qy_up", check);
    tx.exec("CREATE TEMP TABLE _qy_up ON COMMIT DROP AS SELECT " + columns + " FROM " + target + " WHERE false", check);
    CopyFeed feed(tx, buf, "COPY _qy_up (" + columns + ") FROM STDIN", check);
    for (const pgo::Tuple& row : rows) {
        render_copy_row(row, buf);
        feed.line_done();
    }
    feed.finish();
    tx.exec("INSERT INTO " + target + " (" + columns + ") SELECT " + columns + " FROM _qy_up", check);
}

// A few new rows by kept INSERTs that skip a row a unique index or exclusion
// constraint refuses, held back to go with the unit's next round trip (its
// state row, for a follow's window). A row skipped sends them all the
// staged way, which replaces the rows of their keys, those that went in
// among them. Each INSERT also skips a row whose key the table holds by
// itself, not by the index the follow learned of: an index dropped since
// then would otherwise let the row in beside the one it replaces. (Its key
// values are bound a second time for that test, where they take the type
// the comparison gives them rather than the column's.)
void hold_rows(PgUnit& unit, const std::string& target, const std::string& columns,
               std::shared_ptr<const Layout> layout, const std::vector<pgo::Tuple>& rows) {
    struct Rows {
        std::string insert;
        std::vector<pgo::Tuple> rows;
        std::vector<std::vector<platform::PgParam>> values;
    };
    auto own = std::make_shared<Rows>();
    const size_t width = layout->columns.size();
    own->insert = "INSERT INTO " + target + " (" + columns + ") SELECT ";
    for (size_t i = 0; i < width; ++i) own->insert += (i > 0 ? ", $" : "$") + std::to_string(i + 1);
    own->insert += " WHERE NOT EXISTS (SELECT FROM " + target + " WHERE ";
    for (size_t j = 0; j < layout->key_columns.size(); ++j)
        own->insert += (j > 0 ? " AND " : "") + quote(layout->key_columns[j]) + " = $" + std::to_string(width + j + 1);
    own->insert += ") ON CONFLICT DO NOTHING";
    own->rows = rows;
    own->values.resize(own->rows.size());
    for (size_t r = 0; r < own->rows.size(); ++r) {
        const pgo::Tuple& row = own->rows[r];
        std::vector<platform::PgParam>& values = own->values[r];
        values.reserve(row.size() + layout->key_idx.size());
        for (size_t c = 0; c < row.size(); ++c) {
            const wire::CellView cell = row.cell(c);
            switch (cell.kind) {
                case wire::CellKind::Null: values.emplace_back(std::nullopt); break;
                case wire::CellKind::Unchanged: throw unchanged_cell_error();
                case wire::CellKind::Value: values.emplace_back(platform::text_of(cell.bytes)); break;
            }
        }
        for (const size_t k : layout->key_idx) values.push_back(k < values.size() ? values[k] : std::nullopt);
    }
    PgUnit::Held held;
    for (const auto& values : own->values) held.statements.push_back({own->insert, values});
    held.answered = [own, target, columns, layout](platform::PgConn& tx, std::span<const platform::PgResult> answers,
                                                   const platform::CancelCheck& check) {
        uint64_t stored = 0;
        for (const platform::PgResult& answer : answers) stored += answer.affected();
        if (stored == own->rows.size()) return;
        std::string buf;
        load_staged(tx, target, *layout, columns, own->rows, false, buf, check);
    };
    unit.held.push_back(std::move(held));
}

// More rows straight into the table itself: true once they are in; false
// when a row conflicted with one already there, and the staged way is to
// replace them. They go by one COPY inside a savepoint, undone on a
// conflict. The savepoint goes in the COPY's own message, and a load that
// went in leaves it to the commit rather than spend a statement releasing it.
// A COPY refuses a key the table holds only while the index the follow
// learned of is there: once it is in, the table is looked at again, under
// the lock the COPY took (no index is dropped before the unit commits), and
// a table no longer refusing a key at once has the load undone and
// `refuses` cleared.
bool load_direct(PgUnit& unit, const std::string& target, const Layout& layout, const std::string& columns,
                 const std::vector<pgo::Tuple>& rows, std::optional<bool>& refuses, std::string& buf,
                 const platform::CancelCheck& check) {
    platform::PgConn& tx = *unit.tx;
    const std::string begin = std::string(unit.savepoint ? "RELEASE SAVEPOINT _qy_direct; " : "") +
                              "SAVEPOINT _qy_direct; COPY " + target + " (" + columns + ") FROM STDIN";
    unit.savepoint = true;
    try {
        CopyFeed feed(tx, buf, begin, check);
        for (const pgo::Tuple& row : rows) {
            render_copy_row(row, buf);
            feed.line_done();
        }
        feed.finish();
    } catch (const PgError& e) {
        // A unique or exclusion conflict; the staged way removes the rows of
        // the keys first, so it meets only the conflicts that are real.
        if (!e.is("23505") && !e.is("23P01")) throw;
        tx.exec("ROLLBACK TO SAVEPOINT _qy_direct; RELEASE SAVEPOINT _qy_direct", check);
        unit.savepoint = false;
        return false;
    }
    if (key_refuses_duplicates(tx, target, layout, check)) return true;
    refuses = false;
    tx.exec("ROLLBACK TO SAVEPOINT _qy_direct; RELEASE SAVEPOINT _qy_direct", check);
    unit.savepoint = false;
    return false;
}

}  // namespace

void render_key_row(std::span<const std::string> key_cells, std::string& out) {
    for (size_t i = 0; i < key_cells.size(); ++i) {
        if (i > 0) out.push_back('\t');
        copy_escape(key_cells[i], out);
    }
    out.push_back('\n');
}

Applied apply_unit(PgUnit& unit, const sink::PgParts& table, std::string_view dest_table, std::string_view source_id,
                   const TableWindow<Collapsed>* part, uint64_t /*start*/, uint64_t end, std::optional<bool>& refuses,
                   const platform::CancelToken& cancel) {
    if (part == nullptr) {
        return {0, lease::Watermark::set(std::string(dest_table), std::string(source_id), end, 0)};
    }
    const Collapsed& w = part->body;
    const Layout& layout = *part->layout;
    const auto check = platform::check_of(cancel);
    const std::string target = table.qualified();
    const std::string columns = quoted_list(layout.columns);
    try {
        // What an earlier member of the unit held back goes first.
        platform::PgConn& tx = unit.conn(check);
        if (w.truncate) tx.exec("TRUNCATE " + target, check);
        std::string buf;
        // New rows go straight into the table when a key already there
        // would refuse them; a refusal skips or undoes the load and they
        // take the staged way, which replaces such rows. Rows of updated keys, which
        // the table mostly holds, take the staged way at once.
        const bool direct = !w.rows.empty() && w.updated_rows == 0 &&
                            (refuses ? *refuses : *(refuses = key_refuses_duplicates(tx, target, layout, check)));
        if (!w.deletes.empty() || (!w.rows.empty() && !direct))
            remove_keys(tx, target, layout, w.deletes, direct ? nullptr : &w.rows, buf, check);
        if (direct && w.rows.size() <= kInsertedRows) {
            hold_rows(unit, target, columns, part->layout, w.rows);
        } else if (!w.rows.empty() && !(direct && load_direct(unit, target, layout, columns, w.rows, refuses, buf,
                                                                check))) {
            load_staged(tx, target, layout, columns, w.rows, !direct, buf, check);
        }
        if (!w.residue.empty()) {
            if (buf.capacity() == 0) buf.reserve(kCopyFlushBytes + 64 * 1024);
            ResidueApply(unit.conn(check), dest_table, target, layout, buf, check).run(ResiduePlan::make(w, layout));
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return {w.events, lease::Watermark::set(std::string(dest_table), std::string(source_id), end, w.events)};
}

}  // namespace quarry::logbased::dest_pg

namespace quarry::logbased {

Applied PgStore::apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                       std::string_view source_id, const DrainOutcome& window, const platform::CancelToken& cancel) {
    const TableWindow<Collapsed>* part = replica_part(window, source_table);
    PgUnit& own = unit_as<PgUnit>(unit);
    // A unit is opened over its member's table; one opened over the tables
    // of several (a transaction in parts that the group takes in one unit)
    // applies each member into its own.
    const std::string key = lease_key(dest_table);
    const auto it = own.parts.size() == 1
                        ? own.parts.begin()
                        : std::find_if(own.parts.begin(), own.parts.end(),
                                       [&](const sink::PgParts& p) { return p.schema + "." + p.table == key; });
    if (it == own.parts.end()) throw unit_mismatch();
    std::optional<bool> refuses;
    if (part != nullptr) refuses = direct_.find(dest_table, part->layout);
    const std::optional<bool> known = refuses;
    try {
        Applied applied = dest_pg::apply_unit(own, *it, dest_table, source_id, part, window.start, window.end,
                                              refuses, cancel);
        // Learned by this window, or found no longer true by it.
        if (refuses && refuses != known) direct_.keep(dest_table, part->layout, *refuses);
        return applied;
    } catch (...) {
        direct_.forget(dest_table);
        throw;
    }
}

}  // namespace quarry::logbased
