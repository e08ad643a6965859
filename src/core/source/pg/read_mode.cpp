#include "core/source/pg/read_mode.h"

#include "core/common/overloaded.h"
#include "core/common/progress.h"

namespace quarry::source {

SpanState SpanState::for_mode(const PgReadMode& mode) {
    return std::visit(Overloaded{
                          [](const PgReadMode::Binary&) { return SpanState(State(wire::pgcopy::Reframer())); },
                          [](const PgReadMode::RowBinary& m) {
                              return SpanState(State(std::in_place_type<wire::rowbinary::Transcoder>, m.columns));
                          },
                          [](const PgReadMode::MyTsv& m) {
                              return SpanState(State(std::in_place_type<wire::pgmytsv::Transcoder>, m.columns));
                          },
                          [](const auto&) { return SpanState(State(Pass{})); },
                      },
                      mode.mode);
}

void SpanState::push(std::string_view bytes, std::string& out) {
    std::visit(Overloaded{
                   [&](wire::pgcopy::Reframer& s) { s.push(bytes, out); },
                   [&](wire::rowbinary::Transcoder& s) {
                       // The rows completed so far count even when this piece fails.
                       struct Count {
                           wire::rowbinary::Transcoder& t;
                           ~Count() { progress::add_rows(t.take_tuples()); }
                       } count{s};
                       s.push(bytes, out);
                   },
                   [&](wire::pgmytsv::Transcoder& s) { s.push(bytes, out); },
                   [&](Pass&) { out.append(bytes); },
               },
               state_);
}

bool SpanState::complete() const noexcept {
    return std::visit(Overloaded{
                          [](const wire::pgcopy::Reframer& s) { return s.complete(); },
                          [](const wire::rowbinary::Transcoder& s) { return s.finished(); },
                          [](const wire::pgmytsv::Transcoder& s) { return s.finished(); },
                          [](const Pass&) { return true; },
                      },
                      state_);
}

}  // namespace quarry::source
