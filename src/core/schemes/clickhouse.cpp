// The clickhouse scheme's record: its adapters and its change store.

#include "core/schemes/clickhouse.h"

#include "core/common/scheme.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/sink.h"
#include "core/source/ch/source.h"

namespace quarry::schemes {

namespace {

// The call's table options; each table's destination keeps a copy. A
// configuration without options (a route's refusal probing the record) has none.
sink::ChDdl ddl_of(const SinkCfg& cfg) {
    if (!cfg.options) return {};
    return static_cast<const ChOptions&>(*cfg.options).ddl.clone();
}

// A multi-table call's ClickHouse destination: one parsed connection whose
// copies share the HTTP client and its pool.
struct ChShared final : SharedDest {
    explicit ChShared(clickhouse::ChConn c) : conn(std::move(c)) {}
    clickhouse::ChConn conn;
};

}  // namespace

// One "SELECT 1" checks the server; the lanes share the HTTP client's pool.
std::unique_ptr<source::Source> ChFrom::connect(std::string_view url, uint64_t /*connections*/,
                                                const platform::CancelToken& cancel) {
    return source::ChSource::connect(url, cancel);
}

MemModel ChTo::mem_model(const TransferOptions& /*opts*/) { return kDatabaseModel; }

std::unique_ptr<sink::Sink> ChTo::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                          const platform::CancelToken& /*cancel*/) {
    return sink::ChSink::connect(url, clickhouse::config_from_env(), table, ddl_of(cfg), cfg.run);
}

std::unique_ptr<SharedDest> ChTo::shared(std::string_view url, const SinkCfg& /*cfg*/,
                                         const platform::CancelToken& /*cancel*/) {
    clickhouse::ChConn conn = clickhouse::ChConn::parse(url, clickhouse::config_from_env());
    conn.set_end("destination");
    return std::make_unique<ChShared>(std::move(conn));
}

std::unique_ptr<sink::Sink> ChTo::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    return sink::ChSink::bind(static_cast<ChShared&>(shared).conn.clone(), table, ddl_of(cfg), cfg.run);
}

std::shared_ptr<const DestOptions> ch_options(const TransferOptions& opts) {
    return std::make_shared<const ChOptions>(sink::ChDdl::from_opts(opts, true));
}

namespace clickhouse_record {

logbased::BuiltStore build_store(std::string_view url, const logbased::run::CallSettings& settings, size_t lanes,
                                 const platform::CancelToken& /*cancel*/) {
    return {logbased::dest_ch::ChDest::connect(url, settings.lease_ttl), lanes};
}

// A member's table is a MergeTree, ordered by the source's key unless the
// call orders it.
// Rows go as RowBinary where every column maps, from binary values. A
// transaction larger than QUARRY_TX_BUF_BYTES comes to a replica in parts,
// staged until its commit (dest_ch/apply.h); a change log takes its windows
// whole.
using Sizing = logbased::run::Sizing;
using logbased::InParts;
constexpr ChangeStoreOps kChangeStore{.build = &build_store,
                                      .sizing = {Sizing::Window::Shared, Sizing::Lanes::ByLimits},
                                      .changelog = logbased::ChangelogTake::PlainTable,
                                      .units = logbased::WindowUnits::MarksAfter,
                                      .load_orders_by_key = true,
                                      .takes_binlog = true,
                                      .pg_type_fit = &logbased::dest_ch::ChDest::type_fit,
                                      .computes_generated = false,
                                      .keeps_zero_dates = false,
                                      .text_holds_nul = true,
                                      .takes_binary_values = true,
                                      .reads_back = false,
                                      .applies_in_parts = InParts::ReplicaOnly,
                                      .applies_parts_in_place = false,
                                      .marks_alone_cost = false,
                                      .unit_spans_tables = false,
                                      .keeps_identity = true};

constexpr std::string_view kAliases[] = {"clickhouse+https"};

constexpr DestOps kChDestOps{&ChTo::mem_model, &ch_options, &ChTo::connect, &sink::ChSink::refuse_mode};
const scheme::Record kRecord{.name = "clickhouse",
                             .rank = 2,
                             .title = "ClickHouse",
                             .aliases = kAliases,
                             .source_ops = &kSourceOps<ChFrom>,
                             .dest_ops = &kChDestOps,
                             .change_store = &kChangeStore};
const scheme::Registrar kRegistered(kRecord);

}  // namespace clickhouse_record
}  // namespace quarry::schemes
