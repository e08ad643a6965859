/*
 * Turns captured row changes into one-line JSON rows for BigQuery staging tables, and builds the
 * SQL that casts those staged texts into the target columns' types. Staging fields are declared
 * STRING, so a value keeps its source text until `cast_expr_of` wraps it. `RowEncoder` works out
 * the field order and the escaped names once, then writes each upsert or delete by walking that
 * plan; the `push_` functions write single rows. The schema helpers read table JSON to find column
 * types and changes in them. `stage_members` runs the staging work, in parallel lanes if asked,
 * and `into_groups` sorts its results into the unit's statement groups and watermarks.
 */
#include "core/logbased/dest_bq/staging.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/common/error.h"
#include "core/common/progress_counters.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/logbased/rowtext.h"
#include "platform/byte_text.h"
#include "platform/join_set.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_bq {
namespace {

namespace pgo = wire::pgoutput;
using sink::bigquery::Json;

using Field = std::pair<std::string_view, std::string_view>;

// Source type ids that change how a value is handled: a bool picks its own cast templates in
// `cast_expr_of`, and a real is rewritten by `real_as_double` before it is staged.
constexpr uint32_t kBoolType = 16;
constexpr uint32_t kRealType = 700;

// Returns the view it was given, not a copy, so the result lives only as long as the caller's
// bytes. `push_change` needs this check because `put_string` copies high bytes without looking at
// them; `RowEncoder` checks while it escapes instead.
std::string_view checked_value(std::string_view value, std::string_view column) {
    if (!platform::is_valid_utf8(value))
        throw Error::transfer("log_based: column '" + std::string(column) +
                              "' is not valid UTF-8 — a SQL_ASCII source can't land in BigQuery (which is UTF-8 "
                              "only)");
    return value;
}

// A JSON string of valid UTF-8 text.
void put_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative without this cast, and would
        // pass the `< 0x20` test below as a control character.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The fields as one object on one line, keys in ascending byte order.
void put_row(std::string& out, std::vector<Field>& fields) {
    // Reorders the caller's vector in place. The order is the one `RowEncoder::plan` uses.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back(',');
        put_string(out, fields[i].first);
        out.push_back(':');
        put_string(out, fields[i].second);
    }
    // The newline ends the row. One inside a value has been escaped by `put_string`, so a row
    // never spans lines.
    out += "}\n";
}

// The type is STRING whatever the target column is; the typing happens later, in the apply SQL.
Json field(std::string_view name, std::string_view mode) {
    return {{"name", std::string(name)}, {"type", "STRING"}, {"mode", std::string(mode)}};
}

// `tpl` with every "{0}" replaced by `expr` and every "{1}" by `column`.
std::string fill_template(std::string_view tpl, std::string_view expr, std::string_view column) {
    std::string out;
    for (size_t i = 0; i < tpl.size(); ++i) {
        // Only the template is scanned, not the text put in, so an expression that itself contains
        // "{0}" is left alone. The length test comes first, so that a "{" near the end is copied
        // as plain text instead of reading past it.
        if (tpl[i] == '{' && i + 2 < tpl.size() && tpl[i + 2] == '}' && (tpl[i + 1] == '0' || tpl[i + 1] == '1')) {
            out += tpl[i + 1] == '0' ? expr : column;
            i += 2;
            continue;
        }
        out.push_back(tpl[i]);
    }
    return out;
}

// The spellings are matched exactly, so 'True' is an error. An unknown text fails the statement
// rather than turning into NULL or FALSE. "{1}" stands inside a quoted literal, so the column name
// must already be escaped for one.
constexpr std::string_view kBoolToBool =
    "CASE WHEN {0} IS NULL THEN NULL WHEN {0} IN ('t','true','TRUE','1') THEN TRUE WHEN {0} IN "
    "('f','false','FALSE','0') THEN FALSE ELSE ERROR(FORMAT('log_based: bad bool text %s for column {1}', {0})) END";
// The same texts as `kBoolToBool`, for targets that keep a boolean as 1 or 0.
constexpr std::string_view kBoolToNumber =
    "CASE WHEN {0} IS NULL THEN NULL WHEN {0} IN ('t','true','TRUE','1') THEN 1 WHEN {0} IN "
    "('f','false','FALSE','0') THEN 0 ELSE ERROR(FORMAT('log_based: bad bool text %s for column {1}', {0})) END";

