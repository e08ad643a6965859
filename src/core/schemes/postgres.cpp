// The postgres scheme's record: its source and destination adapters, its
// change source and change store, and how the read path reads it.

#include "core/schemes/postgres.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/api/read_impl.h"
#include "core/common/dialect.h"
#include "core/common/scheme.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_pg/store.h"
#include "core/logbased/group_run.h"
#include "core/sink/pg/sink.h"
#include "core/source/pg/source.h"

namespace quarry::schemes {

// PgSource::connect(url, connections): the pool of at most `connections`
// connections; it cuts the hidden "__quarry_snapshot=" key out of the URL
// itself, so the URL goes on byte for byte.
std::unique_ptr<source::Source> PgFrom::connect(std::string_view url, uint64_t connections,
                                                const platform::CancelToken& cancel) {
    const auto max_connections = static_cast<uint32_t>(std::min<uint64_t>(connections, UINT32_MAX));
    return source::PgSource::connect(url, max_connections, cancel);
}

MemModel PgTo::mem_model(const TransferOptions& /*opts*/) { return kDatabaseModel; }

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

namespace postgres_record {

logbased::BuiltStore build_store(std::string_view url, const logbased::run::CallSettings& settings, size_t lanes,
                                 const platform::CancelToken& cancel) {
    std::shared_ptr<logbased::PgStore> store =
        logbased::PgStore::connect(std::string(url), {lanes, settings.lease_ttl}, cancel);
    // The server may have had room for fewer lanes than were asked for.
    const size_t served = store->lanes();
    return {std::move(store), served};
}

using Sizing = logbased::run::Sizing;
using logbased::InParts;
// Its types are the source's: no fit to judge. Its text holds no NUL. A
// transaction too big to hold goes straight into the tables inside the
// unit's one transaction; one unit closes every member's watermark at once.
// A window's members, each in a unit of its own, commit only once every
// unit has sent what it held back and written its state row.
constexpr ChangeStoreOps kChangeStore{.build = &build_store,
                                      .sizing = {Sizing::Window::Shared, Sizing::Lanes::One},
                                      .units = logbased::WindowUnits::Together,
                                      .load_orders_by_key = false,
                                      .takes_binlog = true,
                                      .pg_type_fit = nullptr,
                                      .computes_generated = true,
                                      .keeps_zero_dates = false,
                                      .text_holds_nul = false,
                                      .takes_binary_values = false,
                                      .reads_back = false,
                                      .applies_in_parts = InParts::Always,
                                      .applies_parts_in_place = true,
                                      .marks_alone_cost = false,
                                      .unit_spans_tables = true,
                                      .keeps_identity = true};
// Logical replication: each slot group reads a stream of its own.
constexpr ChangeSourceOps kChangeSource{
    .run_group = &logbased::run::run_postgres,
    .claim_reason = "a CDC drain owns the watermark and the replication slot, and two of them cannot share either"};

// ---- the read path ----

std::unique_ptr<source::Source> read_connect(std::string_view url, uint32_t connections,
                                             const platform::CancelToken& cancel) {
    return source::PgSource::connect(url, connections, cancel);
}

// A numeric without a declared precision (or one too wide) arrives as a
// float, which keeps none of its values whole.
bool numeric_as_text(const ColumnPlan& column) { return column.udt == "numeric"; }

// The types whose binary send format is their text; any other type the lane
// delivers as text sends another form.
bool text_asked(const ColumnPlan& column) {
    const std::string& udt = column.udt;
    return !(udt == "text" || udt == "varchar" || udt == "bpchar" || udt == "name");
}

void ask_text(ColumnPlan& /*column*/, LaneCol& lane_col) { lane_col.expr = "(" + lane_col.expr + ")::text"; }

constexpr ReadSourceOps kReadSource{.connect = &read_connect,
                                    .framed_lanes = true,
                                    .filter = read_impl::ReadDialect::Postgres,
                                    .numeric_as_text = &numeric_as_text,
                                    .text_asked = &text_asked,
                                    .ask_text = &ask_text};

constexpr std::string_view kAliases[] = {"postgresql"};

// durable=False makes a replace's new table (and a change-capture call's
// first load) unlogged.
constexpr DestOps kPgDestOps{&PgTo::mem_model, nullptr, &PgTo::connect, nullptr, true};

const scheme::Record kRecord{.name = "postgres",
                             .rank = 1,
                             .title = "PostgreSQL",
                             .aliases = kAliases,
                             .default_port = 5432,
                             .canonical_table = &dialect::postgres::canonical_table,
                             .source_ops = &kSourceOps<PgFrom>,
                             .dest_ops = &kPgDestOps,
                             .change_source = &kChangeSource,
                             .change_store = &kChangeStore,
                             .read_source = &kReadSource};
const scheme::Registrar kRegistered(kRecord);

}  // namespace postgres_record
}  // namespace quarry::schemes
