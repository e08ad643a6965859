#include "core/coord/tenure.h"

#include <algorithm>

namespace quarry::lease {

Error winding_down(std::span<const std::string> keys) {
    std::string joined;
    for (const auto& key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    return Error::locked(joined + ": the run is winding down");
}

void check_marks(std::span<const std::string> tables, std::span<const Watermark> marks) {
    for (const auto& mark : marks)
        if (std::find(tables.begin(), tables.end(), mark.dest_table) == tables.end())
            throw Error::transfer("internal: mark for unheld table " + mark.dest_table);
}

}  // namespace quarry::lease
