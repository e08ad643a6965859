#pragma once
// What the files of a window's apply to a MySQL table share: how their
// statements name the table's columns and match two aliases' keys, the type
// a column's values carry, and the room a key load's text starts with. Each
// statement spells a column list and a key match the same way wherever it
// is built, so the working copy, the residue and the apply meet on one text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/dialect.h"
#include "core/logbased/layout.h"

namespace quarry::logbased::dest_my {

inline constexpr size_t kKeyBuffer = 1 << 20;

using dialect::mysql::my_ident;

inline uint32_t type_at(const Layout& layout, size_t i) {
    return i < layout.type_ids.size() ? layout.type_ids[i] : 0;
}

// The table's columns as a list.
inline std::string column_list(const Layout& layout) {
    std::string columns;
    for (const auto& c : layout.columns) columns += (columns.empty() ? "" : ", ") + my_ident(c);
    return columns;
}

// The match of two aliases' keys.
inline std::string keys_equal(const Layout& layout, std::string_view a, std::string_view b) {
    std::string out;
    for (const auto& k : layout.key_columns)
        out += (out.empty() ? "" : " AND ") + std::string(a) + "." + my_ident(k) + " = " + std::string(b) + "." +
               my_ident(k);
    return out;
}

}  // namespace quarry::logbased::dest_my
