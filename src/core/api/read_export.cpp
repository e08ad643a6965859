#include "core/api/read_export.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace quarry::read {

namespace {

using wire::arrowcol::ArrowBatch;
using wire::arrowcol::FinishedCol;
using wire::arrowcol::Kind;
using wire::arrowcol::Layout;

// Objects behind `private_data` live in C-allocated memory, so that every
// record and what it owns comes from one allocator.
template <class T, class... Args>
T* c_new(Args&&... args) {
    void* mem = std::malloc(sizeof(T));
    if (mem == nullptr) throw std::bad_alloc();
    return ::new (mem) T(std::forward<Args>(args)...);
}

template <class T>
void c_delete(T* p) noexcept {
    if (p == nullptr) return;
    p->~T();
    std::free(p);
}

template <class T>
T* c_zeroed() {
    void* mem = std::calloc(1, sizeof(T));
    if (mem == nullptr) throw std::bad_alloc();
    return static_cast<T*>(mem);
}

// ---- schema ----

// The parent owns only its child records; each child owns its own texts, so
// a consumer may move a child out and release the parent first.
struct SchemaPrivate {
    std::vector<ArrowSchema*> children;
};

struct FieldPrivate {
    std::string format;
    std::string name;
};

const char* fixed_format(Kind kind) {
    switch (kind) {
        case Kind::Int16: return "s";
        case Kind::Int32: return "i";
        case Kind::Int64: return "l";
        case Kind::Float32: return "f";
        case Kind::Float64: return "g";
        case Kind::Bool: return "b";
        case Kind::Decimal: return nullptr;
        case Kind::Date: return "tdD";
        case Kind::TimestampUtc: return "tsu:UTC";
        case Kind::Timestamp: return "tsu:";
        case Kind::Text: return "u";
        case Kind::Binary: return "z";
    }
    return "u";
}

void release_field(ArrowSchema* schema) {
    if (schema == nullptr || schema->release == nullptr) return;
    c_delete(static_cast<FieldPrivate*>(schema->private_data));
    schema->release = nullptr;
}

void release_schema(ArrowSchema* schema) {
    if (schema == nullptr || schema->release == nullptr) return;
    if (schema->n_children > 0 && schema->children != nullptr) {
        for (int64_t i = 0; i < schema->n_children; ++i) {
            ArrowSchema* child = schema->children[i];
            if (child == nullptr) continue;
            if (child->release != nullptr) child->release(child);
            std::free(child);
        }
    }
    c_delete(static_cast<SchemaPrivate*>(schema->private_data));
    schema->release = nullptr;
}

// One field's record, owning its texts. A name holding a NUL cannot be
// written as a C text; it goes out empty.
ArrowSchema* export_field(const ArrowField& f) {
    const char* fixed = fixed_format(f.kind);
    auto* priv = c_new<FieldPrivate>();
    ArrowSchema* child = nullptr;
    try {
        priv->format = fixed != nullptr ? std::string(fixed)
                                        : "d:" + std::to_string(f.precision) + "," + std::to_string(f.scale);
        if (f.name.find('\0') == std::string::npos) priv->name = f.name;
        child = c_zeroed<ArrowSchema>();
    } catch (...) {
        c_delete(priv);
        throw;
    }
    child->format = priv->format.c_str();
    child->name = priv->name.c_str();
    child->metadata = nullptr;
    child->flags = f.nullable ? ARROW_FLAG_NULLABLE : 0;
    child->n_children = 0;
    child->children = nullptr;
    child->dictionary = nullptr;
    child->release = release_field;
    child->private_data = priv;
    return child;
}

// ---- arrays ----

struct ArrayPrivate {
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    std::optional<platform::ByteBuf> validity;
    platform::ByteBuf values;
    platform::ByteBuf bytes;
};

void release_array(ArrowArray* array) {
    if (array == nullptr || array->release == nullptr) return;
    if (array->children != nullptr && array->n_children > 0) {
        for (int64_t i = 0; i < array->n_children; ++i) {
            ArrowArray* child = array->children[i];
            if (child == nullptr) continue;
            if (child->release != nullptr) child->release(child);
            std::free(child);
        }
    }
    c_delete(static_cast<ArrayPrivate*>(array->private_data));
    array->release = nullptr;
}

int64_t null_count(const platform::ByteBuf& bits, uint64_t rows) {
    int64_t valid = 0;
    const uint64_t whole = rows / 8;
    for (uint64_t i = 0; i < whole; ++i) valid += __builtin_popcount(bits.data()[i]);
    if (rows % 8 != 0) valid += __builtin_popcount(bits.data()[whole] & ((1u << (rows % 8)) - 1));
    return static_cast<int64_t>(rows) - valid;
}

ArrowArray* export_col(FinishedCol col, uint64_t rows) {
    auto* priv = c_new<ArrayPrivate>();
    ArrowArray* child = nullptr;
    try {
        child = c_zeroed<ArrowArray>();
    } catch (...) {
        c_delete(priv);
        throw;
    }
    const bool varlen = col.layout == Layout::Text || col.layout == Layout::Binary;
    int64_t nulls = 0;
    if (col.validity) {
        nulls = null_count(*col.validity, rows);
        priv->validity = std::move(col.validity);
    }
    priv->values = std::move(col.values);
    priv->bytes = std::move(col.bytes);
    priv->buffers.reserve(3);
    priv->buffers.push_back(priv->validity ? priv->validity->data() : nullptr);
    priv->buffers.push_back(priv->values.data());
    if (varlen) priv->buffers.push_back(priv->bytes.data());
    child->length = static_cast<int64_t>(rows);
    child->null_count = nulls;
    child->offset = 0;
    child->n_buffers = varlen ? 3 : 2;
    child->buffers = priv->buffers.data();
    child->n_children = 0;
    child->children = nullptr;
    child->dictionary = nullptr;
    child->release = release_array;
    child->private_data = priv;
    return child;
}

// ---- stream ----

struct StreamState {
    StreamState(ReadHandle h, ReadHandle::Interrupted i)
        : handle(std::move(h)), interrupted(std::move(i)), fields(handle.fields()) {}
    ReadHandle handle;
    ReadHandle::Interrupted interrupted;
    std::vector<ArrowField> fields;
    std::optional<std::string> last_error;
};

StreamState* state_of(ArrowArrayStream* stream) { return static_cast<StreamState*>(stream->private_data); }

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    try {
        export_schema(state_of(stream)->fields, out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamState* state = state_of(stream);
    std::string failure;
    int code = EIO;
    try {
        std::optional<ArrowBatch> batch = state->handle.next_batch(state->interrupted);
        if (!batch) {
            std::memset(out, 0, sizeof *out);
            return 0;
        }
        export_batch(std::move(*batch), out);
        return 0;
    } catch (const Error& e) {
        failure = e.display();
        if (e.kind() == ErrorKind::Cancelled) code = EINTR;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::exception& e) {
        failure = "transfer: read failed: " + std::string(e.what());
    }
    if (failure.find('\0') != std::string::npos) {
        state->last_error.reset();
    } else {
        state->last_error = std::move(failure);
    }
    return code;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    const StreamState* state = state_of(stream);
    return state->last_error ? state->last_error->c_str() : nullptr;
}

void stream_release(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr) return;
    if (auto* state = state_of(stream)) {
        state->handle.cancel();
        c_delete(state);
    }
    stream->release = nullptr;
}

}  // namespace

