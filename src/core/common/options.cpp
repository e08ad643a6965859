#include "core/common/options.h"

#include "core/common/error.h"

namespace quarry {

Mode parse_mode(std::string_view text) {
    if (text == "replace") return Mode::Replace;
    if (text == "append") return Mode::Append;
    if (text == "merge") return Mode::Merge;
    if (text == "log_based") return Mode::LogBased;
    std::string msg = "mode must be 'replace', 'append', 'merge' or 'log_based' (got '";
    msg.append(text);
    msg += "')";
    throw Error::invalid_input(std::move(msg));
}

std::string_view mode_name(Mode mode) noexcept {
    switch (mode) {
        case Mode::Replace: return "Replace";
        case Mode::Append: return "Append";
        case Mode::Merge: return "Merge";
        case Mode::LogBased: return "LogBased";
    }
    return "Replace";
}

std::string_view mode_keyword(Mode mode) noexcept {
    switch (mode) {
        case Mode::Replace: return "replace";
        case Mode::Append: return "append";
        case Mode::Merge: return "merge";
        case Mode::LogBased: return "log_based";
    }
    return "replace";
}

}  // namespace quarry
