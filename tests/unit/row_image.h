#pragma once
// Row images for the change-model tests: text cells over one buffer, "~" for
// an unchanged-TOAST cell and "-" for NULL.

#include <optional>
#include <string>
#include <vector>

#include "core/wire/pg/pgoutput.h"

namespace quarry::testing {

inline wire::pgoutput::Tuple row_image(const std::vector<std::string>& cells) {
    namespace pgo = wire::pgoutput;
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        if (c == "~") {
            spans.push_back({pgo::CellKind::Unchanged, 0, 0});
        } else if (c == "-") {
            spans.push_back({pgo::CellKind::Null, 0, 0});
        } else {
            spans.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(c.size())});
            buf += c;
        }
    }
    return pgo::Tuple(std::move(spans), wire::SharedBytes::adopt(buf));
}

// The same image in one block with its cells, as the binary-log decoder makes it.
inline wire::pgoutput::Tuple packed_image(const std::vector<std::string>& cells) {
    const wire::pgoutput::Tuple apart = row_image(cells);
    return wire::pgoutput::Tuple::packed(apart.cells(), apart.buf().span());
}

// The same for values of any bytes ("-" and "~" included): none for NULL,
// kUnchangedMark for an unchanged-TOAST cell.
inline const std::string kUnchangedMark = "\x01U";

inline wire::pgoutput::Tuple cells_image(const std::vector<std::optional<std::string>>& cells) {
    namespace pgo = wire::pgoutput;
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        if (!c) {
            spans.push_back({pgo::CellKind::Null, 0, 0});
        } else if (*c == kUnchangedMark) {
            spans.push_back({pgo::CellKind::Unchanged, 0, 0});
        } else {
            spans.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(c->size())});
            buf += *c;
        }
    }
    return pgo::Tuple(std::move(spans), wire::SharedBytes::adopt(buf));
}

// What a bulk renderer says of an unchanged-TOAST cell, which the collapse
// of a window keeps from ever reaching it.
inline const std::string kUnchangedText = "log_based: unchanged-TOAST cell reached the bulk path — collapse bug";

}  // namespace quarry::testing