// A decimal text as NUMERIC or BIGNUMERIC. The cast alone would round a
// fraction past the type's scale half away from zero, and fail on NaN, an
// infinity or a value out of range with a text that names no column: each
// is refused here, naming the table and column, the window left unapplied.
std::string decimal_cast(std::string_view expr, std::string_view column, std::string_view bq_type,
                         std::string_view table) {
    // The scale sets both the pattern's digit count and the advice in the message: 38 for
    // BIGNUMERIC, 9 for NUMERIC.
    const bool big = bq_type == "BIGNUMERIC";
    const std::string scale = big ? "38" : "9";
    const std::string type(bq_type);
    const std::string where =
        "log_based: table " + sink::bigquery::sql_str(table) + " column " + sink::bigquery::sql_str(column) + " holds ";
    const std::string fix = " — declare the column numeric(p,s) with a scale of at most " + scale +
                            " at the source, or cast it to text in a source view";
    const std::string e(expr);
    // The WHENs depend on their order. NULL is taken out first, so a NULL from SAFE_CAST can only
    // mean a value the type cannot hold. The pattern wants a nonzero digit after the first `scale`
    // places, so trailing zeros pass: for NUMERIC, 1.1234567890 is accepted and 1.1234567891 is
    // refused.
    return "CASE WHEN " + e + " IS NULL THEN NULL WHEN REGEXP_CONTAINS(" + e + ", r'\\.[0-9]{" + scale +
           "}[0-9]*[1-9]') THEN ERROR('" + where + "a value with more than " + scale +
           " digits after the point, which BigQuery\\'s " + type + " cannot hold exactly" + fix + "') WHEN SAFE_CAST(" +
           e + " AS " + type + ") IS NULL THEN ERROR('" + where +
           "NaN, an infinity or a value beyond the range of BigQuery\\'s " + type + fix + "') ELSE CAST(" + e + " AS " +
           type + ") END";
}

// The cast of `text` (an expression of `expr`, a date or time text) into
// `bq_type`; a text BigQuery has no value of that type for (an infinity, a
// BC date, a year past 9999) fails the statement naming the column, where
// the cast would fail in its own words.
std::string temporal_cast(std::string_view expr, std::string_view text, std::string_view column,
                          std::string_view bq_type, std::string_view table) {
    // Ends with the closing parenthesis, because the same piece finishes both the SAFE_CAST and
    // the CAST. The NULL test reads `expr`, so a missing value stays NULL and only a present one
    // that does not convert raises the error.
    const std::string as = std::string(text) + " AS " + std::string(bq_type) + ")";
    return "CASE WHEN " + std::string(expr) + " IS NULL THEN NULL WHEN SAFE_CAST(" + as +
           " IS NULL THEN ERROR('log_based: table " + sink::bigquery::sql_str(table) + " column " +
           sink::bigquery::sql_str(column) + " holds a value BigQuery\\'s " + std::string(bq_type) +
           " cannot hold (an infinity, a date BC or past the year 9999) — change it at the source, or leave the row "
           "out through a source view, then re-run') ELSE CAST(" + as + " END";
}

static_assert(std::endian::native == std::endian::little, "the byte scan reads the first byte as the lowest");

// Multiplying `kOnes` by a byte value repeats it in all eight bytes of a word; `kHigh` keeps the
// top bit of each byte as its mark.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of every zero byte of `v` (exact up to the lowest one).
constexpr uint64_t zero_bytes(uint64_t v) noexcept { return (v - kOnes) & ~v & kHigh; }

// The high bit of every byte of `w` that a JSON string cannot carry as it is
// (a quote, a backslash, a control character) or that starts or continues a
// multi-byte sequence, to check; exact up to the lowest one.
constexpr uint64_t special_bytes(uint64_t w) noexcept {
    // XOR turns the byte looked for into zero, and subtracting 0x20 from each byte borrows for
    // control characters. A borrow can run into the next higher byte and mark it wrongly: in the
    // text "# the '#' is marked along with the quote. Nothing below the first true mark is
    // affected, so callers may use only the lowest one.
    return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
           (w & kHigh);
}

