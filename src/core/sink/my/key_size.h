#pragma once
// How much of MySQL's index a primary key takes, counted as the server counts
// it when it builds the key: each part at the most bytes a value of its
// column can take (a text column its characters times the widest character
// of its character set, the length bytes left out), the parts added up. An
// InnoDB table of the default row format (DYNAMIC) takes a key of at most
// 3072 bytes: a longer one fails the key's build with ERROR 1071, which for a
// load comes once every row has been staged.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarry::sink::mysql {

// The most bytes InnoDB takes for one key.
inline constexpr uint32_t kKeyLimit = 3072;

// The bytes one key part of a column declared `type` takes ("VARCHAR(500)",
// "int(11) unsigned", "varchar(20) CHARACTER SET latin1 COLLATE
// latin1_swedish_ci"); a text type without a character set takes utf8mb4's,
// the one every table a load makes has. None for a type no key takes whole
// (TEXT, BLOB, JSON) and for one this does not size.
[[nodiscard]] std::optional<uint32_t> key_part_bytes(std::string_view type);

// The characters each of a key's text parts may keep (in utf8mb4) so that,
// beside other parts of `fixed` bytes, the key fits kKeyLimit: `chars` the
// parts' lengths now (none: unbounded). Only the longest are shortened, each
// to the same length. None when no length would fit.
[[nodiscard]] std::optional<std::vector<uint32_t>> fitting_lengths(uint32_t fixed,
                                                                   std::span<const std::optional<uint32_t>> chars);

}  // namespace quarry::sink::mysql
