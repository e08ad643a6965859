// The clickhouse scheme's record.

#include "core/pipeline/schemes/clickhouse.h"

#include "core/common/scheme.h"

namespace quarry::pipeline::dispatch {

// The record below takes this function's address as a template argument; the shared result is
// const, so its holders can read the options but not change them.
std::shared_ptr<const DestOptions> ch_options(const TransferOptions& opts) {
    return std::make_shared<const ChOptions>(sink::ChDdl::from_opts(opts, true));
}

namespace {

constexpr std::string_view kAliases[] = {"clickhouse+https"};

const scheme::Record kRecord{.name = "clickhouse",
                             .aliases = kAliases,
                             .source_ops = &kSourceOps<ChFrom>,
                             .dest_ops = &kDestOpsWith<ChTo, &ch_options>};
// Keep this after kRecord: objects in one source file are initialised in order of definition.
const scheme::Registrar kRegistered(kRecord);

}  // namespace
}  // namespace quarry::pipeline::dispatch
