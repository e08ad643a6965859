#pragma once
// Engine calls from host functions: the engine runs on a thread of its own
// while the calling thread waits with the interpreter lock released, in short
// slices, looking at the host's signals between them with the lock held. A
// signal handler that raises (KeyboardInterrupt for Ctrl-C) cancels the run:
// its thread is joined, the run cleans up after itself, and the handler's
// exception is what the host function raises. No host object is touched off
// the calling thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "binding/errors.h"
#include "binding/py.h"
#include "core/common/error.h"
#include "platform/cancel.h"

namespace quarry::binding {

enum class Waited : uint8_t {
    Ended,      // the run ended by itself; no host exception is set
    HostError,  // a host exception is set: a signal handler's, or the engine thread did not start
};

// Runs `body` with a fresh run token on a thread of its own and waits for it
// as described above. Called with the interpreter lock held; returns with it
// held, after the thread has been joined.
[[nodiscard]] Waited wait_for_engine(const std::function<void(const platform::CancelToken&)>& body);

// Runs `work(cancel)` through wait_for_engine. Returns its result, or none
// with a host exception set: the engine's error as its host exception
// (MemoryError for std::bad_alloc), or the signal's exception when a signal
// cancelled the run. A result that the run produced although a signal came
// (the cancel arrived after the commit) stands, and the signal's exception
// is dropped.
template <class Work>
auto engine_call(Work&& work) -> std::optional<std::invoke_result_t<Work&, const platform::CancelToken&>> {
    using Value = std::invoke_result_t<Work&, const platform::CancelToken&>;
    std::optional<Value> value;
    std::optional<Error> error;
    std::optional<std::string> panic;
    bool out_of_memory = false;
    const Waited waited = wait_for_engine([&](const platform::CancelToken& cancel) {
        try {
            value.emplace(work(cancel));
        } catch (const Error& e) {
            error.emplace(e);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        } catch (const std::exception& e) {
            panic.emplace(e.what());
        } catch (...) {
            panic.emplace("unknown exception");
        }
    });
    if (waited == Waited::HostError) {
        if (value) PyErr_Clear();
        return value;
    }
    if (error) to_py(*error);
    if (panic) panic_to_py(*panic);
    if (out_of_memory) PyErr_NoMemory();
    return value;
}

}  // namespace quarry::binding
