#include "core/common/error.h"

#include <cstdio>

namespace quarry {

namespace {

std::string_view display_prefix(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Locked: return "locked: ";
        case ErrorKind::Connect: return "connect: ";
        case ErrorKind::Transfer: return "transfer: ";
        case ErrorKind::InvalidInput: return "invalid input: ";
        case ErrorKind::Cancelled: return "cancelled: ";
    }
    return "transfer: ";
}

}  // namespace

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    display_.reserve(display_prefix(kind_).size() + message_.size());
    display_.append(display_prefix(kind_));
    display_.append(message_);
}

std::string Error::display() const { return display_; }

std::string Error::debug() const {
    std::string out(error_kind_name(kind_));
    out += "(\"";
    for (unsigned char c : message_) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\")";
    return out;
}

Error Error::wrap(std::string_view context) const {
    std::string wrapped;
    wrapped.reserve(context.size() + 2 + message_.size());
    wrapped.append(context);
    wrapped.append(": ");
    wrapped.append(message_);
    Error out(kind_, std::move(wrapped));
    out.reload_ = reload_;
    return out;
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Locked: return "Locked";
        case ErrorKind::Connect: return "Connect";
        case ErrorKind::Transfer: return "Transfer";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::Cancelled: return "Cancelled";
    }
    return "Transfer";
}

}  // namespace quarry
