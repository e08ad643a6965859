#pragma once
// One lane's writer into a destination (`Loader`): the destination side of a
// lane's interface. Each destination's loaders implement it; the lanes' pipe
// drives it. Every operation that may wait on the network takes a cancel
// token and ends early, with an Error, once it fires. Failures are thrown as
// quarry::Error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/common/error.h"
#include "core/common/framed_answer.h"
#include "platform/cancel.h"

namespace quarry::sink {

// One lane's writer. It serves one pipe and is owned by it; the lane's worker
// ends it with exactly one of `finish` and `abort`, and drops it right after.
// A loader dropped without either (an undriven lane) must not commit what it
// was sent.
class Loader {
public:
    Loader() = default;
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    virtual ~Loader() = default;

    // Takes one buffer of lane bytes. May wait until the destination has
    // room: that wait is the lane's back-pressure, and the cancel ends it.
    virtual void send(std::string buf, const platform::CancelToken& cancel) = 0;

    // Whether the loader takes raw COPY OUT protocol messages through
    // `send_framed`. Default: no.
    [[nodiscard]] virtual bool framed_capable() const;
    // Takes the whole rows of the PostgreSQL COPY OUT messages at the start of
    // `frames` (raw backend messages, CopyData framing included, beginning at a
    // message boundary) and says how far it got and what stopped it. Only a
    // loader built for framed lanes accepts it; the default refuses with
    // "send_framed on a loader that is not framed_capable".
    [[nodiscard]] virtual FramedAnswer send_framed(std::span<const uint8_t> frames,
                                                   const platform::CancelToken& cancel);

    // An emptied buffer the loader is done with, for the sender to fill next
    // instead of allocating one. Never waits. Default: none.
    [[nodiscard]] virtual std::optional<std::string> spare_buffer();

    // Completes the lane's upload and joins whatever the loader started;
    // returns the rows it counted. Only after it returns is the lane's data in
    // the destination's staging.
    [[nodiscard]] virtual uint64_t finish(const platform::CancelToken& cancel) = 0;

    // Cancels the upload and whatever the loader started, never committing
    // what was sent, and returns the error to report for the lane (`reason`,
    // or a better one the loader knows). Returns rather than throws.
    [[nodiscard]] virtual Error abort(Error reason) = 0;
};

}  // namespace quarry::sink
