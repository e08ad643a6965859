#include "core/logbased/dest_my/catalog.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/listed.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_my/apply_internal.h"
#include "core/sink/my/privileges.h"
#include "platform/ascii.h"

namespace quarry::logbased::dest_my {

using platform::check_of;
using platform::MyError;
using sink::mysql::kLeaseTable;
using sink::mysql::kStateTable;

namespace {

// A catalogue name is a word of letters, digits and "_"; nothing else
// reaches a statement.
bool word(const std::optional<std::string>& v) {
    return v && !v->empty() && std::all_of(v->begin(), v->end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// One column of information_schema.columns (its name, type, character set,
// collation and nullability, from `at`) into `catalog`.
void add_column(Catalog& catalog, const platform::MyTextRow& row, size_t at) {
    if (row.size() < at + 2) return;
    MyColumnDecl column{row[at + 1].value_or(""), row.size() >= at + 5 && row[at + 4] == "NO"};
    if (row.size() >= at + 4 && word(row[at + 2]) && word(row[at + 3]))
        column.type += " CHARACTER SET " + *row[at + 2] + " COLLATE " + *row[at + 3];
    catalog.insert_or_assign(row[at].value_or(""), std::move(column));
}

// A declaration as the changes of a catalogue name it.
std::string shown(const MyColumnDecl& column) { return column.type + (column.not_null ? " NOT NULL" : ""); }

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

// `text` as a string literal in a statement a message prints: each quote
// and each backslash doubled, as the server reads them by default.
std::string printed_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

// A window is refused while quarry's own tables cannot roll back with it: a
// view in the place of one (what is written through it lands in the tables
// it reads), or an engine that cannot (converted since the call's start
// refused it). Nothing of the window has been sent.
void refuse_bookkeeping(std::string_view table, std::string_view database,
                        std::span<const std::pair<std::string, sink::mysql::TableEngine>> bookkeeping) {
    constexpr std::string_view kDone = "Nothing of the window was applied.";
    const std::string head = "log_based: " + std::string(table) + ": the follow cannot go on. ";
    for (const auto& [name, engine] : bookkeeping) {
        if (!engine.view) continue;
        throw Error::invalid_input(head +
                                   sink::mysql::bookkeeping_view(database, sink::mysql::RunUse::LogBased, name, kDone));
    }
    std::vector<std::pair<std::string, std::string>> engines;
    for (const auto& [name, engine] : bookkeeping) engines.emplace_back(name, engine.rolls_back ? "" : engine.name);
    const std::string said =
        sink::mysql::unrollable_bookkeeping(database, sink::mysql::RunUse::LogBased, engines, kDone);
    if (!said.empty()) throw Error::invalid_input(head + said);
}

}  // namespace

Catalog catalog_of(MyTx& unit, std::string_view short_name, const platform::CancelToken& cancel) {
    Catalog catalog;
    try {
        const auto rows = unit.conn().query(
            "SELECT column_name, column_type, character_set_name, collation_name, is_nullable FROM "
            "information_schema.columns WHERE table_schema = ? AND table_name = ?",
            {std::string_view(unit.shared().database), short_name}, check_of(cancel));
        for (const auto& row : rows) add_column(catalog, row, 0);
    } catch (const MyError& e) {
        unit.failed("catalog", e, cancel);
    }
    return catalog;
}

const std::string& declared(const Catalog& catalog, const std::string& column, bool key) {
    const auto it = catalog.find(column);
    if (it != catalog.end()) return it->second.type;
    if (key) throw Error::transfer("log_based: PK column '" + column + "' missing at the MySQL destination");
    throw Error::transfer("log_based: column '" + column + "' missing at the MySQL destination");
}

std::string declaration(const Catalog& catalog, const std::string& column, bool key) {
    const std::string& type = declared(catalog, column, key);
    if (!key) return type + " NULL";
    std::string out = type + " NOT NULL";
    if (platform::ascii_istarts_with(type, "timestamp")) {
        // The default takes the column's precision, as MySQL requires.
        const std::string_view precision = std::string_view(type).substr(9);
        const size_t close = precision.starts_with('(') ? precision.find(')') : std::string_view::npos;
        out += " DEFAULT CURRENT_TIMESTAMP";
        if (close != std::string_view::npos) out += precision.substr(0, close + 1);
    }
    return out;
}

std::string key_definitions(const Catalog& catalog, const Layout& layout) {
    std::string defs;
    for (const auto& k : layout.key_columns) {
        if (!defs.empty()) defs += ", ";
        defs += my_ident(k) + " " + declaration(catalog, k, true);
    }
    return defs;
}

std::string row_definitions(const Catalog& catalog, const Layout& layout) {
    std::string defs;
    std::string keys;
    for (const auto& c : layout.columns) {
        const bool key = std::find(layout.key_columns.begin(), layout.key_columns.end(), c) != layout.key_columns.end();
        defs += (defs.empty() ? "" : ", ") + my_ident(c) + " " + declaration(catalog, c, key);
    }
    for (const auto& k : layout.key_columns) keys += (keys.empty() ? "" : ", ") + my_ident(k);
    return defs + ", PRIMARY KEY (" + keys + ")";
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
        unit.failed("catalog", e, cancel);
    }
    return unique_from(unique, layout);
}

void refuse_untransactional(std::string_view table, std::string_view database, std::string_view fq,
                            const sink::mysql::TableEngine& engine, std::string_view done) {
    const std::string bare(short_name(table));
    const std::string named(table);
    if (engine.view)
        throw through_view("log_based: " + named + ": ", database, std::span(&bare, 1), std::span(&named, 1), done);
    if (!engine.rolls_back) throw untransactional(table, fq, engine.name, done);
}

Error through_view(std::string_view head, std::string_view database, std::span<const std::string> views,
                   std::span<const std::string> tables, std::string_view done) {
    const bool many = views.size() > 1;
    std::vector<std::string> named;
    for (const std::string& v : views) named.push_back(sink::my_fq(database, v));
    std::string drop = "DROP VIEW ";
    for (size_t i = 0; i < named.size(); ++i) drop += (i > 0 ? ", " : "") + named[i];
    std::string out = std::string(head) + quarry::listed(named) + (many ? " are views" : " is a view") +
                      ", and a follow through a view writes into the tables the view reads, which need not roll "
                      "back with it: a window that failed part-way could stay applied in part while the follow's "
                      "position stayed behind it. " +
                      std::string(done) + " ";
    if (tables.empty()) {
        out += many ? "Follow into the tables the views read (dest_table=…), or drop the views with "
                    : "Follow into the table the view reads (dest_table=…), or drop the view with ";
        return Error::invalid_input(out + drop + " and run again.");
    }
    // A table's state rows may be under the name the call gives it or under
    // its bare name.
    std::vector<std::string> keys;
    for (const std::string& t : tables) {
        for (const std::string_view name : {std::string_view(t), short_name(t)}) {
            std::string literal = printed_literal(name);
            if (std::find(keys.begin(), keys.end(), literal) == keys.end()) keys.push_back(std::move(literal));
        }
    }
    std::string where = keys.size() == 1 ? " = " + keys[0] : " IN (";
    for (size_t i = 0; keys.size() > 1 && i < keys.size(); ++i) where += (i > 0 ? ", " : "") + keys[i];
    if (keys.size() > 1) where += ")";
    const bool one = tables.size() == 1;
    return Error::invalid_input(out + (many ? "Drop the views" : "Drop the view") +
                                (one ? " and clear the table's state with " : " and clear the state of the call's "
                                                                              "tables with ") +
                                drop + "; DELETE FROM " + sink::my_fq(database, "_quarry_state") + " WHERE dest_table" +
                                where + " and run again: the next call loads " + (one ? "the table" : "them") +
                                " afresh.");
}

HeldTable hold_table(MyTx& unit, std::string_view short_name, std::string_view fq, const Layout& layout,
                     bool catalogue, std::span<const SourceKey> key, std::span<const std::string> nullable,
                     const platform::CancelToken& cancel) {
    unit.begin(cancel);
    const std::string_view db(unit.shared().database);
    HeldTable held;
    std::vector<std::pair<std::string, std::string>> unique;
    std::vector<platform::MyParam> params;
    std::string sql;
    if (catalogue) {
        sql = "SELECT 'c', column_name, column_type, character_set_name, collation_name, is_nullable FROM "
              "information_schema.columns WHERE table_schema = ? AND table_name = ? UNION ALL SELECT 'u', "
              "index_name, column_name, NULL, NULL, NULL FROM information_schema.statistics WHERE table_schema = ? "
              "AND table_name = ? AND non_unique = 0 UNION ALL ";
        params = {db, short_name, db, short_name};
    }
    sql += "SELECT 'e', engine, table_type, table_name, NULL, NULL FROM information_schema.tables WHERE table_schema = "
           "? AND table_name IN (?, ?, ?) UNION ALL (SELECT 's', NULL, NULL, NULL, NULL, NULL FROM " +
           unit.fq(kStateTable) + " WHERE FALSE FOR UPDATE)";
    params.emplace_back(db);
    params.emplace_back(short_name);
    params.emplace_back(kStateTable);
    params.emplace_back(kLeaseTable);
    if (!nullable.empty()) {
        sql += " UNION ALL SELECT 'n', column_name, column_type, NULL, NULL, NULL FROM information_schema.columns "
               "WHERE table_schema = ? AND table_name = ? AND " +
               std::string(sink::mysql::kFillsNullSql);
        params.emplace_back(db);
        params.emplace_back(short_name);
    }
    // The branches that open the table, for writing as the window will. The
    // key's collations come with the catalogue's columns, or else from the
    // table itself: the collation of an aggregate of each key column over no
    // row (one row, its value NULL) is the column's, and the branch that
    // opens the table answers it without another lookup in the catalogue.
    if (catalogue || key.empty()) {
        sql += " UNION ALL (SELECT 'x', NULL, NULL, NULL, NULL, NULL FROM " + std::string(fq) +
               " WHERE FALSE FOR UPDATE)";
    } else {
        for (const SourceKey& k : key) {
            sql += " UNION ALL (SELECT 'k', ?, NULL, NULL, COLLATION(MAX(" + my_ident(k.name) + ")), NULL FROM " +
                   std::string(fq) + " WHERE FALSE FOR UPDATE)";
            params.emplace_back(k.name);
        }
    }
    const auto in_key = [&](const std::string& name) {
        return std::any_of(key.begin(), key.end(), [&](const SourceKey& k) { return k.name == name; });
    };
    // The catalogue compares the IN list without regard to case: where the
    // server keeps `Dn` beside `dn`, both are listed, and the table's own
    // row is the one spelled as it is.
    bool exact = false;
    try {
        for (const auto& row : unit.conn().query(sql, params, check_of(cancel))) {
            if (row.empty() || !row[0]) continue;
            if (*row[0] == "c") add_column(held.catalog, row, 1);
            if ((*row[0] == "c" || *row[0] == "k") && row.size() >= 5 && in_key(row[1].value_or("")))
                held.key.emplace_back(row[1].value_or(""), row[4]);
            if (*row[0] == "u" && row.size() >= 3) unique.emplace_back(row[1].value_or(""), row[2].value_or(""));
            if (*row[0] == "n" && row.size() >= 3)
                held.fills_null.push_back({row[1].value_or(""), row[2].value_or("")});
            if (*row[0] == "e" && row.size() >= 4) {
                sink::mysql::TableEngine engine;
                engine.name = row[1].value_or("");
                engine.view = row[2] == std::optional<std::string>("VIEW");
                const std::string name = row[3].value_or("");
                const bool state = platform::ascii_iequals(name, kStateTable);
                if (state || platform::ascii_iequals(name, kLeaseTable)) {
                    held.bookkeeping.emplace_back(state ? kStateTable : kLeaseTable, engine);
                } else if (!exact) {
                    exact = name == short_name;
                    held.engine = std::move(engine);
                }
            }
        }
        held.engine.rolls_back = sink::mysql::engine_rolls_back(unit.conn(), held.engine.name, cancel);
        for (auto& [name, engine] : held.bookkeeping)
            engine.rolls_back = sink::mysql::engine_rolls_back(unit.conn(), engine.name, cancel);
    } catch (const MyError& e) {
        unit.failed("catalog", e, cancel, {kStateTable});
    }
    held.unique = unique_from(unique, layout);
    return held;
}

void refuse_held(MyTx& unit, std::string_view table, std::string_view fq, const HeldTable& held,
                 std::span<const SourceKey> key, std::span<const std::string> nullable,
                 const platform::CancelToken& cancel) {
    constexpr std::string_view kDone = "Nothing of the window was applied.";
    refuse_untransactional(table, unit.shared().database, fq, held.engine);
    refuse_bookkeeping(table, unit.shared().database, held.bookkeeping);
    const std::vector<LooseKey> loose = loose_keys(key, held.key);
    if (!loose.empty())
        throw loose_key_error(unit.conn(), unit.shared().database, table, short_name(table), loose, kDone, false,
                              cancel);
    const std::vector<sink::mysql::NullFilled> filled = null_filled_of(held.fills_null, nullable);
    if (!filled.empty())
        throw null_filled_error(unit.conn(), unit.shared().database, table, short_name(table), filled, kDone, cancel);
}

std::string changed_column(const Catalog& was, const Catalog& now) {
    for (const auto& [name, column] : was) {
        const auto it = now.find(name);
        if (it == now.end()) return "column '" + name + "' is gone";
        if (it->second != column) return "column '" + name + "' is now " + shown(it->second) + ", was " + shown(column);
    }
    for (const auto& [name, column] : now)
        if (!was.contains(name)) return "column '" + name + "' is new";
    return {};
}

}  // namespace quarry::logbased::dest_my
