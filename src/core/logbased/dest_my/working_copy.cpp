/*
 * Keeps a window's intermediate states in temporary tables and moves only the result into the real
 * one. The tables are made first, before the transaction; each apply then calls copy_touched_rows
 * before its own changes. That call loads the touched keys, drops those an earlier part took, and
 * copies the matching rows. The statements queued by move_at_close put the result back at the
 * unit's close. The steps share their state through the unit's temporary tables, not through
 * objects here.
 */
#include "core/logbased/dest_my/working_copy.h"

#include <unordered_set>
#include <utility>

#include "core/logbased/dest_my/apply_internal.h"
#include "core/logbased/rowtext.h"

namespace quarry::logbased::dest_my {

namespace {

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
        // Keys are compared as rendered lines, so one set serves both owned keys and the
        // references taken from row images.
        render_my_key(std::span(key), key_types, line);
        // A repeat is neither loaded nor counted. A key with one empty enum part that is both
        // deleted and changed in the residue adds 1 to `empty`, not 2, matching the single line
        // the load sends.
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
                    // A key change touches two keys: the row under the old one and a row that may
                    // already sit under the new one both belong in the copy.
                    if (op.new_key != nullptr) add(*op.new_key);
                }
            }
        }
    }
    return out;
}

}  // namespace

void make_working_copy(MyTx& unit, const Catalog& catalog, const Layout& layout, bool make_all,
                       const platform::CancelToken& cancel) {
    const std::string key_defs = key_definitions(catalog, layout);
    std::string keys;
    for (const std::string& k : layout.key_columns) keys += (keys.empty() ? "" : ", ") + my_ident(k);
    // A temporary table lasts as long as its session, so one left on this connection by earlier
    // work would make the CREATE fail.
    unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + unit.temp_name(kCopy), cancel);
    unit.temp_ddl("CREATE TEMPORARY TABLE " + unit.temp_name(kCopy) + " (" + row_definitions(catalog, layout) +
                      ") ENGINE=InnoDB",
                  cancel);
    unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + unit.temp_name(kCopyKeys), cancel);
    unit.temp_ddl("CREATE TEMPORARY TABLE " + unit.temp_name(kCopyKeys) + " (" + key_defs + ") ENGINE=InnoDB", cancel);
    if (make_all) {
        unit.temp_ddl("DROP TEMPORARY TABLE IF EXISTS " + unit.temp_name(kCopiedKeys), cancel);
        // The primary key gives the join in copy_touched_rows an index to look up each new key by,
        // and refuses a key recorded twice.
        unit.temp_ddl("CREATE TEMPORARY TABLE " + unit.temp_name(kCopiedKeys) + " (" + key_defs + ", PRIMARY KEY (" +
                          keys + ")) ENGINE=InnoDB",
                      cancel);
    }
}

// Deletes by touched key, not by what the copy ends up holding, so rows the window deleted go too.
// If the table holds 1 and 2 and the window deletes 2 and adds 3, the copy ends with 1 and 3; the
// close deletes 1 and 2, then inserts 1 and 3.
void move_at_close(MyTx& unit, const std::string& fq, const Layout& layout, bool parts) {
    const std::string columns = column_list(layout);
    const std::string copy_keys = unit.temp_name(kCopyKeys);
    const std::string copied = unit.temp_name(kCopiedKeys);
    // Must be queued before the insert, whose rows would otherwise meet their old versions under
    // the same primary keys. STRAIGHT_JOIN has the server read the key table first rather than
    // start from the whole target.
    unit.at_close("DELETE t FROM " + (parts ? copied : copy_keys) + " k STRAIGHT_JOIN " + fq + " t ON " +
                  keys_equal(layout, "t", "k"));
    unit.at_close("INSERT INTO " + fq + " (" + columns + ") SELECT " + columns + " FROM " + unit.temp_name(kCopy));
}

void copy_touched_rows(MyTx& unit, const std::string& fq, const Collapsed& body, const ResiduePlan* plan,
                       const Layout& layout, std::span<const uint32_t> key_types,
                       const std::vector<bool>& enum_errors, bool parts, bool reuse,
                       const platform::CancelToken& cancel) {
    const std::string columns = column_list(layout);
    std::string from_table;
    std::string key_list;
    // Qualified with `t` because the key columns exist in the joined key table as well, where a
    // bare name would be ambiguous.
    for (const auto& c : layout.columns) from_table += (from_table.empty() ? "t." : ", t.") + my_ident(c);
    for (const auto& k : layout.key_columns) key_list += (key_list.empty() ? "" : ", ") + my_ident(k);
    const std::string copy_keys = unit.temp_name(kCopyKeys);
    const std::string copied = unit.temp_name(kCopiedKeys);
    // The rows of the keys the apply touches, as the table holds
    // them, into the copy: in parts, only keys no earlier part took. The
    // keys an earlier part took leave the table of touched keys (which
    // serves this apply only) rather than being marked in a column of its
    // own: any name such a column took could be a key column's.
    if (reuse) unit.exec("working copy", "DELETE FROM " + copy_keys, cancel);
    uint64_t empty = 0;
    std::string keys = touched_keys(body, plan, layout, key_types, enum_errors, empty);
    unit.load("load keys", copy_keys, layout.key_columns, key_types, std::move(keys), cancel);
    // Follows the load directly, since the server keeps warnings only for the latest statement.
    // `empty` is the number of enum warnings this load is expected to raise.
    unit.no_warnings("key load", cancel, empty);
    // If part one took keys 1 and 2 and part two touches 2 and 3, key 2 leaves here and only 3 is
    // copied. Copying 2 again would bring back the table's old row beside the one part one
    // changed.
    if (parts)
        unit.exec("working copy",
                  "DELETE n FROM " + copy_keys + " n STRAIGHT_JOIN " + copied + " k ON " + keys_equal(layout, "n", "k"),
                  cancel);
    // A key the table does not hold joins to nothing and adds no row.
    unit.exec("working copy",
              "INSERT INTO " + unit.temp_name(kCopy) + " (" + columns + ") SELECT " + from_table + " FROM " +
                  copy_keys + " n STRAIGHT_JOIN " + fq + " t ON " + keys_equal(layout, "t", "n"),
              cancel);
    // Recorded last: done before the subtraction above, this part's keys would all remove
    // themselves and nothing would be copied. Keys without a row in the table are recorded too.
    if (parts)
        unit.exec("working copy",
                  "INSERT INTO " + copied + " (" + key_list + ") SELECT " + key_list + " FROM " + copy_keys, cancel);
}

}  // namespace quarry::logbased::dest_my