// The length of the UTF-8 sequence that starts `s` (of `n` bytes), or 0 when
// none does: no overlong forms, surrogates or code points past U+10FFFF.
size_t utf8_sequence(const unsigned char* s, size_t n) noexcept {
    // Reads `s[0]` untested, so `n` must be at least 1. `lo` and `hi` bound the second byte only;
    // later bytes need just the continuation form.
    const unsigned c = s[0];
    unsigned lo = 0x80, hi = 0xBF;
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would be a surrogate: ED A0 80 would spell U+D800.
        if (c == 0xE0) lo = 0xA0;
        else if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // F0 with a second byte below 90 would be overlong, and F4 with one above 8F would go past
        // U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        else if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if ((s[k] & 0xC0) != 0x80) return 0;
    return len;
}

// Writes `text` as the inside of a JSON string at `p`, which has room for six
// bytes per byte of `text` plus eight; returns the end, or nullptr when `text`
// is not UTF-8. Eight bytes at a time while none needs a look.
char* put_escaped(char* p, std::string_view text) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            uint64_t w;
            // memcpy loads the word from any address, aligned or not.
            std::memcpy(&w, s + i, 8);
            const uint64_t m = special_bytes(w);
            // Stores all eight bytes before knowing how many count. If one needs a look, `p` moves
            // only past the plain ones before it, and what follows is overwritten or lies beyond
            // the returned end.
            std::memcpy(p, &w, 8);
            if (m == 0) {
                p += 8;
                i += 8;
                continue;
            }
            // The text's first byte is the word's lowest, so the lowest mark is the earliest
            // special byte. With a quote after three letters the lowest set bit is 31, and 31 >> 3
            // gives 3 bytes to keep.
            const auto k = static_cast<size_t>(std::countr_zero(m)) >> 3;
            p += k;
            i += k;
        } else {
            const unsigned c = s[i];
            // Fewer than eight bytes are left, so a word load would read past the text; plain
            // bytes go one at a time.
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                *p++ = static_cast<char>(c);
                ++i;
                continue;
            }
        }
        // Both branches arrive here only with `s[i]` a byte that needs a look. It is either the
        // lead of a sequence to check and copy whole, or a character to escape.
        const unsigned c = s[i];
        if (c >= 0x80) {
            const size_t len = utf8_sequence(s + i, n - i);
            // The buffer may already hold part of the value by now; the caller must drop the row.
            if (len == 0) return nullptr;
            std::memcpy(p, s + i, len);
            p += len;
            i += len;
            continue;
        }
        ++i;
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xf];
        }
    }
    return p;
}

Error not_utf8_value(std::string_view column) {
    return Error::transfer("log_based: column '" + std::string(column) +
                           "' is not valid UTF-8 — a SQL_ASCII source can't land in BigQuery (which is UTF-8 only)");
}

Error not_utf8_key() { return Error::transfer("log_based: non-UTF8 key value"); }

}  // namespace

// Sorts the fields by name and stores each name in `texts` ready to copy, with its colon and the
// value's opening quote: id becomes "id":" and takes 6 bytes. A field keeps an offset and a length
// rather than a pointer, because `texts` moves as it grows.
std::vector<RowEncoder::Field> RowEncoder::plan(std::vector<std::pair<std::string, Field>> fields, std::string& texts) {
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Field> out;
    out.reserve(fields.size());
    for (auto& [name, f] : fields) {
        f.at = static_cast<uint32_t>(texts.size());
        put_string(texts, name);
        texts += ":\"";
        f.n = static_cast<uint32_t>(texts.size() - f.at);
        out.push_back(f);
    }
    return out;
}

