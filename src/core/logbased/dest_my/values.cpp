/*
 * Converts the source's text values for a MySQL table and answers questions about the empty and
 * NULL values a window carries. A bound value passes through my_value; a load's rows pass through
 * RowLines, which renders them as the client library asks for bytes. Both paths test my_unholdable
 * before converting, so a refusal names its table and column. The flags from enum_errors_of are
 * indexed by layout column, and empty_values and empty_parts count against them.
 */
#include "core/logbased/dest_my/values.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/rowtext.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_my {

namespace {

// PostgreSQL type OIDs. A type not listed here is bound as its text, once that proves to be UTF-8.
constexpr uint32_t kBool = 16;
constexpr uint32_t kFloat4 = 700;
constexpr uint32_t kBytea = 17;
constexpr uint32_t kTimestamptz = 1184;
constexpr uint32_t kTimetz = 1266;

}  // namespace

std::pair<std::string, std::optional<std::string>> my_value(std::string_view text, uint32_t type_id,
                                                            std::string_view table, std::string_view column) {
    if (const std::optional<std::string_view> kind = my_unholdable(text, type_id))
        throw my_unholdable_error(table, column, *kind);
    switch (type_id) {
        case kFloat4:
            // Without a converted text the case breaks out, and the value goes on unchanged to the
            // UTF-8 check below.
            if (std::optional<std::string> single = my_float4_text(text)) return {"?", std::move(single)};
            break;
        case kBool: return {"?", std::string(text == "t" ? "1" : "0")};
        // The bytes travel as hex digits and the server turns them back, so no character set
        // conversion touches them.
        case kBytea: return {"UNHEX(?)", std::string(bytea_hex(text))};
        case kTimestamptz:
        case kTimetz: text = strip_utc_offset(text); break;
        default: break;
    }
    if (!platform::is_valid_utf8(text)) {
        throw Error::transfer("log_based: " + std::string(table) + "." + std::string(column) +
                              ": a text value is not valid UTF-8 — refusing the window rather than changing the "
                              "value");
    }
    return {"?", std::string(text)};
}

// Renders rows until at least buf.size() bytes wait, then hands over that many, even in mid-line.
// With a 10-byte buffer and 8-byte lines, the first call renders two lines, returns 10 bytes and
// leaves 6, which the next call sends first. Once rows and leftovers are used up it returns 0.
size_t RowLines::read(std::span<uint8_t> buf) {
    // What the last read left over is less than one line.
    lines_.erase(0, at_);
    at_ = 0;
    while (!refused_ && lines_.size() < buf.size() && next_ < rows_.size()) {
        // The end of the last complete line: a throw halfway through a row may leave part of one,
        // which the resize below cuts off.
        const size_t whole = lines_.size();
        try {
            // Runs before the rendering, which is given neither table nor column and could not
            // name them.
            named_refusal(rows_[next_]);
            render_my_row(rows_[next_], types_, lines_);
            ++next_;
        } catch (...) {
            // Written through the reference into the caller's pointer. Once set it also stops the
            // loop in later calls, while lines already rendered still go out.
            refused_ = std::current_exception();
            lines_.resize(whole);
        }
    }
    const size_t n = std::min(buf.size(), lines_.size());
    std::memcpy(buf.data(), lines_.data(), n);
    at_ = n;
    return n;
}

void RowLines::named_refusal(const wire::pgoutput::Tuple& row) const {
    for (size_t i = 0; i < row.size() && i < types_.size(); ++i) {
        const auto cell = row.cell(i);
        if (cell.kind != wire::pgoutput::CellKind::Value) continue;
        const std::string_view text(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size());
        if (const std::optional<std::string_view> kind = my_unholdable(text, types_[i]))
            throw my_unholdable_error(table_, i < columns_.size() ? columns_[i] : "?", *kind);
    }
}

std::vector<bool> enum_errors_of(const MyCatalog& catalog, const Layout& layout) {
    std::vector<bool> out(layout.columns.size(), false);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto it = catalog.find(layout.columns[i]);
        // A column the catalogue lacks stays false, so its empty values are not counted.
        out[i] = it != catalog.end() && dialect::mysql::empty_is_enum_error(it->second.type);
    }
    return out;
}

bool empty_value(const wire::pgoutput::CellView& cell) {
    return cell.kind == wire::pgoutput::CellKind::Value && cell.bytes.empty();
}

bool holds_empty(const Collapsed& body) {
    for (const wire::pgoutput::Tuple& row : body.rows)
        for (size_t i = 0; i < row.size(); ++i)
            if (empty_value(row.cell(i))) return true;
    for (const Key& key : body.deletes)
        if (std::any_of(key.begin(), key.end(), [](const std::string& part) { return part.empty(); })) return true;
    return false;
}

// Deleted keys are not searched: their parts are plain strings, which cannot express NULL.
bool holds_null(const Collapsed& body) {
    for (const wire::pgoutput::Tuple& row : body.rows)
        for (size_t i = 0; i < row.size(); ++i)
            if (row.cell(i).kind == wire::pgoutput::CellKind::Null) return true;
    const auto null = [](const Cells& cells) {
        return std::any_of(cells.begin(), cells.end(),
                           [](const wire::pgoutput::Cell& c) { return std::holds_alternative<wire::NullCell>(c); });
    };
    for (const ResidueOp& op : body.residue) {
        const bool found = std::visit(
            [&](const auto& o) {
                // Decided at compile time for each kind of change; one without a `cells` member
                // gives false.
                if constexpr (requires { o.cells; }) return null(o.cells);
                return false;
            },
            op);
        if (found) return true;
    }
    return false;
}

uint64_t empty_values(std::span<const wire::pgoutput::Tuple> rows, const std::vector<bool>& flags) {
    uint64_t n = 0;
    for (const wire::pgoutput::Tuple& row : rows)
        for (size_t i = 0; i < row.size() && i < flags.size(); ++i) n += flags[i] && empty_value(row.cell(i));
    return n;
}

uint64_t empty_parts(std::span<const std::string> key, const Layout& layout, const std::vector<bool>& flags) {
    uint64_t n = 0;
    // Part j belongs to layout column key_idx[j], not to column j. With key_idx {2, 0}, flags
    // {true, false, false} and two empty parts, the first looks up flags[2] and the second
    // flags[0], so the count is 1.
    for (size_t j = 0; j < key.size() && j < layout.key_idx.size(); ++j)
        n += layout.key_idx[j] < flags.size() && flags[layout.key_idx[j]] && key[j].empty();
    return n;
}

}  // namespace quarry::logbased::dest_my
