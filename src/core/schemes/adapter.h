#pragma once
// What a record's adapters are written in: the pipeline's adapter forms
// (dispatch.h) and the types they take, named here as the records name them.

#include "core/pipeline/dispatch.h"

namespace quarry::schemes {

using pipeline::MemModel;
using pipeline::dispatch::DestOptions;
using pipeline::dispatch::kDatabaseModel;
using pipeline::dispatch::kDestOps;
using pipeline::dispatch::kFileModel;
using pipeline::dispatch::kIcebergMergeModel;
using pipeline::dispatch::kSourceOps;
using pipeline::dispatch::SharedDest;
using pipeline::dispatch::SinkCfg;

}  // namespace quarry::schemes
