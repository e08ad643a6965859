#include "core/sink/my/engine.h"

#include "platform/cancel_check.h"

namespace quarry::sink::mysql {

TableEngine engine_of(const platform::MyTextRow& row, size_t at) {
    TableEngine out;
    if (row.size() <= at || !row[at]) return out;
    out.name = *row[at];
    out.rolls_back = row.size() > at + 1 && row[at + 1] == std::optional<std::string>("YES");
    return out;
}

std::optional<TableEngine> table_engine(platform::MyConn& conn, std::string_view database, std::string_view table,
                                        const platform::CancelToken& cancel) {
    const auto rows = conn.query(kEngineSql, {database, table}, platform::check_of(cancel));
    if (rows.empty()) return std::nullopt;
    return engine_of(rows[0]);
}

std::string cannot_roll_back(std::string_view fq, std::string_view engine, std::string_view risk,
                             std::string_view done) {
    return "the table's engine is " + std::string(engine) + ", which cannot roll back \u2014 " + std::string(risk) +
           ". " + std::string(done) + " Convert it with ALTER TABLE " + std::string(fq) +
           " ENGINE=InnoDB and run again.";
}

}  // namespace quarry::sink::mysql
