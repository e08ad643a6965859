// The MySQL destination's preparation: the staging table's definition, the
// append's type check, and the peer guard around the staging table's creation.

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/common/dialect.h"
#include "core/sink/my/key_collation.h"
#include "core/sink/my/key_size.h"
#include "core/sink/my/sink.h"

namespace quarry::sink {

using dialect::mysql::my_ident;
using platform::MyError;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool indexable(std::string_view type) {
    if (type == "LONGTEXT" || type == "LONGBLOB" || type == "JSON" || type == "MEDIUMTEXT") return false;
    constexpr std::string_view kVarchar = "VARCHAR(";
    if (type.substr(0, kVarchar.size()) == kVarchar && type.back() == ')') {
        std::string_view n = type.substr(kVarchar.size(), type.size() - kVarchar.size() - 1);
        if (!n.empty() && n.front() == '+') n.remove_prefix(1);
        uint32_t len = 0;
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), len);
        if (!n.empty() && ec == std::errc() && end == n.data() + n.size()) return len <= 768;
    }
    return true;
}

// A staged type that holds text under a collation.
bool holds_text(std::string_view type) { return type.starts_with("VARCHAR(") || type.starts_with("CHAR("); }

// A key whose parts together take more than InnoDB's index takes: refused
// before the staging table is made, where the key's build would fail only
// once every row was staged. `types`: the staged type of each of `columns`.
void refuse_long_key(const TablePlan& plan, std::span<const std::string> types) {
    uint32_t total = 0;
    uint32_t fixed = 0;
    std::string parts;
    std::vector<std::string> texts;
    std::vector<std::optional<uint32_t>> chars;
    for (const std::string& key : plan.key) {
        const auto at = std::find_if(plan.columns.begin(), plan.columns.end(),
                                     [&](const ColumnPlan& c) { return c.name == key; });
        const auto i = static_cast<size_t>(at - plan.columns.begin());
        if (i >= types.size()) return;
        const std::optional<uint32_t> bytes = mysql::key_part_bytes(types[i]);
        if (!bytes) return;  // the server's own refusal says it
        total += *bytes;
        parts += (parts.empty() ? "" : ", ") + key + " " + types[i] + ": " + std::to_string(*bytes);
        // A staged VARCHAR is utf8mb4 (a MySQL source's own type text is
        // never shortened here).
        if (types[i].starts_with("VARCHAR(")) {
            texts.push_back(key);
            chars.push_back(*bytes / 4);
        } else {
            fixed += *bytes;
        }
    }
    if (total <= mysql::kKeyLimit) return;
    std::string names;
    for (const std::string& key : plan.key) names += (names.empty() ? "" : ", ") + key;
    std::string example;
    if (const auto lengths = mysql::fitting_lengths(fixed, chars)) {
        for (size_t i = 0; i < texts.size(); ++i) {
            if (chars[i] && *chars[i] == (*lengths)[i]) continue;
            example += (example.empty() ? "" : ", ") + texts[i] + "::varchar(" + std::to_string((*lengths)[i]) + ")";
        }
    }
    throw Error::invalid_input("primary key (" + names + ") takes " + std::to_string(total) +
                               " bytes in MySQL's index (" + parts + "), over its limit of " +
                               std::to_string(mysql::kKeyLimit) +
                               " bytes — cast the key's columns to shorter types in a source view" +
                               (example.empty() ? "" : " (e.g. " + example + ")"));
}

}  // namespace

std::string MySqlSink::byte_key_collation(std::string_view column, const platform::CancelToken& cancel) const {
    std::optional<std::string> found;
    platform::MyPooledConn conn = shared.conn(cancel);
    try {
        found = mysql::byte_collation(*conn, "utf8mb4", cancel);
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql collations: ", e);
    }
    if (!found)
        throw Error::invalid_input(
            "mode='log_based' into " + fq(table) + ": key column " + my_ident(column) +
            " holds text, and this server offers no collation that compares text by its bytes without padding "
            "(utf8mb4_nopad_bin on MariaDB 10.2 and later, utf8mb4_0900_bin on MySQL 8.0 and later): under any "
            "other, two keys the source holds apart ('a' and 'A', or 'a' and 'a ') would take one row. Nothing has "
            "been created or copied yet. Follow into a server that has one, or key the table at the source by "
            "columns that are not text.");
    return *found;
}

std::string my_comparable_type(std::string_view type) {
    std::string t = lower_ascii(type);
    for (std::string_view name : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
        if (t.size() > name.size() && t.compare(0, name.size(), name) == 0 && t[name.size()] == '(') {
            const size_t close = t.find(')', name.size());
            if (close != std::string::npos && t.find_first_not_of("0123456789", name.size() + 1) == close) {
                t.erase(name.size(), close - name.size() + 1);
            }
            break;
        }
    }
    return t == "mediumtext" ? std::string("longtext") : t;
}

