/*
 * Gives loaders that take neither framed input nor recycle buffers their defaults, so they need
 * not override these methods.
 */
#include "core/lane/loader.h"

namespace quarry::sink {

bool Loader::framed_capable() const { return false; }

FramedAnswer Loader::send_framed(std::span<const uint8_t>, const platform::CancelToken&) {
    throw Error::transfer("send_framed on a loader that is not framed_capable");
}

std::optional<std::string> Loader::spare_buffer() { return std::nullopt; }

}  // namespace quarry::sink
