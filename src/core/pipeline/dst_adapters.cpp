// The destination adapters of the route table: each opens or parses its
// destination's connection from the URL as the caller wrote it and binds a
// destination to the table with the parts of SinkCfg it uses. They add no
// message of their own; what step 1 opened is released when step 2 fails.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/pipeline/dispatch.h"
#include "core/sink/bq/sink.h"
#include "core/sink/my/sink.h"
#include "core/sink/pg/sink.h"

namespace quarry::pipeline::dispatch {

MemModel PgTo::mem_model(const TransferOptions& /*opts*/) { return kDatabaseModel; }
MemModel MyTo::mem_model(const TransferOptions& /*opts*/) { return kDatabaseModel; }
MemModel BqTo::mem_model(const TransferOptions& /*opts*/) { return kFileModel; }
MemModel S3To::mem_model(const TransferOptions& /*opts*/) { return kFileModel; }
MemModel GcsTo::mem_model(const TransferOptions& /*opts*/) { return kFileModel; }
MemModel IceTo::mem_model(const TransferOptions& opts) {
    return opts.mode == Mode::Merge ? kIcebergMergeModel : kFileModel;
}

// One connection per pipe for the lanes' COPYs and one for the statements around them.
std::unique_ptr<sink::Sink> PgTo::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                          const platform::CancelToken& cancel) {
    const uint64_t connections = std::min<uint64_t>(cfg.knobs.pipes, UINT32_MAX - 1) + 1;
    platform::PgPool pool = sink::PgSink::shared_pool(url, static_cast<uint32_t>(connections), cancel);
    return sink::PgSink::bind(std::move(pool), table, cfg.knobs.spawned, cfg.run);
}
namespace {

// A multi-table call's PostgreSQL destination: one pool that every table's
// destination shares (copies of a PgPool share one pool).
struct PgShared final : SharedDest {
    explicit PgShared(platform::PgPool p) : pool(std::move(p)) {}
    platform::PgPool pool;
};

}  // namespace

// One connection per pipe for the lanes' COPYs and room for the statements of
// the tables around them.
std::unique_ptr<SharedDest> PgTo::shared(std::string_view url, const SinkCfg& cfg,
                                         const platform::CancelToken& cancel) {
    const uint64_t connections = std::min<uint64_t>(cfg.knobs.pipes, UINT32_MAX - 8) + 8;
    return std::make_unique<PgShared>(sink::PgSink::shared_pool(url, static_cast<uint32_t>(connections), cancel));
}
std::unique_ptr<sink::Sink> PgTo::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    return sink::PgSink::bind(static_cast<PgShared&>(shared).pool, table, cfg.knobs.spawned, cfg.run);
}

// The pool has no size of its own: each lane holds one connection while its
// statement runs, the table's statements one more.
std::unique_ptr<sink::Sink> MyTo::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                          const platform::CancelToken& /*cancel*/) {
    return sink::MySqlSink::bind(sink::MySqlSink::shared_pool(url), table, cfg.run);
}
namespace {

// A multi-table call's MySQL destination: every table's destination shares
// the pool, the infile registry and the stream ids.
struct MyShared final : SharedDest {
    explicit MyShared(sink::MySqlShared s) : shared(std::move(s)) {}
    sink::MySqlShared shared;
};

}  // namespace

std::unique_ptr<SharedDest> MyTo::shared(std::string_view url, const SinkCfg& /*cfg*/,
                                         const platform::CancelToken& cancel) {
    sink::MySqlShared shared = sink::MySqlSink::shared_pool(url);
    // One connection before any table starts: a server that cannot be
    // reached, or refuses the login, fails the call rather than each table.
    (void)shared.conn(cancel);
    return std::make_unique<MyShared>(std::move(shared));
}
std::unique_ptr<sink::Sink> MyTo::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    return sink::MySqlSink::bind(static_cast<MyShared&>(shared).shared, table, cfg.run);
}

// The URL's connection (its key file read, a first token fetched), then the
// table's destination over it.
std::unique_ptr<sink::Sink> BqTo::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                          const platform::CancelToken& cancel) {
    sink::bigquery::BqConn conn = sink::bigquery::BqConn::parse(url, cancel);
    return sink::bigquery::BqSink::bind(std::move(conn), table, cfg.knobs.pipes, cfg.knobs.row_group, cfg.run);
}
namespace {

// A multi-table call's BigQuery destination: one connection whose copies
// share the HTTP client, the token and the dataset's location.
struct BqShared final : SharedDest {
    explicit BqShared(sink::bigquery::BqConn c) : conn(std::move(c)) {}
    sink::bigquery::BqConn conn;
};

}  // namespace

std::unique_ptr<SharedDest> BqTo::shared(std::string_view url, const SinkCfg& /*cfg*/,
                                         const platform::CancelToken& cancel) {
    return std::make_unique<BqShared>(sink::bigquery::BqConn::parse(url, cancel));
}
std::unique_ptr<sink::Sink> BqTo::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    const size_t dot = table.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? table : table.substr(dot + 1);
    return sink::bigquery::BqSink::bind(static_cast<BqShared&>(shared).conn, name, cfg.knobs.pipes, cfg.knobs.row_group,
                                        cfg.run);
}

}  // namespace quarry::pipeline::dispatch
