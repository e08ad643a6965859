/*
 * Turns engine errors and internal faults into the pending Python exception. to_py picks the
 * exception type from the error's kind and panic_to_py uses SystemError; both pass their text to
 * set_error. The LockedError type is made on first use and kept in one process-wide cell.
 */
#include "binding/errors.h"

#include <string>

namespace quarry::binding {

namespace {

constexpr const char* kLockedDoc =
    "Another quarry run already holds this destination table.\n"
    "\n"
    "A subclass of RuntimeError, so `except RuntimeError` keeps working — but a\n"
    "scheduler that wants to back off can branch on THIS instead of matching the\n"
    "message, which is the whole reason the engine keeps `locked` as its own error\n"
    "variant. Raised at prepare, before a row moves: the destination is untouched.";

// Filled through once() and never released here, so callers can borrow it.
PyObject* g_locked_error = nullptr;

void set_error(PyObject* type, std::string_view text) {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    // The failed decode has already set its own exception, which stands.
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    // PyErr_SetObject takes its own reference, so this one must go.
    Py_DECREF(message);
}

}  // namespace

PyObject* locked_error_type() {
    return once(g_locked_error, [] {
        return PyErr_NewExceptionWithDoc("_quarry.LockedError", kLockedDoc, PyExc_RuntimeError, nullptr);
    });
}

void to_py(const Error& error) noexcept {
    try {
        switch (error.kind()) {
            case ErrorKind::Locked: {
                PyObject* type = locked_error_type();
                // A null type means its creation failed and left an exception set.
                if (type != nullptr) set_error(type, error.display());
                return;
            }
            case ErrorKind::Connect:
            case ErrorKind::Transfer:
            // A cancel the host asked for through a signal raises the signal's
            // own exception instead (see engine_call); one that reaches here
            // came from inside the engine and reads like any other failed run.
            case ErrorKind::Cancelled: set_error(PyExc_RuntimeError, error.display()); return;
            case ErrorKind::InvalidInput: set_error(PyExc_ValueError, error.message()); return;
        }
        // Every case above returns, so this serves only a kind value outside the list.
        set_error(PyExc_RuntimeError, error.display());
    } catch (...) {
        PyErr_NoMemory();
    }
}

void panic_to_py(std::string_view what) noexcept {
    try {
        set_error(PyExc_SystemError, "quarry engine panicked: " + std::string(what));
    } catch (...) {
        PyErr_NoMemory();
    }
}

}  // namespace quarry::binding
