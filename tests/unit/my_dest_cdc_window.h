/*
 * Builds the cells and table layouts that replica window tests need, resolving key column names to
 * positions in the column list.
 */
#pragma once
// Parts of replica windows built by hand for the MySQL apply suites.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/logbased/layout.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::testing {

inline wire::pgoutput::Cell val(std::string text) { return wire::SharedBytes::adopt(std::move(text)); }

inline std::shared_ptr<logbased::Layout> layout(std::vector<std::string> cols, std::vector<uint32_t> types,
                                                std::vector<std::string> key) {
    auto l = std::make_shared<logbased::Layout>();
    l->columns = std::move(cols);
    l->type_ids = std::move(types);
    l->key_columns = std::move(key);
    // Columns {id, v} with key {v} give key_idx {1}. A name not among the columns gets
    // columns.size(), so list every key there.
    for (const auto& k : l->key_columns)
        l->key_idx.push_back(
            static_cast<size_t>(std::find(l->columns.begin(), l->columns.end(), k) - l->columns.begin()));
    return l;
}

}  // namespace quarry::testing
