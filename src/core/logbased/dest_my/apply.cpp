#include "core/logbased/dest_my/apply.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <unordered_set>
#include <variant>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/residue_plan.h"
#include "core/logbased/rowtext.h"
#include "platform/byte_text.h"
#include "core/wire/codec/mytsv.h"
#include "core/logbased/change_store.h"
#include "core/sink/my/engine.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_my {

using platform::check_of;
using platform::MyError;
using wire::pgoutput::Cell;

namespace {

constexpr uint32_t kBool = 16;
constexpr uint32_t kFloat4 = 700;
constexpr uint32_t kBytea = 17;
constexpr uint32_t kTimestamptz = 1184;
constexpr uint32_t kTimetz = 1266;
constexpr size_t kKeyBuffer = 1 << 20;
// The updates of a patch batch that one statement applies. MariaDB applies a
// multi-table UPDATE whose updated table is not read first in a second pass,
// over a working table of the rows' positions and new values: one that
// outgrows the server's in-memory limit for such tables (tmp_table_size,
// 16 MiB by default) goes to disk, and the second pass reads again the pages
// of rows the first may have let go; a million updates took twice the time
// of the same statement over ten thousand at a time. A statement per this
// many keeps the working table in memory for up to ~1.6 KB of updated values
// a row, and the rows it reads in the buffer pool between its passes.
constexpr size_t kPatchStatement = 10000;

std::string ident(std::string_view name) { return dialect::mysql::my_ident(name); }

uint32_t type_at(const Layout& layout, size_t i) { return i < layout.type_ids.size() ? layout.type_ids[i] : 0; }

// The final images as LOAD DATA lines, rendered while the server reads them:
// rendering overlaps the server's parsing, and the lines of a whole window
// are never held at once. A row the rendering refuses ends the stream after
// the lines before it, and the refusal is kept in `refused` for the caller to
// raise once the load is over (the unit, never committed, then drops what
// went in): nothing is thrown through the client library's callback.
class RowLines final : public platform::MyInfileStream {
public:
    RowLines(std::span<const wire::pgoutput::Tuple> rows, std::span<const uint32_t> types, std::exception_ptr& refused,
             std::string_view table = {}, std::span<const std::string> columns = {})
        : rows_(rows), types_(types), refused_(refused), table_(table), columns_(columns) {}

    size_t read(std::span<uint8_t> buf) override {
        // What the last read left over is less than one line.
        lines_.erase(0, at_);
        at_ = 0;
        while (!refused_ && lines_.size() < buf.size() && next_ < rows_.size()) {
            const size_t whole = lines_.size();
            try {
                named_refusal(rows_[next_]);
                render_my_row(rows_[next_], types_, lines_);
                ++next_;
            } catch (...) {
                refused_ = std::current_exception();
                lines_.resize(whole);
            }
        }
        const size_t n = std::min(buf.size(), lines_.size());
        std::memcpy(buf.data(), lines_.data(), n);
        at_ = n;
        return n;
    }

private:
    // A value no MySQL column holds, refused with its table and column.
    void named_refusal(const wire::pgoutput::Tuple& row) const {
        for (size_t i = 0; i < row.size() && i < types_.size(); ++i) {
            const auto cell = row.cell(i);
            if (cell.kind != wire::pgoutput::CellKind::Value) continue;
            const std::string_view text(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size());
            if (const std::optional<std::string_view> kind = my_unholdable(text, types_[i]))
                throw my_unholdable_error(table_, i < columns_.size() ? columns_[i] : "?", *kind);
        }
    }

