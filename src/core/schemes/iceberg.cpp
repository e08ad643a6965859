// The iceberg scheme's record: its destination adapter and its change store.

#include "core/schemes/iceberg.h"

#include <utility>

#include "core/common/run_context.h"
#include "core/common/scheme.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_iceberg/store.h"
#include "core/sink/iceberg/iceberg.h"

namespace quarry::schemes {
namespace {

// The connection of the URL: its settings, then the catalog's configuration.
sink::iceberg::IcebergConn parse_conn(std::string_view url, const platform::CancelToken& cancel) {
    const std::optional<std::string> region = run_context::settings().credentials.aws_region;
    return sink::iceberg::IcebergConn::parse(url, region ? std::optional<std::string_view>(*region) : std::nullopt,
                                             cancel);
}

// A multi-table call's Iceberg destination: one connection whose copies
// share the HTTP client; every table binds a clone.
struct IceShared final : SharedDest {
    explicit IceShared(sink::iceberg::IcebergConn c) : conn(std::move(c)) {}
    sink::iceberg::IcebergConn conn;
};

}  // namespace

MemModel IceTo::mem_model(const TransferOptions& opts) {
    return opts.mode == Mode::Merge ? kIcebergMergeModel : kFileModel;
}

std::unique_ptr<sink::Sink> IceTo::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                           const platform::CancelToken& cancel) {
    return sink::iceberg::IcebergSink::bind(parse_conn(url, cancel), table, cfg.knobs.row_group, cfg.run);
}
std::unique_ptr<SharedDest> IceTo::shared(std::string_view url, const SinkCfg& /*cfg*/,
                                          const platform::CancelToken& cancel) {
    return std::make_unique<IceShared>(parse_conn(url, cancel));
}
std::unique_ptr<sink::Sink> IceTo::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    return sink::iceberg::IcebergSink::bind(static_cast<IceShared&>(shared).conn.clone(), table, cfg.knobs.row_group,
                                            cfg.run);
}

namespace iceberg_record {

logbased::BuiltStore build_store(std::string_view url, const logbased::run::CallSettings& /*settings*/, size_t lanes,
                                 const platform::CancelToken& cancel) {
    const std::optional<std::string> region = run_context::settings().credentials.aws_region;
    return {logbased::dest_iceberg::IceStore::connect(
                url, region ? std::optional<std::string_view>(*region) : std::nullopt, cancel),
            lanes};
}

using Sizing = logbased::run::Sizing;
using logbased::InParts;
// Changes from PostgreSQL sources only. A transaction too big to hold comes
// in parts into one unit; rows whose images lack unchanged TOAST values are
// read back from the source. A watermark alone is a metadata commit that
// changes the table's properties, not a snapshot; each still costs the
// catalog a commit, so a quiet follow stores one less often.
constexpr ChangeStoreOps kChangeStore{.build = &build_store,
                                      .sizing = {Sizing::Window::Shared, Sizing::Lanes::One},
                                      .load_orders_by_key = false,
                                      .takes_binlog = false,
                                      .pg_type_fit = nullptr,
                                      .computes_generated = false,
                                      .keeps_zero_dates = false,
                                      .text_holds_nul = true,
                                      .takes_binary_values = false,
                                      .reads_back = true,
                                      .applies_in_parts = InParts::Always,
                                      .applies_parts_in_place = false,
                                      .marks_alone_cost = true,
                                      .unit_spans_tables = false,
                                      .keeps_identity = true};

const scheme::Record kRecord{.name = "iceberg",
                             .rank = 7,
                             .title = "Iceberg",
                             .dest_ops = &kDestOps<IceTo>,
                             .change_store = &kChangeStore};
const scheme::Registrar kRegistered(kRecord);

}  // namespace iceberg_record
}  // namespace quarry::schemes
