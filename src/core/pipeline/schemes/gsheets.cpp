// The gsheets scheme's record.

#include "core/common/scheme.h"
#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {
namespace {

const scheme::Record kRecord{.name = "gsheets", .source_ops = &kSourceOps<GsFrom>};
const scheme::Registrar kRegistered(kRecord);

}  // namespace
}  // namespace quarry::pipeline::dispatch