    std::span<const wire::pgoutput::Tuple> rows_;
    std::span<const uint32_t> types_;
    std::exception_ptr& refused_;
    std::string_view table_;
    std::span<const std::string> columns_;
    std::string lines_;
    size_t at_ = 0;
    size_t next_ = 0;
};

using Catalog = MyCatalog;

// A catalogue name is a word of letters, digits and "_"; nothing else
// reaches a statement.
bool word(const std::optional<std::string>& v) {
    return v && !v->empty() && std::all_of(v->begin(), v->end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// One column of information_schema.columns (its name, type, character set
// and collation, from `at`) into `catalog`.
void add_column(Catalog& catalog, const platform::MyTextRow& row, size_t at) {
    if (row.size() < at + 2) return;
    std::string type = row[at + 1].value_or("");
    if (row.size() >= at + 4 && word(row[at + 2]) && word(row[at + 3]))
        type += " CHARACTER SET " + *row[at + 2] + " COLLATE " + *row[at + 3];
    catalog.insert_or_assign(row[at].value_or(""), std::move(type));
}

// Column name → its type as the destination declares it, with the character
// set and collation of a text column: a working table's column compares with
// the table's own only where both have the same collation, and the server's
// default need not be the table's.
Catalog catalog_of(MyTx& unit, std::string_view short_name, const platform::CancelToken& cancel) {
    Catalog catalog;
    try {
        const auto rows = unit.conn().query(
            "SELECT column_name, column_type, character_set_name, collation_name FROM information_schema.columns "
            "WHERE table_schema = ? AND table_name = ?",
            {std::string_view(unit.shared().database), short_name}, check_of(cancel));
        for (const auto& row : rows) add_column(catalog, row, 0);
    } catch (const MyError& e) {
        throw step_error("catalog", e);
    }
    return catalog;
}

const std::string& declared(const Catalog& catalog, const std::string& column, bool key) {
    const auto it = catalog.find(column);
    if (it != catalog.end()) return it->second;
    if (key) throw Error::transfer("log_based: PK column '" + column + "' missing at the MySQL destination");
    throw Error::transfer("log_based: column '" + column + "' missing at the MySQL destination");
}

// Which columns' empty value is an enum's error value (index 0), by the
// destination's types: a MySQL source sends that value as an empty text,
// and a load stores it as it is, with a warning each.
std::vector<bool> enum_errors_of(const Catalog& catalog, const Layout& layout) {
    std::vector<bool> out(layout.columns.size(), false);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto it = catalog.find(layout.columns[i]);
        out[i] = it != catalog.end() && dialect::mysql::empty_is_enum_error(it->second);
    }
    return out;
}

bool empty_value(const wire::pgoutput::CellView& cell) {
    return cell.kind == wire::pgoutput::CellKind::Value && cell.bytes.empty();
}

// Whether a row image of the window, or a deleted key, holds an empty value.
bool holds_empty(const Collapsed& body) {
    for (const wire::pgoutput::Tuple& row : body.rows)
        for (size_t i = 0; i < row.size(); ++i)
            if (empty_value(row.cell(i))) return true;
    for (const Key& key : body.deletes)
        if (std::any_of(key.begin(), key.end(), [](const std::string& part) { return part.empty(); })) return true;
    return false;
}

// The empty values of `rows` in the columns `flags` marks.
uint64_t empty_values(std::span<const wire::pgoutput::Tuple> rows, const std::vector<bool>& flags) {
    uint64_t n = 0;
    for (const wire::pgoutput::Tuple& row : rows)
        for (size_t i = 0; i < row.size() && i < flags.size(); ++i) n += flags[i] && empty_value(row.cell(i));
    return n;
}

// The empty parts of `key`, in the key columns `flags` marks.
uint64_t empty_parts(std::span<const std::string> key, const Layout& layout, const std::vector<bool>& flags) {
    uint64_t n = 0;
    for (size_t j = 0; j < key.size() && j < layout.key_idx.size(); ++j)
        n += layout.key_idx[j] < flags.size() && flags[layout.key_idx[j]] && key[j].empty();
    return n;
}

// "`k` <column type>, ..." of the key columns as the destination declares them.
std::string key_definitions(const Catalog& catalog, const Layout& layout) {
    std::string defs;
    for (const auto& k : layout.key_columns) {
        if (!defs.empty()) defs += ", ";
        defs += ident(k) + " " + declared(catalog, k, true);
    }
    return defs;
}

// The residue batch by batch (residue_plan.h): a batch's rows go by LOAD DATA
// into a temporary table of its kind and column set, typed as the
// destination's columns, and one statement applies it (whole rows take two,
// a DELETE of their keys' rows and a plain INSERT; a key change takes a few,
// which make it safe to apply again; a large patch batch one per
// kPatchStatement updates, by their place in the batch, which its table
// keys). The temporary tables are made before the unit's transaction, one per
// kind and column set; a unit applied in parts has one per kind instead, with
// every column, made by its first apply: a batch loads the columns it
// carries and leaves the others NULL.
class MyResidue {
public:
    MyResidue(MyTx& unit, std::string fq, std::string_view table, const Layout& layout,
              const std::vector<bool>& enum_errors)
        : unit_(unit), fq_(std::move(fq)), table_(table), layout_(layout), enum_errors_(enum_errors) {
        for (const auto& c : layout_.columns) quoted_.push_back(ident(c));
    }

    // The tables of `plan`'s shapes, made anew.
    void prepare(const ResiduePlan& plan, const Catalog& catalog, const platform::CancelToken& cancel) {
        for (const BatchKind kind : kKinds) {
            for (std::vector<bool>& columns : plan.shapes(kind)) {
                Staging s{kind, std::move(columns), "_qy_r" + std::to_string(stagings_.size()), false};
                make(s, catalog, cancel);
                stagings_.push_back(std::move(s));
            }
        }
    }

    // The unit's tables of every kind: made when `catalog` is given (before
    // the unit's transaction), otherwise those its first apply made.
    void prepare_parts(const Catalog* catalog, const platform::CancelToken& cancel) {
        for (const BatchKind kind : kKinds) {
            // Emptied before each load: an earlier apply of the unit may have left rows.
            Staging s{kind, std::vector<bool>(layout_.columns.size(), true), parts_name(kind), true};
            if (catalog != nullptr) make(s, *catalog, cancel);
            stagings_.push_back(std::move(s));
        }
        any_shape_ = true;
    }

    void run(const ResiduePlan& plan, const platform::CancelToken& cancel) {
        for (const auto& segment : plan.segments) {
            for (const ResidueBatch& b : segment) batch(plan, b, cancel);
        }
    }

private:
    static constexpr BatchKind kKinds[] = {BatchKind::Delete, BatchKind::Upsert, BatchKind::Patch, BatchKind::Rekey};

    struct Staging {
        BatchKind kind;
        std::vector<bool> columns;
        std::string name;
        bool used = false;
    };

    // One field of a staging table: its name, the destination column whose
    // type it takes (none: the type `own` declares), that column's type id,
    // and whether it holds a key value.
    struct Field {
        std::string name;
        const std::string* column = nullptr;
        uint32_t type = 0;
        bool key = false;
        std::string_view own = {};
    };

    static std::string parts_name(BatchKind kind) {
        switch (kind) {
            case BatchKind::Delete: return "_qy_rd";
            case BatchKind::Upsert: return "_qy_ru";
            case BatchKind::Patch: return "_qy_rp";
            case BatchKind::Rekey: return "_qy_rk";
        }
        return "_qy_r";
    }

    // The fields a batch of `kind` carrying `columns` loads, in the order of
    // its lines.
    std::vector<Field> fields_of(BatchKind kind, const std::vector<bool>& columns) const {
        std::vector<Field> fields;
        // A patch's place in its batch, from 1.
        if (kind == BatchKind::Patch) fields.push_back({"s", nullptr, 0, false, "BIGINT NOT NULL PRIMARY KEY"});
        const auto keys = [&](std::string_view prefix) {
            for (size_t j = 0; j < layout_.key_idx.size(); ++j)
                fields.push_back({std::string(prefix) + std::to_string(j), &layout_.key_columns[j],
                                  type_at(layout_, layout_.key_idx[j]), true});
        };
        if (kind == BatchKind::Rekey) keys("o");
        if (kind != BatchKind::Upsert) keys("k");
        for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i])
                fields.push_back({"c" + std::to_string(i), &layout_.columns[i], type_at(layout_, i), false});
        }
        if (kind == BatchKind::Rekey) fields.push_back({"w", nullptr, 0, false, "TINYINT NOT NULL"});
        return fields;
    }

    void make(const Staging& s, const Catalog& catalog, const platform::CancelToken& cancel) {
        std::string defs;
        for (const Field& f : fields_of(s.kind, s.columns)) {
            if (!defs.empty()) defs += ", ";
            defs += f.name + " " + (f.column != nullptr ? declared(catalog, *f.column, f.key) : std::string(f.own));
        }
        unit_.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + s.name, cancel);
        unit_.temp_ddl("CREATE TEMPORARY TABLE " + s.name + " (" + defs + ") ENGINE=InnoDB", cancel);
    }

    std::string key_match(std::string_view t, std::string_view r, std::string_view prefix) const {
        std::string out;
        for (size_t j = 0; j < layout_.key_idx.size(); ++j) {
            if (j > 0) out += " AND ";
            out += std::string(t) + "." + quoted_[layout_.key_idx[j]] + " = " + std::string(r) + "." +
                   std::string(prefix) + std::to_string(j);
        }
        return out;
    }
    std::string set_list(std::string_view t, const std::vector<bool>& columns) const {
        std::string out;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (!columns[i]) continue;
            if (!out.empty()) out += ", ";
            out += std::string(t) + "." + quoted_[i] + " = r.c" + std::to_string(i);
        }
        return out;
    }

    void value(std::string_view text, uint32_t type, const std::string& column, std::string& out) const {
        // Converted (and refused) as a bound value would be, then escaped for the load.
        const auto [frag, converted] = my_value(text, type, table_, column);
        (void)frag;
        wire::mytsv::tsv_escape(converted.value_or(""), out);
    }

    // The batch's lines, and in `empty` the enum error values among them.
    std::string lines(const ResiduePlan& plan, const ResidueBatch& b, uint64_t& empty) const {
        std::string out;
        const auto flagged = [&](size_t column) { return column < enum_errors_.size() && enum_errors_[column]; };
        size_t place = 0;
        for (const PlannedOp& op : b.ops) {
            bool first = true;
            const auto sep = [&] {
                if (!first) out.push_back('\t');
                first = false;
            };
            ++place;
            if (b.kind == BatchKind::Patch) {
                sep();
                out += std::to_string(place);
            }
            const auto key = [&](const Key& k) {
                for (size_t j = 0; j < k.size() && j < layout_.key_idx.size(); ++j) {
                    sep();
                    value(k[j], type_at(layout_, layout_.key_idx[j]), layout_.key_columns[j], out);
                    empty += flagged(layout_.key_idx[j]) && k[j].empty();
                }
            };
            if (b.kind == BatchKind::Rekey) {
                key(*op.key);
                key(*op.new_key);
            } else if (b.kind != BatchKind::Upsert) {
                key(*op.key);
            }
            for (size_t i = 0; i < b.columns.size(); ++i) {
                if (!b.columns[i]) continue;
                sep();
                const Cell* cell = plan.cells[op.cells + i];
                if (cell == nullptr || std::holds_alternative<wire::pgoutput::UnchangedCell>(*cell))
                    throw Error::transfer("log_based: unchanged-TOAST cell reached the bulk path — collapse bug");
                if (const auto* bytes = std::get_if<wire::SharedBytes>(cell)) {
                    value(bytes->text(), type_at(layout_, i), layout_.columns[i], out);
                    empty += flagged(i) && bytes->size() == 0;
                } else {
                    out += "\\N";
                }
            }
            if (b.kind == BatchKind::Rekey) out += op.written_before ? "\t1" : "\t0";
            out.push_back('\n');
        }
        return out;
    }

    Staging& staging(const ResidueBatch& b) {
        for (Staging& s : stagings_) {
            if (s.kind == b.kind && (any_shape_ || s.columns == b.columns)) return s;
        }
        throw Error::transfer("internal: residue batch without its staging table");
    }

    void batch(const ResiduePlan& plan, const ResidueBatch& b, const platform::CancelToken& cancel) {
        Staging& s = staging(b);
        if (s.used) unit_.exec("residue", "DELETE FROM " + s.name, cancel);
        s.used = true;
        std::vector<std::string> names;
        std::vector<uint32_t> types;
        for (Field& f : fields_of(b.kind, b.columns)) {
            names.push_back(std::move(f.name));
            types.push_back(f.type);
        }
        uint64_t empty = 0;
        std::string body = lines(plan, b, empty);
        unit_.load("residue load", s.name, names, types, std::move(body), cancel);
        unit_.no_warnings("residue load", cancel, empty);
        const std::string r = " JOIN " + s.name + " r ON ";
        switch (b.kind) {
            case BatchKind::Delete: exec("DELETE t FROM " + fq_ + " t" + r + key_match("t", "r", "k"), cancel); return;
            case BatchKind::Upsert: {
                // The rows of the batch's keys go, then a plain INSERT puts
                // the images in. ON DUPLICATE KEY UPDATE (or INSERT IGNORE)
                // would act on whichever row a unique index finds, another
                // key's under an index besides the key; the plain INSERT
                // refuses that row instead, naming the value and the index.
                std::string columns;
                std::string values;
                for (size_t i = 0; i < quoted_.size(); ++i) {
                    columns += (i ? ", " : "") + quoted_[i];
                    values += (i ? ", c" : "c") + std::to_string(i);
                }
                std::string own;
                for (size_t j = 0; j < layout_.key_idx.size(); ++j)
                    own += (j ? " AND t." : "t.") + quoted_[layout_.key_idx[j]] + " = r.c" +
                           std::to_string(layout_.key_idx[j]);
                exec("DELETE t FROM " + fq_ + " t" + r + own, cancel);
                exec("INSERT INTO " + fq_ + " (" + columns + ") SELECT " + values + " FROM " + s.name, cancel);
                return;
            }
            case BatchKind::Patch: {
                const std::string update =
                    "UPDATE " + fq_ + " t" + r + key_match("t", "r", "k") + " SET " + set_list("t", b.columns);
                if (b.ops.size() <= kPatchStatement) {
                    exec(update, cancel);
                    return;
                }
                for (size_t from = 0; from < b.ops.size(); from += kPatchStatement)
                    exec(update + " WHERE r.s > " + std::to_string(from) +
                             " AND r.s <= " + std::to_string(from + kPatchStatement),
                         cancel);
                return;
            }
            case BatchKind::Rekey: {
                // A row already under the new key is stale when the old key's
                // row was written in this window: that row is the one to move.
                // Only while that row is there to move: the mark goes from a
                // change whose old key holds none. (Two statements, not one
                // joining the table twice: the table may be a working copy,
                // and MySQL opens a temporary table once per statement.)
                if (std::any_of(b.ops.begin(), b.ops.end(), [](const PlannedOp& o) { return o.written_before; })) {
                    exec("UPDATE " + s.name + " r LEFT JOIN " + fq_ + " o ON " + key_match("o", "r", "o") +
                             " SET r.w = 0 WHERE r.w = 1 AND o." + quoted_[layout_.key_idx[0]] + " IS NULL",
                         cancel);
                    exec("DELETE n FROM " + fq_ + " n" + r + key_match("n", "r", "k") + " WHERE r.w = 1", cancel);
                }
                const std::string set = set_list("n", b.columns);
                // A row moved by an earlier application of this change takes its values.
                if (!set.empty()) exec("UPDATE " + fq_ + " n" + r + key_match("n", "r", "k") + " SET " + set, cancel);
                exec("DELETE r FROM " + s.name + " r JOIN " + fq_ + " n ON " + key_match("n", "r", "k"), cancel);
                std::string moved;
                for (size_t j = 0; j < layout_.key_idx.size(); ++j)
                    moved += (j ? ", t." : "t.") + quoted_[layout_.key_idx[j]] + " = r.k" + std::to_string(j);
                const std::string rest = set_list("t", b.columns);
                exec("UPDATE " + fq_ + " t" + r + key_match("t", "r", "o") + " SET " + moved +
                         (rest.empty() ? "" : ", " + rest),
                     cancel);
                return;
            }
        }
    }

    void exec(const std::string& sql, const platform::CancelToken& cancel) { unit_.exec("residue", sql, cancel); }

    MyTx& unit_;
    std::string fq_;
    std::string_view table_;
    const Layout& layout_;
    std::vector<std::string> quoted_;
    const std::vector<bool>& enum_errors_;
    std::vector<Staging> stagings_;
    // One table per kind serves every column set.
    bool any_shape_ = false;
};

