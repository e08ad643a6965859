/*
 * Asks a MySQL or MariaDB source what a binlog reader must know before it decodes changes: whether
 * rows are logged in full, where the log stands, how each table's columns are typed and which
 * server answers. The setting, position and identity probes work on a Query, a callable from
 * statement text to rows, and their pool overloads only wrap the pool with pool_query. A table
 * runs from the catalog statement through fetch_table, which settles on one stored spelling, to
 * schema_from_rows, which refuses columns the binlog cannot deliver faithfully and fills parallel
 * per-column vectors. layout_for keeps schemas and layouts in the session and needs the table to
 * be in its tracked map first.
 */
#include "core/logbased/mysource.h"

#include <algorithm>

#include <charconv>
#include <tuple>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/source/my/source.h"
#include "platform/ascii.h"
#include "platform/my_pool.h"

namespace quarry::logbased::mysource {

namespace {

using platform::MyError;
using platform::MyTextRow;
using wire::mybinlog::Labels;
using wire::mybinlog::TableSchema;

constexpr unsigned kParseError = 1064;  // ER_PARSE_ERROR
// The fallback of is_syntax_error for an error that does not come with the server's own number.
constexpr std::string_view kSyntaxText = "You have an error in your SQL syntax";
constexpr std::string_view kNoRow = "no row returned";

// A statement that must answer with a row; its first row.
MyTextRow one_row(const Query& query, std::string_view sql) {
    std::vector<MyTextRow> rows = query(sql);
    // An empty answer is raised as a MyError so that it takes the same catch path as a failed
    // statement and gets the caller's prefix there.
    if (rows.empty()) throw MyError(platform::MyErrorKind::Client, std::string(kNoRow));
    return std::move(rows.front());
}

// A NULL cell and a column the row does not have both read as empty text. Callers that must tell
// NULL apart, such as master_position and server_identity, look at the row itself.
std::string cell(const MyTextRow& row, size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

// The name goes between the quotes as it stands, so it must be a plain variable name, as those of
// the BinlogSetting constants are.
std::string show_variable_sql(std::string_view name) { return "SHOW VARIABLES LIKE '" + std::string(name) + "'"; }

// The value of a setting that may be absent on this server: none when the
// statement fails or finds no row.
std::optional<std::string> optional_variable(const Query& query, std::string_view name) {
    try {
        std::vector<MyTextRow> rows = query(show_variable_sql(name));
        if (rows.empty()) return std::nullopt;
        // SHOW VARIABLES answers with (name, value), so the value is column 1. A setting that
        // exists but is empty gives an empty string, which is not the same as none.
        return cell(rows.front(), 1);
    } catch (const MyError&) {
        return std::nullopt;
    }
}

// A binary-log setting change capture depends on, and how to give it the
// value it needs.
struct BinlogSetting {
    std::string_view name;
    std::string_view want;  // the value it needs, as SET GLOBAL takes it
    std::string_view why;   // why another value is refused
    bool dynamic = true;      // SET GLOBAL changes it while the server runs
    bool per_session = true;  // each session keeps the value it started with
    std::string_view line;    // the option file's line; empty: "{name} = {want}"
};

// precheck walks these in order, so a server with logging off hears that first and not about the
// format of a log it does not write. Each must be answered: a failed statement or a missing row
// stops the run here, unlike for the optional settings below.
constexpr BinlogSetting kRequired[] = {
    // A bare log_bin turns logging on; "log_bin = ON" would name the log files "ON".
    {"log_bin", "ON", "change capture reads the binary log, and binary logging is off", false, false, "log_bin"},
    {"binlog_format", "ROW", "change capture reads each change as the rows it wrote, which only ROW logs"},
    {"binlog_row_image", "FULL",
     "MINIMAL and NOBLOB leave unchanged columns out of the rows logged, which then cannot be replicated "
     "faithfully"},
};
// Asked only of MariaDB. With per_session false, the refusal leaves out the advice to reconnect
// the writing clients.
constexpr BinlogSetting kLogBinCompress = {"log_bin_compress", "OFF",
                                           "change capture does not read compressed binlog events", true, false};
// The wanted value is empty, which setting_refused has to write as two quotes to give a usable
// line.
constexpr BinlogSetting kRowValueOptions = {
    "binlog_row_value_options", "",
    "JSON columns are then logged as partial updates, which change capture cannot apply faithfully"};
constexpr BinlogSetting kTransactionCompression = {
    "binlog_transaction_compression", "OFF",
    "change capture does not read transactions compressed into one payload event"};

// "log_based: {name}={found} — {why}; " and the remedy: the option file's
// line and a restart, or SET GLOBAL where the server takes it at once.
Error setting_refused(const BinlogSetting& s, std::string_view found) {
    const std::string name(s.name);
    const std::string want = "'" + std::string(s.want) + "'";
    // binlog_format gives "binlog_format = ROW" and log_bin its own bare line, while an empty
    // wanted value appears as a pair of quotes, since nothing after the "=" would look like a
    // mistake.
    const std::string line = s.line.empty() ? name + " = " + (s.want.empty() ? want : std::string(s.want))
                                            : std::string(s.line);
    std::string text = "log_based: " + name + "=" + std::string(found) + " — " + std::string(s.why) + "; put " +
                       line + " in the [mysqld] section of the server's option file and restart the server";
    // log_bin is not dynamic, so its text ends with the restart. binlog_format also gets "SET
    // GLOBAL binlog_format = 'ROW'" and the note on reconnecting, because sessions already open
    // would go on logging in the old format.
    if (s.dynamic) {
        text += ", or run SET GLOBAL " + name + " = " + want + ", which holds until the server restarts";
        if (s.per_session)
            text += ", and reconnect every client that writes: a session keeps the value it started with";
    }
    return Error::invalid_input(std::move(text));
}

// Whether a failed coordinates statement means the server does not know it:
// the error number first, since a localised server words the text its own way.
bool is_syntax_error(const MyError& e) {
    if (e.from_server() && e.code() == kParseError) return true;
    return std::string_view(e.what()).find(kSyntaxText) != std::string_view::npos;
}

// 64-bit FNV-1a: XOR first, then multiply, wrapping modulo 2^64. The constants and the order of
// the two steps decide the result, so changing either would make the same server yield another
// identity_value than an earlier run computed.
uint64_t fnv1a(std::string_view bytes) noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        // Where char is signed, a byte of 0x80 or more would otherwise be sign-extended and flip
        // the high bits too, and the hash would differ between platforms.
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The types whose bytes depend on a character set. Binary and blob types are left out, as they
// hold raw bytes that need no charset check.
bool is_string_type(std::string_view data_type) {
    static constexpr std::string_view kString[] = {"set",  "enum",     "char",       "varchar",
                                                   "text", "tinytext", "mediumtext", "longtext"};
    for (std::string_view t : kString)
        if (platform::ascii_iequals(data_type, t)) return true;
    return false;
}

// The sixth column is a key column's place in the primary key. Its lookup
// names the schema and table as values, not through the outer row: the
// server then opens that one table for it, where a correlated lookup reads
// the statistics of every table it holds, once per column. The last two are
// the schema and table as the server stores their names. Bound as (schema,
// table, schema, table).
constexpr std::string_view kCatalogSql =
    "SELECT CAST(COLUMN_NAME AS CHAR), CAST(COLUMN_KEY AS CHAR), CAST(COLUMN_TYPE AS CHAR), CAST(DATA_TYPE AS "
    "CHAR), CAST(CHARACTER_SET_NAME AS CHAR), (SELECT k.SEQ_IN_INDEX FROM information_schema.statistics k WHERE "
    "k.TABLE_SCHEMA = ? AND k.TABLE_NAME = ? AND k.INDEX_NAME = 'PRIMARY' AND k.COLUMN_NAME = c.COLUMN_NAME), "
    "CAST(NUMERIC_PRECISION AS CHAR), CAST(NUMERIC_SCALE AS CHAR), CAST(DATETIME_PRECISION AS CHAR), "
    "CAST(CHARACTER_OCTET_LENGTH AS CHAR), CAST(c.TABLE_SCHEMA AS CHAR), CAST(c.TABLE_NAME AS CHAR), "
    "CAST(COLLATION_NAME AS CHAR), CAST(IS_NULLABLE AS CHAR) FROM information_schema.columns c WHERE "
    "TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
// Zero-based places in the select list of kCatalogSql. Columns 0 to 9 are read by bare numbers in
// map_type_of and schema_from_rows, so a new column belongs at the end of the list; one put in the
// middle would shift every later read.
constexpr size_t kStoredSchema = 10;
constexpr size_t kStoredTable = 11;
constexpr size_t kCollation = 12;
constexpr size_t kNullable = 13;

// Takes a cell only when all of it is one number that fits: NULL, empty text, "12a" and an
// overflowing value all give none, so that callers leave the metadata out instead of using a
// partial number.
std::optional<uint64_t> number_cell(const MyTextRow& row, size_t i) {
    if (i >= row.size() || !row[i]) return std::nullopt;
    uint64_t v = 0;
    const std::string& t = *row[i];
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
}

// What a table map written under this catalog row carries for the column;
// code 0 where the row does not tell (an older catalog read, a type the
// decoder reads without metadata checks).
wire::mybinlog::MapType map_type_of(const MyTextRow& r, std::string_view data_type) {
    using wire::mybinlog::MapType;
    const std::optional<uint64_t> precision = number_cell(r, 6);
    const std::optional<uint64_t> scale = number_cell(r, 7);
    const std::optional<uint64_t> fsp = number_cell(r, 8);
    const std::optional<uint64_t> octets = number_cell(r, 9);
    // Column metadata is 16 bits wide. A larger value becomes none rather than being cut to its
    // low bits, which would pass for a real but different length.
    const auto m = [](std::optional<uint64_t> v) -> std::optional<uint16_t> {
        if (!v || *v > 0xFFFF) return std::nullopt;
        return static_cast<uint16_t>(*v);
    };
    const auto mk = [](uint8_t code, std::optional<uint16_t> meta = std::nullopt, uint8_t alias = 0) {
        MapType out;
        out.code = code;
        out.meta = meta;
        out.alias = alias;
        return out;
    };
    const std::string t = platform::ascii_lower(data_type);
    if (t == "tinyint") return mk(1);
    if (t == "smallint") return mk(2);
    if (t == "mediumint") return mk(9);
    if (t == "int" || t == "integer") return mk(3);
    if (t == "bigint") return mk(8);
    if (t == "float") return mk(4);
    if (t == "double") return mk(5);
    if (t == "decimal") {
        // Precision and scale each have to fit one byte to be packed. Otherwise the code is given
        // without metadata.
        if (!precision || !scale || *precision > 255 || *scale > 255) return mk(246);
        // Precision goes in the high byte and scale in the low one: decimal(10,2) gives 10 * 256 +
        // 2 = 2562.
        return mk(246, static_cast<uint16_t>((*precision << 8) | *scale));
    }
    if (t == "date") return mk(10, std::nullopt, 14);
    // The time types carry a second code as alias beside the main one, and their metadata is the
    // number of fractional-second digits: datetime(3) gives code 18, metadata 3, alias 12.
    if (t == "datetime") return mk(18, m(fsp), 12);
    if (t == "timestamp") return mk(17, m(fsp), 7);
    if (t == "time") return mk(19, m(fsp), 11);
    if (t == "year") return mk(13);
    if (t == "bit") {
        if (!precision) return mk(16);
        // The bits left over go in the high byte and the whole bytes in the low one: bit(12) is 1
        // byte and 4 bits, so 4 * 256 + 1 = 1025.
        return mk(16, static_cast<uint16_t>(((*precision % 8) << 8) | (*precision / 8)));
    }
    // The length counts bytes, not characters: varchar(50) in utf8mb4 gives 200.
    if (t == "varchar" || t == "varbinary") return mk(15, m(octets));
    if (t == "char" || t == "binary") return mk(254, m(octets));
    if (t == "enum") return mk(247);
    if (t == "set") return mk(248);
    // For text and blob types the metadata is the size of the length prefix in bytes, from 1 for
    // the tiny types to 4 for the long ones.
    if (t == "tinytext" || t == "tinyblob") return mk(252, 1);
    if (t == "text" || t == "blob") return mk(252, 2);
    if (t == "mediumtext" || t == "mediumblob") return mk(252, 3);
    if (t == "longtext" || t == "longblob" || t == "json") return mk(252, 4);
    return MapType{};
}

}  // namespace

// Finds the tracked table for a name as the binlog spells it; null means the table is not tracked.
// The pointer is to the key inside tracked, so it holds only while that entry stays there.
const std::string* MySession::member(std::string_view schema, std::string_view table) const {
    std::string name;
    name.reserve(schema.size() + 1 + table.size());
    name.append(schema).append(".").append(table);
    if (const auto it = tracked.find(name); it != tracked.end()) return &it->first;
    if (!fold_case) return nullptr;
    // Reached only when the exact lookup missed on a server that folds names. Only ASCII letters
    // are folded, and the first match in the map's order is taken.
    for (const auto& [qualified, keys] : tracked)
        if (platform::ascii_iequals(qualified, name)) return &qualified;
    return nullptr;
}

Gate server_gate(const platform::MyPool& pool, const platform::CancelCheck& cancelled) {
    std::string version;
    try {
        version = cell(one_row(pool_query(pool, cancelled), "SELECT VERSION()"), 0);
    } catch (const MyError& e) {
        throw Error::transfer(std::string("probe version: ") + e.what());
    }
    return server_gate(version);
}

Gate server_gate(std::string_view version) {
    if (const std::optional<Gate> g = gate_of(version)) return *g;
    throw Error::transfer("log_based: the server's version '" + std::string(version) +
                          "' has no version number, so its executable comments cannot be told apart");
}

// The pool is captured by reference and must outlive the returned Query, while the cancel check is
// held by value. Each statement acquires a connection of its own, so nothing set in a session by
// one statement can be relied on in the next.
Query pool_query(const platform::MyPool& pool, platform::CancelCheck cancelled) {
    return [&pool, cancelled = std::move(cancelled)](std::string_view sql) {
        return pool.acquire(cancelled)->query(sql, cancelled);
    };
}

// Throws at the first setting that does not fit, and otherwise returns the facts later steps need:
// the version, whether names are folded, and which position statement to ask first.
ServerFacts precheck(const Query& query) {
    ServerFacts facts;
    try {
        const MyTextRow row = one_row(query, kVersionSql);
        facts.version = cell(row, 0);
        const std::string folding = cell(row, 1);
        // "1" and "2" both count as folding. An absent or NULL cell reads as empty text and counts
        // as none.
        facts.fold_case = !folding.empty() && folding != "0";
    } catch (const MyError& e) {
        throw Error::transfer(std::string("probe version: ") + e.what());
    }
    const std::string& version = facts.version;
    if (platform::ascii_lower(version).find("mariadb") != std::string::npos) {
        // The index of SHOW MASTER STATUS in the kForms of master_position, so that the first read
        // does not begin with a statement MariaDB rejects.
        facts.position_form = 1;
        const std::optional<std::string> compress = optional_variable(query, kLogBinCompress.name);
        if (compress && platform::ascii_iequals(*compress, "ON")) throw setting_refused(kLogBinCompress, "ON");
    }
    for (const BinlogSetting& r : kRequired) {
        std::string value;
        try {
            value = cell(one_row(query, show_variable_sql(r.name)), 1);
        } catch (const MyError& e) {
            throw Error::transfer("probe " + std::string(r.name) + ": " + e.what());
        }
        // Compared without regard to case, so "row" passes for ROW. The refusal quotes the value
        // as the server gave it.
        if (!platform::ascii_iequals(value, r.want)) throw setting_refused(r, value);
    }
    const std::optional<std::string> diffs = optional_variable(query, kRowValueOptions.name);
    // None means the server has no such setting and so logs no partial updates; an empty value
    // means the feature is off. Anything else is refused, whichever option it names.
    if (diffs && !diffs->empty()) throw setting_refused(kRowValueOptions, *diffs);
    const std::optional<std::string> compression = optional_variable(query, kTransactionCompression.name);
    if (compression && platform::ascii_iequals(*compression, "ON")) throw setting_refused(kTransactionCompression, "ON");
    return facts;
}

ServerFacts precheck(const platform::MyPool& pool, const platform::CancelCheck& cancelled) {
    return precheck(pool_query(pool, cancelled));
}

std::pair<std::string, uint32_t> master_position(const Query& query) {
    // Without a form kept by the caller, each call starts again with SHOW BINARY LOG STATUS.
    size_t form = 0;
    return master_position(query, form);
}

std::pair<std::string, uint32_t> master_position(const Query& query, size_t& form) {
    // Newer MySQL servers know only the first form, older ones and MariaDB
    // only the second. `form` is asked first and is left at the one that
    // answered, so a server that knows only the second is not sent the first
    // again on every later read.
    static constexpr std::string_view kForms[] = {"SHOW BINARY LOG STATUS", "SHOW MASTER STATUS"};
    // Any value other than 1 counts as 0, which keeps both indexes of the loop within kForms: form
    // 1 tries 1 then 0, everything else 0 then 1.
    const size_t first = form == 1 ? 1 : 0;
    for (const size_t f : {first, 1 - first}) {
        const std::string_view sql = kForms[f];
        try {
            const MyTextRow row = one_row(query, sql);
            const std::optional<std::string>& pos = row.size() > 1 ? row[1] : std::nullopt;
            uint64_t position = 0;
            // The whole cell has to be consumed, so text after the digits is refused. These errors
            // are thrown inside the try on purpose: the catch below sees that they are not syntax
            // errors and rethrows them with the statement's name in front.
            if (!pos ||
                std::from_chars(pos->data(), pos->data() + pos->size(), position).ptr != pos->data() + pos->size() ||
                pos->empty())
                throw MyError(platform::MyErrorKind::Client, "column 1 is not an unsigned 64-bit number");
            if (row.empty() || !row[0]) throw MyError(platform::MyErrorKind::Client, "column 0 is not a text");
            // Set only once both columns have been read, so a failed attempt leaves the caller's
            // form as it was.
            form = f;
            return {*row[0], static_cast<uint32_t>(position)};
        } catch (const MyError& e) {
            // Only a syntax error moves on to the other form. A missing privilege or a lost
            // connection ends the search here, since the second form's syntax error would
            // otherwise hide the real cause.
            if (!is_syntax_error(e)) throw Error::transfer(std::string(sql) + ": " + e.what());
        }
    }
    throw Error::transfer("cannot read binlog coordinates (tried SHOW BINARY LOG STATUS and SHOW MASTER STATUS)");
}

std::pair<std::string, uint32_t> master_position(const platform::MyPool& pool, const platform::CancelCheck& cancelled) {
    return master_position(pool_query(pool, cancelled));
}

std::pair<std::string, uint32_t> master_position(const platform::MyPool& pool, size_t& form,
                                                 const platform::CancelCheck& cancelled) {
    return master_position(pool_query(pool, cancelled), form);
}

// Puts the file's number in the high 32 bits and the position in the low 32, so that packed values
// sort in log order as long as the number fits 32 bits: "binlog.000012" at 345 gives 12 * 2^32 +
// 345 = 51539607897. A suffix that is not a number counts as file 0 and raises no error.
uint64_t pack_pos(std::string_view file, uint32_t position) noexcept {
    const size_t dot = file.rfind('.');
    std::string_view digits = dot == std::string_view::npos ? file : file.substr(dot + 1);
    // from_chars takes no plus sign, so one is dropped first and "+12" reads as 12.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t number = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars would take a '-' sign; the number is unsigned digits only.
    if (digits.empty() || digits.front() == '-' || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
        number = 0;
    return (number << 32) | position;
}

// Builds the name pack_pos took the number from: prefix "binlog" and 12 give "binlog.000012". Six
// digits are a minimum, so 1234567 keeps all seven. The prefix comes without its dot, as prefix_of
// returns it.
std::string file_name(std::string_view prefix, uint64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    return std::string(prefix) + "." + digits;
}

TableSchema fetch_schema(const platform::MyPool& pool, std::string_view schema, std::string_view table,
                         const platform::CancelCheck& cancelled) {
    return fetch_table(pool, schema, table, cancelled).columns;
}

CatalogTable fetch_table(const platform::MyPool& pool, std::string_view schema, std::string_view table,
                         const platform::CancelCheck& cancelled) {
    std::vector<MyTextRow> rows;
    try {
        platform::MyPooledConn conn = pool.acquire(cancelled);
        rows = conn->query(kCatalogSql, {schema, table, schema, table}, cancelled);
        // The refusal is built over the connection still held, which is why this check stands
        // inside the try.
        if (rows.empty())
            throw source::mysql::table_not_found(*conn, std::string(schema) + "." + std::string(table), schema, table,
                                                 cancelled);
    } catch (const MyError& e) {
        throw Error::transfer("schema of " + std::string(schema) + "." + std::string(table) + ": " + e.what());
    }
    // A server that folds names (lower_case_table_names) answers for any
    // spelling with the one it stores; where a case-sensitive one holds
    // the table under two spellings, the exact one wins, else the first.
    CatalogTable out{std::string(schema), std::string(table), {}};
    // Stays empty when no row carries the stored names; the caller's spelling and all the rows are
    // then kept.
    std::optional<std::pair<std::string, std::string>> chosen;
    for (const MyTextRow& r : rows) {
        if (r.size() <= kStoredTable || !r[kStoredSchema] || !r[kStoredTable]) continue;
        if (*r[kStoredSchema] == schema && *r[kStoredTable] == table) {
            // emplace replaces a spelling taken from an earlier row, so an exact match wins
            // wherever it stands.
            chosen.emplace(schema, table);
            break;
        }
        if (!chosen) chosen.emplace(*r[kStoredSchema], *r[kStoredTable]);
    }
    if (chosen) {
        std::tie(out.schema, out.table) = *chosen;
        // With both "Orders" and "orders" in the answer, the columns of the two tables would
        // otherwise run together into one schema.
        std::erase_if(rows, [&](const MyTextRow& r) {
            return r.size() > kStoredTable && r[kStoredSchema] && r[kStoredTable] &&
                   (*r[kStoredSchema] != out.schema || *r[kStoredTable] != out.table);
        });
    }
    // Given the caller's spelling, which is what the refusals then quote; the stored one is in
    // out.schema and out.table.
    out.columns = schema_from_rows(schema, table, rows);
    for (const MyTextRow& r : rows)
        if (r.size() > kNullable && r[kNullable] == std::optional<std::string>("YES"))
            out.nullable.push_back(cell(r, 0));
    return out;
}

TableSchema schema_from_rows(std::string_view schema, std::string_view table, std::span<const MyTextRow> rows) {
    const std::string qualified = std::string(schema) + "." + std::string(table);
    if (rows.empty()) throw Error::invalid_input("source table " + qualified + " not found");

    // The first pass only collects offending columns, so that one refusal names them all, for
    // example "name (latin1), note (gbk)", and nothing is built for a table that is then refused.
    std::string charsets;
    std::string json;
    for (const MyTextRow& r : rows) {
        const std::string name = cell(r, 0);
        const std::string data_type = cell(r, 3);
        const std::optional<std::string>& charset = r.size() > 4 ? r[4] : std::nullopt;
        if (is_string_type(data_type) && charset && !charset_is_utf8_compatible(*charset))
            charsets += (charsets.empty() ? "" : ", ") + name + " (" + *charset + ")";
        if (platform::ascii_iequals(data_type, "json")) json += (json.empty() ? "" : ", ") + name;
    }
    if (!charsets.empty())
        throw Error::invalid_input(
            "log_based: " + qualified + " has string column(s) in a non-UTF-8 charset: " + charsets +
            ". The binlog carries their bytes in the column's own charset while a bootstrap reads them decoded "
            "through the utf8mb4 connection, so the destination would mix encodings with no error. Convert them "
            "at the source (ALTER TABLE … MODIFY <col> … CHARACTER SET utf8mb4), expose the column through a view "
            "that casts it, or use mode='replace'/'append' for this table.");
    if (!json.empty())
        throw Error::invalid_input(
            "log_based: " + qualified + " has JSON column(s) " + json +
            " and quarry cannot yet render MySQL's binary JSON encoding from the binlog. A CDC update would write "
            "the raw envelope where the full load wrote the document, so the run refuses instead of corrupting the "
            "column. Use mode='replace' or 'append' for this table, or store the document in a text column. "
            "(MariaDB is unaffected — its JSON is LONGTEXT.)");

    // Each row adds one entry to every vector reserved below, so one index means the same column
    // in all of them. key_order is the exception: it holds names, in key order.
    TableSchema out;
    const size_t n = rows.size();
    out.names.reserve(n);
    out.keys.reserve(n);
    out.is_unsigned.reserve(n);
    out.binary.reserve(n);
    out.labels.reserve(n);
    out.type_ids.reserve(n);
    out.map_types.reserve(n);
    out.column_types.reserve(n);
    out.charsets.reserve(n);
    out.collations.reserve(n);
    std::vector<std::pair<uint32_t, std::string>> placed;  // (place in the primary key, name)
    for (const MyTextRow& r : rows) {
        const std::string column_type = cell(r, 2);
        const std::string data_type = platform::ascii_lower(cell(r, 3));
        // The data type says only "int"; the sign is told by the full column type, such as
        // "int(10) unsigned".
        const bool is_unsigned = platform::ascii_lower(column_type).find("unsigned") != std::string::npos;
        out.names.push_back(cell(r, 0));
        out.keys.push_back(cell(r, 1) == "PRI");
        const std::string place = cell(r, 5);
        uint32_t at = 0;
        const auto [end, ec] = std::from_chars(place.data(), place.data() + place.size(), at);
        // MySQL also shows PRI for a unique index without NULLs when the table has no primary key.
        // The lookup by index name then gives NULL, the text is empty, and the column is flagged
        // as a key but gets no place.
        if (out.keys.back() && ec == std::errc() && end == place.data() + place.size()) {
            placed.emplace_back(at, out.names.back());
        }
        out.is_unsigned.push_back(is_unsigned);
        out.binary.push_back(dialect::mysql::is_binary_udt(data_type));
        out.labels.push_back(enum_set_labels(column_type));
        out.type_ids.push_back(type_id_of(data_type, is_unsigned));
        out.map_types.push_back(map_type_of(r, data_type));
        out.column_types.push_back(column_type);
        out.charsets.push_back(r.size() > 4 ? r[4] : std::nullopt);
        out.collations.push_back(r.size() > kCollation ? r[kCollation] : std::nullopt);
    }
    // The order is given only when every key column has a place, because a partial one would
    // silently drop columns from the key. For columns a, b with PRIMARY KEY (b, a) the places are
    // (2, a) and (1, b), which sort to b, a. Otherwise key_order stays empty, and resolve falls
    // back to the flagged columns in table order.
    if (placed.size() == static_cast<size_t>(std::count(out.keys.begin(), out.keys.end(), true))) {
        std::sort(placed.begin(), placed.end());
        for (auto& [place, name] : placed) out.key_order.push_back(std::move(name));
    }
    return out;
}

// The character sets whose stored bytes are already valid UTF-8, ascii being a subset of it. Any
// other name counts as incompatible, including one this list has never heard of.
bool charset_is_utf8_compatible(std::string_view name) noexcept {
    for (std::string_view ok : {"utf8", "utf8mb3", "utf8mb4", "ascii"})
        if (platform::ascii_iequals(name, ok)) return true;
    return false;
}

// Null for a column type without labels. A row in the binlog holds an enum or set value as a
// number, so the labels are needed to turn it back into text; they are shared and constant, so
// copies of a schema do not copy the list.
Labels enum_set_labels(std::string_view column_type) {
    std::optional<std::vector<std::string>> labels = dialect::mysql::enum_labels(column_type);
    if (!labels) return nullptr;
    return std::make_shared<const std::vector<std::string>>(std::move(*labels));
}

uint32_t type_id_of(std::string_view data_type, bool is_unsigned) noexcept {
    // The types a full load gives these columns on PostgreSQL; the unsigned
    // integers take the next wider type there, as the load does.
    const std::string t = platform::ascii_lower(data_type);
    // Tested first, so a type that counts as binary is bytea whatever the lines below would say.
    if (dialect::mysql::is_binary_udt(t)) return 17;  // bytea
    if (t == "tinyint" || t == "year") return 21;
    if (t == "smallint") return is_unsigned ? 23 : 21;
    // An unsigned int reaches 4294967295, beyond PostgreSQL's integer (23), so it becomes bigint
    // (20); an unsigned bigint in turn needs numeric (1700). tinyint needs no such step, as 255
    // fits smallint.
    if (t == "int" || t == "mediumint") return is_unsigned ? 20 : 23;
    if (t == "bigint") return is_unsigned ? 1700 : 20;
    if (t == "float") return 700;
    if (t == "double") return 701;
    if (t == "decimal") return 1700;
    if (t == "date") return 1082;
    if (t == "datetime") return 1114;
    if (t == "timestamp") return 1184;  // the decoder writes these cells in UTC with "+00"
    if (t == "json") return 3802;
    if (is_string_type(t) || t == "time") return 25;
    return 0;
}

std::shared_ptr<const Layout> layout_for(MySession& session, const platform::MyPool& pool, std::string_view name,
                                         const platform::CancelCheck& cancelled) {
    const std::string key(name);
    // A cached layout is returned without asking the catalog again. After a change of the table,
    // its entries in both layouts and binlog.schemas must go, or the old columns stay in use.
    if (auto found = session.layouts.find(key); found != session.layouts.end()) return found->second;
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) throw Error::transfer("log_based: " + key + " is not db.table");
    auto schema = session.binlog.schemas.find(key);
    if (schema == session.binlog.schemas.end())
        schema = session.binlog.schemas
                     .emplace(key, fetch_schema(pool, name.substr(0, dot), name.substr(dot + 1), cancelled))
                     .first;
    // Only looked up here, never added: the key columns come from tracked, and a table without an
    // entry has none to build a layout with. The schema fetched above stays cached even when this
    // throws.
    const auto tracked = session.tracked.find(key);
    if (tracked == session.tracked.end()) throw Error::transfer("log_based: " + key + " is not tracked");

    const TableSchema& s = schema->second;
    // Copied so that the type ids can still be filled in before the layout is shared as const.
    auto layout = std::make_shared<Layout>(*Layout::from_mysql(key, s.names, tracked->second));
    // Ids are matched to names by index, so a list of another length is left out entirely.
    if (s.type_ids.size() == s.names.size()) layout->type_ids = s.type_ids;
    std::shared_ptr<const Layout> shared = std::move(layout);
    session.layouts.insert_or_assign(key, shared);
    return shared;
}

// The "uuid:" and "id:" prefixes keep the two kinds of identity apart, so a server id can never
// equal a uuid with the same text.
std::string server_identity(const Query& query) {
    try {
        const MyTextRow row = one_row(query, "SELECT @@server_uuid");
        if (!row.empty() && row[0]) return "uuid:" + *row[0];
    } catch (const MyError&) {
        // A server without a uuid (MariaDB) is known by its server id.
    }
    try {
        const MyTextRow row = one_row(query, "SELECT CAST(@@server_id AS CHAR)");
        // Raised as a MyError so that the catch below reports it as a failed identity probe. With
        // no uuid and no id there is nothing left to tell the server by.
        if (row.empty() || !row[0]) throw MyError(platform::MyErrorKind::Client, "@@server_id is NULL");
        return "id:" + *row[0];
    } catch (const MyError& e) {
        throw Error::transfer(std::string("probe server identity: ") + e.what());
    }
}

std::string server_identity(const platform::MyPool& pool, const platform::CancelCheck& cancelled) {
    return server_identity(pool_query(pool, cancelled));
}

uint64_t identity_value(std::string_view identity) noexcept {
    const uint64_t h = fnv1a(identity);
    // 0 is never returned, so a stored 0 cannot match any server. The one hash that would be 0
    // becomes 1.
    return h == 0 ? 1 : h;
}

}  // namespace quarry::logbased::mysource
