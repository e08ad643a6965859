// What the records' layer hands to the layers below it when the library
// loads: log_based runs a member's full load through the pipeline's
// single-table path without including it.

#include "core/logbased/bootstrap.h"
#include "core/pipeline/dispatch.h"

namespace quarry::pipeline::dispatch {
namespace routes_record {

const logbased::run::BulkLoadRegistrar kBulkLoad(&single);

}  // namespace routes_record
}  // namespace quarry::pipeline::dispatch