// A table's unique indexes, from its (index, column) pairs: whether REPLACE
// of an image removes at most the row of the image's own key (the table's one
// unique index is its primary key over exactly the key columns; another
// would let REPLACE delete a row the window never touched where the plain
// insert refuses), and the names of those besides the primary key.
MyUniqueIndexes unique_from(std::span<const std::pair<std::string, std::string>> unique, const Layout& layout) {
    MyUniqueIndexes out;
    std::vector<std::string_view> primary;
    for (const auto& [index, column] : unique) {
        if (index == "PRIMARY") {
            primary.push_back(column);
        } else if (std::find(out.others.begin(), out.others.end(), index) == out.others.end()) {
            out.others.push_back(index);
        }
    }
    out.own_keys_only =
        out.others.empty() && primary.size() == layout.key_columns.size() &&
        std::all_of(layout.key_columns.begin(), layout.key_columns.end(), [&](const std::string& k) {
            return std::any_of(primary.begin(), primary.end(),
                               [&](std::string_view c) { return platform::ascii_iequals(c, k); });
        });
    return out;
}

MyUniqueIndexes unique_indexes_of(MyTx& unit, std::string_view short_name, const Layout& layout,
                                  const platform::CancelToken& cancel) {
    std::vector<std::pair<std::string, std::string>> unique;
    try {
        for (const auto& row : unit.conn().query(
                 "SELECT index_name, column_name FROM information_schema.statistics WHERE table_schema = ? AND "
                 "table_name = ? AND non_unique = 0",
                 {std::string_view(unit.shared().database), short_name}, check_of(cancel))) {
            if (row.size() < 2) continue;
            unique.emplace_back(row[0].value_or(""), row[1].value_or(""));
        }
    } catch (const MyError& e) {
        throw step_error("catalog", e);
    }
    return unique_from(unique, layout);
}

