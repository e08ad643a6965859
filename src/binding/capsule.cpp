// The read object (the host's class PgRead, for a read of any source) and
// the capsule export of its Arrow C stream.
//
// The stream record has exactly one holder responsible for its memory at any
// time: the read object until `__arrow_c_stream__`, then the capsule. A consumer
// that imports the stream moves the record out (its copy in the capsule is
// left released) and releases its own copy when done; the capsule's
// destructor then frees only the record's memory. A read object or capsule that
// is dropped while its record is still live releases it, which cancels the
// read.

#include "binding/capsule.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/errors.h"
#include "core/api/read_export.h"
#include "platform/arrow_c.h"

namespace quarry::binding {

namespace {

constexpr const char* kCapsuleName = "arrow_array_stream";

struct ReadState {
    ArrowArrayStream* stream = nullptr;  // none once exported
    std::vector<std::string> names;
};

struct ReadObject {
    PyObject_HEAD
    ReadState* state;
};

ReadState& state_of(PyObject* self) { return *reinterpret_cast<ReadObject*>(self)->state; }

void release_and_free(ArrowArrayStream* stream) {
    if (stream == nullptr) return;
    if (stream->release != nullptr) stream->release(stream);
    std::free(stream);
}

void stream_capsule_destructor(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    release_and_free(stream);
}

void read_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::unique_ptr<ReadState> state(reinterpret_cast<ReadObject*>(self)->state);
    if (state) release_and_free(std::exchange(state->stream, nullptr));
    state.reset();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* read_columns(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        const ReadState& state = state_of(self);
        PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(state.names.size())));
        for (size_t i = 0; i < state.names.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_str(state.names[i]).release());
        }
        return list.release();
    });
}

PyObject* read_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"requested_schema", nullptr};
        PyObject* requested = nullptr;  // accepted and not used: the stream has one schema
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__", const_cast<char**>(kwlist),
                                         &requested)) {
            return nullptr;
        }
        ArrowArrayStream* stream = std::exchange(state_of(self).stream, nullptr);
        if (stream == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "read stream already consumed");
            return nullptr;
        }
        PyObject* capsule = PyCapsule_New(stream, kCapsuleName, stream_capsule_destructor);
        if (capsule == nullptr) {
            // Nobody else can reach the record now: release it, which cancels the read.
            release_and_free(stream);
            return nullptr;
        }
        return capsule;
    });
}

PyMethodDef kReadMethods[] = {
    {"columns", read_columns, METH_NOARGS,
     "columns($self)\n--\n\nColumn names, for repr/debug without consuming the stream."},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS, "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kReadSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(read_dealloc)},
    {Py_tp_methods, kReadMethods},
    {0, nullptr},
};

PyType_Spec kReadSpec = {"_quarry.PgRead", sizeof(ReadObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kReadSlots};

// Created once per process, like LockedError.
PyObject* g_read_type = nullptr;

// The interpreter's main thread, the only one on which its signal handlers
// run; 0 until the first read asks.
std::atomic<unsigned long> g_main_thread{0};

// Called with the interpreter lock held.
void note_main_thread() {
    if (g_main_thread.load() != 0) return;
    PyRef threading(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) PyErr_Clear();
    g_main_thread.store(id);
}

// A signal handler's exception caught while a stream waited, until the
// interpreter raises it again. Touched only with the interpreter lock held.
struct Held {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
Held g_held;

// A pending call: raises the held exception in the interpreter's own flow,
// where a signal's exception would have been raised.
int raise_held(void* /*unused*/) {
    if (g_held.type == nullptr) return 0;
    PyErr_Restore(std::exchange(g_held.type, nullptr), std::exchange(g_held.value, nullptr),
                  std::exchange(g_held.traceback, nullptr));
    return -1;
}

// Asked between the slices of a stream's wait for a batch. On the main
// thread the host's signal handlers run here, with the interpreter lock
// taken for the moment: one that raises (KeyboardInterrupt for Ctrl-C) stops
// the read. The consumer that called get_next then fails with its own error
// for the stopped stream, and the handler's exception is raised right after,
// as soon as the interpreter runs again: it cannot travel through the
// consumer, whose own error would replace it. Other threads (a consumer's
// workers) never take the lock here, so a consumer that waits for them while
// holding it cannot deadlock.
bool host_signal_raised() {
    const unsigned long main = g_main_thread.load();
    if (main == 0 || PyThread_get_thread_ident() != main) return false;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0;
    if (raised) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (g_held.type == nullptr && Py_AddPendingCall(&raise_held, nullptr) == 0) {
            g_held = {type, value, traceback};
        } else {
            // One is held already, or the queue is full: the signal itself is
            // delivered again instead.
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            if (g_held.type == nullptr) (void)PyErr_SetInterruptEx(SIGINT);
        }
    }
    PyGILState_Release(gil);
    return raised;
}

}  // namespace

PyObject* read_type() {
    return once(g_read_type, [] { return PyType_FromSpec(&kReadSpec); });
}

PyObject* new_read(read::ReadHandle handle) {
    std::unique_ptr<ReadState> state;
    try {
        state = std::make_unique<ReadState>();
        state->names.reserve(handle.fields().size());
        for (const read::ArrowField& f : handle.fields()) state->names.push_back(f.name);
        note_main_thread();
        state->stream = read::export_stream(std::move(handle), &host_signal_raised);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(read_type());
    PyObject* self = type == nullptr ? nullptr : type->tp_alloc(type, 0);
    if (self == nullptr) {
        release_and_free(state->stream);
        return nullptr;
    }
    reinterpret_cast<ReadObject*>(self)->state = state.release();
    return self;
}

}  // namespace quarry::binding
