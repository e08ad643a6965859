/*
 * Builds the message for refusing a run whose NULLs the destination would replace with values of
 * its own. null_filled reads the table's definition once, and taking_null rewrites each column's
 * part of it through replace_word into a MODIFY clause. The ALTER TABLE is only quoted in the
 * returned text, not run here.
 */
#include "core/sink/my/null_fill.h"

#include "core/common/dialect.h"
#include "core/sink/my/key_collation.h"
#include "core/sink/my/sink.h"
#include "platform/ascii.h"
#include "platform/cancel_check.h"

namespace quarry::sink::mysql {

namespace {

// `text` with the first `what` in it, as a whole word, replaced by `with`;
// nothing when it has none.
bool replace_word(std::string& text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        const size_t end = at + what.size();
        // The leading space in `what` guards the front of the word; this guards its end, so a
        // longer word that merely starts the same is passed over.
        if (end < text.size() && text[end] != ' ') continue;
        text.replace(at, what.size(), with);
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> taking_null(std::string_view create, std::string_view column) {
    const std::optional<std::string_view> found = column_definition(create, column);
    if (!found) return std::nullopt;
    const std::string_view line = *found;
    // The clauses this changes come right after the type, before any
    // quoted text (a default, a comment) could hold their words.
    const size_t quote = line.find('\'');
    // With no quote, substr takes the whole line: "bigint NOT NULL AUTO_INCREMENT" becomes "bigint
    // NULL".
    std::string clauses(line.substr(0, quote));
    if (!replace_word(clauses, " NOT NULL", " NULL")) return std::nullopt;
    (void)replace_word(clauses, " AUTO_INCREMENT", "");
    return dialect::mysql::my_ident(column) + " " + clauses +
           std::string(quote == std::string_view::npos ? std::string_view() : line.substr(quote));
}

std::string null_filled(platform::MyConn& conn, std::string_view database, std::string_view table,
                        std::span<const NullFilled> columns, std::string_view done,
                        const platform::CancelToken& cancel) {
    const std::string fq = my_fq(database, table);
    const auto created = conn.query("SHOW CREATE TABLE " + fq, platform::check_of(cancel));
    // An empty definition yields no column below, so the message falls back to the general advice.
    const std::string create = created.empty() || created[0].size() < 2 ? "" : created[0][1].value_or("");
    std::string said;
    std::string modify;
    bool whole = true;
    for (const NullFilled& c : columns) {
        // A prefix test, since the type may carry a precision, as in timestamp(6). Any other type
        // is taken to be AUTO_INCREMENT, so callers must pass only columns that kFillsNullSql
        // selects.
        const bool time = platform::ascii_istarts_with(c.type, "timestamp");
        said += "The source's column " + dialect::mysql::my_ident(c.name) +
                " may hold NULL, and the destination's is " + c.type +
                (time ? " NOT NULL, which stores a NULL as the time it is written"
                      : " NOT NULL AUTO_INCREMENT, which stores a NULL as its next number") +
                ", with no error. ";
        const std::optional<std::string> def = taking_null(create, c.name);
        // One column without a rewritten definition discards the whole statement, since `modify`
        // then holds an incomplete clause.
        if (!def) whole = false;
        modify += (modify.empty() ? " MODIFY " : ", MODIFY ") + def.value_or("");
    }
    const std::string them = columns.size() == 1 ? "it" : "them";
    if (!whole) return said + std::string(done) + " Make " + them + " take NULL (ALTER TABLE " + fq +
                       " MODIFY … NULL) and run again.";
    return said + std::string(done) + " Make " + them + " take NULL with ALTER TABLE " + fq + modify +
           " and run again.";
}

}  // namespace quarry::sink::mysql