// A window into a table whose engine cannot roll back is refused before any
// of it is sent.
void refuse_untransactional(std::string_view table, std::string_view fq, const sink::mysql::TableEngine& engine) {
    if (!engine.rolls_back) throw untransactional(table, fq, engine.name, "Nothing of the window was applied.");
}

// The table as the unit's transaction holds it: its engine, and when asked
// for its catalogue (columns and unique indexes).
struct HeldTable {
    sink::mysql::TableEngine engine;
    Catalog catalog;
    MyUniqueIndexes unique;
};

// Reads the table's engine (and with `catalogue` its columns and unique
// indexes) inside the unit's transaction, by a statement that also opens the
// table: the metadata lock that takes is held to the commit, and no ALTER
// TABLE completes while another transaction holds it, so what this reads
// stays true for every statement the unit sends after it, however long ago
// the facts a working table was made by were learned. Each window that
// writes reads at least the engine: a table converted since the last window
// is refused by the next.
HeldTable hold_table(MyTx& unit, std::string_view short_name, std::string_view fq, const Layout& layout,
                     bool catalogue, const platform::CancelToken& cancel) {
    unit.begin(cancel);
    const std::string_view db(unit.shared().database);
    HeldTable held;
    std::vector<std::pair<std::string, std::string>> unique;
    std::vector<platform::MyParam> params;
    std::string sql;
    if (catalogue) {
        sql = "SELECT 'c', column_name, column_type, character_set_name, collation_name FROM "
              "information_schema.columns WHERE table_schema = ? AND table_name = ? UNION ALL SELECT 'u', "
              "index_name, column_name, NULL, NULL FROM information_schema.statistics WHERE table_schema = ? AND "
              "table_name = ? AND non_unique = 0 UNION ALL ";
        params = {db, short_name, db, short_name};
    }
    sql += "SELECT 'e', engine, NULL, NULL, NULL FROM information_schema.tables WHERE table_schema = ? AND "
           "table_name = ? UNION ALL SELECT 'x', NULL, NULL, NULL, NULL FROM " +
           std::string(fq) + " WHERE FALSE";
    params.emplace_back(db);
    params.emplace_back(short_name);
    try {
        for (const auto& row : unit.conn().query(sql, params, check_of(cancel))) {
            if (row.empty() || !row[0]) continue;
            if (*row[0] == "c") add_column(held.catalog, row, 1);
            if (*row[0] == "u" && row.size() >= 3) unique.emplace_back(row[1].value_or(""), row[2].value_or(""));
            if (*row[0] == "e" && row.size() >= 2) held.engine.name = row[1].value_or("");
        }
        held.engine.rolls_back = sink::mysql::engine_rolls_back(unit.conn(), held.engine.name, cancel);
    } catch (const MyError& e) {
        throw step_error("catalog", e);
    }
    held.unique = unique_from(unique, layout);
    return held;
}