// Builds the upsert and the delete plan, so that encoding a row needs no sorting and no escaping
// of names. An upsert may carry the op, the mask, `from_count` old key values and every column; a
// delete carries the op and the keys. Column names are copied, since errors name them long after
// the arguments are gone.
RowEncoder::RowEncoder(std::span<const std::string> names, size_t from_count, std::span<const std::string> key_names,
                       std::span<const uint32_t> type_ids)
    : columns_(names.begin(), names.end()), from_count_(from_count) {
    // `type_ids` runs parallel to `names`, so a key's type is found through its position there. A
    // key not among the names, or a column with no type given, counts as not real.
    const auto real = [&](std::string_view name) {
        const auto at = std::find(names.begin(), names.end(), name);
        const auto i = static_cast<size_t>(at - names.begin());
        return at != names.end() && i < type_ids.size() && type_ids[i] == kRealType;
    };
    std::vector<std::pair<std::string, Field>> up;
    up.reserve(names.size() + from_count + 2);
    up.emplace_back(std::string(kOpField), Field{Slot::Op, 0, 0, 0, -1, false});
    up.emplace_back(std::string(kMaskField), Field{Slot::Mask, 0, 0, 0, -1, false});
    for (size_t i = 0; i < from_count; ++i)
        up.emplace_back(std::string(kFromField) + std::to_string(i),
                        Field{Slot::From, static_cast<uint32_t>(i), 0, 0, -1,
                              i < key_names.size() && real(key_names[i])});
    for (size_t i = 0; i < names.size(); ++i) {
        // Remembers a key column's position among the keys, or -1, so that `upsert` can prefer the
        // caller's key value over the cell.
        const auto k = std::find(key_names.begin(), key_names.end(), names[i]);
        up.emplace_back(names[i], Field{Slot::Column, static_cast<uint32_t>(i), 0, 0,
                                        k == key_names.end() ? -1 : static_cast<int32_t>(k - key_names.begin()),
                                        real(names[i])});
    }
    upsert_ = plan(std::move(up), upsert_names_);
    std::vector<std::pair<std::string, Field>> del;
    del.emplace_back(std::string(kOpField), Field{Slot::Op, 0, 0, 0, -1, false});
    // Here `index` counts within `key_names`, not within the columns, because `remove` is handed
    // key values alone.
    for (size_t i = 0; i < key_names.size(); ++i)
        del.emplace_back(key_names[i], Field{Slot::Column, static_cast<uint32_t>(i), 0, 0, -1, real(key_names[i])});
    delete_ = plan(std::move(del), delete_names_);
    // The fixed cost of a row, taken from the larger plan: each field's name text plus its closing
    // quote and comma. Name texts of 6 and 7 bytes give 3 + 8 + 9 = 20.
    for (const auto* fields : {&upsert_, &delete_}) {
        size_t room = 3;  // "{", "}" and the newline
        for (const Field& f : *fields) room += f.n + 2;
        row_room_ = std::max(row_room_, room);
    }
}

