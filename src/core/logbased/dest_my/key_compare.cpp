/*
 * Finds key columns that the destination compares more loosely than the source does, and builds
 * the error that refuses them. The two public steps run in order: loose_keys picks the offending
 * columns from collations already read, without a query, and loose_key_error takes that list and
 * asks the server for a remedy. Each entry carries the source's own description of the column, so
 * the second step can work out a target collation without the original key. The error is returned,
 * and the caller throws it.
 */
#include "core/logbased/dest_my/key_compare.h"

#include <algorithm>

#include "core/common/dialect.h"
#include "core/sink/my/key_collation.h"
#include "core/sink/my/sink.h"
#include "platform/cancel_check.h"

namespace quarry::logbased::dest_my {

using platform::check_of;
using platform::MyError;

// The result keeps the order of `key`; empty means no column was found loose, and refuse_held
// throws only when it is not. Names are matched exactly, letter case included.
std::vector<LooseKey> loose_keys(std::span<const SourceKey> key, std::span<const ColumnCollation> columns) {
    std::vector<LooseKey> out;
    for (const SourceKey& k : key) {
        const auto it = std::find_if(columns.begin(), columns.end(), [&](const ColumnCollation& c) {
            return c.first == k.name;
        });
        // A key column that is not listed, or is listed without a collation, is passed over, not
        // refused; this also guards the dereference below.
        if (it == columns.end() || !it->second) continue;
        if (!sink::mysql::as_strict(it->second, k.collation)) out.push_back(LooseKey{k.name, *it->second, k});
    }
    return out;
}

namespace {

// The character set and collation that make `loose` compare as its source
// does: the source's own (a MySQL source), else the server's collation of
// the column's character set that compares bytes; none when it has none.
std::optional<std::pair<std::string, std::string>> as_source(platform::MyConn& conn, const LooseKey& loose,
                                                             const platform::CancelToken& cancel) {
    // Empty when the server lists no such collation. A failed query is not caught here: it reaches
    // the handler in loose_key_error.
    const auto charset_of = [&](const std::string& collation) -> std::optional<std::string> {
        const auto rows = conn.query("SELECT character_set_name FROM information_schema.collations WHERE "
                                     "collation_name = ?",
                                     {std::string_view(collation)}, check_of(cancel));
        if (rows.empty() || rows[0].empty()) return std::nullopt;
        return rows[0][0];
    };
    if (loose.source.collation) {
        std::optional<std::string> charset = loose.source.charset;
        if (!charset) charset = charset_of(*loose.source.collation);
        if (!charset) return std::nullopt;
        return std::pair{*charset, *loose.source.collation};
    }
    // With no source collation the character set stays the destination column's own, and only the
    // collation within it changes.
    const std::optional<std::string> charset = charset_of(loose.collation);
    if (!charset) return std::nullopt;
    const std::optional<std::string> bytes = sink::mysql::byte_collation(conn, *charset, cancel);
    if (!bytes) return std::nullopt;
    return std::pair{*charset, *bytes};
}

}  // namespace

// Expects `loose` not to be empty, since the message is built around its columns.
Error loose_key_error(platform::MyConn& conn, std::string_view database, std::string_view table,
                      std::string_view short_name, std::span<const LooseKey> loose, std::string_view done,
                      bool invalid_input, const platform::CancelToken& cancel) {
    const std::string fq = sink::my_fq(database, short_name);
    std::string what;
    for (size_t i = 0; i < loose.size(); ++i) {
        // Three columns read "a, b and c": i = 1 adds a comma, i = 2 is the last and adds "and".
        if (i > 0) what += i + 1 == loose.size() ? " and " : ", ";
        const SourceKey& source = loose[i].source;
        what += "key column " + dialect::mysql::my_ident(loose[i].column) + " under " + loose[i].collation +
                ", where the source tells keys apart " +
                (source.collation ? "under " + *source.collation : std::string("by their bytes"));
    }
    std::string remedy;
    try {
        const auto created = conn.query("SHOW CREATE TABLE " + fq, check_of(cancel));
        const std::string create = created.empty() || created[0].size() < 2 ? "" : created[0][1].value_or("");
        std::string modify;
        for (const LooseKey& k : loose) {
            const std::optional<std::pair<std::string, std::string>> to = as_source(conn, k, cancel);
            if (!to) {
                remedy = " This server offers no collation that compares the column's text by its bytes without "
                         "padding (utf8mb4_nopad_bin on MariaDB, utf8mb4_0900_bin on MySQL 8): follow into a "
                         "server that has one.";
                // One column without a target ends the loop, and the clauses gathered so far in
                // `modify` go unused.
                break;
            }
            const std::optional<std::string> def = sink::mysql::with_collation(create, k.column, to->first, to->second);
            if (!def) {
                remedy = " Make " + dialect::mysql::my_ident(k.column) + " compare under " + to->second +
                         " (ALTER TABLE " + fq + " MODIFY …) and run again.";
                break;
            }
            modify += (modify.empty() ? " MODIFY " : ", MODIFY ") + *def;
        }
        // Still empty only if every column got its definition, so one ALTER TABLE covers them all:
        // two columns give " MODIFY d1, MODIFY d2".
        if (remedy.empty())
            remedy = " Make the key compare as the source does with ALTER TABLE " + fq + modify + " and run again.";
    } catch (const MyError& e) {
        // A server error here costs only the exact statement; the refusal itself is still
        // returned.
        remedy = " Make the key compare as the source does (ALTER TABLE " + fq +
                 " MODIFY …) and run again; its definition could not be read: " + std::string(e.what());
    }
    const std::string message = "log_based: " + std::string(table) + ": the destination compares " + what +
                                ": keys the source holds apart (in letter case, accents or trailing spaces) would "
                                "meet in one row there, and a change of one would replace or delete the other's. " +
                                std::string(done) + remedy;
    return invalid_input ? Error::invalid_input(message) : Error::transfer(message);
}

}  // namespace quarry::logbased::dest_my
