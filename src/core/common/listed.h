#pragma once
// Names put in a sentence: "a", "a and b", "a, b and c".

#include <string>

namespace quarry {

template <class Items>
[[nodiscard]] std::string listed(const Items& items) {
    std::string out;
    size_t i = 0;
    for (const auto& item : items) {
        if (i > 0) out += i + 1 == std::size(items) ? " and " : ", ";
        out += item;
        ++i;
    }
    return out;
}

}  // namespace quarry
