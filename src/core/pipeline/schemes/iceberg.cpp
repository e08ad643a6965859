// The iceberg scheme's record.

#include "core/common/scheme.h"
#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {
namespace {

const scheme::Record kRecord{.name = "iceberg",
                             .dest_ops = &kDestOps<IceTo>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace
}  // namespace quarry::pipeline::dispatch
