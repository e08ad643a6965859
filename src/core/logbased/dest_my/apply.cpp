#include "core/logbased/dest_my/apply.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_my/apply_internal.h"
#include "core/logbased/dest_my/catalog.h"
#include "core/logbased/dest_my/residue.h"
#include "core/logbased/dest_my/values.h"
#include "core/logbased/dest_my/working_copy.h"
#include "core/logbased/residue_plan.h"
#include "core/logbased/rowtext.h"
#include "core/sink/my/engine.h"
#include "platform/byte_text.h"

namespace quarry::logbased::dest_my {

using platform::MyError;

namespace {

// How one attempt at a table's part of a window ended: applied, or stopped
// before anything of it could be kept, for the caller to roll the unit back
// and apply it again.
enum class Attempt : uint8_t {
    Applied,
    // The final images must go the staged way: REPLACE removed, or would
    // remove, a row of another key under a unique index besides the key.
    Restage,
};

// One attempt at `slice` (see apply_unit); `may_replace`: whether its final
// images may go by REPLACE.
//
// A window whose rows pass through states the source never committed (its
// residue's statements, one after another, or a transaction in parts) goes,
// where the table has a unique index besides its key, through a working
// copy (working_copy.h): the rows of every key it touches are copied into a
// temporary table of the table's columns with the primary key as its one
// unique index, the window's statements change the copy, and the unit's
// close deletes the rows of those keys from the table and inserts the
// copy's. The server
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
    unit.writing(fq);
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
    const std::string target = copy ? unit.temp_name(kCopy) : fq;
    const std::string del = unit.temp_name("_qy_del");
    const std::string up = unit.temp_name("_qy_up");
    // Working tables typed as the table's columns are made before the
    // transaction, by the catalogue as it was learned.
    const bool typed = make_all || (!reuse && (key_table || batches));
    if (catalog.empty() && (typed || plan)) catalog = learned_catalog();
    // The key's comparison the call's start accepted, which each window
    // holds the table to.
    const std::optional<std::vector<SourceKey>> key_rule = facts.keys.find(table);
    const std::span<const SourceKey> key =
        key_rule ? std::span<const SourceKey>(*key_rule) : std::span<const SourceKey>{};
    // The source's columns that may hold NULL, as the call's start found
    // them, which each window that puts a NULL anywhere holds the table to
    // as well: reading them costs the hold a lookup in the catalogue. A
    // transaction in parts reads them in its first part, whose hold keeps
    // the table from being altered until the last one.
    std::vector<std::string> nullable;
    if (partial || holds_null(body)) nullable = facts.nullable.find(table).value_or(std::vector<std::string>{});
    const auto hold = [&](bool catalogue) {
        HeldTable held = hold_table(unit, short_name, fq, layout, catalogue, key, nullable, cancel);
        refuse_held(unit, table, fq, held, key, nullable, cancel);
        return held;
    };

    // A TRUNCATE that goes as a DELETE of every row inside the transaction,
    // once the working tables are made (temporary-table DDL cannot run in
    // it): a system-versioned table refuses TRUNCATE TABLE.
    bool delete_all = false;
    if (body.truncate) {
        if (unit.began()) {
            // Inside the transaction a TRUNCATE would commit the parts before
            // it: the rows go by a DELETE that stays in it.
            if (!reuse) (void)hold(false);
            unit.exec("truncate", "DELETE FROM " + fq, cancel);
            // A copy made by an earlier part holds rows the TRUNCATE took;
            // one this apply makes copies the table as it is now.
            if (copy && reuse) unit.exec("truncate", "DELETE FROM " + unit.temp_name(kCopy), cancel);
        } else {
            std::optional<sink::mysql::TableEngine> engine;
            try {
                engine = sink::mysql::table_engine(unit.conn(), unit.shared().database, short_name, cancel);
            } catch (const MyError& e) {
                unit.failed("catalog", e, cancel);
            }
            if (engine) refuse_untransactional(table, unit.shared().database, fq, *engine);
            delete_all = engine && engine->keeps_history;
            if (!delete_all) unit.owned_ddl("TRUNCATE TABLE " + fq, cancel);
        }
    }