// Makes room for `rows` more rows whose values total `value_bytes`. Fields left out make this too
// much and escapes can make it too little; the string then simply grows.
void RowEncoder::reserve(std::string& out, size_t rows, size_t value_bytes) const {
    const size_t want = out.size() + value_bytes + rows * row_room_;
    if (want <= out.capacity()) return;
    out.reserve(want);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHuge = size_t{2} << 20;
    // Large buffers only, from 8 MiB. The start is rounded up and the end down to 2 MiB, so the
    // hint covers only whole huge pages inside the string's own memory: 8 MiB starting at address
    // 3 MiB gives the range from 4 to 10 MiB.
    if (out.capacity() >= 4 * kHuge) {
        const auto start = reinterpret_cast<uintptr_t>(out.data());
        const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (start + out.capacity()) & ~(kHuge - 1);
        // Only a hint: without it the room fills in small pages.
        if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
#endif
}

// Ensures `more` bytes after `p` and returns where writing goes on. Growing moves the line, so the
// old `p` is dead and the result must be used instead. Capacity at least doubles: with 4096 held,
// 4000 used and 500 wanted, it becomes 8192.
char* RowEncoder::room(char* p, size_t more) {
    const auto used = static_cast<size_t>(p - line_.get());
    if (line_cap_ - used >= more) return p;
    const size_t cap = std::max({line_cap_ * 2, used + more, size_t{4096}});
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (used > 0) std::memcpy(next.get(), line_.get(), used);
    line_ = std::move(next);
    line_cap_ = cap;
    return line_.get() + used;
}

// Builds the row in `line_`, which is reused from row to row, and appends it to `out` only when
// complete, so a refused value leaves `out` unchanged. A field without a value is left out of the
// object rather than written as null.
void RowEncoder::upsert(std::string& out, std::span<const pgo::Cell> cells, const std::string_view* mask,
                        std::span<const std::string> old_key, std::span<const std::string> key_values) {
    // The plan has no fields for the surplus values, which would otherwise be dropped without a
    // word.
    if (old_key.size() > from_count_) throw Error::transfer("log_based: internal: an old key wider than the plan");
    // Checked ahead of the loop so that a bad old key is reported as a key. The failure test
    // inside the loop can tell only a column from the mask.
    for (const std::string& k : old_key)
        if (!platform::is_valid_utf8(k)) throw not_utf8_key();
    char* p = room(line_.get(), 1);
    *p++ = '{';
    bool first = true;
    // Owns the converted text that `v` points to, so it must outlive the escaping below.
    std::string wide;
    for (const Field& f : upsert_) {
        std::string_view v;
        switch (f.slot) {
            case Slot::Op: v = "U"; break;
            case Slot::Mask:
                if (mask == nullptr) continue;
                v = *mask;
                break;
            case Slot::From:
                if (f.index >= old_key.size()) continue;
                v = old_key[f.index];
                break;
            case Slot::Column: {
                // A key value handed in wins over the row's cell. Without one, the key column is
                // read like any other.
                if (f.key >= 0 && static_cast<size_t>(f.key) < key_values.size()) {
                    v = key_values[static_cast<size_t>(f.key)];
                    break;
                }
                if (f.index >= cells.size()) continue;
                // Only a cell that holds bytes yields a field; every other kind leaves the column
                // out of the row.
                const auto* bytes = std::get_if<wire::SharedBytes>(&cells[f.index]);
                if (bytes == nullptr) continue;
                v = bytes->text();
                break;
            }
        }
        // Converted before room is made, because the new text can differ in length from the old.
        if (f.real) {
            wide = real_as_double(v);
            v = wide;
        }
        // Six bytes per value byte is the worst escape. The 16 covers the comma, the closing
        // quote, the eight spare bytes `put_escaped` asks for, and the final brace and newline,
        // which are written without asking again. A name text of 6 and a value of 10 bytes ask for
        // 6 + 60 + 16 = 82.
        p = room(p, f.n + 6 * v.size() + 16);
        if (!first) *p++ = ',';
        first = false;
        std::memcpy(p, upsert_names_.data() + f.at, f.n);
        char* end = put_escaped(p + f.n, v);
        if (end == nullptr)
            throw not_utf8_value(f.slot == Slot::Column ? std::string_view(columns_[f.index]) : kMaskField);
        p = end;
        *p++ = '"';
    }
    *p++ = '}';
    *p++ = '\n';
    out.append(line_.get(), static_cast<size_t>(p - line_.get()));
}

// Writes a delete row: the op and the key values given. As in `upsert`, `out` grows only once the
// whole row is encoded, and a key without a value is left out.
void RowEncoder::remove(std::string& out, std::span<const std::string> key_values) {
    char* p = room(line_.get(), 1);
    *p++ = '{';
    bool first = true;
    std::string wide;
    for (const Field& f : delete_) {
        // The op is the one field of this plan that is not a column, so "D" stands unless a key
        // value replaces it.
        std::string_view v = "D";
        if (f.slot == Slot::Column) {
            if (f.index >= key_values.size()) continue;
            v = key_values[f.index];
        }
        if (f.real) {
            wide = real_as_double(v);
            v = wide;
        }
        p = room(p, f.n + 6 * v.size() + 16);
        if (!first) *p++ = ',';
        first = false;
        std::memcpy(p, delete_names_.data() + f.at, f.n);
        char* end = put_escaped(p + f.n, v);
        if (end == nullptr) throw not_utf8_key();
        p = end;
        *p++ = '"';
    }
    *p++ = '}';
    *p++ = '\n';
    out.append(line_.get(), static_cast<size_t>(p - line_.get()));
}

// Encodes one row with an encoder made for it. The old key sets the plan's own width, so it cannot
// be too wide. No type ids are passed, so real values keep their source text. Both plans are
// rebuilt on each call, so for many rows one `RowEncoder` is cheaper.
void push_upsert(std::string& out, std::span<const std::string> names, std::span<const pgo::Cell> cells,
                 const std::optional<std::string>& mask, const std::optional<std::vector<std::string>>& old_key) {
    const std::span<const std::string> from =
        old_key ? std::span<const std::string>(*old_key) : std::span<const std::string>();
    RowEncoder encoder(names, from.size(), {});
    const std::string_view m = mask ? std::string_view(*mask) : std::string_view();
    encoder.upsert(out, cells, mask ? &m : nullptr, from);
}

// One delete row through a throwaway encoder. With no column names or types given, no key is
// converted as a real.
void push_delete(std::string& out, std::span<const std::string> key_names, std::span<const std::string> key_values) {
    RowEncoder encoder({}, 0, key_names);
    encoder.remove(out, key_values);
}

// Writes a changelog row: op, sequence number and the values the row holds. With `row` null, only
// the first two are written. Cells beyond the names, or names beyond the cells, are ignored.
void push_change(std::string& out, std::span<const std::string> names, const pgo::Tuple* row, std::string_view op,
                 uint32_t seq, std::span<const uint32_t> type_ids) {
    // The largest 32-bit number has 10 digits, so the conversion cannot run out of room and its
    // error code can be ignored.
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    (void)ec;
    std::vector<Field> fields;
    fields.reserve(names.size() + 2);
    fields.emplace_back(kOpField, op);
    fields.emplace_back(kSeqField, std::string_view(digits, static_cast<size_t>(end - digits)));
    std::vector<std::string> wide;
    if (row != nullptr) {
        const size_t n = std::min(row->size(), names.size());
        // Must be reserved for every possible entry up front. `fields` keeps views into these
        // strings, and a reallocation would move short ones, whose characters live inside the
        // string object, leaving the views dangling.
        wide.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const pgo::CellView cell = row->cell(i);
            if (cell.kind != pgo::CellKind::Value) continue;
            std::string_view value = checked_value(platform::text_of(cell.bytes), names[i]);
            if (i < type_ids.size() && type_ids[i] == kRealType) value = wide.emplace_back(real_as_double(value));
            fields.emplace_back(names[i], value);
        }
    }
    put_row(out, fields);
}

