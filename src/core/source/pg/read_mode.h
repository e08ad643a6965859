#pragma once
// How a PostgreSQL lane worker turns each span's COPY data into the lane's
// wire form: the lane's read mode, and the per-span state that the COPY
// bytes are pushed through in whatever pieces they arrive.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/pgmytsv.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::source {

// The read mode of every worker of one table, chosen from the lane's form.
struct PgReadMode {
    // One binary COPY stream for the whole lane: one header, the tuples of
    // every span, one trailer.
    struct Binary {};
    // Each span's COPY data as the server sent it, handed to a loader that
    // takes raw protocol messages when it can (the read path's).
    struct Framed {};
    // ClickHouse RowBinary rows; one encoding per lane column.
    struct RowBinary {
        std::vector<wire::rowbinary::RbColumn> columns;
    };
    // MySQL tab-separated lines; one rendering per lane column.
    struct MyTsv {
        std::vector<wire::pgmytsv::MyColumn> columns;
    };
    // PostgreSQL text COPY bytes as the server sends them.
    struct Text {};

    using Variant = std::variant<Binary, Framed, RowBinary, MyTsv, Text>;
    Variant mode;

    // Statements of this mode ask for text COPY; every other mode reads binary COPY.
    [[nodiscard]] bool text() const noexcept { return std::holds_alternative<Text>(mode); }
};

// One span's state: made once the server has accepted the span's COPY,
// dropped when it ends.
class SpanState {
public:
    // Binary: header and trailer stripped; RowBinary and MyTsv: transcoded;
    // Framed and Text: passed through.
    [[nodiscard]] static SpanState for_mode(const PgReadMode& mode);

    // Appends the lane-form bytes of the next piece of the span's COPY data
    // (any length) to `out`; never removes bytes from `out`.
    void push(std::string_view bytes, std::string& out);
    // The span's data ended where it may: false for a binary stream cut
    // before its trailer (the worker's "pg binary COPY ended mid-stream").
    [[nodiscard]] bool complete() const noexcept;

private:
    struct Pass {};
    using State = std::variant<wire::pgcopy::Reframer, wire::rowbinary::Transcoder, wire::pgmytsv::Transcoder, Pass>;
    explicit SpanState(State state) : state_(std::move(state)) {}
    State state_;
};

}  // namespace quarry::source
