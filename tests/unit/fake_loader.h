#pragma once
// Loaders and lane bodies for the pipe tests: loaders that record every call
// in a shared journal and fail, panic or block as a test scripts them.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/lane/pipe.h"
#include "core/sink/sink.h"
#include "error_text.h"
#include "platform/queue.h"
#include "scoped_env.h"

namespace quarry::testing {

// Every loader call of one test, in the order they happened.
class Journal {
public:
    void add(std::string event) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
    }
    [[nodiscard]] std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    [[nodiscard]] bool has(std::string_view event) const {
        std::lock_guard lock(mu_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    [[nodiscard]] size_t count_prefix(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        return std::count_if(events_.begin(), events_.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

// A gate a loader call waits at until the test pushes a token into it.
using Gate = platform::BoundedQueue<int>;

struct LoaderScript {
    uint64_t finish_rows = 0;
    std::optional<Error> finish_error;
    std::string finish_panic;                // non-empty: finish throws std::runtime_error with it
    std::string abort_panic;                 // non-empty: abort throws std::runtime_error with it
    std::optional<std::string> abort_wraps;  // abort answers the reason wrapped with this context
    std::optional<Error> send_error;         // every send fails with it
    // Sends go into this queue, if any, which the test drains (or not).
    std::shared_ptr<platform::BoundedQueue<std::string>> queue;
    bool framed = false;                // send_framed consumes whole 4-byte frames
    std::shared_ptr<Gate> send_gate;    // each send waits here before it returns
    std::shared_ptr<Gate> finish_gate;  // finish waits here first
};

// Journal lines: "L<id> send <bytes>", "L<id> sent", "L<id> send cancelled",
// "L<id> finish", "L<id> abort <reason in display form>".
class FakeLoader final : public sink::Loader {
public:
    static inline std::atomic<int> live{0};

    FakeLoader(int id, Journal& journal, LoaderScript script) : id_(id), journal_(journal), script_(std::move(script)) {
        ++live;
    }
    ~FakeLoader() override { --live; }

    void send(std::string buf, const platform::CancelToken& cancel) override {
        journal_.add(tag() + "send " + std::to_string(buf.size()));
        if (script_.send_error) throw *script_.send_error;
        const bool passed =
            (!script_.queue || script_.queue->push(std::move(buf), cancel) == platform::QueueStatus::Ok) &&
            (!script_.send_gate || script_.send_gate->pop(cancel).has_value());
        if (!passed) {
            journal_.add(tag() + "send cancelled");
            throw Error::transfer("fake loader: send cancelled");
        }
        journal_.add(tag() + "sent");
    }

    bool framed_capable() const override { return script_.framed; }

    sink::FramedAnswer send_framed(std::span<const uint8_t> frames, const platform::CancelToken& cancel) override {
        if (!script_.framed) return Loader::send_framed(frames, cancel);
        if (script_.send_error) throw *script_.send_error;
        return {frames.size() - frames.size() % 4, sink::FramedAnswer::Next::NeedMore, 0};
    }

    uint64_t finish(const platform::CancelToken& cancel) override {
        journal_.add(tag() + "finish");
        if (script_.finish_gate) (void)script_.finish_gate->pop(cancel);
        if (!script_.finish_panic.empty()) throw std::runtime_error(script_.finish_panic);
        if (script_.finish_error) throw *script_.finish_error;
        return script_.finish_rows;
    }

    Error abort(Error reason) override {
        journal_.add(tag() + "abort " + reason.display());
        if (!script_.abort_panic.empty()) throw std::runtime_error(script_.abort_panic);
        if (script_.abort_wraps) return reason.wrap(*script_.abort_wraps);
        return reason;
    }

private:
    std::string tag() const { return "L" + std::to_string(id_) + " "; }

    int id_;
    Journal& journal_;
    LoaderScript script_;
};

// A lane body given as a function of its pipe, the table's spans and the token.
class FnBody final : public PipeBody {
public:
    using Fn = std::function<RowTally(Pipe&, const Spans&, const platform::CancelToken&)>;
    FnBody(Fn fn, Spans spans) : fn_(std::move(fn)), spans_(std::move(spans)) {}
    RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override { return fn_(pipe, spans_, cancel); }

private:
    Fn fn_;
    Spans spans_;
};

// Hands lane i the i-th function (bodies are built in lane order).
inline BodyFactory bodies_of(std::vector<FnBody::Fn> fns) {
    auto shared = std::make_shared<std::vector<FnBody::Fn>>(std::move(fns));
    auto next = std::make_shared<size_t>(0);
    return [shared, next](const Spans& spans) { return std::make_unique<FnBody>(shared->at((*next)++), spans); };
}

// Sets QUARRY_DEBUG (or unsets it for nullptr) for the scope of a test.
class DebugEnv : public ScopedEnv {
public:
    explicit DebugEnv(const char* value) : ScopedEnv("QUARRY_DEBUG", value) {}
};

}  // namespace quarry::testing