// The columns that `RowEncoder` rows load into. Only the op is REQUIRED, since it is in every row
// while any other field may be left out. The old key fields must be named just as the encoder
// names them, by prefix and position: two keys give the suffixes 0 and 1.
Json ApplyPlan::staging_fields() const {
    Json out = Json::array({field(kOpField, "REQUIRED"), field(kMaskField, "NULLABLE")});
    for (const auto& c : cols) out.push_back(field(c, "NULLABLE"));
    for (size_t i = 0; i < keys.size(); ++i)
        out.push_back(field(std::string(kFromField) + std::to_string(i), "NULLABLE"));
    return out;
}

// `RowEncoder` does not write the part field, so it has to be NULLABLE.
Json ApplyPlan::staging_fields_parts() const {
    Json out = staging_fields();
    out.push_back(field(kPartField, "NULLABLE"));
    return out;
}

// Matches what `push_change` writes: op and sequence number are in every row, and there is neither
// a mask nor an old key.
Json ApplyPlan::staging_fields_changelog() const {
    Json out = Json::array({field(kOpField, "REQUIRED"), field(kSeqField, "REQUIRED")});
    for (const auto& c : cols) out.push_back(field(c, "NULLABLE"));
    return out;
}

// Maps the older type names that table schemas may carry to the standard SQL ones, which
// `cast_expr_of` compares with. Other names pass unchanged.
std::string standard_type(std::string type) {
    if (type == "FLOAT") return "FLOAT64";
    if (type == "INTEGER") return "INT64";
    if (type == "BOOLEAN") return "BOOL";
    return type;
}

// Maps column names to standard types. A table without a field list is refused, while a single
// entry lacking a text name or type is skipped and so looks like a missing column to callers.
std::map<std::string, std::string> column_types(const Json& table) {
    const Json* fields = table.is_object() ? sink::bigquery::json_at(table, {"schema", "fields"}) : nullptr;
    const Json* schema = table.is_object() ? sink::bigquery::json_at(table, {"schema"}) : nullptr;
    if (schema == nullptr || !schema->is_object() || fields == nullptr || !fields->is_array())
        throw Error::transfer("log_based: BigQuery table has no schema");
    std::map<std::string, std::string> out;
    for (const Json& f : *fields) {
        if (!f.is_object()) continue;
        const auto name = f.find("name");
        const auto type = f.find("type");
        if (name == f.end() || type == f.end() || !name->is_string() || !type->is_string()) continue;
        out[name->get<std::string>()] = standard_type(type->get<std::string>());
    }
    return out;
}

