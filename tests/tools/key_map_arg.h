#pragma once
// The followed tables of a probe's command line: "public.t:id,public.u:a+b",
// each table with its key columns in key order.

#include <string>
#include <vector>

#include "core/logbased/layout.h"

namespace quarry::probe {

inline logbased::KeyMap parse_tables(const std::string& spec) {
    logbased::KeyMap out;
    size_t at = 0;
    while (at < spec.size()) {
        size_t comma = spec.find(',', at);
        std::string item = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? spec.size() : comma + 1;
        size_t colon = item.find(':');
        std::vector<std::string> keys;
        std::string rest = item.substr(colon + 1);
        for (size_t p = 0; p <= rest.size();) {
            size_t plus = rest.find('+', p);
            keys.push_back(rest.substr(p, plus == std::string::npos ? std::string::npos : plus - p));
            if (plus == std::string::npos) break;
            p = plus + 1;
        }
        out[item.substr(0, colon)] = keys;
    }
    return out;
}

}  // namespace quarry::probe
