#include "core/logbased/dest_pg/apply.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/rowtext.h"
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

std::string_view text_of(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One COPY … FROM STDIN on the unit's connection, fed from one reusable
// buffer in pieces of a little over kCopyFlushBytes. A COPY left unfinished
// (a render failed) is abandoned when the feed goes, so the connection is
// idle again for the rollback.
class CopyFeed {
public:
    CopyFeed(platform::PgConn& tx, std::string& buf, std::string_view sql,
             const platform::CancelCheck& check)
        : tx_(tx), buf_(buf), check_(check) {
        buf_.clear();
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
        if (cell.kind == CellKind::Value) copy_escape(text_of(cell.bytes), out);
    }
    out.push_back('\n');
}

// The residue of one table, statement by statement, on the unit's connection.
class ResidueWriter {
public:
    ResidueWriter(platform::PgConn& tx, std::string_view dest_table, std::string target,
                  const Layout& layout, TypeMap types, const platform::CancelCheck& check)
        : tx_(tx),
          dest_table_(dest_table),
          target_(std::move(target)),
          layout_(layout),
          types_(std::move(types)),
          check_(check) {
        quoted_.reserve(layout_.columns.size());
        for (const auto& c : layout_.columns) quoted_.push_back(quote(c));
        for (const auto& c : layout_.columns) {
            is_key_.push_back(std::find(layout_.key_columns.begin(), layout_.key_columns.end(), c) !=
                              layout_.key_columns.end());
        }
        for (size_t i = 0; i < quoted_.size(); ++i) {
            if (is_key_[i]) continue;
            if (!excluded_.empty()) excluded_ += ", ";
            excluded_ += quoted_[i] + " = EXCLUDED." + quoted_[i];
        }
        column_list_ = quoted_list(layout_.columns);
        key_list_ = quoted_list(layout_.key_columns);
    }

    void run(const ResidueOp& op) {
        params_.clear();
        std::visit([&](const auto& o) { write(o); }, op);
    }

private:
    void write(const Patch& op) { update(op.cells, op.key, true); }
    void write(const Rekey& op) { update(op.cells, op.old_key, false); }

    void write(const Upsert& op) {
        std::string values;
        const size_t n = std::min(layout_.columns.size(), op.cells.size());
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) values += ", ";
            bind_cell(i, op.cells[i]);
            append_placeholder(values, layout_.columns[i]);
        }
        const std::string action = excluded_.empty() ? "DO NOTHING" : "DO UPDATE SET " + excluded_;
        exec("INSERT INTO " + target_ + " (" + column_list_ + ") VALUES (" + values +
             ") ON CONFLICT (" + key_list_ + ") " + action);
    }

    void write(const DeleteOp& op) {
        check_key(op.key);
        exec("DELETE FROM " + target_ + " WHERE " +
             key_pred_bound(layout_.key_columns, op.key, types_, params_));
    }

    // SET every paired column whose cell came with the change, key columns
    // only when the key itself changes; nothing to set runs nothing.
    void update(const Cells& cells, const Key& where, bool skip_keys) {
        std::string set;
        const size_t n = std::min(layout_.columns.size(), cells.size());
        for (size_t i = 0; i < n; ++i) {
            if (std::holds_alternative<pgo::UnchangedCell>(cells[i])) continue;
            if (skip_keys && is_key_[i]) continue;
            if (!set.empty()) set += ", ";
            bind_cell(i, cells[i]);
            set += quoted_[i];
            set += " = ";
            append_placeholder(set, layout_.columns[i]);
        }
        if (set.empty()) return;
        check_key(where);
        exec("UPDATE " + target_ + " SET " + set + " WHERE " +
             key_pred_bound(layout_.key_columns, where, types_, params_));
    }

    void append_placeholder(std::string& out, std::string_view column) const {
        out += '$';
        out += std::to_string(params_.size());
        out += "::";
        out += cast_of(types_, column);
    }

    void bind_cell(size_t column, const pgo::Cell& cell) {
        if (const auto* bytes = std::get_if<wire::SharedBytes>(&cell)) {
            const std::string_view text = bytes->text();
            check_utf8(layout_.columns[column], text);
            params_.emplace_back(text);
        } else {
            params_.emplace_back(std::nullopt);
        }
    }

    void check_key(const Key& key) const {
        const size_t n = std::min(key.size(), layout_.key_columns.size());
        for (size_t i = 0; i < n; ++i) check_utf8(layout_.key_columns[i], key[i]);
    }

    // A parameter must be valid UTF-8 text; replacing the bad bytes would
    // store another value than the source holds, so the window stops here.
    void check_utf8(std::string_view column, std::string_view text) const {
        if (platform::is_valid_utf8(text)) return;
        throw Error::transfer("log_based: " + std::string(dest_table_) + ": column '" +
                              std::string(column) +
                              "' holds a value that is not valid UTF-8 — it cannot be sent as "
                              "text, and altering it would store another value than the source "
                              "holds (is the source database SQL_ASCII?)");
    }

    void exec(const std::string& sql) { (void)tx_.exec(sql, params_, check_); }

    platform::PgConn& tx_;
    std::string_view dest_table_;
    std::string target_;
    const Layout& layout_;
    TypeMap types_;
    const platform::CancelCheck& check_;
    std::vector<std::string> quoted_;
    std::vector<bool> is_key_;
    std::string excluded_;
    std::string column_list_;
    std::string key_list_;
    Params params_;
};

