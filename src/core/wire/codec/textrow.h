#pragma once
// Cells that arrive as plain text (CSV files, spreadsheet tabs) written into
// the lane dialect the destination negotiated. Every cell travels as text;
// an empty cell is NULL.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/plan.h"

namespace quarry::wire::textrow {

class TextEnc {
public:
    enum class Mode : uint8_t {
        BinaryCopy = 0,  // int32 length and the bytes; NULL as length -1
        RowBinary = 1,   // Nullable(String): marker 0, LEB128 length, the bytes; NULL as marker 1
        Text = 2,        // MySQL text: tab-separated, escaped, NULL as \N
    };

    // Binary COPY, RowBinary or MySQL text; PG text lanes are never offered
    // by the text sources, and asking for one is a programming error.
    explicit TextEnc(LaneDialect dialect);

    [[nodiscard]] Mode mode() const noexcept { return mode_; }

    // A lane is open(), then per row begin_row(), a cell() per column and
    // end_row(), then close(): the encoder owns every byte of framing.
    // Starts the lane: the header in binary COPY mode, nothing otherwise.
    void open(std::string& out) const;
    // Starts a row of `width` cells (the tuple's field count in binary COPY).
    void begin_row(size_t width, std::string& out) const;
    // Appends one cell; `index` is its position in the row (a separator
    // precedes every cell but the first in text mode).
    void cell(size_t index, std::string_view text, std::string& out) const;
    // Ends a row: the newline in text mode, nothing otherwise.
    void end_row(std::string& out) const;
    // Ends the lane: the trailer in binary COPY mode, nothing otherwise.
    void close(std::string& out) const;

private:
    Mode mode_;
};

}  // namespace quarry::wire::textrow
