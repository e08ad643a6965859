// The s3 scheme's record and its destination adapter.

#include "core/schemes/s3.h"

#include <memory>
#include <utility>

#include "core/common/run_context.h"
#include "core/common/scheme.h"
#include "core/sink/s3/s3_conn.h"
#include "core/sink/s3/s3_sink.h"

namespace quarry::schemes {
namespace {

// The URL's bucket, prefix, endpoint and credentials; the region falls back
// to AWS_REGION. No request is sent.
sink::s3::S3Conn parse_url(std::string_view url) {
    const std::optional<std::string> region = run_context::settings().credentials.aws_region;
    return sink::s3::S3Conn::parse(url, region ? std::optional<std::string_view>(*region) : std::nullopt);
}

// A multi-table call's S3 destination: one parsed connection whose copies
// share the HTTP client.
struct S3Shared final : SharedDest {
    explicit S3Shared(sink::s3::S3Conn c) : conn(std::move(c)) {}
    sink::s3::S3Conn conn;
};

}  // namespace

MemModel S3To::mem_model(const TransferOptions& /*opts*/) { return kFileModel; }

std::unique_ptr<sink::Sink> S3To::connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                          const platform::CancelToken& /*cancel*/) {
    return sink::s3::S3Sink::bind(parse_url(url), table, cfg.run, cfg.knobs.row_group);
}

std::unique_ptr<SharedDest> S3To::shared(std::string_view url, const SinkCfg& /*cfg*/,
                                         const platform::CancelToken& /*cancel*/) {
    return std::make_unique<S3Shared>(parse_url(url));
}

std::unique_ptr<sink::Sink> S3To::bind(SharedDest& shared, std::string_view table, const SinkCfg& cfg) {
    return sink::s3::S3Sink::bind(static_cast<S3Shared&>(shared).conn.clone(), table, cfg.run, cfg.knobs.row_group);
}

namespace s3_record {

const scheme::Record kRecord{.name = "s3", .rank = 6, .title = "S3", .dest_ops = &kDestOps<S3To>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace s3_record
}  // namespace quarry::schemes
