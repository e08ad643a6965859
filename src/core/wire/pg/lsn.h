#pragma once
// PostgreSQL log positions in their text form: the upper and lower 32 bits in
// upper-case hexadecimal without leading zeros, joined by "/" (16/B374D848).

#include <cstdint>
#include <string>
#include <string_view>

namespace quarry::wire {

[[nodiscard]] std::string lsn_to_string(uint64_t position);
// Throws Error::Transfer "bad LSN '{text}'". Each part may carry one leading
// "+" and leading zeros; a part wider than 32 bits is refused, since merging
// its bits would resume a stream at a position nobody wrote.
[[nodiscard]] uint64_t lsn_from_string(std::string_view text);

}  // namespace quarry::wire
