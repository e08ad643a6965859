#include "core/sink/ch/sink.h"

#include <utility>

#include "core/common/dialect.h"
#include "core/sink/announce_slot.h"

namespace quarry::sink {

using dialect::clickhouse::ch_ident;

std::unique_ptr<ChSink> ChSink::bind(clickhouse::ChConn conn, std::string_view dest_table, ChDdl ddl,
                                     const naming::RunId& run) {
    ddl.validate();
    const size_t dot = dest_table.rfind('.');
    const std::string_view bare = dot == std::string_view::npos ? dest_table : dest_table.substr(dot + 1);
    refuse_own_table(dest_table, bare);
    std::unique_ptr<ChSink> s(new ChSink(std::move(conn), std::move(ddl)));
    s->table = std::string(bare);
    s->final_name = ch_ident(s->table);
    s->staging_name = ch_ident(naming::artifact_ident_run(s->table, naming::Artifact::Staging, kChNameLimit, run));
    s->run = run;
    return s;
}

std::unique_ptr<ChSink> ChSink::connect(std::string_view url, clickhouse::ConnConfig config,
                                        std::string_view dest_table, ChDdl ddl, const naming::RunId& run) {
    return bind(clickhouse::ChConn::parse(url, std::move(config)), dest_table, std::move(ddl), run);
}

}  // namespace quarry::sink
