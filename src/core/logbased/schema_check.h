#pragma once
// Whether a followed table's columns at the source still match its columns at
// the destination. A change the apply cannot carry (a column added, dropped
// or renamed, a type or modifier changed, the table created anew) refuses
// the window before anything of the table is applied: following on would
// store wrong values or fail later on the destination's raw error. Both
// change sources (pgoutput relation messages, binlog table maps) check
// through here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace quarry::logbased {

// One column of a destination table as its catalogue reports it.
struct DestColumn {
    std::string name;
    uint32_t type_oid = 0;  // PostgreSQL destinations; 0 where types are not comparable
    int32_t typmod = -1;
    std::string type_text;   // how the destination names the type, for the message
    bool generated = false;  // computed by the destination: the stream never carries it
    bool not_null = false;   // the destination takes no NULL in it
    // A NULL put into it is stored as a value of the destination's own,
    // with no error (MySQL: sink/my/null_fill.h).
    bool fills_null = false;
    // The collation it compares text under, where the destination names one
    // (MySQL); none for a column that holds no text.
    std::optional<std::string> collation;
    // Its table as the destination's statements name it, where a refusal
    // prints a statement that changes the column (MySQL: `db`.`t`).
    std::string table;
};

// One key column of a member, and how the source tells two of its values
// apart: by their bytes (a PostgreSQL source; a MySQL source's binary string
// key), or under the collation of the MySQL source's column.
struct SourceKey {
    std::string name;
    std::optional<std::string> charset;    // the collation's character set
    std::optional<std::string> collation;  // none: the source compares bytes
    bool operator==(const SourceKey&) const = default;
};

// One column of the source table as a change message describes it.
struct SourceColumn {
    std::string_view name;
    uint32_t type_oid = 0;  // 0 where the source gives no comparable type
    int32_t typmod = -1;
};

// One column of a PostgreSQL source table, as its catalogue has it.
struct PgColumn {
    std::string name;
    uint32_t type_oid = 0;
    int32_t typmod = -1;
    std::string type_text;  // as format_type names it: "text", "character varying(500)"
    bool operator==(const PgColumn&) const = default;
};
// One of its key columns.
using PgKeyColumn = PgColumn;

// What no longer fits, as the refusal's middle part, and what to do about it.
struct Misfit {
    std::string what;
    std::string remedy = std::string(kApplyTheSameChange);
    bool operator==(const Misfit&) const = default;

    static constexpr std::string_view kApplyTheSameChange =
        "apply the same change at the destination, or clear the table's state and re-run to bootstrap it";
};

// How a destination whose column types are not PostgreSQL's tells whether a
// column of its own takes a PostgreSQL source column: whether `dest_type` is
// the type its bulk load makes of a column of the built-in type `type_oid`
// with `typmod`, or one that holds every value of it alike.
class PgTypeFit {
public:
    virtual ~PgTypeFit() = default;
    [[nodiscard]] virtual bool fits(uint32_t type_oid, int32_t typmod, std::string_view dest_type) const = 0;
    // What to say of `dest` where it does not take `source`: which side
    // differs from what, and the statement that makes the destination fit.
    // None where the destination has no more to say than the common text.
    [[nodiscard]] virtual std::optional<Misfit> misfit(const SourceColumn& /*source*/,
                                                       const DestColumn& /*dest*/) const {
        return std::nullopt;
    }
};

// How a refusal asks for a fresh load of a table where that load makes the
// table anew; a destination that cannot load into a table of other columns
// says otherwise (ChangeStore::refit_reload).
inline constexpr std::string_view kReloadRemedy = "clear the table's state and re-run to bootstrap it";

// `misfit` with the fresh load its remedy ends with (kReloadRemedy) asked
// for in the words `reload` instead.
[[nodiscard]] Misfit reload_by(Misfit misfit, std::string_view reload);

// What differs, first in source column order then in destination order;
// none when the destination can take the source's rows as they are. A
// column only the destination has is either dropped at the source or added
// at the destination, which nothing here can tell apart: both are named,
// with the one remedy that serves either. Types are compared only where both sides give a built-in
// PostgreSQL type (the same id on every server), or the source a built-in
// type and `fit` the destination's view of it.
[[nodiscard]] std::optional<Misfit> column_change(std::span<const SourceColumn> source,
                                                  std::span<const DestColumn> dest, const PgTypeFit* fit = nullptr);

// How the checks' messages name a column: column "{name}".
[[nodiscard]] std::string column_named(std::string_view name);

// Transfer "log_based: {table}: {what} — {remedy}".
[[nodiscard]] Error schema_changed(std::string_view table, const Misfit& misfit);

}  // namespace quarry::logbased
