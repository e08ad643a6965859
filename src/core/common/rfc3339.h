#pragma once
// Instants written as RFC 3339 texts, as web services answer them (a
// BigQuery timestamp, an object's modification time in a listing).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quarry {

// Microseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.f]Z" (or an offset
// "+HH:MM"), the fraction 1 to 9 digits of which the first six are kept; or
// why the text is none ("input is not a date and time: {}", …).
[[nodiscard]] std::variant<int64_t, std::string> rfc3339_micros_of(std::string_view text);

}  // namespace quarry