// How one attempt at a table's part of a window ended: applied, or stopped
// before anything of it could be kept, for the caller to roll the unit back
// and apply it again.
enum class Attempt : uint8_t {
    Applied,
    // The final images must go the staged way: REPLACE removed, or would
    // remove, a row of another key under a unique index besides the key.
    Restage,
};

// The first column whose declared type differs between two catalogues,
// described; empty when they agree.
std::string changed_column(const Catalog& was, const Catalog& now) {
    for (const auto& [name, type] : was) {
        const auto it = now.find(name);
        if (it == now.end()) return "column '" + name + "' is gone";
        if (it->second != type) return "column '" + name + "' is now " + it->second + ", was " + type;
    }
    for (const auto& [name, type] : now)
        if (!was.contains(name)) return "column '" + name + "' is new";
    return {};
}

}  // namespace

std::pair<std::string, std::optional<std::string>> my_value(std::string_view text, uint32_t type_id,
                                                            std::string_view table, std::string_view column) {
    if (const std::optional<std::string_view> kind = my_unholdable(text, type_id))
        throw my_unholdable_error(table, column, *kind);
    switch (type_id) {
        case kFloat4:
            if (std::optional<std::string> single = my_float4_text(text)) return {"?", std::move(single)};
            break;
        case kBool: return {"?", std::string(text == "t" ? "1" : "0")};
        case kBytea: return {"UNHEX(?)", std::string(bytea_hex(text))};
        case kTimestamptz:
        case kTimetz: text = strip_utc_offset(text); break;
        default: break;
    }
    if (!platform::is_valid_utf8(text)) {
        throw Error::transfer("log_based: " + std::string(table) + "." + std::string(column) +
                              ": a text value is not valid UTF-8 — refusing the window rather than changing the "
                              "value");
    }
    return {"?", std::string(text)};
}

