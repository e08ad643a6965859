#pragma once
// Engine errors as host exceptions, and the exception type LockedError.

#include <exception>
#include <new>
#include <string_view>

#include "binding/py.h"
#include "core/common/error.h"

namespace quarry::binding {

// The process's one LockedError type (created on first use), borrowed; null
// with the host error set when the type could not be created.
[[nodiscard]] PyObject* locked_error_type();

// Sets the host exception of an engine error: Locked as LockedError
// "locked: {}", Connect, Transfer and Cancelled as RuntimeError with their
// display texts, InvalidInput as ValueError with the bare message
// (MemoryError when there is no memory for the text).
void to_py(const Error& error) noexcept;

// Sets the host exception for an internal fault of the engine (an exception
// that is not an engine Error).
void panic_to_py(std::string_view what) noexcept;

// The body of a host function, which returns a new reference or null with
// the host exception set; no C++ exception leaves it, since one that
// reached the host would end the process: an engine Error becomes its host
// exception, std::bad_alloc MemoryError, any other SystemError.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const Error& e) {
        to_py(e);
    } catch (const std::exception& e) {
        panic_to_py(e.what());
    } catch (...) {
        panic_to_py("unknown exception");
    }
    return nullptr;
}

}  // namespace quarry::binding
