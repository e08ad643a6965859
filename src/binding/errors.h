#pragma once
// Engine errors as host exceptions, and the exception type LockedError.

#include <string_view>

#include "binding/py.h"
#include "core/common/error.h"

namespace quarry::binding {

// The process's one LockedError type (created on first use), borrowed; null
// with the host error set when the type could not be created.
[[nodiscard]] PyObject* locked_error_type();

// Sets the host exception of an engine error: Locked as LockedError
// "locked: {}", Connect, Transfer and Cancelled as RuntimeError with their
// display texts, InvalidInput as ValueError with the bare message.
void to_py(const Error& error);

// Sets the host exception for an internal fault of the engine (an exception
// that is not an engine Error).
void panic_to_py(std::string_view what);

}  // namespace quarry::binding
