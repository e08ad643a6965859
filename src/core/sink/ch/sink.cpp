#include "core/sink/ch/sink.h"

#include <cstdio>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/run_context.h"
#include "core/coord/lease.h"
#include "core/sink/ch/dates.h"
#include "core/sink/ch/guard.h"

namespace quarry::sink {

using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;

ChSink::ChSink(clickhouse::ChConn c, ChDdl d) : conn(std::move(c)), ddl(std::move(d)) {}

ChSink::~ChSink() = default;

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
    s->max_body = run_context::settings().ch_max_body;
    return s;
}

std::unique_ptr<ChSink> ChSink::connect(std::string_view url, clickhouse::ConnConfig config,
                                        std::string_view dest_table, ChDdl ddl, const naming::RunId& run) {
    clickhouse::ChConn conn = clickhouse::ChConn::parse(url, std::move(config));
    conn.set_end("destination");
    return bind(std::move(conn), dest_table, std::move(ddl), run);
}

std::vector<LaneDialect> ChSink::accepts() const { return {LaneDialect::RowBinary, LaneDialect::PgText}; }

std::unique_ptr<Loader> ChSink::loader(const platform::CancelToken& cancel) {
    ChLoader::Insert insert = [c = conn.clone(), sql = insert_sql, guard = date_guard_](
                                  http::BodyProducer body, const platform::CancelToken& token) {
        if (guard) body = ch_dates_checked(std::move(body), guard);
        return c.insert_stream_summary(sql, {}, std::move(body), token);
    };
    return ChLoader::open_with(std::move(insert), max_body, acks_, cancel);
}

std::unique_ptr<guard::GuardStore> ChSink::guard() const {
    return std::make_unique<ChGuard>(conn.clone(), ddl.on_cluster, lease::ttl_secs());
}

void ChSink::release(const platform::CancelToken& cancel) noexcept { staged_.release(*this, cancel); }

}  // namespace quarry::sink
