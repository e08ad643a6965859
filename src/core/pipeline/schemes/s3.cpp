// The s3 scheme's record.

#include "core/common/scheme.h"
#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {
namespace {

const scheme::Record kRecord{.name = "s3",
                             .dest_ops = &kDestOps<S3To>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace
}  // namespace quarry::pipeline::dispatch
