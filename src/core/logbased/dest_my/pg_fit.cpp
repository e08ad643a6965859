// How a PostgreSQL source's columns fit a MySQL destination table: the type
// a load declares for each, which table columns take it, the statement that
// makes one take it, and the keys MySQL cannot index.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/listed.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/my_schema_check.h"
#include "core/sink/my/key_size.h"
#include "core/sink/my/sink.h"
#include "core/source/pg/source.h"
#include "core/wire/codec/pgmytsv.h"
#include "platform/ascii.h"

namespace quarry::logbased::dest_my {

namespace {

using dialect::mysql::my_ident;

// What a load declares for a column of the built-in type `type_oid` with
// `typmod`, as the MySQL text lane, the one lane into MySQL, stages it; none
// for a type that lane cannot carry.
std::optional<std::string> staged_type(uint32_t type_oid, int32_t typmod) {
    const std::optional<ColumnPlan> column = source::postgres::builtin_column(type_oid, typmod);
    if (!column) return std::nullopt;
    try {
        if (!wire::pgmytsv::my_tsv_type(column->udt, column->p, column->s)) return std::nullopt;
        TablePlan plan;
        plan.columns.push_back(*column);
        const Lane lane = source::postgres::plan_lane(plan, LaneDialect::MySqlText);
        return sink::my_staged_type(*column, lane.cols[0].delivered);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A column type as the catalogue shows it, without MariaDB's COMPRESSED
// attribute ("longtext /*M!100301 COMPRESSED*/"): a compressed column holds
// and gives back the same values.
std::string uncompressed(std::string_view type) {
    std::string t = platform::ascii_lower(type);
    for (const std::string_view mark : {std::string_view("/*m!100301 compressed*/"), std::string_view(" compressed")}) {
        const size_t at = t.find(mark);
        if (at != std::string::npos) t.erase(at, mark.size());
    }
    return std::string(platform::trim_ascii_space(t));
}

// The characters a text type holds at most; none for no text type.
std::optional<uint64_t> text_chars(std::string_view type) {
    if (type.starts_with("varchar(")) {
        uint64_t n = 0;
        for (size_t i = 8; i < type.size() && type[i] >= '0' && type[i] <= '9'; ++i) n = n * 10 + (type[i] - '0');
        return n;
    }
    // The byte lengths of the text types, in the widest utf8mb4 character.
    static constexpr std::pair<std::string_view, uint64_t> kTexts[] = {
        {"tinytext", 255 / 4}, {"text", 65535 / 4}, {"mediumtext", 16777215 / 4}, {"longtext", 4294967295 / 4}};
    for (const auto& [name, chars] : kTexts)
        if (type == name) return chars;
    return std::nullopt;
}

// Whether a column of type `dest` holds every value a load stages as
// `staged`, unchanged: a wider integer or decimal, a longer text. Where two
// such values compare (a key) they compare alike in both.
bool holds_all(std::string_view dest, std::string_view staged) {
    if (const std::optional<bool> number = mysource::number_holds(dest, staged)) return *number;
    const std::string from = platform::ascii_lower(staged);
    if (!from.starts_with("varchar(")) return false;
    const std::optional<uint64_t> need = text_chars(from);
    const std::optional<uint64_t> room = text_chars(dest);
    return need && room && *room >= *need;
}

bool holds_text(std::string_view staged) {
    return staged.starts_with("VARCHAR(") || staged.starts_with("CHAR(") || staged.ends_with("TEXT");
}

class MyPgTypeFit final : public PgTypeFit {
public:
    // A column takes a PostgreSQL one when it is the column a load stages
    // for it (MariaDB's longtext standing for JSON), compressed or not, or
    // one that holds every value of it; a type the load cannot carry fits
    // no column.
    [[nodiscard]] bool fits(uint32_t type_oid, int32_t typmod, std::string_view dest_type) const override {
        if (!source::postgres::builtin_column(type_oid, typmod)) return true;
        const std::optional<std::string> staged = staged_type(type_oid, typmod);
        if (!staged) return false;
        const std::string dest = sink::my_comparable_type(uncompressed(dest_type));
        return dest == sink::my_comparable_type(*staged) || (*staged == "JSON" && dest == "longtext") ||
               holds_all(dest, *staged);
    }

    // The destination's column is what differs, from what a load of the
    // source's column makes; the statement declares it as that load does.
    [[nodiscard]] std::optional<Misfit> misfit(const SourceColumn& source, const DestColumn& dest) const override {
        const std::optional<std::string> staged = staged_type(source.type_oid, source.typmod);
        if (!staged || dest.table.empty()) return std::nullopt;
        std::string declared = *staged;
        if (holds_text(*staged)) {
            declared += " CHARACTER SET utf8mb4";
            if (dest.collation && dest.collation->starts_with("utf8mb4_")) declared += " COLLATE " + *dest.collation;
        }
        declared += dest.not_null ? " NOT NULL" : " NULL";
        return Misfit{"the destination's column \"" + dest.name + "\" is " + dest.type_text +
                          ", where a load of the source's column makes " + *staged,
                      "make the destination fit with ALTER TABLE " + dest.table + " MODIFY " + my_ident(dest.name) +
                          " " + declared +
                          " and run again, or clear the table's state and re-run to bootstrap it"};
    }
};

// A key column a bounded varchar can stand for at the source: a text type
// (citext too, which its own extension casts to varchar).
bool text_like(const PgKeyColumn& c) {
    static constexpr uint32_t kTexts[] = {25, 1043, 1042, 19};  // text, varchar, bpchar, name
    if (std::find(std::begin(kTexts), std::end(kTexts), c.type_oid) != std::end(kTexts)) return true;
    return c.type_text == "citext" || c.type_text.ends_with(".citext");
}

// The bytes a key part of a staged type takes; 0 for one no key takes whole.
uint32_t key_bytes(std::string_view staged) { return sink::mysql::key_part_bytes(staged).value_or(0); }

}  // namespace

const PgTypeFit* MyDest::type_fit() noexcept {
    static const MyPgTypeFit fit;
    return &fit;
}

void MyDest::check_key_index(std::string_view schema, std::string_view table,
                             std::span<const PgKeyColumn> key) const {
    uint32_t total = 0;
    uint32_t fixed = 0;
    std::string parts;
    std::string names;
    const PgKeyColumn* unindexed = nullptr;
    std::string unindexed_as;
    bool words_only = false;
    std::vector<const PgKeyColumn*> texts;
    std::vector<std::optional<uint32_t>> chars;
    for (const PgKeyColumn& c : key) {
        // Empty: a type no lane into MySQL carries, which no load makes.
        const std::string staged = staged_type(c.type_oid, c.typmod).value_or("");
        const uint32_t bytes = key_bytes(staged);
        names += (names.empty() ? "" : ", ") + c.name;
        if (bytes == 0 && !unindexed) {
            unindexed = &c;
            unindexed_as = staged;
        }
        if (bytes != 0) {
            total += bytes;
            parts += (parts.empty() ? "" : ", ") + c.name + " " + staged + ": " + std::to_string(bytes);
        }
        if (text_like(c)) {
            texts.push_back(&c);
            // varchar(n) and character(n) carry n in their modifier.
            chars.push_back((c.type_oid == 1043 || c.type_oid == 1042) && c.typmod >= 4
                                ? std::optional<uint32_t>(static_cast<uint32_t>(c.typmod - 4))
                                : std::nullopt);
        } else if (bytes != 0) {
            fixed += bytes;
        } else {
            words_only = true;
        }
    }
    if (!unindexed && total <= sink::mysql::kKeyLimit) return;

    const std::string named = std::string(schema) + "." + std::string(table);
    std::string what;
    if (unindexed && unindexed_as.empty())
        what = "key column " + unindexed->name + " is " + unindexed->type_text + ", which a load into MySQL cannot "
               "carry";
    else if (unindexed)
        what = "key column " + unindexed->name + " is " + unindexed->type_text + ", which a load makes " +
               unindexed_as + " in MySQL, and MySQL cannot index that";
    else
        what = "the key (" + names + ") would take " + std::to_string(total) + " bytes in MySQL's index (" + parts +
               "), over its limit of " + std::to_string(sink::mysql::kKeyLimit) + " bytes";
    std::string alter;
    const std::optional<std::vector<uint32_t>> lengths =
        words_only ? std::nullopt : sink::mysql::fitting_lengths(fixed, chars);
    if (lengths) {
        for (size_t i = 0; i < texts.size(); ++i) {
            const bool bounded = texts[i]->type_oid == 1043 || texts[i]->type_oid == 1042;
            if (bounded && chars[i] == (*lengths)[i]) continue;
            // A character(n) stays padded, as the load carries it.
            const std::string type = texts[i]->type_oid == 1042 ? "character" : "varchar";
            alter += std::string(alter.empty() ? "" : ", ") + "ALTER COLUMN " +
                     dialect::postgres::quote_ident(texts[i]->name) + " TYPE " + type + "(" +
                     std::to_string((*lengths)[i]) + ")";
        }
    }
    std::string remedy;
    if (!alter.empty())
        remedy = "bound it at the source with ALTER TABLE " + dialect::postgres::quote_ident(schema) + "." +
                 dialect::postgres::quote_ident(table) + " " + alter +
                 " (as the table's owner; it fails on a longer value), then run again";
    else
        remedy = "key the table at the source by columns MySQL can index (numbers, dates, uuids, or text of at most "
                 "768 characters), or follow it into PostgreSQL";
    throw Error::invalid_input("log_based: " + named + ": " + what + "; nothing was made at either end \u2014 " +
                               remedy);
}

void MyDest::check_column_types(std::string_view schema, std::string_view table,
                                std::span<const PgColumn> columns) const {
    std::vector<const PgColumn*> refused;
    for (const PgColumn& c : columns)
        if (!staged_type(c.type_oid, c.typmod)) refused.push_back(&c);
    if (refused.empty()) return;
    const bool one = refused.size() == 1;
    std::vector<std::string> named;
    std::string alter;
    for (const PgColumn* c : refused) {
        named.push_back(one ? "column " + c->name + " is " + c->type_text : c->name + " (" + c->type_text + ")");
        alter += std::string(alter.empty() ? "" : ", ") + "ALTER COLUMN " + dialect::postgres::quote_ident(c->name) +
                 " TYPE text";
    }
    const std::string what = one ? named[0] + ", a type" : "columns " + quarry::listed(named) + " are of types";
    throw Error::invalid_input("log_based: " + std::string(schema) + "." + std::string(table) + ": " + what +
                               " no load into MySQL carries; nothing was made at either end \u2014 make " +
                               (one ? "it" : "them") + " text at the source with ALTER TABLE " +
                               dialect::postgres::quote_ident(schema) + "." + dialect::postgres::quote_ident(table) +
                               " " + alter +
                               " (as the table's owner; each value becomes its text), then run again, or follow the "
                               "table into PostgreSQL");
}

}  // namespace quarry::logbased::dest_my