std::string my_staged_type(const ColumnPlan& column, const Delivered& d) {
    std::string type = my_type_of(d, column.name);
    if (type == "LONGTEXT") {
        if (const auto len = bounded_char_len(column.native); len && *len < 16384) {
            type = "VARCHAR(" + std::to_string(*len) + ")";
        }
    }
    return type;
}

void MySqlSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool /*durable*/,
                        const platform::CancelToken& cancel) {
    const bool from_mysql = plan.types == TypeDialect::MySql;
    // The first load of a follow: the key's text columns take a collation
    // that compares bytes, as a PostgreSQL source compares them, so that no
    // followed key takes the row of another the server's default collation
    // holds equal ('a' and 'A', 'e' and 'é', 'a' and 'a '). A MySQL source's
    // key keeps its own collation with its type.
    const bool follows = run.parent && naming::run_kind_of(*run.parent) == naming::RunKind::LogBased;
    std::optional<std::string> key_collation;
    std::vector<std::string> defs;
    enum_errors.clear();
    std::vector<std::string> types;
    const size_t n = std::min(plan.columns.size(), lane.cols.size());
    for (size_t i = 0; i < n; ++i) {
        const ColumnPlan& c = plan.columns[i];
        std::string type;
        // A source's own type text goes into the definition only when it is
        // exactly one column type; anything else could add clauses to it.
        if (from_mysql && c.native && my_column_type_ok(*c.native)) {
            type = *c.native;
        } else {
            type = my_staged_type(c, lane.cols[i].delivered);
        }
        const bool key = std::find(plan.key.begin(), plan.key.end(), c.name) != plan.key.end();
        if (key && !indexable(type)) {
            throw Error::invalid_input("primary-key column " + c.name + " maps to " + type +
                                       ", which MySQL cannot index — cast it to a bounded type in a source view "
                                       "(e.g. ::varchar(255))");
        }
        std::string collated = type;
        if (key && follows && !from_mysql && holds_text(type)) {
            if (!key_collation) key_collation = byte_key_collation(c.name, cancel);
            collated += " CHARACTER SET utf8mb4 COLLATE " + *key_collation;
        }
        defs.push_back(my_ident(c.name) + " " + collated + (!c.nullable || key ? " NOT NULL" : " NULL"));
        enum_errors.push_back(from_mysql && dialect::mysql::empty_is_enum_error(type));
        types.push_back(std::move(type));
    }
    // Only a replace makes a key; an append keeps the table's own.
    if (mode == Mode::Replace) refuse_long_key(plan, types);

    if (mode == Mode::Append && !from_mysql) {
        const auto dest = dest_columns(cancel);
        if (!dest.empty() && dest.size() == types.size()) {
            for (size_t i = 0; i < dest.size(); ++i) {
                if (my_comparable_type(dest[i].type) == my_comparable_type(types[i])) continue;
                // MariaDB keeps JSON as a longtext with a json_valid check.
                if (types[i] == "JSON" && my_comparable_type(dest[i].type) == "longtext" &&
                    json_checked(dest[i].name, cancel)) {
                    continue;
                }
                throw Error::invalid_input("destination column " + dest[i].name + " is " + dest[i].type +
                                           " but this run would stage " + types[i] +
                                           " — the source type changed since the destination table was made; run "
                                           "once with mode='replace' to realign the schema");
            }
        }
    }

    key_clause.clear();
    if (!plan.key.empty()) {
        key_clause = "PRIMARY KEY (";
        for (size_t i = 0; i < plan.key.size(); ++i) {
            if (i > 0) key_clause += ", ";
            key_clause += my_ident(plan.key[i]);
        }
        key_clause += ")";
    }
    // A key of one integer column, which the source's spans cut into ranges,
    // is the staging table's from the start: each lane then inserts keys of
    // its own ranges, which no other lane's duplicate checks lock, in about
    // the key's order, and no second pass over the rows builds the key. Any
    // other key is added once every lane has loaded (finalize, before the
    // swap): lanes whose keys interleave would take next-key locks on each
    // other's duplicate checks and deadlock, and a key that text collation
    // folds is better refused whole by the key build than row by row.
    keyed_load = mode == Mode::Replace && plan.key.size() == 1 && plan.split_col && *plan.split_col == plan.key[0];

    // Before the run's marker: a login that cannot drop would leave it behind.
    refuse_before_load(mode, cancel);
    staged_.prepare(
        *this, mode,
        [&] {
            std::string create = "CREATE TABLE " + fq(staging_name) + " (";
            for (size_t i = 0; i < defs.size(); ++i) {
                if (i > 0) create += ", ";
                create += defs[i];
            }
            if (keyed_load) create += ", " + key_clause;
            exec(create + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4", cancel);

            staged.clear();
            for (const ColumnPlan& c : plan.columns) staged.push_back(c.name);
        },
        cancel);
}

}  // namespace quarry::sink
