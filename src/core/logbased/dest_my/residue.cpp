#include "core/logbased/dest_my/residue.h"

#include <algorithm>
#include <variant>

#include "core/common/error.h"
#include "core/logbased/dest_my/values.h"
#include "core/wire/codec/mytsv.h"

namespace quarry::logbased::dest_my {

using wire::pgoutput::Cell;

namespace {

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

}  // namespace

void MyResidue::prepare(const ResiduePlan& plan, const Catalog& catalog, const platform::CancelToken& cancel) {
    for (const BatchKind kind : kKinds) {
        for (std::vector<bool>& columns : plan.shapes(kind)) {
            Staging s{kind, std::move(columns), unit_.temp_name("_qy_r" + std::to_string(stagings_.size())), false};
            make(s, catalog, cancel);
            stagings_.push_back(std::move(s));
        }
    }
}

void MyResidue::prepare_parts(const Catalog* catalog, const platform::CancelToken& cancel) {
    for (const BatchKind kind : kKinds) {
        // Emptied before each load: an earlier apply of the unit may have left rows.
        Staging s{kind, std::vector<bool>(layout_.columns.size(), true), unit_.temp_name(parts_name(kind)), true};
        if (catalog != nullptr) make(s, *catalog, cancel);
        stagings_.push_back(std::move(s));
    }
    any_shape_ = true;
}

void MyResidue::run(const ResiduePlan& plan, const platform::CancelToken& cancel) {
    for (const auto& segment : plan.segments) {
        for (const ResidueBatch& b : segment) batch(plan, b, cancel);
    }
}

std::string MyResidue::parts_name(BatchKind kind) {
    switch (kind) {
        case BatchKind::Delete: return "_qy_rd";
        case BatchKind::Upsert: return "_qy_ru";
        case BatchKind::Patch: return "_qy_rp";
        case BatchKind::Rekey: return "_qy_rk";
    }
    return "_qy_r";
}

std::vector<MyResidue::Field> MyResidue::fields_of(BatchKind kind, const std::vector<bool>& columns) const {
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

void MyResidue::make(const Staging& s, const Catalog& catalog, const platform::CancelToken& cancel) {
    std::string defs;
    for (const Field& f : fields_of(s.kind, s.columns)) {
        if (!defs.empty()) defs += ", ";
        defs += f.name + " " + (f.column != nullptr ? declaration(catalog, *f.column, f.key) : std::string(f.own));
    }
    unit_.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + s.name, cancel);
    unit_.temp_ddl("CREATE TEMPORARY TABLE " + s.name + " (" + defs + ") ENGINE=InnoDB", cancel);
}

std::string MyResidue::key_match(std::string_view t, std::string_view r, std::string_view prefix) const {
    std::string out;
    for (size_t j = 0; j < layout_.key_idx.size(); ++j) {
        if (j > 0) out += " AND ";
        out += std::string(t) + "." + quoted_[layout_.key_idx[j]] + " = " + std::string(r) + "." +
               std::string(prefix) + std::to_string(j);
    }
    return out;
}

std::string MyResidue::set_list(std::string_view t, const std::vector<bool>& columns) const {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i]) continue;
        if (!out.empty()) out += ", ";
        out += std::string(t) + "." + quoted_[i] + " = r.c" + std::to_string(i);
    }
    return out;
}

void MyResidue::value(std::string_view text, uint32_t type, const std::string& column, std::string& out) const {
    // Converted (and refused) as a bound value would be, then escaped for the load.
    const auto [frag, converted] = my_value(text, type, table_, column);
    (void)frag;
    wire::mytsv::tsv_escape(converted.value_or(""), out);
}

std::string MyResidue::lines(const ResiduePlan& plan, const ResidueBatch& b, uint64_t& empty) const {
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

MyResidue::Staging& MyResidue::staging(const ResidueBatch& b) {
    for (Staging& s : stagings_) {
        if (s.kind == b.kind && (any_shape_ || s.columns == b.columns)) return s;
    }
    throw Error::transfer("internal: residue batch without its staging table");
}

void MyResidue::batch(const ResiduePlan& plan, const ResidueBatch& b, const platform::CancelToken& cancel) {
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
    // The staging table's rows, each joined to the row of its key in `fq_`
    // (as `alias`): the staging table is read first, whatever the server
    // takes the table's size to be (a table just loaded whole may count
    // one row), and each of its rows finds its row by the table's key.
    const auto joined = [&](std::string_view alias) {
        return s.name + " r STRAIGHT_JOIN " + fq_ + " " + std::string(alias) + " ON ";
    };
    switch (b.kind) {
        case BatchKind::Delete: exec("DELETE t FROM " + joined("t") + key_match("t", "r", "k"), cancel); return;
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
            exec("DELETE t FROM " + joined("t") + own, cancel);
            exec("INSERT INTO " + fq_ + " (" + columns + ") SELECT " + values + " FROM " + s.name, cancel);
            return;
        }
        case BatchKind::Patch: {
            const std::string update =
                "UPDATE " + joined("t") + key_match("t", "r", "k") + " SET " + set_list("t", b.columns);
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
                exec("DELETE n FROM " + joined("n") + key_match("n", "r", "k") + " WHERE r.w = 1", cancel);
            }
            const std::string set = set_list("n", b.columns);
            // A row moved by an earlier application of this change takes its values.
            if (!set.empty()) exec("UPDATE " + joined("n") + key_match("n", "r", "k") + " SET " + set, cancel);
            exec("DELETE r FROM " + joined("n") + key_match("n", "r", "k"), cancel);
            std::string moved;
            for (size_t j = 0; j < layout_.key_idx.size(); ++j)
                moved += (j ? ", t." : "t.") + quoted_[layout_.key_idx[j]] + " = r.k" + std::to_string(j);
            const std::string rest = set_list("t", b.columns);
            exec("UPDATE " + joined("t") + key_match("t", "r", "o") + " SET " + moved +
                     (rest.empty() ? "" : ", " + rest),
                 cancel);
            return;
        }
    }
}

}  // namespace quarry::logbased::dest_my
