// Whether a followed MySQL table keeps the source's NULLs: a column that
// stores something else for a NULL put into it (sink/my/null_fill.h) is
// refused where the source's column may hold one, at the start of a call
// and again by each window that puts a NULL anywhere (a transaction in
// parts: by its first part), in the statement that holds the table for it
// (catalog.h), so that a column altered while a follow runs takes no NULL.

#include <algorithm>
#include <vector>

#include "core/logbased/change_store.h"
#include "core/logbased/dest_my/catalog.h"
#include "core/logbased/dest_my/store.h"
#include "platform/ascii.h"

namespace quarry::logbased::dest_my {

std::vector<sink::mysql::NullFilled> null_filled_of(std::span<const sink::mysql::NullFilled> filled,
                                                    std::span<const std::string> nullable) {
    std::vector<sink::mysql::NullFilled> out;
    for (const sink::mysql::NullFilled& c : filled)
        if (std::any_of(nullable.begin(), nullable.end(),
                        [&](const std::string& n) { return platform::ascii_iequals(n, c.name); }))
            out.push_back(c);
    return out;
}

Error null_filled_error(platform::MyConn& conn, std::string_view database, std::string_view table,
                        std::string_view short_name, std::span<const sink::mysql::NullFilled> filled,
                        std::string_view done, const platform::CancelToken& cancel) {
    try {
        return Error::invalid_input("log_based: " + std::string(table) + ": " +
                                    sink::mysql::null_filled(conn, database, short_name, filled, done, cancel));
    } catch (const platform::MyError& e) {
        return step_error("catalog", e);
    }
}

void MyDest::check_nulls(std::string_view table, std::span<const DestColumn> columns,
                         std::span<const std::string> nullable, const platform::CancelToken& cancel) {
    std::vector<sink::mysql::NullFilled> filled;
    for (const DestColumn& c : columns)
        if (c.fills_null) filled.push_back({c.name, c.type_text});
    filled = null_filled_of(filled, nullable);
    if (filled.empty()) {
        facts_.nullable.keep(table, std::vector<std::string>(nullable.begin(), nullable.end()));
        return;
    }
    platform::MyPooledConn conn = shared_.conn(cancel);
    throw null_filled_error(*conn, shared_.database, table, short_name(table), filled, "Nothing was applied.", cancel);
}

}  // namespace quarry::logbased::dest_my
