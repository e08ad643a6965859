#include "core/source/csv_rows.h"

#include <utility>

#include "core/common/error.h"
#include "core/source/csv_tables.h"

namespace quarry::source::csvfile {
namespace {

// Headroom past the hand-over size, so the row that crosses it rarely grows the buffer.
constexpr size_t kRowRoom = 65536;

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        if (!out.empty()) out += ',';
        out += t;
    }
    return out;
}

}  // namespace

HeaderReader::HeaderReader(std::string path) : path_(std::move(path)) {}

std::optional<std::vector<std::string>> HeaderReader::feed(std::string_view chunk) {
    received_ += chunk.size();
    pump_.feed(chunk);
    if (const auto record = pump_.next_record(false)) return row_strings(*record);
    if (received_ > kLimit)
        throw Error::invalid_input("'" + path_ + "': header row exceeds " + std::to_string(kLimit) + " bytes");
    return std::nullopt;
}

std::vector<std::string> HeaderReader::end() {
    if (const auto record = pump_.next_record(true)) return row_strings(*record);
    throw Error::invalid_input("'" + path_ + "' is empty — row 1 must hold the column names");
}

RowWriter::RowWriter(std::string path, std::vector<std::string> columns, LaneDialect dialect, uint64_t chunk, Send send)
    : path_(std::move(path)),
      columns_(std::move(columns)),
      enc_(dialect),
      chunk_(chunk == 0 ? 1 : chunk),
      send_(std::move(send)) {
    buf_.reserve(chunk_ + kRowRoom);
    enc_.open(buf_);
}

void RowWriter::feed(std::string_view chunk) {
    pump_.feed(chunk);
    drain(false);
}

uint64_t RowWriter::finish() {
    drain(true);
    if (!header_seen_)
        throw Error::invalid_input("'" + path_ +
                                   "' changed since it was probed (header now empty) — run the "
                                   "transfer again");
    enc_.close(buf_);
    if (!buf_.empty()) send_(std::move(buf_));
    buf_ = std::string();
    return rows_;
}

void RowWriter::check_header(const CsvRecord& record) const {
    const std::vector<std::string> header = row_strings(record);
    bool same = header.size() == columns_.size();
    if (same) {
        const TablePlan now = text_plan("github", path_, header);
        for (size_t i = 0; same && i < columns_.size(); ++i) same = now.columns[i].name == columns_[i];
    }
    if (!same)
        throw Error::invalid_input("'" + path_ + "' changed since it was probed (header now " + joined(header) +
                                   ") — run the transfer again");
}

void RowWriter::hand_over() {
    std::string full = std::move(buf_);
    buf_ = std::string();
    buf_.reserve(chunk_ + kRowRoom);
    send_(std::move(full));
}

void RowWriter::drain(bool at_end) {
    const size_t width = columns_.size();
    while (const auto record = pump_.next_record(at_end)) {
        if (!header_seen_) {
            check_header(*record);
            header_seen_ = true;
            continue;
        }
        const size_t n = record->size();
        if (n > width)
            throw Error::invalid_input("'" + path_ + "' record " + std::to_string(rows_ + 2) +
                                       " (header counted, blank lines not) has " + std::to_string(n) +
                                       " fields but the header has " + std::to_string(width) +
                                       " — fix the file (short rows pad with NULLs; a long row is refused, it "
                                       "would drop data)");
        enc_.begin_row(width, buf_);
        for (size_t j = 0; j < width; ++j) enc_.cell(j, j < n ? record->field(j) : std::string_view(), buf_);
        enc_.end_row(buf_);
        ++rows_;
        if (buf_.size() >= chunk_) hand_over();
    }
}

}  // namespace quarry::source::csvfile
