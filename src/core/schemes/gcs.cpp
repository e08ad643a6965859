// The gcs scheme's record and its destination adapter.

#include "core/schemes/gcs.h"

#include <memory>
#include <utility>

#include "core/common/scheme.h"
#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/gcs/gcs_sink.h"

namespace quarry::schemes {
namespace {

// A multi-table call's Cloud Storage destination: one connection whose
// clones share the HTTP client, the key and the token.
struct GcsShared final : SharedDest {
    explicit GcsShared(sink::gcs::GcsConn c) : conn(std::move(c)) {}
    sink::gcs::GcsConn conn;
};

}  // namespace

MemModel GcsTo::mem_model(const TransferOptions& /*opts*/) { return kFileModel; }

// The URL's connection (its key file read, a first token fetched), then the
// table's destination over it.
std::unique_ptr<sink::Sink> GcsTo::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                           const platform::CancelToken& cancel) {
    return sink::gcs::GcsSink::bind(sink::gcs::GcsConn::parse(url, cancel), table, cfg.knobs.pipes, cfg.knobs.row_group,
                                    cfg.run);
}

std::unique_ptr<SharedDest> GcsTo::shared(std::string_view url, const SinkCfg& /*cfg*/,
                                          const platform::CancelToken& cancel) {
    return std::make_unique<GcsShared>(sink::gcs::GcsConn::parse(url, cancel));
}

std::unique_ptr<sink::Sink> GcsTo::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    return sink::gcs::GcsSink::bind(static_cast<GcsShared&>(shared).conn.clone(), table, cfg.knobs.pipes,
                                    cfg.knobs.row_group, cfg.run);
}

namespace gcs_record {

const scheme::Record kRecord{.name = "gcs", .rank = 5, .title = "Cloud Storage", .dest_ops = &kDestOps<GcsTo>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace gcs_record
}  // namespace quarry::schemes