TypeMap read_types(platform::PgConn& tx, std::string_view target, const Layout& layout,
                   const platform::CancelCheck& check) {
    std::vector<std::string_view> names(layout.columns.begin(), layout.columns.end());
    const std::string array = platform::pg_text_array(names);
    const auto res = tx.exec(
        "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a WHERE "
        "a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped AND a.attname::text = "
        "ANY($2)",
        {target, array}, check);
    TypeMap types;
    for (int r = 0; r < res.rows(); ++r) {
        types.emplace(std::string(res.text(r, 0).value_or("")), std::string(res.text(r, 1).value_or("")));
    }
    return types;
}

}  // namespace

std::string_view cast_of(const TypeMap& types, std::string_view column) {
    if (const auto it = types.find(std::string(column)); it != types.end()) return it->second;
    return "text";
}

std::string key_pred_bound(std::span<const std::string> key_names,
                           std::span<const std::string> key_cells, const TypeMap& types,
                           Params& params) {
    std::string out;
    const size_t n = std::min(key_names.size(), key_cells.size());
    for (size_t i = 0; i < n; ++i) {
        params.emplace_back(std::string_view(key_cells[i]));
        if (i > 0) out += " AND ";
        out += quote(key_names[i]);
        out += " = $";
        out += std::to_string(params.size());
        out += "::";
        out += cast_of(types, key_names[i]);
    }
    return out;
}

void render_key_row(std::span<const std::string> key_cells, std::string& out) {
    for (size_t i = 0; i < key_cells.size(); ++i) {
        if (i > 0) out.push_back('\t');
        copy_escape(key_cells[i], out);
    }
    out.push_back('\n');
}

Applied apply_unit(PgUnit& unit, std::string_view dest_table, std::string_view source_id,
                   const TableWindow<Collapsed>* part, uint64_t /*start*/, uint64_t end,
                   const platform::CancelToken& cancel) {
    if (part == nullptr) {
        return {0, lease::Watermark::set(std::string(dest_table), std::string(source_id), end, 0)};
    }
    // The tenure opens a unit for at least one table; the apply targets the first.
    assert(!unit.parts.empty());
    const Collapsed& w = part->body;
    const Layout& layout = *part->layout;
    const auto check = platform::check_of(cancel);
    platform::PgConn& tx = *unit.tx;
    const std::string target = unit.parts.front().qualified();
    const std::string columns = quoted_list(layout.columns);
    const std::string keys = quoted_list(layout.key_columns);
    try {
        if (w.truncate) tx.exec("TRUNCATE " + target, check);
        std::string buf;
        if (!w.deletes.empty() || !w.rows.empty()) {
            buf.reserve(kCopyFlushBytes + 64 * 1024);
            tx.exec("CREATE TEMP TABLE _qy_del ON COMMIT DROP AS SELECT " + keys + " FROM " + target +
                        " WHERE false",
                    check);
            CopyFeed feed(tx, buf, "COPY _qy_del (" + keys + ") FROM STDIN", check);
            for (const Key& key : w.deletes) {
                render_key_row(key, buf);
                feed.line_done();
            }
            for (const pgo::Tuple& row : w.rows) {
                render_row_key(row, layout.key_idx, buf);
                feed.line_done();
            }
            feed.finish();
            std::string pred;
            for (const auto& k : layout.key_columns) {
                if (!pred.empty()) pred += " AND ";
                const std::string qk = quote(k);
                pred += target + "." + qk + " = _qy_del." + qk;
            }
            tx.exec("DELETE FROM " + target + " USING _qy_del WHERE " + pred, check);
        }
        if (!w.rows.empty()) {
            tx.exec("CREATE TEMP TABLE _qy_up ON COMMIT DROP AS SELECT " + columns + " FROM " +
                        target + " WHERE false",
                    check);
            CopyFeed feed(tx, buf, "COPY _qy_up (" + columns + ") FROM STDIN", check);
            for (const pgo::Tuple& row : w.rows) {
                render_copy_row(row, buf);
                feed.line_done();
            }
            feed.finish();
            tx.exec("INSERT INTO " + target + " (" + columns + ") SELECT " + columns + " FROM _qy_up",
                    check);
        }
        if (!w.residue.empty()) {
            ResidueWriter writer(tx, dest_table, target, layout, read_types(tx, target, layout, check),
                                 check);
            for (const ResidueOp& op : w.residue) writer.run(op);
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return {w.events, lease::Watermark::set(std::string(dest_table), std::string(source_id), end,
                                            w.events)};
}

}  // namespace quarry::logbased::dest_pg
