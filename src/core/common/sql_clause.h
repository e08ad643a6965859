#pragma once
// Whether a clause taken from outside (a filter, a partition expression)
// stays one clause where it is pasted into a statement: no ";" and no
// comment opener outside quoted text, every quoted text closed, parentheses
// balanced. Quoted text is read as the server of `dialect` reads it.

#include <optional>
#include <string_view>

namespace quarry::sql_clause {

enum class Dialect {
    // '…' with doubled quotes, E'…' with backslash escapes, "…" names,
    // dollar quotes; "--" and "/*" comments.
    Postgres,
    // '…' and "…" with backslash escapes and doubled quotes, `…` names with
    // doubled backticks; "#", "--" and "/*" comments.
    MySql,
    // '…', "…" and `…` all with backslash escapes and doubled quotes, ‘…’
    // and “…”, heredocs ($tag$ … $tag$) where a token starts; "#", "--",
    // "//" and "/*" comments.
    ClickHouse,
};

// What keeps `clause` from being one clause ("';'", "a comment", "an
// unterminated quoted text", "unbalanced parentheses"); none when it is one.
[[nodiscard]] std::optional<std::string_view> hazard(std::string_view clause, Dialect dialect) noexcept;

}  // namespace quarry::sql_clause
