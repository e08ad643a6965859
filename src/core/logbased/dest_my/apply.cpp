#include "core/logbased/dest_my/apply.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <variant>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/run.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_my {

using platform::MyError;
using platform::check_of;
using wire::pgoutput::Cell;

namespace {

constexpr uint32_t kBool = 16;
constexpr uint32_t kBytea = 17;
constexpr uint32_t kTimestamptz = 1184;
constexpr uint32_t kTimetz = 1266;
constexpr size_t kKeyBuffer = 1 << 20;

std::string ident(std::string_view name) { return dialect::mysql::my_ident(name); }

bool is_key(const Layout& layout, std::string_view column) {
    return std::find(layout.key_columns.begin(), layout.key_columns.end(), column) != layout.key_columns.end();
}

uint32_t type_at(const Layout& layout, size_t i) { return i < layout.type_ids.size() ? layout.type_ids[i] : 0; }

// "`c` = <value>" of every column whose cell is sent, joined by ", ".
std::string set_list(const Cells& cells, const Layout& layout, bool with_keys, std::string_view table,
                     std::vector<std::optional<std::string>>& params) {
    std::string out;
    const size_t n = std::min(cells.size(), layout.columns.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& column = layout.columns[i];
        if (std::holds_alternative<wire::pgoutput::UnchangedCell>(cells[i])) continue;
        if (!with_keys && is_key(layout, column)) continue;
        std::string frag = "?";
        std::optional<std::string> value;
        if (const auto* bytes = std::get_if<wire::SharedBytes>(&cells[i])) {
            std::tie(frag, value) = my_value(bytes->text(), type_at(layout, i), table, column);
        }
        if (!out.empty()) out += ", ";
        out += ident(column) + " = " + frag;
        params.push_back(std::move(value));
    }
    return out;
}

// The final images as LOAD DATA lines, rendered while the server reads them:
// rendering overlaps the server's parsing, and the lines of a whole window
// are never held at once. A row the rendering refuses ends the stream after
// the lines before it, and the refusal is kept in `refused` for the caller to
// raise once the load is over (the unit, never committed, then drops what
// went in): nothing is thrown through the client library's callback.
class RowLines final : public platform::MyInfileStream {
public:
    RowLines(std::span<const wire::pgoutput::Tuple> rows, std::span<const uint32_t> types,
             std::exception_ptr& refused)
        : rows_(rows), types_(types), refused_(refused) {}

