#pragma once
// The columns of a file destination's lanes (S3, Cloud Storage): the names
// and delivered types the encoders take, checked against what the Parquet
// lane can carry.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/plan.h"

namespace quarry::sink {

struct FileColumns {
    std::vector<std::string> names;
    std::vector<Delivered> kinds;
};

// The first n columns, n the smaller of the plan's and the lane's counts.
// With `parquet`, a column the Parquet lane cannot encode throws
// InvalidInput naming it, its type and the cast, followed by `other_remedy`
// (e.g. " or use format=csv"); the first such column in plan order.
[[nodiscard]] FileColumns file_columns(const TablePlan& plan, const Lane& lane, bool parquet,
                                       std::string_view other_remedy);

// A cast of column `c` to text in the source's own SQL, for a refusal to
// suggest in a source view: for MySQL types "BIN(c)" of a bit (its text would
// be the raw bytes) and "CAST(c AS CHAR)" of any other; else "c::text".
[[nodiscard]] std::string text_cast(TypeDialect types, const ColumnPlan& c);

}  // namespace quarry::sink
