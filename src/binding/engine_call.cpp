#include "binding/engine_call.h"

#include <chrono>

#include "core/common/run_context.h"
#include "platform/task.h"

namespace quarry::binding {

namespace {

// How long the calling thread waits for the engine between two looks at the
// host's signals: short enough that Ctrl-C feels immediate.
constexpr std::chrono::milliseconds kSignalSlice{50};

}  // namespace

Waited wait_for_engine(const std::function<void(const platform::CancelToken&)>& body) {
    const platform::CancelToken run;
    // The call's settings are read here, with the interpreter lock held, so
    // no other Python thread changes the environment while they are read; the
    // engine's thread and every thread it spawns inherit them, and with them
    // the call's token that a signal cancels below.
    const run_context::Scope context(run_context::build(run));
    platform::Task<> engine =
        platform::Task<>::spawn(run, [&body](const platform::CancelToken& cancel) { body(cancel); });
    bool signalled = false;
    for (;;) {
        bool ended = false;
        Py_BEGIN_ALLOW_THREADS
        ended = engine.wait_for(kSignalSlice);
        Py_END_ALLOW_THREADS
        if (ended) break;
        // Signal handlers run here, on the main thread, with the lock held;
        // on other threads this finds nothing to do.
        if (PyErr_CheckSignals() < 0) {
            signalled = true;
            run.cancel();
            break;
        }
    }
    // The handler's exception waits in this thread's state while the engine
    // cleans up. Every clean-up has a time limit, so the wait ends; it too is
    // spent in slices, and a further signal abandons the clean-up at once.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    if (signalled) {
        PyErr_Fetch(&type, &value, &traceback);
        for (;;) {
            bool ended = false;
            Py_BEGIN_ALLOW_THREADS
            ended = engine.wait_for(kSignalSlice);
            Py_END_ALLOW_THREADS
            if (ended) break;
            if (PyErr_CheckSignals() < 0) {
                // The first signal's exception is the one raised.
                PyErr_Clear();
                run.abandon();
            }
        }
    }
    platform::TaskResult<void> joined = platform::TaskResult<void>::of_value({});
    Py_BEGIN_ALLOW_THREADS
    joined = engine.join();
    Py_END_ALLOW_THREADS
    if (signalled) {
        PyErr_Restore(type, value, traceback);
        return Waited::HostError;
    }
    if (!joined.ok()) {
        // The body catches everything, so only a thread that never started gets here.
        to_py(Error::transfer(joined.error().reason.empty() ? std::string("the engine's thread failed")
                                                            : joined.error().reason));
        return Waited::HostError;
    }
    return Waited::Ended;
}

}  // namespace quarry::binding
