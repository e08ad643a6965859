#include "core/wire/codec/textrow.h"

#include <stdexcept>

#include "core/wire/codec/leb128.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgcopy.h"

namespace quarry::wire::textrow {
namespace {

TextEnc::Mode mode_of(LaneDialect dialect) {
    switch (dialect) {
        case LaneDialect::BinaryCopy: return TextEnc::Mode::BinaryCopy;
        case LaneDialect::RowBinary: return TextEnc::Mode::RowBinary;
        case LaneDialect::MySqlText: return TextEnc::Mode::Text;
        case LaneDialect::PgText: break;
    }
    throw std::logic_error("text cells are never encoded for a PG text lane");
}

}  // namespace

TextEnc::TextEnc(LaneDialect dialect) : mode_(mode_of(dialect)) {}

void TextEnc::cell(size_t index, std::string_view text, std::string& out) const {
    switch (mode_) {
        case Mode::BinaryCopy:
            if (text.empty()) {
                out.append("\xff\xff\xff\xff", 4);
            } else {
                pgcopy::field(text, out);
            }
            return;
        case Mode::RowBinary:
            if (text.empty()) {
                out.push_back('\x01');
            } else {
                out.push_back('\x00');
                append_leb128(out, text.size());
                out.append(text);
            }
            return;
        case Mode::Text:
            if (index != 0) out.push_back('\t');
            if (text.empty()) {
                out += "\\N";
            } else {
                mytsv::tsv_escape(text, out);
            }
            return;
    }
}

void TextEnc::open(std::string& out) const {
    if (mode_ == Mode::BinaryCopy) pgcopy::header(out);
}

void TextEnc::begin_row(size_t width, std::string& out) const {
    if (mode_ == Mode::BinaryCopy) pgcopy::tuple_start(static_cast<int16_t>(width), out);
}

void TextEnc::end_row(std::string& out) const {
    if (mode_ == Mode::Text) out.push_back('\n');
}

void TextEnc::close(std::string& out) const {
    if (mode_ == Mode::BinaryCopy) pgcopy::trailer(out);
}

}  // namespace quarry::wire::textrow
