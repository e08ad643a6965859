#include "core/wire/codec/numeric_view.h"

namespace quarry::wire {

void append_4digits(uint16_t v, std::string& out) {
    const char buf[4] = {static_cast<char>('0' + v / 1000), static_cast<char>('0' + v / 100 % 10),
                         static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
    out.append(buf, 4);
}

void append_fraction(const NumericView& n, uint32_t scale, std::string& out) {
    if (scale == 0) return;
    out.push_back('.');
    int64_t i = int64_t{n.weight} + 1;  // the group of 10000^-1
    for (uint32_t left = scale; left > 0; ++i) {
        if (left >= 4) {
            append_4digits(n.digit(i), out);
            left -= 4;
        } else {
            char buf[4];
            const uint16_t v = n.digit(i);
            buf[0] = static_cast<char>('0' + v / 1000);
            buf[1] = static_cast<char>('0' + v / 100 % 10);
            buf[2] = static_cast<char>('0' + v / 10 % 10);
            out.append(buf, left);
            left = 0;
        }
    }
}

}  // namespace quarry::wire
