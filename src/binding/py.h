#pragma once
// The CPython API as the binding uses it, and an owned reference.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

namespace quarry::binding {

// Thrown once a Python exception is set; the host function returns nullptr.
struct PyErrorSet {};

// Owns one reference; releases it when it goes.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) noexcept : obj_(owned) {}
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(obj_); }

    [[nodiscard]] PyObject* get() const noexcept { return obj_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// A new reference, or throws PyErrorSet when the host could not make it.
inline PyRef checked(PyObject* owned) {
    if (owned == nullptr) throw PyErrorSet{};
    return PyRef(owned);
}

// A str of UTF-8 text; bytes that are not UTF-8 become U+FFFD, so an engine
// text never turns into a decoding error of its own.
inline PyRef to_str(std::string_view text) {
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The process's one object in `cell`, made by `make` (a new reference or
// null with the host error set) on first use; borrowed. Used with the
// interpreter lock held. Making an object may run host code that lets
// another thread in first: its object is kept and the later one dropped, so
// every module object of the process gets the same one.
template <class Make>
PyObject* once(PyObject*& cell, Make&& make) {
    if (cell == nullptr) {
        PyObject* made = make();
        if (made == nullptr) return nullptr;
        if (cell == nullptr) {
            cell = made;
        } else {
            Py_DECREF(made);
        }
    }
    return cell;
}

}  // namespace quarry::binding
