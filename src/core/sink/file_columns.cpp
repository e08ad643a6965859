#include "core/sink/file_columns.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/common/error.h"
#include "core/wire/codec/parquet_mapping.h"

namespace quarry::sink {

FileColumns file_columns(const TablePlan& plan, const Lane& lane, bool parquet, std::string_view other_remedy) {
    FileColumns out;
    const size_t n = std::min(plan.columns.size(), lane.cols.size());
    for (size_t i = 0; i < n; ++i) {
        const ColumnPlan& c = plan.columns[i];
        if (parquet) {
            const std::optional<uint32_t> p =
                c.p && *c.p >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(*c.p)) : std::nullopt;
            // Files carry binary columns as they are: a Parquet binary column holds any bytes.
            if (!wire::parquet_col_ok(c.udt, p, wire::BinaryCols::Carried))
                throw Error::invalid_input("column " + c.name + " has type " + c.udt +
                                           " — the parquet lane can't encode it; cast it in a source view (e.g. " +
                                           text_cast(plan.types, c) + ")" + std::string(other_remedy));
        }
        out.names.push_back(c.name);
        out.kinds.push_back(lane.cols[i].delivered);
    }
    return out;
}

std::string text_cast(TypeDialect types, const ColumnPlan& c) {
    if (types != TypeDialect::MySql) return c.name + "::text";
    if (c.udt == "bit") return "BIN(" + c.name + ")";
    return "CAST(" + c.name + " AS CHAR)";
}

}  // namespace quarry::sink
