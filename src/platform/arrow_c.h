#pragma once
// The Arrow C data interface and C stream interface records, as the Arrow
// project publishes them (a stable C ABI: any consumer that speaks it can
// import what the engine exports without linking an Arrow library).
//
// Ownership, as the interface defines it and as the engine's export keeps it:
// - Every record carries its own `release` callback; a record whose `release`
//   is null is released (or, for a stream's get_next, marks the end).
// - The consumer owns every record it receives and calls its `release`
//   exactly once; afterwards it must not read the record's buffers.
// - A consumer may move a record (struct copy, then set the source's
//   `release` to null). A parent's release then sees a released child and
//   frees only the child's record, never its data.
// - A producer's release frees what `private_data` owns and sets `release`
//   to null; calling it on a released record does nothing.
// - Schemas and arrays the engine hands out own all their memory: they stay
//   valid after the stream that produced them is released.
// - The engine allocates records and their private data with the C
//   allocator (malloc and free), so any holder can free a record's memory.
// The field layouts below must not change: they are the ABI.

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

// get_schema and get_next return 0 or an errno value; get_next signals the
// end of the stream by a released `out` (null `release`). get_last_error's
// text is valid until the next call on the stream or its release. Calls on
// one stream must not run concurrently.
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
