#pragma once
// The lane worker of the MySQL source: takes span statements from the
// table's queue until it is empty, reads each span's rows in the binary
// protocol, encodes every cell into the lane's wire form and hands buffers of
// at least the chunk size to the lane's loader.
//
// All lanes of a table read through one plane, chosen once before they start:
//  - the raw plane: one connection of the engine's own client per lane, each
//    span a prepared statement whose row packets are walked in place;
//  - the pooled plane: each span streamed through a connection of the source's
//    pool, held for that span only.
// Both hand the converters the same cells, so the plane never changes the data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/common/plan.h"
#include "core/lane/pipe.h"
#include "core/wire/codec/mycell.h"
#include "platform/my_pool.h"

namespace quarry::source {

// One lane's encoders, one entry per planned column, in the lane's form.
using MyEnc = std::variant<std::vector<wire::rowbinary::RbColumn>,  // RowBinary
                           std::vector<wire::mycell::PgKind>,       // binary COPY
                           std::vector<wire::mycell::TsvKind>>;     // MySQL text

// The encoders of `dialect` for the plan's columns. The probe admitted only
// columns every chooser takes; PG text is never asked of this source.
[[nodiscard]] MyEnc my_enc(const TablePlan& plan, LaneDialect dialect);
// The raw cell shapes of the plan's columns; none when a column has none.
[[nodiscard]] std::optional<std::vector<wire::mycell::ArKind>> my_kinds(const TablePlan& plan);

// The typed lanes' look at the date columns: a zero date (or a date with a
// zero month or day) has no value there and travels as NULL. Where the
// destination takes no NULL in the column, the run fails naming the table,
// the column and the row's key instead. The MySQL text lane keeps such dates
// as they are and looks at nothing.
struct ZeroDates {
    std::string table;                 // quoted
    std::vector<std::string> columns;  // quoted, one per planned column
    std::vector<uint8_t> dated;        // per column: 0 no dates, 1 dates, 2 datetimes or timestamps
    std::vector<uint8_t> refused;      // per column: 1 where the destination takes no NULL
    std::vector<uint8_t> no_nul;       // per column: 1 where the lane's text goes where no NUL character can
    std::vector<size_t> key;           // the key's columns, as planned positions
    std::vector<wire::mycell::TsvKind> key_kinds;

    // For the lane form `form` (never MySQL text), from the plan as the
    // destination left it.
    [[nodiscard]] static ZeroDates of(std::string quoted_table, const TablePlan& plan, LaneDialect form);
    [[nodiscard]] bool zero(size_t i, std::string_view cell) const {
        return dated[i] != 0 && wire::mycell::is_zero_date(cell);
    }
    [[nodiscard]] bool nul(size_t i, std::string_view cell) const {
        return no_nul[i] != 0 && cell.find('\0') != std::string_view::npos;
    }
    // The refusal of column `i`'s zero date or text with a NUL character
    // `cell`, in the row whose cells at the positions of `key` are `key_cells`.
    [[nodiscard]] Error refusal(size_t i, std::string_view cell, std::span<const wire::mycell::Cell> key_cells) const;
};

// Each reading session asks the server to wait this long for a stalled
// client before it drops the connection: a lane blocked by a slow
// destination is stalled as long as the destination takes. It reads its
// statements in MySQL's default dialect, as the pooled plane does.
inline constexpr std::string_view kReadSessionSql = "SET SESSION net_write_timeout = 86400, sql_mode = ''";

// Every span reads in a read-only transaction of its own, on either plane:
// a read's trusted filter cannot write, and each span sees one snapshot.
inline constexpr std::string_view kSpanBeginSql = "START TRANSACTION READ ONLY";
inline constexpr std::string_view kSpanEndSql = "COMMIT";

// Whether the raw plane can be used: one connection of the engine's own
// client on `url` opens and says goodbye. The reason it cannot otherwise.
[[nodiscard]] std::optional<std::string> raw_plane_declined(const std::string& url,
                                                            const platform::CancelToken& cancel);

class MyBody final : public PipeBody {
public:
    struct Fields {
        MyEnc encs;
        size_t chunk = 0;    // hand-off size in bytes
        bool debug = false;  // QUARRY_DEBUG: time the lane and say so at its end
        // The pooled plane: the source's pool.
        std::shared_ptr<const platform::MyPool> pool;
        // The raw plane: the source's URL and the cell shapes (set together).
        std::shared_ptr<const std::string> url;
        std::shared_ptr<const std::vector<wire::mycell::ArKind>> kinds;
        // The typed lanes' date columns.
        std::shared_ptr<const ZeroDates> zero_dates;
    };

    MyBody(Fields fields, Spans spans) : fields_(std::move(fields)), spans_(std::move(spans)) {}

    // The rows are the loader's count.
    [[nodiscard]] RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override;

private:
    Fields fields_;
    Spans spans_;
};

}  // namespace quarry::source
