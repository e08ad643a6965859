#pragma once
// PostgreSQL binary send-format values rendered as the text PostgreSQL
// itself prints for them (DateStyle ISO, TimeZone UTC), so that a change
// stream read in binary yields the same texts as one read in text.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarry::wire::pgbindec {

// Appends the text of one non-NULL value of type `oid`. Refuses a value of
// the wrong length ("pgoutput binary: truncated value for type OID {}"), an
// unknown jsonb version or numeric sign word, and a type it has no renderer
// for; text already appended then stays and the caller abandons the row.
void render(uint32_t oid, std::string_view value, std::string& out);
// Whether render has a renderer for values of type `oid`.
[[nodiscard]] bool renders(uint32_t oid) noexcept;

enum class FloatWidth : uint8_t { Single, Double };

// A float in PostgreSQL's shortest round-trip form: "NaN", "Infinity",
// "1.5e-07", "0.0001", "123.456", "-0".
void push_float(FloatWidth width, double value, std::string& out);

// A date from days since 2000-01-01: "infinity", "-infinity", "2000-01-01",
// "0001-12-31 BC".
void date(int32_t days, std::string& out);
// A time of day from microseconds since midnight: "12:00:00", "12:00:00.5".
void time(int64_t micros, std::string& out);
// A timestamp from microseconds since 2000-01-01 00:00:00; with the zone
// flag the value is in UTC and "+00" follows the time.
void timestamp(int64_t micros, bool with_zone, std::string& out);
// YYYY-MM-DD of days since 2000-01-01 (a BC year as 1 - year); returns
// whether the date is BC, for the caller to add " BC" where it belongs.
bool push_date(int64_t days, std::string& out);

void push_int(int16_t v, std::string& out);
void push_int(int32_t v, std::string& out);
void push_int(int64_t v, std::string& out);

}  // namespace quarry::wire::pgbindec
