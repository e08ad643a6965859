#pragma once
// The block codecs of Avro object container files: "null" (blocks as they
// are), "deflate" (raw RFC 1951 data, no zlib header) and "zstandard".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/byte_buf.h"

namespace quarry::platform::avro {

enum class Codec : uint8_t { Null, Deflate, Zstandard };

// The codec's name in a file header.
[[nodiscard]] std::string_view codec_name(Codec codec) noexcept;
// The codec a header names; nothing for a codec this reader does not take.
[[nodiscard]] std::optional<Codec> codec_from_name(std::string_view name) noexcept;

// The largest block a reader inflates: blocks come from outside, and a small
// compressed block could otherwise claim any amount of memory.
inline constexpr size_t kMaxBlockBytes = size_t{64} << 20;

// Appends the compressed form of `in` to `out` (Deflate or Zstandard).
void compress(Codec codec, std::span<const uint8_t> in, ByteBuf& out);
// Replaces `out` with the decompressed form of `in` (Deflate or Zstandard);
// malformed data or more than kMaxBlockBytes is an AvroError.
void decompress(Codec codec, std::span<const uint8_t> in, ByteBuf& out);

}  // namespace quarry::platform::avro