namespace {

// The names every working copy of a unit takes: the copy of the rows, the
// keys an apply touches, and (applied in parts) every key touched so far.
constexpr std::string_view kCopy = "_qy_w";
constexpr std::string_view kCopyKeys = "_qy_wn";
constexpr std::string_view kCopiedKeys = "_qy_wk";

// Every key `body` touches, its residue's through `plan`, each once, as the
// lines of a key load; adds the enum error values among them to `empty`.
std::string touched_keys(const Collapsed& body, const ResiduePlan* plan, const Layout& layout,
                         std::span<const uint32_t> key_types, const std::vector<bool>& enum_errors, uint64_t& empty) {
    std::string out;
    out.reserve(kKeyBuffer);
    std::unordered_set<std::string> seen;
    std::string line;
    const auto add = [&](const auto& key) {
        line.clear();
        render_my_key(std::span(key), key_types, line);
        if (!seen.insert(line).second) return;
        out += line;
        for (size_t j = 0; j < key.size() && j < layout.key_idx.size(); ++j)
            empty += layout.key_idx[j] < enum_errors.size() && enum_errors[layout.key_idx[j]] && key[j].empty();
    };
    for (const Key& k : body.deletes) add(k);
    for (const auto& row : body.rows) add(row_key_refs(row, layout.key_idx));
    if (plan != nullptr) {
        for (const auto& segment : plan->segments) {
            for (const ResidueBatch& b : segment) {
                for (const PlannedOp& op : b.ops) {
                    if (op.key != nullptr) add(*op.key);
                    if (op.new_key != nullptr) add(*op.new_key);
                }
            }
        }
    }
    return out;
}

// One attempt at `slice` (see apply_unit); `may_replace`: whether its final
// images may go by REPLACE.
//
// A window whose rows pass through states the source never committed (its
// residue's statements, one after another, or a transaction in parts) goes,
// where the table has a unique index besides its key, through a working
// copy: the rows of every key it touches are copied into a temporary table
// made like the table but with the primary key as its one unique index, the
// window's statements change the copy, and the unit's close deletes the
// rows of those keys from the table and inserts the copy's. The server
// checks a unique index statement by statement, so only the end state the
// source committed meets the table's indexes: two rows that swap a value
// under such an index go in, and a value that truly clashes still fails the
// unit, nothing of it applied.
Attempt apply_attempt(MyTx& unit, std::string_view table, const TableWindow<Collapsed>* slice, bool partial,
                      const platform::CancelToken& cancel, MyTableFacts& facts, bool may_replace) {
    const Collapsed& body = slice->body;
    const Layout& layout = *slice->layout;
    const std::string_view short_name = logbased::short_name(table);
    const std::string fq = unit.fq(short_name);
    const std::vector<uint32_t> key_types = layout.key_oids();
    // The first apply of a unit applied in parts makes every working table,
    // before the unit's transaction; the applies after it reuse them.
    const bool reuse = unit.in_parts();
    const bool make_all = partial && !reuse;

    // What the table's catalogue says is looked up once per layout and
    // proved again by each window that relies on it (see hold_table).
    const auto learned_catalog = [&] {
        if (auto known = facts.catalog.find(table, slice->layout)) return std::move(*known);
        Catalog found = catalog_of(unit, short_name, cancel);
        facts.catalog.keep(table, slice->layout, found);
        return found;
    };
    const auto learned_unique = [&] {
        if (auto known = facts.unique.find(table, slice->layout)) return std::move(*known);
        MyUniqueIndexes found = unique_indexes_of(unit, short_name, layout, cancel);
        facts.unique.keep(table, slice->layout, found);
        return found;
    };
    Catalog catalog;
    std::vector<bool> enum_errors(layout.columns.size(), false);
    if (layout.mysql_source && (!body.residue.empty() || holds_empty(body))) {
        catalog = learned_catalog();
        enum_errors = enum_errors_of(catalog, layout);
    }
    std::optional<ResiduePlan> plan;
    if (!body.residue.empty()) plan = ResiduePlan::make(body, layout);
    const bool batches = plan && std::any_of(plan->segments.begin(), plan->segments.end(),
                                             [](const std::vector<ResidueBatch>& s) { return !s.empty(); });
    // Whether the window changes rows in steps, each meeting the table's
    // unique indexes; the applies after a unit's first go the first's way.
    const bool in_steps = batches || make_all;
    const MyUniqueIndexes unique =
        in_steps || (may_replace && !body.rows.empty()) ? learned_unique() : MyUniqueIndexes{};
    const bool copy = reuse ? unit.working_copy() : in_steps && !unique.own_keys_only;
    // Final images go in by REPLACE straight into the table when that removes
    // nothing but the rows of their own keys; otherwise their keys join the
    // deleted ones and the images pass through a temporary table. A REPLACE
    // load refuses an enum's error value, which a plain one stores as it is.
    // What was learned of the table's unique indexes only chooses the way:
    // the window reads them again in its transaction before any row moves
    // (see hold_table), and each REPLACE that removed rows proves that they
    // were its own.
    const bool replace =
        may_replace && !copy && !body.rows.empty() && empty_values(body.rows, enum_errors) == 0 && unique.own_keys_only;
    const bool key_table = !body.deletes.empty() || (!body.rows.empty() && !replace);
    // Where the window's statements go: the table, or its working copy.
    const std::string target = copy ? std::string(kCopy) : fq;
    // Working tables typed as the table's columns are made before the
    // transaction, by the catalogue as it was learned.
    const bool typed = make_all || (!reuse && (key_table || batches));
    if (catalog.empty() && (typed || plan)) catalog = learned_catalog();

    if (body.truncate) {
        if (unit.began()) {
            // Inside the transaction a TRUNCATE would commit the parts before
            // it: the rows go by a DELETE that stays in it.
            if (!reuse) refuse_untransactional(table, fq, hold_table(unit, short_name, fq, layout, false, cancel).engine);
            unit.exec("truncate", "DELETE FROM " + fq, cancel);
            if (copy) unit.exec("truncate", "DELETE FROM " + std::string(kCopy), cancel);
        } else {
            std::optional<sink::mysql::TableEngine> engine;
            try {
                engine = sink::mysql::table_engine(unit.conn(), unit.shared().database, short_name, cancel);
            } catch (const MyError& e) {
                throw step_error("catalog", e);
            }
            if (engine) refuse_untransactional(table, fq, *engine);
            unit.owned_ddl("TRUNCATE TABLE " + fq, cancel);
        }
    }

    MyResidue residue(unit, target, table, layout, enum_errors);
    if (make_all || reuse) {
        residue.prepare_parts(make_all ? &catalog : nullptr, cancel);
    } else if (plan) {
        residue.prepare(*plan, catalog, cancel);
    }
    if (copy && !reuse) {
        // The copy is made like the table, its other unique indexes dropped.
        const std::string key_defs = key_definitions(catalog, layout);
        std::string keys;
        for (const std::string& k : layout.key_columns) keys += (keys.empty() ? "" : ", ") + ident(k);
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + std::string(kCopy), cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE " + std::string(kCopy) + " LIKE " + fq, cancel);
        if (!unique.others.empty()) {
            std::string drops;
            for (const std::string& index : unique.others)
                drops += (drops.empty() ? " DROP INDEX " : ", DROP INDEX ") + ident(index);
            unit.temp_ddl("ALTER TABLE " + std::string(kCopy) + drops, cancel);
        }
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + std::string(kCopyKeys), cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE " + std::string(kCopyKeys) + " (" + key_defs +
                          ", seen TINYINT NOT NULL DEFAULT 0) ENGINE=InnoDB",
                      cancel);
        if (make_all) {
            unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + std::string(kCopiedKeys), cancel);
            unit.temp_ddl("CREATE TEMPORARY TABLE " + std::string(kCopiedKeys) + " (" + key_defs + ", PRIMARY KEY (" +
                              keys + ")) ENGINE=InnoDB",
                          cancel);
        }
    }
    if (make_all || (key_table && !reuse)) {
        const std::string defs = key_definitions(catalog, layout);
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS _qy_del", cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_del (" + defs + ") ENGINE=InnoDB", cancel);
    } else if (key_table) {
        unit.exec("reuse", "DELETE FROM _qy_del", cancel);
    }
    if (make_all || (!body.rows.empty() && !replace && !reuse)) {
        // Final images staged for a working copy meet its indexes, not the table's.
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS _qy_up", cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_up LIKE " + (copy ? std::string(kCopy) : fq), cancel);
    } else if (!body.rows.empty() && !replace) {
        unit.exec("reuse", "DELETE FROM _qy_up", cancel);
    }
    if (make_all) unit.set_in_parts(copy);

    // The unique indexes as the transaction holds the table, when known.
    std::optional<bool> held_own_keys;
    const bool writes = key_table || !body.rows.empty() || batches;
    // The parts after a unit's first hold the table since that first.
    if (!typed && !reuse && writes) {
        refuse_untransactional(table, fq, hold_table(unit, short_name, fq, layout, false, cancel).engine);
    } else if (typed) {
        HeldTable held = hold_table(unit, short_name, fq, layout, true, cancel);
        refuse_untransactional(table, fq, held.engine);
        facts.unique.keep(table, slice->layout, held.unique);
        // A working table of a type the table's column no longer has would
        // carry a value the column then changes or compares otherwise (a
        // decimal rounded, a key matched under another collation): the
        // window proves the catalogue before anything of it moves, and a
        // catalogue changed since the follow learned it fails the window.
        // Not taken up here: whether the source's values fit the new types
        // is the call's check of the table, which a new call makes.
        if (const std::string changed = changed_column(catalog, held.catalog); !changed.empty())
            throw Error::transfer("log_based: " + std::string(table) + ": the destination table changed while the "
                                  "follow ran (" + changed + "); nothing of the window was applied \u2014 run "
                                  "again, and the table is checked against the source's definition anew");
        // A way chosen by unique indexes the table no longer has: REPLACE
        // would remove another key's row, statements straight into the table
        // would meet states the source never committed, a working copy would
        // keep an index it must not have.
        const bool copy_keeps = copy && std::any_of(held.unique.others.begin(), held.unique.others.end(),
                                                    [&](const std::string& index) {
                                                        return std::find(unique.others.begin(), unique.others.end(),
                                                                         index) == unique.others.end();
                                                    });
        if ((replace && !held.unique.own_keys_only) || (!copy && in_steps && !held.unique.own_keys_only) || copy_keeps)
            return Attempt::Restage;
        held_own_keys = held.unique.own_keys_only;
    }
    // Whether the `removed` rows a REPLACE of `images` images took away can
    // only be rows of their own keys. REPLACE reports each row it removed,
    // its own key's included, but not whose they were: beyond one per image
    // some were surely another key's; otherwise the table's unique indexes,
    // read while the REPLACE's metadata lock holds them, tell.
    const auto own_rows_only = [&](uint64_t removed, uint64_t images) {
        if (removed == 0) return true;
        if (held_own_keys) return removed <= images && *held_own_keys;
        const MyUniqueIndexes now = unique_indexes_of(unit, short_name, layout, cancel);
        facts.unique.keep(table, slice->layout, now);
        return removed <= images && now.own_keys_only;
    };

    // The table's columns as a list, and the match of two aliases' keys.
    std::string columns;
    for (const auto& c : layout.columns) columns += (columns.empty() ? "" : ", ") + ident(c);
    const auto on = [&](std::string_view a, std::string_view b) {
        std::string out;
        for (const auto& k : layout.key_columns)
            out += (out.empty() ? "" : " AND ") + std::string(a) + "." + ident(k) + " = " + std::string(b) + "." +
                   ident(k);
        return out;
    };

    if (copy) {
        std::string from_table;
        std::string key_list;
        for (const auto& c : layout.columns) from_table += (from_table.empty() ? "t." : ", t.") + ident(c);
        for (const auto& k : layout.key_columns) key_list += (key_list.empty() ? "" : ", ") + ident(k);
        const std::string copy_keys(kCopyKeys);
        const std::string copied(kCopiedKeys);
        const bool parts = make_all || reuse;
        // The close moves the copy into the table once the unit's last
        // apply is done; an apply in parts may come without changes.
        if (!reuse) {
            unit.at_close("DELETE t FROM " + fq + " t JOIN " + (parts ? copied : copy_keys) + " k ON " + on("t", "k"));
            unit.at_close("INSERT INTO " + fq + " (" + columns + ") SELECT " + columns + " FROM " +
                          std::string(kCopy));
        }
        if (writes) {
            // The rows of the keys the apply touches, as the table holds
            // them, into the copy: in parts, only keys no earlier part took.
            if (reuse) unit.exec("working copy", "DELETE FROM " + copy_keys, cancel);
            uint64_t empty = 0;
            std::string keys = touched_keys(body, plan ? &*plan : nullptr, layout, key_types, enum_errors, empty);
            unit.load("load keys", copy_keys, layout.key_columns, key_types, std::move(keys), cancel);
            unit.no_warnings("key load", cancel, empty);
            if (parts)
                unit.exec("working copy", "UPDATE " + copy_keys + " n JOIN " + copied + " k ON " + on("n", "k") +
                                              " SET n.seen = 1",
                          cancel);
            unit.exec("working copy", "INSERT INTO " + std::string(kCopy) + " (" + columns + ") SELECT " +
                                          from_table + " FROM " + fq + " t JOIN " + copy_keys + " n ON " +
                                          on("t", "n") + (parts ? " WHERE n.seen = 0" : ""),
                      cancel);
            if (parts)
                unit.exec("working copy", "INSERT INTO " + copied + " (" + key_list + ") SELECT " + key_list +
                                              " FROM " + copy_keys + " WHERE seen = 0",
                          cancel);
        }
    }

    if (key_table) {
        std::string keys;
        keys.reserve(kKeyBuffer);
        uint64_t empty = 0;
        for (const Key& k : body.deletes) {
            render_my_key(std::span<const std::string>(k), key_types, keys);
            empty += empty_parts(k, layout, enum_errors);
        }
        if (!replace) {
            for (const auto& row : body.rows) {
                const std::vector<std::string_view> refs = row_key_refs(row, layout.key_idx);
                render_my_key(std::span<const std::string_view>(refs), key_types, keys);
                for (size_t j = 0; j < layout.key_idx.size(); ++j)
                    empty += enum_errors[layout.key_idx[j]] && empty_value(row.cell(layout.key_idx[j]));
            }
        }
        unit.load("load keys", "_qy_del", layout.key_columns, key_types, std::move(keys), cancel);
        unit.no_warnings("key load", cancel, empty);
        unit.exec("delete join", "DELETE t FROM " + target + " t JOIN _qy_del d ON " + on("t", "d"), cancel);
    }

    if (replace && body.rows.size() == 1) {
        // One final image goes by one kept REPLACE, its values converted as
        // the load's lines are: one round trip where the load takes two, and
        // parsed once per connection where the load is parsed every time.
        const wire::pgoutput::Tuple& row = body.rows.front();
        std::string sql = "REPLACE INTO " + fq + " (";
        std::string values;
        std::vector<std::optional<std::string>> owned;
        owned.reserve(row.size());
        for (size_t i = 0; i < row.size() && i < layout.columns.size(); ++i) {
            if (i > 0) {
                sql += ", ";
                values += ", ";
            }
            sql += ident(layout.columns[i]);
            const auto cell = row.cell(i);
            if (cell.kind == wire::pgoutput::CellKind::Unchanged) throw unchanged_cell_error();
            if (cell.kind == wire::pgoutput::CellKind::Null) {
                values += "?";
                owned.emplace_back(std::nullopt);
                continue;
            }
            auto [frag, converted] = my_value(platform::text_of(cell.bytes), type_at(layout, i), table,
                                              layout.columns[i]);
            values += frag;
            owned.push_back(std::move(converted));
        }
        sql += ") VALUES (" + values + ")";
        const std::vector<platform::MyParam> params(owned.begin(), owned.end());
        // Its answer counts the row it wrote and each row it removed.
        const uint64_t affected = unit.exec("load rows", sql, params, cancel);
        unit.no_warnings("row load", cancel);
        if (affected > 1 && !own_rows_only(affected - 1, 1)) return Attempt::Restage;
    } else if (!body.rows.empty()) {
        std::exception_ptr refused;
        const uint64_t affected =
            unit.load("load rows", replace ? std::string_view(fq) : "_qy_up", layout.columns, layout.type_ids,
                      std::make_unique<RowLines>(body.rows, layout.type_ids, refused, table, layout.columns), cancel,
                      replace ? Duplicates::Replace : Duplicates::Refuse);
        if (refused) std::rethrow_exception(refused);
        unit.no_warnings("row load", cancel, empty_values(body.rows, enum_errors));
        // A REPLACE load's answer counts the rows it wrote and each row it removed.
        if (replace && affected > body.rows.size() && !own_rows_only(affected - body.rows.size(), body.rows.size()))
            return Attempt::Restage;
        if (!replace) {
            unit.exec("bulk insert",
                      "INSERT INTO " + target + " (" + columns + ") SELECT " + columns + " FROM _qy_up", cancel);
        }
    }

    if (plan) residue.run(*plan, cancel);
    return Attempt::Applied;
}

}  // namespace

