#pragma once
// From a CSV file's bytes to a table: its header, read from the start of the
// file, and its data records, written as rows of text cells in a lane form.
// Both take the bytes in chunks as they arrive, so no file is held whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/plan.h"
#include "core/source/csv_pump.h"
#include "core/wire/codec/textrow.h"

namespace quarry::source::csvfile {

// Reads a file's first record, its header. `path` names the file in messages.
class HeaderReader {
public:
    // Bytes that may arrive before the header record completes; the record
    // that completes in the chunk crossing the limit still counts.
    static constexpr size_t kLimit = 65536;

    explicit HeaderReader(std::string path);

    // The header once the chunks so far complete it; refuses (InvalidInput)
    // a header still open after more than kLimit bytes.
    [[nodiscard]] std::optional<std::vector<std::string>> feed(std::string_view chunk);
    // The bytes ended: the header (a last line without a line end), or the
    // refusal of a file that holds no record.
    [[nodiscard]] std::vector<std::string> end();

private:
    std::string path_;
    CsvPump pump_;
    size_t received_ = 0;
};

// Writes a file's data records as rows. The header is checked against the
// column names the table was planned with: a file that changed between the
// probe and this read would otherwise load into the wrong columns. A short
// record is padded with NULLs; a long one is refused (its extra fields would
// be lost). Buffers of at least `chunk` bytes go to `send` between whole rows;
// the binary COPY header opens the first and the trailer closes the last.
class RowWriter {
public:
    using Send = std::function<void(std::string buf)>;

    RowWriter(std::string path, std::vector<std::string> columns, LaneDialect dialect, uint64_t chunk, Send send);

    void feed(std::string_view chunk);
    // The bytes ended: writes the last rows and the stream's end; the number
    // of data records.
    [[nodiscard]] uint64_t finish();

private:
    void drain(bool at_end);
    void check_header(const CsvRecord& record) const;
    void hand_over();

    std::string path_;
    std::vector<std::string> columns_;
    wire::textrow::TextEnc enc_;
    uint64_t chunk_;
    Send send_;
    CsvPump pump_;
    std::string buf_;
    bool header_seen_ = false;
    uint64_t rows_ = 0;
};

}  // namespace quarry::source::csvfile
