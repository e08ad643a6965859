#include "core/common/rfc3339.h"

#include <cstdio>

#include "core/common/civil_date.h"

namespace quarry {

std::variant<int64_t, std::string> rfc3339_micros_of(std::string_view text) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int used = 0;
    const std::string t(text);
    if (std::sscanf(t.c_str(), "%4u-%2u-%2u%*1[Tt ]%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
        used != 19 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return "input is not a date and time: " + t;
    size_t i = 19;
    int64_t frac = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        int digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (digits < 6) frac = frac * 10 + (t[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return "no digits after the point: " + t;
        if (digits > 9) return "more than 9 digits after the point: " + t;
        for (; digits < 6; ++digits) frac *= 10;
    }
    const std::string_view zone = std::string_view(t).substr(i);
    int64_t offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const int zh = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int zm = (zone[4] - '0') * 10 + (zone[5] - '0');
        offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return "no time zone: " + t;
    }
    const int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    return secs * 1000000 + frac;
}

}  // namespace quarry
