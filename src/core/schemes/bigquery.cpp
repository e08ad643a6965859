// The bigquery scheme's record: its destination adapter and its change store.

#include "core/schemes/bigquery.h"

#include <utility>

#include "core/common/scheme.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_bq/store.h"
#include "core/sink/bq/sink.h"

namespace quarry::schemes {

MemModel BqTo::mem_model(const TransferOptions& /*opts*/) { return kFileModel; }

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

namespace bigquery_record {

logbased::BuiltStore build_store(std::string_view url, const logbased::run::CallSettings& settings, size_t lanes,
                                 const platform::CancelToken& cancel) {
    return {logbased::dest_bq::BqStore::connect(url, settings.lease_ttl, cancel), lanes};
}

// A transaction larger than QUARRY_TX_BUF_BYTES comes to a replica in parts,
// each staged beside the ones before it and merged in order at the unit's
// close; a change log takes its windows whole. A watermark alone is a job of
// its own.
using Sizing = logbased::run::Sizing;
using logbased::InParts;
constexpr ChangeStoreOps kChangeStore{.build = &build_store,
                                      .sizing = {Sizing::Window::Whole, Sizing::Lanes::Jobs},
                                      .changelog = logbased::ChangelogTake::Yes,
                                      .units = logbased::WindowUnits::Whole,
                                      .load_orders_by_key = false,
                                      .takes_binlog = true,
                                      .pg_type_fit = &logbased::dest_bq::BqStore::type_fit,
                                      .computes_generated = false,
                                      .keeps_zero_dates = false,
                                      .text_holds_nul = true,
                                      .takes_binary_values = false,
                                      .reads_back = false,
                                      .applies_in_parts = InParts::ReplicaOnly,
                                      .applies_parts_in_place = false,
                                      .marks_alone_cost = true,
                                      .unit_spans_tables = false,
                                      .keeps_identity = true};

constexpr DestOps kBqDestOps{&BqTo::mem_model, nullptr, &BqTo::connect, &sink::bigquery::BqSink::refuse_mode};
const scheme::Record kRecord{.name = "bigquery",
                             .rank = 4,
                             .title = "BigQuery",
                             .dest_ops = &kBqDestOps,
                             .change_store = &kChangeStore};
const scheme::Registrar kRegistered(kRecord);

}  // namespace bigquery_record
}  // namespace quarry::schemes