// A column's type with its parameters and collation, in a form that can be compared as text:
// NUMERIC(10, 2), STRING(20), or STRING COLLATE 'und:ci'. Parameters that are absent add nothing.
std::map<std::string, std::string> column_shapes(const Json& table) {
    const std::map<std::string, std::string> types = column_types(table);
    // A parameter may come as a JSON string or as a number. Both give the same text, so the
    // difference does not show up as a changed column; null counts as absent.
    const auto text_of = [](const Json& field, const char* name) -> std::string {
        const auto it = field.find(name);
        if (it == field.end() || it->is_null()) return "";
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    std::map<std::string, std::string> out;
    // Dereferenced without a test because `column_types` has already thrown if the field list is
    // missing.
    for (const Json& f : *sink::bigquery::json_at(table, {"schema", "fields"})) {
        if (!f.is_object()) continue;
        const auto name = f.find("name");
        if (name == f.end() || !name->is_string()) continue;
        const auto type = types.find(name->get<std::string>());
        if (type == types.end()) continue;
        std::string shape = type->second;
        const std::string precision = text_of(f, "precision");
        const std::string scale = text_of(f, "scale");
        const std::string length = text_of(f, "maxLength");
        if (!precision.empty()) {
            shape += "(" + precision + (scale.empty() ? "" : ", " + scale) + ")";
        } else if (!length.empty()) {
            shape += "(" + length + ")";
        }
        if (const std::string collation = text_of(f, "collation"); !collation.empty())
            shape += " COLLATE '" + collation + "'";
        out.insert_or_assign(name->get<std::string>(), std::move(shape));
    }
    return out;
}

// Describes the first difference, in the order of `columns`, or returns nothing when all agree. A
// column the kept schema did not have is passed over, as there is nothing to compare it with.
// Widening NUMERIC(10, 2) to NUMERIC(12, 2) counts as a change.
std::optional<std::string> changed_column(const Json& kept, const Json& now, std::span<const std::string> columns) {
    const std::map<std::string, std::string> was = column_shapes(kept);
    const std::map<std::string, std::string> is = column_shapes(now);
    for (const std::string& c : columns) {
        const auto before = was.find(c);
        if (before == was.end()) continue;
        const auto after = is.find(c);
        if (after == is.end()) return "column '" + c + "' is gone";
        if (after->second != before->second)
            return "column '" + c + "' is now " + after->second + ", was " + before->second;
    }
    return std::nullopt;
}

// Picks the SQL that turns a staged text into the target type. `bq_type` must be a standard name,
// as `standard_type` gives it: INTEGER or FLOAT would be refused. A pairing with no cast throws
// while the SQL is being built, before any statement exists to run.
std::string cast_expr_of(std::string_view expr, std::string_view column, uint32_t type_id, std::string_view bq_type,
                         std::string_view table) {
    const std::string col = sink::bigquery::sql_str(column);
    const auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), bq_type) != names.end();
    };
    // Source booleans come first because their texts, such as 't', are not numbers: the plain CAST
    // used further down for INT64 would fail on them.
    if (type_id == kBoolType) {
        if (is({"BOOL", "BOOLEAN"})) return fill_template(kBoolToBool, expr, col);
        if (is({"INT64", "NUMERIC", "FLOAT64", "BIGNUMERIC"})) return fill_template(kBoolToNumber, expr, col);
        if (bq_type == "STRING") return std::string(expr);
        throw Error::invalid_input("log_based: boolean column '" + std::string(column) + "' maps to BigQuery type " +
                                   std::string(bq_type) +
                                   ", which the CDC path can't fill — run mode='replace' once so quarry owns the DDL");
    }
    if (bq_type == "STRING") return std::string(expr);
    if (is({"BOOL", "BOOLEAN"})) return fill_template(kBoolToBool, expr, col);
    if (is({"NUMERIC", "BIGNUMERIC"})) return decimal_cast(expr, column, bq_type, table);
    if (is({"INT64", "FLOAT64"})) return "CAST(" + std::string(expr) + " AS " + std::string(bq_type) + ")";
    if (is({"DATE", "TIMESTAMP"})) return temporal_cast(expr, expr, column, bq_type, table);
    // These types hold no offset, so a trailing +00 or +00:00 is cut first: 12:30:00+00 becomes
    // 12:30:00. Any other offset stays in the text for the cast to judge.
    if (is({"TIME", "DATETIME"}))
        return temporal_cast(expr, "REGEXP_REPLACE(" + std::string(expr) + ", r'\\+00(:00)?$', '')", column, bq_type,
                             table);
    // SUBSTR counts from 1, so starting at 3 drops the two-character \x prefix of a hex bytea
    // text: \x4142 leaves 4142 for FROM_HEX.
    if (bq_type == "BYTES") return fill_template("IF({0} IS NULL, NULL, FROM_HEX(SUBSTR({0}, 3)))", expr, col);
    throw Error::invalid_input("log_based: BigQuery column '" + std::string(column) + "' has type " +
                               std::string(bq_type) +
                               ", which the CDC apply path can't cast into from WAL text — run mode='replace' once so "
                               "quarry owns the DDL, or drop the column from replication");
}

