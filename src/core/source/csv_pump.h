#pragma once
// Incremental CSV reading: bytes arrive in chunks of any size, records come
// out whole, each one a view into buffers that are reused for the next.
//
// The dialect is fixed: "," between fields; a field may be enclosed in double
// quotes, inside which a doubled quote stands for one quote and commas and
// line breaks are data; a record ends at CR, LF or CR LF; a line with nothing
// on it gives no record. A UTF-8 byte order mark at the very start of the
// stream is an encoding marker, not data, and is dropped.
//
// Input outside that dialect is read the common way (as Python's csv module
// reads it without its strict flag), so no file is refused here:
//   - text after a closing quote belongs to the same field ("ab"cd -> abcd);
//   - a quote inside an unquoted field is an ordinary byte (a"b -> a"b);
//   - a quoted field still open at the end of the data ends there, with
//     everything after its opening quote, line breaks included.
//
// Nothing is allocated per record: the buffers only grow, by doubling, when
// one record's bytes or one step's field ends do not fit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarry::source::csvfile {

// What ended one step of the reader.
enum class CsvStepEnd : uint8_t {
    InputEmpty,  // every input byte was consumed and the record is not complete yet
    OutputFull,  // a field byte had no room in the output
    EndsFull,    // a field end had no room in the ends
    Record,      // a record was completed
    End,         // the data has ended (an empty input at a record's start)
};

struct CsvStep {
    CsvStepEnd end = CsvStepEnd::InputEmpty;
    size_t consumed = 0;  // input bytes used
    size_t written = 0;   // output bytes written
    size_t ends = 0;      // field ends written
};

// The record-parsing state machine. It keeps no buffers: each step is given
// the input, the room for field bytes and the room for field ends, and says
// how much of each it used. Field ends count from the start of the record's
// field bytes across all steps of that record, so each step must be offered
// the output after the bytes already written. An empty input is the end of
// the data.
class CsvReader {
public:
    [[nodiscard]] CsvStep step(std::span<const char> in, std::span<char> out, std::span<size_t> ends);

private:
    enum class State : uint8_t { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted };
    State state_ = State::RecordStart;
    size_t record_bytes_ = 0;  // field bytes of the current record written so far
};

// One record: its field bytes, quotes removed, and the end of each field.
// Field i runs from ends[i - 1] (0 for the first) to ends[i]; there is at
// least one field. Valid until the pump's next `next_record`.
struct CsvRecord {
    std::string_view bytes;
    std::span<const size_t> ends;

    [[nodiscard]] size_t size() const noexcept { return ends.size(); }
    [[nodiscard]] std::string_view field(size_t i) const noexcept {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        return bytes.substr(from, ends[i] - from);
    }
};

// Turns one file's bytes into records. Serves one file from start to end.
// The caller's loop: `next_record(false)` until none, `feed` the next chunk,
// repeat; when the bytes end, `next_record(true)` until none.
class CsvPump {
public:
    CsvPump();

    // Appends a chunk; drops the input already consumed first.
    void feed(std::string_view chunk);
    // The next complete record, or none: more input is needed (at_end false)
    // or the data has ended (at_end true). A record split across chunks is
    // returned by the call in which it completes; the last record, when no
    // line break follows it, only with at_end true.
    [[nodiscard]] std::optional<CsvRecord> next_record(bool at_end);

    // The current buffer sizes, for tests and benchmarks of the growth rule.
    [[nodiscard]] size_t output_size() const noexcept { return output_.size(); }
    [[nodiscard]] size_t ends_scratch_size() const noexcept { return ends_scratch_.size(); }
    [[nodiscard]] size_t input_capacity() const noexcept { return input_.capacity(); }

private:
    std::vector<char> input_;
    size_t consumed_ = 0;
    std::vector<char> output_;
    size_t out_len_ = 0;
    std::vector<size_t> ends_;
    std::vector<size_t> ends_scratch_;
    CsvReader reader_;
    bool handed_out_ = false;
    bool bom_checked_ = false;
};

}  // namespace quarry::source::csvfile