    size_t read(std::span<uint8_t> buf) override {
        // What the last read left over is less than one line.
        lines_.erase(0, at_);
        at_ = 0;
        while (!refused_ && lines_.size() < buf.size() && next_ < rows_.size()) {
            const size_t whole = lines_.size();
            try {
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
    std::span<const wire::pgoutput::Tuple> rows_;
    std::span<const uint32_t> types_;
    std::exception_ptr& refused_;
    std::string lines_;
    size_t at_ = 0;
    size_t next_ = 0;
};

// "`k` <column type>, ..." of the key columns as the destination declares them.
std::string key_definitions(MyTx& unit, std::string_view short_name, const Layout& layout,
                            const platform::CancelToken& cancel) {
    std::map<std::string, std::string, std::less<>> catalog;
    try {
        const auto rows = unit.conn().query(
            "SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = ? AND "
            "table_name = ?",
            {std::string_view(unit.shared().database), short_name}, check_of(cancel));
        for (const auto& row : rows) {
            if (row.size() >= 2) catalog.emplace(row[0].value_or(""), row[1].value_or(""));
        }
    } catch (const MyError& e) {
        throw step_error("catalog", e);
    }
    std::string defs;
    for (const auto& k : layout.key_columns) {
        const auto it = catalog.find(k);
        if (it == catalog.end())
            throw Error::transfer("log_based: PK column '" + k + "' missing at the MySQL destination");
        if (!defs.empty()) defs += ", ";
        defs += ident(k) + " " + it->second;
    }
    return defs;
}

// Whether REPLACE of an image removes at most the row of the image's own key:
// the table's one unique index is its primary key over exactly the key
// columns. Another unique index would let REPLACE delete a row the window
// never touched where the plain insert refuses.
bool replace_touches_own_keys_only(MyTx& unit, std::string_view short_name, const Layout& layout,
                                   const platform::CancelToken& cancel) {
    std::vector<std::optional<std::string>> primary;
    try {
        for (const auto& row : unit.conn().query(
                 "SELECT index_name, column_name FROM information_schema.statistics WHERE table_schema = ? AND "
                 "table_name = ? AND non_unique = 0",
                 {std::string_view(unit.shared().database), short_name}, check_of(cancel))) {
            if (row.size() < 2 || row[0] != "PRIMARY") return false;
            primary.push_back(row[1]);
        }
    } catch (const MyError& e) {
        throw step_error("catalog", e);
    }
    if (primary.size() != layout.key_columns.size()) return false;
    return std::all_of(layout.key_columns.begin(), layout.key_columns.end(), [&](const std::string& k) {
        return std::any_of(primary.begin(), primary.end(),
                           [&](const std::optional<std::string>& c) { return c && platform::ascii_iequals(*c, k); });
    });
}

}  // namespace

std::pair<std::string, std::optional<std::string>> my_value(std::string_view text, uint32_t type_id,
                                                            std::string_view table, std::string_view column) {
    switch (type_id) {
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

std::string key_pred(std::span<const std::string> names, std::span<const std::string> key,
                     std::span<const uint32_t> types, std::string_view table,
                     std::vector<std::optional<std::string>>& out) {
    std::string pred;
    const size_t n = std::min({names.size(), key.size(), types.size()});
    for (size_t i = 0; i < n; ++i) {
        auto [frag, value] = my_value(key[i], types[i], table, names[i]);
        if (!pred.empty()) pred += " AND ";
        pred += ident(names[i]) + " = " + frag;
        out.push_back(std::move(value));
    }
    return pred;
}

std::optional<Bound> residue_sql(const ResidueOp& op, const Layout& layout, std::string_view fq,
                                 std::string_view table) {
    const std::vector<uint32_t> key_types = layout.key_oids();
    std::string columns;
    for (const auto& c : layout.columns) {
        if (!columns.empty()) columns += ", ";
        columns += ident(c);
    }
    Bound out;
    if (const auto* up = std::get_if<Upsert>(&op)) {
        std::string values;
        std::string updates;
        const size_t n = std::min(up->cells.size(), layout.type_ids.size());
        for (size_t i = 0; i < n; ++i) {
            std::string frag = "?";
            std::optional<std::string> value;
            if (const auto* bytes = std::get_if<wire::SharedBytes>(&up->cells[i])) {
                const std::string_view column = i < layout.columns.size() ? layout.columns[i] : std::string_view();
                std::tie(frag, value) = my_value(bytes->text(), layout.type_ids[i], table, column);
            }
            if (!values.empty()) values += ", ";
            values += frag;
            out.params.push_back(std::move(value));
        }
        for (const auto& c : layout.columns) {
            if (is_key(layout, c)) continue;
            if (!updates.empty()) updates += ", ";
            updates += ident(c) + " = VALUES(" + ident(c) + ")";
        }
        out.sql = updates.empty()
                      ? "INSERT IGNORE INTO " + std::string(fq) + " (" + columns + ") VALUES (" + values + ")"
                      : "INSERT INTO " + std::string(fq) + " (" + columns + ") VALUES (" + values +
                            ") ON DUPLICATE KEY UPDATE " + updates;
        return out;
    }
    if (const auto* del = std::get_if<DeleteOp>(&op)) {
        out.sql = "DELETE FROM " + std::string(fq) + " WHERE " +
                  key_pred(layout.key_columns, del->key, key_types, table, out.params);
        return out;
    }
    const bool rekey = std::holds_alternative<Rekey>(op);
    const Cells& cells = rekey ? std::get<Rekey>(op).cells : std::get<Patch>(op).cells;
    const Key& where = rekey ? std::get<Rekey>(op).old_key : std::get<Patch>(op).key;
    const std::string set = set_list(cells, layout, rekey, table, out.params);
    if (set.empty()) return std::nullopt;
    out.sql = "UPDATE " + std::string(fq) + " SET " + set + " WHERE " +
              key_pred(layout.key_columns, where, key_types, table, out.params);
    return out;
}

Applied apply_unit(MyTx& unit, std::string_view table, std::string_view source_id,
                   const TableWindow<Collapsed>* slice, uint64_t position, const platform::CancelToken& cancel) {
    lease::Watermark mark = lease::Watermark::set(std::string(table), std::string(source_id), position, 0);
    if (slice == nullptr) return {0, std::move(mark)};
    const Collapsed& body = slice->body;
    mark.rows = body.events;
    const Layout& layout = *slice->layout;
    const std::string_view short_name = logbased::short_name(table);
    const std::string fq = unit.fq(short_name);
    const std::vector<uint32_t> key_types = layout.key_oids();

    if (body.truncate) unit.owned_ddl("TRUNCATE TABLE " + fq, cancel);

    // Final images go in by REPLACE straight into the table when that removes
    // nothing but the rows of their own keys; otherwise their keys join the
    // deleted ones and the images pass through a temporary table.
    const bool replace = !body.rows.empty() && replace_touches_own_keys_only(unit, short_name, layout, cancel);
    const bool key_table = !body.deletes.empty() || (!body.rows.empty() && !replace);
    if (key_table) {
        const std::string defs = key_definitions(unit, short_name, layout, cancel);
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS _qy_del", cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_del (" + defs + ") ENGINE=InnoDB", cancel);
    }
    if (!body.rows.empty() && !replace) {
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS _qy_up", cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE _qy_up LIKE " + fq, cancel);
    }

    if (key_table) {
        std::string keys;
        keys.reserve(kKeyBuffer);
        for (const Key& k : body.deletes) render_my_key(std::span<const std::string>(k), key_types, keys);
        if (!replace) {
            for (const auto& row : body.rows) {
                const std::vector<std::string_view> refs = row_key_refs(row, layout.key_idx);
                render_my_key(std::span<const std::string_view>(refs), key_types, keys);
            }
        }
        unit.load("load keys", "_qy_del", layout.key_columns, key_types, std::move(keys), cancel);
        unit.no_warnings("key load", cancel);
        std::string on;
        for (const auto& k : layout.key_columns) {
            if (!on.empty()) on += " AND ";
            on += "t." + ident(k) + " = d." + ident(k);
        }
        unit.exec("delete join", "DELETE t FROM " + fq + " t JOIN _qy_del d ON " + on, cancel);
    }

    if (!body.rows.empty()) {
        std::exception_ptr refused;
        unit.load("load rows", replace ? std::string_view(fq) : "_qy_up", layout.columns, layout.type_ids,
                  std::make_unique<RowLines>(body.rows, layout.type_ids, refused), cancel,
                  replace ? Duplicates::Replace : Duplicates::Refuse);
        if (refused) std::rethrow_exception(refused);
        unit.no_warnings("row load", cancel);
        if (!replace) {
            std::string columns;
            for (const auto& c : layout.columns) {
                if (!columns.empty()) columns += ", ";
                columns += ident(c);
            }
            unit.exec("bulk insert", "INSERT INTO " + fq + " (" + columns + ") SELECT " + columns + " FROM _qy_up",
                      cancel);
        }
    }

    for (const ResidueOp& op : body.residue) {
        const std::optional<Bound> stmt = residue_sql(op, layout, fq, table);
        if (!stmt) continue;
        const std::vector<platform::MyParam> params(stmt->params.begin(), stmt->params.end());
        unit.exec("residue", stmt->sql, params, cancel);
    }
    return {body.events, std::move(mark)};
}

}  // namespace quarry::logbased::dest_my
