/*
 * Undoes the backslash escapes of one text COPY field, copying the runs between backslashes whole
 * and translating each escaped character by a switch.
 */
#include "core/wire/codec/pgtext.h"

#include <cstring>

namespace quarry::wire::pgtext {

void unescape_into(std::string_view field, std::string& out) {
    const char* p = field.data();
    const char* end = p + field.size();
    while (p < end) {
        const auto* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
        if (bs == nullptr) {
            out.append(p, end);
            return;
        }
        out.append(p, bs);
        if (bs + 1 == end) {
            out.push_back('\\');
            return;
        }
        char c = bs[1];
        switch (c) {
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'v': c = '\v'; break;
            default: break;
        }
        out.push_back(c);
        // Steps over both bytes, so the second backslash of a pair cannot open another escape: two
        // backslashes and an n give one backslash and an n.
        p = bs + 2;
    }
}

}  // namespace quarry::wire::pgtext
