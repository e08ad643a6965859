// The mysql scheme's record: its source and destination adapters, its
// change source and change store, and how the read path reads it.

#include "core/schemes/mysql.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/api/read_impl.h"
#include "core/common/scheme.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/group_run.h"
#include "core/logbased/my_group.h"
#include "core/sink/my/sink.h"
#include "core/source/my/arrow.h"
#include "core/source/my/source.h"

namespace quarry::schemes {

// MySqlSource::connect(url, connections): the pool of at most `connections`
// connections, on the URL as given.
std::unique_ptr<source::Source> MyFrom::connect(std::string_view url, uint64_t connections,
                                                const platform::CancelToken& cancel) {
    const auto max_connections = static_cast<uint32_t>(std::min<uint64_t>(connections, UINT32_MAX));
    return source::MySqlSource::connect(url, max_connections, cancel);
}

MemModel MyTo::mem_model(const TransferOptions& /*opts*/) { return kDatabaseModel; }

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

namespace mysql_record {

logbased::BuiltStore build_store(std::string_view url, const logbased::run::CallSettings& settings, size_t lanes,
                                 const platform::CancelToken& /*cancel*/) {
    return {logbased::dest_my::MyDest::connect(url, settings.lease_ttl), lanes};
}

// One binary log per server: a group is the call's only one (slots are
// refused) and connects its own ends.
logbased::GroupCounts run_group(std::string_view src, std::string_view dst, std::span<const std::string> tables,
                                size_t /*groups*/, const TransferOptions& opts, const platform::CancelToken& cancel,
                                logbased::run::GroupEndsPtr /*ends*/) {
    return logbased::run::run_mysql(src, dst, tables, opts, cancel);
}

using Sizing = logbased::run::Sizing;
using logbased::InParts;
// A transaction too big to hold goes straight into the tables inside the
// unit's one transaction; one unit closes every member's watermark at once.
// A window's members, each in a unit of its own, commit only once every
// unit has moved its working copies in and written its state row.
constexpr ChangeStoreOps kChangeStore{.build = &build_store,
                                      .sizing = {Sizing::Window::Shared, Sizing::Lanes::One},
                                      .units = logbased::WindowUnits::Together,
                                      .load_orders_by_key = false,
                                      .takes_binlog = true,
                                      .pg_type_fit = &logbased::dest_my::MyDest::type_fit,
                                      .computes_generated = false,
                                      .keeps_zero_dates = true,
                                      .text_holds_nul = true,
                                      .takes_binary_values = false,
                                      .reads_back = false,
                                      .applies_in_parts = InParts::Always,
                                      .applies_parts_in_place = true,
                                      .marks_alone_cost = false,
                                      .unit_spans_tables = true,
                                      .keeps_identity = true};
constexpr ChangeSourceOps kChangeSource{
    .run_group = &run_group,
    .slots_refusal = "slots applies to Postgres sources — MySQL has ONE binlog stream, so N groups would each "
                     "decode the full binlog for no shared gain",
    .claim_reason = "a CDC drain owns the watermark, the binary-log position it reads on from, and two of them "
                    "cannot share it"};

// ---- the read path ----

std::unique_ptr<source::Source> read_connect(std::string_view url, uint32_t connections,
                                             const platform::CancelToken& cancel) {
    return source::MySqlSource::connect(url, connections, cancel);
}

// A text column is declared as the longest text, which the lane delivers
// as it is.
void ask_text(ColumnPlan& column, LaneCol& /*lane_col*/) {
    column.udt = "longtext";
    column.p.reset();
    column.s.reset();
}

// `read_connect` made the source.
uint64_t worker_lanes(source::Source& source, const TablePlan& plan, std::vector<std::string> stmts,
                      const std::vector<wire::arrowcol::ColumnKind>& kinds, uint64_t target, uint64_t lanes,
                      const platform::Sender<read::BatchItem>& tx, const platform::CancelToken& cancel) {
    return source::run_arrow_lanes(static_cast<const source::MySqlSource&>(source), plan, std::move(stmts), kinds,
                                   target, lanes, tx, cancel);
}

constexpr ReadSourceOps kReadSource{.connect = &read_connect,
                                    .filter = read_impl::ReadDialect::MySql,
                                    .ask_text = &ask_text,
                                    .worker_lanes = &worker_lanes};

constexpr DestOps kMyDestOps{&MyTo::mem_model, nullptr, &MyTo::connect, &sink::MySqlSink::refuse_mode};
const scheme::Record kRecord{.name = "mysql",
                             .rank = 3,
                             .title = "MySQL",
                             .default_port = 3306,
                             .source_ops = &kSourceOps<MyFrom>,
                             .dest_ops = &kMyDestOps,
                             .change_source = &kChangeSource,
                             .change_store = &kChangeStore,
                             .read_source = &kReadSource};
const scheme::Registrar kRegistered(kRecord);

}  // namespace mysql_record
}  // namespace quarry::schemes