void export_schema(const std::vector<ArrowField>& fields, ArrowSchema* out) {
    auto* priv = c_new<SchemaPrivate>();
    try {
        priv->children.reserve(fields.size());
        for (const ArrowField& f : fields) priv->children.push_back(export_field(f));
    } catch (...) {
        for (ArrowSchema* child : priv->children) {
            child->release(child);
            std::free(child);
        }
        c_delete(priv);
        throw;
    }
    out->format = "+s";
    out->name = nullptr;
    out->metadata = nullptr;
    out->flags = 0;
    out->n_children = static_cast<int64_t>(priv->children.size());
    out->children = priv->children.data();
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = priv;
}

void export_batch(ArrowBatch batch, ArrowArray* out) {
    auto* priv = c_new<ArrayPrivate>();
    try {
        priv->buffers.push_back(nullptr);
        priv->children.reserve(batch.columns.size());
        for (FinishedCol& col : batch.columns) priv->children.push_back(export_col(std::move(col), batch.rows));
    } catch (...) {
        for (ArrowArray* child : priv->children) {
            child->release(child);
            std::free(child);
        }
        c_delete(priv);
        throw;
    }
    out->length = static_cast<int64_t>(batch.rows);
    out->null_count = 0;
    out->offset = 0;
    out->n_buffers = 1;
    out->buffers = priv->buffers.data();
    out->n_children = static_cast<int64_t>(priv->children.size());
    out->children = priv->children.data();
    out->dictionary = nullptr;
    out->release = release_array;
    out->private_data = priv;
}

ArrowArrayStream* export_stream(ReadHandle handle, ReadHandle::Interrupted interrupted) {
    ArrowArrayStream* stream = c_zeroed<ArrowArrayStream>();
    try {
        stream->private_data = c_new<StreamState>(std::move(handle), std::move(interrupted));
    } catch (...) {
        std::free(stream);
        throw;
    }
    stream->get_schema = stream_get_schema;
    stream->get_next = stream_get_next;
    stream->get_last_error = stream_get_last_error;
    stream->release = stream_release;
    return stream;
}

}  // namespace quarry::read
