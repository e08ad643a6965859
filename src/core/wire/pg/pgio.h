#pragma once
// The buffered halves of a connection, under the names the PostgreSQL client
// has always used for them; they live in the platform layer, shared with the
// MySQL client.

#include "platform/stream_buffer.h"

namespace quarry::wire::walsender {

using ByteBuf = platform::RecvBuf;
using platform::ReadBuffer;
using platform::WriteBuffer;

}  // namespace quarry::wire::walsender
