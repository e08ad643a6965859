#pragma once
// A read's batches through the Arrow C stream interface.
//
// Ownership (see platform/arrow_c.h for the interface's own rules):
// - `export_stream` returns a stream record allocated with the C allocator.
//   Its holder frees the record's memory with std::free; what the record
//   points to (the read's handle, the column copy, the last error text) is
//   freed by the record's `release`, which also cancels the read whether or
//   not every batch was taken.
// - Every schema `get_schema` writes owns its child records, and each child
//   its own texts; every array `get_next` writes owns its column buffers
//   (moved out of the batch, never copied). Both stay valid after the
//   stream's release, and each is freed by its own `release`. A child moved
//   out of a schema or an array keeps what it points to until its own
//   release; the parent then frees only its record.
// - After a failure `get_next` returns EIO and `get_last_error` gives the
//   error's display text; the stream keeps failing with it on later calls.
// - `get_next` waits for a batch in slices and asks `interrupted` between
//   them (on the consumer's thread); a true answer cancels the read and the
//   call fails with EINTR.

#include <vector>

#include "core/api/read.h"
#include "core/wire/codec/arrowcol.h"
#include "platform/arrow_c.h"

namespace quarry::read {

// The stream record over a running read; never null (allocation failure throws).
[[nodiscard]] ArrowArrayStream* export_stream(ReadHandle handle, ReadHandle::Interrupted interrupted = {});

// The struct schema of `fields` into `out`.
void export_schema(const std::vector<ArrowField>& fields, ArrowSchema* out);

// The batch as a struct array into `out`, taking its buffers.
void export_batch(wire::arrowcol::ArrowBatch batch, ArrowArray* out);

}  // namespace quarry::read
