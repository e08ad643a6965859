// The mysql scheme's record.

#include "core/common/scheme.h"
#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {
namespace {

const scheme::Record kRecord{
    .name = "mysql", .default_port = 3306, .source_ops = &kSourceOps<MyFrom>, .dest_ops = &kDestOps<MyTo>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace
}  // namespace quarry::pipeline::dispatch