// Moves the results' statements into `groups` and returns a row count and watermark per member, in
// member order. A member without a result still gets its watermark, with 0 rows.
std::vector<std::pair<uint64_t, lease::Watermark>> into_groups(Groups& groups, std::span<const Member> members,
                                                               std::span<const uint64_t> positions,
                                                               std::vector<TableResult> results) {
    // Puts groups in member order whatever order the results came in. Being stable, the sort keeps
    // several results of one member in sequence, so their statements stay in order.
    std::stable_sort(results.begin(), results.end(),
                     [](const TableResult& a, const TableResult& b) { return a.member < b.member; });
    std::vector<uint64_t> rows(members.size(), 0);
    for (auto& r : results) {
        if (r.member >= members.size()) throw Error::transfer("log_based: internal: a result of no member");
        // Assigned, not added: if a member has several results, the last one's count stands, while
        // the statements of all are kept.
        rows[r.member] = r.rows;
        if (!r.statements.empty()) append(groups, bare_name(members[r.member].dest_table), std::move(r.statements));
    }
    std::vector<std::pair<uint64_t, lease::Watermark>> out;
    // Members and positions pair up by index; the longer list's surplus is ignored.
    const size_t n = std::min(members.size(), positions.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(rows[i],
                         lease::Watermark::set(members[i].dest_table, members[i].source_id, positions[i], rows[i]));
    return out;
}

// Runs `stage` for every index below `count` and returns the results, with at most `lanes` running
// at once. The first failure ends the call by an exception, and the results gathered so far are
// dropped.
std::vector<TableResult> stage_members(size_t count, size_t lanes, std::string_view what,
                                       const std::function<TableResult(size_t, const platform::CancelToken&)>& stage,
                                       const platform::CancelToken& cancel) {
    std::vector<TableResult> results;
    results.reserve(count);
    // With one lane or one member, the stages run right here in index order, on the caller's own
    // token, and an exception passes straight through.
    if (lanes <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i) results.push_back(stage(i, cancel));
        return results;
    }
    // Taken before any lane starts, so that each can adopt the caller's counters and report its
    // progress there.
    progress::Counters* counters = progress::current();
    // Dropped on the first failure: the stages still running are cancelled
    // and joined, the ones not started never start.
    platform::JoinSet<TableResult> set(cancel);
    size_t next = 0;
    const auto start_next = [&] {
        const size_t i = next++;
        // `i` and `counters` are copied because the locals of `start_next` are gone once it
        // returns. `stage` can be a reference, since the set is declared in this call and does not
        // outlive it.
        set.spawn([&stage, i, counters](const platform::CancelToken& lane) {
            progress::Adopt adopt(counters);
            return stage(i, lane);
        });
    };
    while (next < count && set.size() < lanes) start_next();
    // Each finished stage makes room for one more. With 5 members and 2 lanes, 0 and 1 start at
    // once, and 2, 3 and 4 follow one by one as earlier ones finish.
    while (auto r = set.join_next()) {
        if (!r->ok()) {
            const platform::JoinError& e = r->error();
            // Rethrows the stage's own exception, so callers see the same error type as in the
            // sequential path. A failure that carries none is reported as a cancellation.
            if (e.payload) std::rethrow_exception(e.payload);
            throw Error::cancelled("log_based: " + std::string(what) + ": " + e.reason);
        }
        results.push_back(std::move(r->value()));
        if (next < count) start_next();
    }
    // Results arrive in order of completion; sorting by the `member` that each stage put in its
    // result makes the output independent of timing.
    std::sort(results.begin(), results.end(),
              [](const TableResult& a, const TableResult& b) { return a.member < b.member; });
    return results;
}

}  // namespace quarry::logbased::dest_bq