Applied apply_unit(MyTx& unit, std::string_view table, std::string_view source_id, const TableWindow<Collapsed>* slice,
                   uint64_t position, bool partial, const platform::CancelToken& cancel, MyTableFacts* facts) {
    lease::Watermark mark = lease::Watermark::set(std::string(table), std::string(source_id), position, 0);
    if (slice == nullptr) return {0, std::move(mark)};
    mark.rows = slice->body.events;
    // Without the store's facts, what this apply learns serves its own attempts.
    MyTableFacts own;
    MyTableFacts& known = facts != nullptr ? *facts : own;
    // An attempt that must go the staged way stops before its unit could
    // keep anything of it; one that began the unit's transaction rolls it
    // back and the next goes that way. A unit whose transaction holds what
    // other tables' applies (or earlier parts of a transaction) sent cannot
    // roll back alone: it fails, and the next call learns the index at once
    // and goes the staged way from the start.
    const bool fresh = !unit.began();
    if (apply_attempt(unit, table, slice, partial, cancel, known, true) == Attempt::Applied)
        return {slice->body.events, std::move(mark)};
    if (!fresh)
        throw Error::transfer("log_based: " + std::string(table) +
                              ": a unique index besides the key appeared at the destination while the follow ran; "
                              "nothing of the window was applied \u2014 run again, and the window goes the staged "
                              "way, which names the index if a row of another key holds the value");
    unit.roll_back(cancel);
    if (apply_attempt(unit, table, slice, partial, cancel, known, false) != Attempt::Applied)
        throw Error::transfer("log_based: " + std::string(table) + ": internal: the staged way asked for another");
    return {slice->body.events, std::move(mark)};
}

Applied MyDest::apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                      std::string_view source_id, const DrainOutcome& window, const platform::CancelToken& cancel) {
    try {
        return apply_unit(unit_as<MyTx>(unit), dest_table, source_id, replica_part(window, source_table), window.end,
                          window.partial, cancel, &facts_);
    } catch (...) {
        // The failure may be the table changed under the follow.
        facts_.catalog.forget(dest_table);
        facts_.unique.forget(dest_table);
        throw;
    }
}

}  // namespace quarry::logbased::dest_my
