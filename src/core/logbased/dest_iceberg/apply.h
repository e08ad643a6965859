#pragma once
// One member table's part of a window turned into an Iceberg window commit:
// the final row images as one Parquet data file and every key the window
// rewrites or removes as one equality-delete file, staged in the member's
// unit; the unit's close commits both with the member's watermark in one
// snapshot.
//
// The window's cells arrive as PostgreSQL text; each column rides the lane
// the bulk load wrote it in (its Parquet type), so a window's rows read
// back exactly as a full load of the same rows would. Every value is
// encoded before anything is stored, so a cell that does not parse leaves
// the table as it was.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/plan.h"
#include "core/logbased/applied.h"
#include "core/logbased/dest_iceberg/store.h"
#include "core/logbased/resolve.h"
#include "core/logbased/window.h"
#include "core/sink/iceberg/iceberg_schema.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_iceberg {

// The lane a PostgreSQL column of type `oid` rides when its Iceberg field is
// `field`: integers as 8-byte longs, numeric only as a decimal field, the
// text family, json and jsonb as strings. InvalidInput "… can't ride the
// iceberg parquet lane …" for a type without a lane (bytea, time,
// interval, arrays, enums, and every type not named here), "… schema drift …" for a
// field of another type, asking for a fresh load (refit_reload of `table`,
// which is named with its namespace).
[[nodiscard]] Delivered lane_of(std::string_view table, std::string_view column, uint32_t oid,
                                const sink::iceberg::Type& field);

// What encode_cell throws for a text that does not parse on its lane: why,
// without the table and column, which the caller adds (bad_cell).
struct Unparsed {
    std::string why;
    // A value of the source's column as it is now that the field, made from
    // what the column was, cannot hold: the column was widened since.
    bool widened = false;
};

// How a refusal asks for a fresh load of the table `qualified` ("{namespace}.
// {table}") whose fields no longer fit the source's columns: a load into a
// table of other columns is refused, so the table goes first, and its state
// with it.
[[nodiscard]] std::string refit_reload(std::string_view qualified);

// Appends the binary COPY field of the text cell `text` of a column of type
// `oid` on the lane `lane` (as lane_of gives it); `Unparsed` for a text that
// does not parse, and then `out` may hold part of the field.
void encode_cell(std::string_view text, uint32_t oid, const Delivered& lane, std::string& out);

// The Transfer error of a cell that does not parse on its lane.
[[nodiscard]] Error bad_cell(std::string_view table, std::string_view column, std::string_view why);

// The integer of a key cell: an optional sign and decimal digits, nothing
// else, within 64 bits. None otherwise.
[[nodiscard]] std::optional<int64_t> parse_int_key(std::string_view text) noexcept;

// The refusal of a source key an Iceberg replica cannot be keyed by: more or
// less than one column, or a column of a type other than an integer, text,
// varchar or uuid (`key_types`: the columns' PostgreSQL type ids).
[[nodiscard]] Error key_refusal(std::span<const std::string> key_columns, std::span<const uint32_t> key_types);
// Whether a key column of type `oid` can key an Iceberg replica.
[[nodiscard]] bool key_kind_known(uint32_t oid) noexcept;

// Stages `part` (nullptr: the table had no change in the window) of the
// table `dest_table` in `unit`; returns the event count and the mark at
// `position`. `binary`: the window's cells are binary values, refused. Rows
// whose images lack unchanged TOAST values are read back from `source_table`
// through `source`; without a source such a window is refused.
[[nodiscard]] Applied apply_unit(IceUnit& unit, std::string_view dest_table, std::string_view source_id,
                                 const TableWindow<Collapsed>* part, uint64_t position, bool binary,
                                 std::string_view source_table, const resolve::Source* source,
                                 const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_iceberg
