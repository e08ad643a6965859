#pragma once
// The read object (the host's class PgRead, whatever the source): a running
// read's Arrow C stream, handed to the host once through `__arrow_c_stream__`
// in a capsule named "arrow_array_stream".

#include "binding/py.h"
#include "core/api/read.h"

namespace quarry::binding {

// The process's one read type (created on first use), borrowed; null with
// the host error set when it could not be created.
[[nodiscard]] PyObject* read_type();

// A new read object over the read; on failure the read is cancelled and null is
// returned with the host error set.
[[nodiscard]] PyObject* new_read(read::ReadHandle handle);

}  // namespace quarry::binding