    MyResidue residue(unit, target, table, layout, enum_errors);
    if (make_all || reuse) {
        residue.prepare_parts(make_all ? &catalog : nullptr, cancel);
    } else if (plan) {
        residue.prepare(*plan, catalog, cancel);
    }
    if (copy && !reuse) make_working_copy(unit, catalog, layout, make_all, cancel);
    if (make_all || (key_table && !reuse)) {
        const std::string defs = key_definitions(catalog, layout);
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + del, cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE " + del + " (" + defs + ") ENGINE=InnoDB", cancel);
    } else if (key_table) {
        unit.exec("reuse", "DELETE FROM " + del, cancel);
    }
    if (make_all || (!body.rows.empty() && !replace && !reuse)) {
        // The final images meet the table's other unique indexes as they
        // leave for it, or as the working copy leaves.
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + up, cancel);
        unit.temp_ddl("CREATE TEMPORARY TABLE " + up + " (" + row_definitions(catalog, layout) + ") ENGINE=InnoDB",
                      cancel);
    } else if (!body.rows.empty() && !replace) {
        unit.exec("reuse", "DELETE FROM " + up, cancel);
    }
    if (make_all) unit.set_in_parts(copy);

    // The unique indexes as the transaction holds the table, when known.
    std::optional<bool> held_own_keys;
    const bool writes = key_table || !body.rows.empty() || batches;
    // The parts after a unit's first hold the table since that first.
    if (!typed && !reuse && (writes || delete_all)) {
        (void)hold(false);
    } else if (typed) {
        const HeldTable held = hold(true);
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
        // would meet states the source never committed. A working copy holds
        // no index but the key, whatever the table has.
        if ((replace && !held.unique.own_keys_only) || (!copy && in_steps && !held.unique.own_keys_only))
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

    // The rows before the TRUNCATE go before any of the window's own: a
    // working copy then copies none of them.
    if (delete_all) unit.exec("truncate", "DELETE FROM " + fq, cancel);

    // The table's columns as a list.
    const std::string columns = column_list(layout);

    if (copy) {
        const bool parts = make_all || reuse;
        // The close moves the copy into the table once the unit's last
        // apply is done; an apply in parts may come without changes.
        if (!reuse) move_at_close(unit, fq, layout, parts);
        if (writes) {
            copy_touched_rows(unit, fq, body, plan ? &*plan : nullptr, layout, key_types, enum_errors, parts, reuse,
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
        unit.load("load keys", del, layout.key_columns, key_types, std::move(keys), cancel);
        unit.no_warnings("key load", cancel, empty);
        unit.exec("delete join",
                  "DELETE t FROM " + del + " d STRAIGHT_JOIN " + target + " t ON " + keys_equal(layout, "t", "d"),
                  cancel);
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
            sql += my_ident(layout.columns[i]);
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
            unit.load("load rows", replace ? fq : up, layout.columns, layout.type_ids,
                      std::make_unique<RowLines>(body.rows, layout.type_ids, refused, table, layout.columns), cancel,
                      replace ? Duplicates::Replace : Duplicates::Refuse);
        if (refused) std::rethrow_exception(refused);
        unit.no_warnings("row load", cancel, empty_values(body.rows, enum_errors));
        // A REPLACE load's answer counts the rows it wrote and each row it removed.
        if (replace && affected > body.rows.size() && !own_rows_only(affected - body.rows.size(), body.rows.size()))
            return Attempt::Restage;
        if (!replace) {
            unit.exec("bulk insert",
                      "INSERT INTO " + target + " (" + columns + ") SELECT " + columns + " FROM " + up, cancel);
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
    unit.carrying(table);
    // Without the store's facts, what this apply learns serves its own attempts.
    MyTableFacts own;
    MyTableFacts& known = facts != nullptr ? *facts : own;
    // An attempt that must go the staged way stops before its unit could
    // keep anything of it; one that began the unit's transaction rolls it
    // back and the next goes that way. Where the transaction holds other
    // tables' parts already (a unit that carries several), the attempt is
    // taken back alone, to a savepoint set before it. A unit whose
    // transaction holds earlier parts of this table's transaction cannot
    // take it back: it fails, and the next call learns the index at once and
    // goes the staged way from the start.
    const bool fresh = !unit.began();
    const bool alone = !fresh && !unit.in_parts();
    if (alone) unit.mark(cancel);
    if (apply_attempt(unit, table, slice, partial, cancel, known, true) == Attempt::Applied)
        return {slice->body.events, std::move(mark)};
    if (!fresh && !alone)
        throw Error::transfer("log_based: " + std::string(table) +
                              ": a unique index besides the key appeared at the destination while the follow ran; "
                              "nothing of the window was applied \u2014 run again, and the window goes the staged "
                              "way, which names the index if a row of another key holds the value");
    if (alone) {
        unit.back_to_mark(cancel);
    } else {
        unit.roll_back(cancel);
    }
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
