#pragma once
// The answer of a loader that takes whole COPY OUT messages (a framed lane):
// how far it consumed them and what stopped it.

#include <cstddef>
#include <cstdint>

namespace quarry::sink {

// What a framed send found where it stopped consuming.
struct FramedAnswer {
    enum class Next : uint8_t {
        NeedMore = 0,     // the bytes end inside a message: present them again with more
        Control = 1,      // a message other than CopyData begins at the consumed position
        PayloadLeft = 2,  // a row runs past the end of its CopyData message, whose last
                          // `left` payload bytes the caller forwards with `send`
    };
    size_t consumed = 0;
    Next next = Next::NeedMore;
    uint64_t left = 0;  // PayloadLeft only
};

}  // namespace quarry::sink
