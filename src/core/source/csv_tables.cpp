/*
 * Turns a repository listing into named CSV tables, and a header record into a plan of text
 * columns. csv_tables picks the files; canonical_name and match_table then work on that same
 * vector with the same directory prefix, and both go through relative_name, so a name one gives
 * out is a name the other finds. On the header side, row_strings copies the fields as checked
 * UTF-8 and text_plan trims them, fills in empty names and compares them through fold_case. No
 * state is kept between calls, and a refusal is thrown as an invalid-input Error.
 */
#include "core/source/csv_tables.h"

#include <unordered_set>

#include "core/common/error.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace quarry::source::csvfile {
namespace {

constexpr std::string_view kExt = ".csv";

// The code point at s[i] and its length; s is valid UTF-8.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t i) noexcept {
    // The first byte alone decides the length, and neither the bounds nor the following bytes are
    // checked, so callers must validate the text first. The bytes C3 89 give (0x03 << 6) | 0x09 =
    // 0xC9 with length 2.
    const auto b = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if (b < 0xE0) return {((b & 0x1Fu) << 6) | cont(1), 2};
    if (b < 0xF0) return {((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
    return {((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// The lower-case letter of the alphabets column headers are written in
// (Latin, Greek, Cyrillic, Armenian); other code points stay as they are.
uint32_t lower(uint32_t c) noexcept {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    // 0xD7 is the multiplication sign and 0x3A2 is unassigned; both lie inside the ranges but have
    // no small letter 32 places on.
    if ((c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return c + 32;
    // These Cyrillic capitals stand before the basic alphabet and their small letters after it:
    // 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x531 && c <= 0x556) return c + 48;
    // Pairs of capital and small letter side by side.
    if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x481) ||
         (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1EFF)) &&
        c % 2 == 0)
        return c + 1;
    // In these two ranges the capital is the odd code point, the reverse of the pairs above: 0x139
    // becomes 0x13A.
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
    return c;
}

}  // namespace

std::string fold_case(std::string_view s) {
    // decode_at trusts the lead byte, so broken text must not reach it; a cut-off sequence would
    // make it read past the end.
    if (!platform::is_valid_utf8(s)) return platform::ascii_lower(s);
    std::string out;
    // Each mapping in lower keeps the UTF-8 length of its letter, so the input size is enough.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto [cp, len] = decode_at(s, i);
        platform::append_utf8(out, lower(cp));
        i += len;
    }
    return out;
}

std::vector<CsvFile> csv_tables(const std::vector<ListedFile>& listing, std::string_view dir) {
    std::vector<CsvFile> out;
    for (const auto& [path, size] : listing) {
        // A plain prefix test: without its closing slash, a directory "data" would also take in
        // "database/x.csv".
        if (!std::string_view(path).starts_with(dir)) continue;
        const std::string_view rest = std::string_view(path).substr(dir.size());
        const size_t slash = rest.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        // The <= also drops a file named just ".csv", which keeps stems from being empty.
        if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
        // A size of 3200 gives 100; anything below 64 gives 1, including the -1 of an unknown
        // size, since -1 / 32 is 0.
        const int64_t weight = size / 32;
        out.push_back(CsvFile{std::string(name.substr(0, name.size() - kExt.size())), path, weight < 2 ? 1 : weight});
    }
    return out;
}

std::string relative_name(const CsvFile& file, std::string_view dir) {
    std::string_view rel = file.repo_path;
    if (rel.starts_with(dir)) rel.remove_prefix(dir.size());
    if (rel.size() >= kExt.size() && rel.ends_with(kExt)) rel.remove_suffix(kExt.size());
    return std::string(rel);
}

std::string canonical_name(const std::vector<CsvFile>& files, const CsvFile& file, std::string_view dir) {
    // The count includes the file itself, so 1 means that no other file has this stem. This relies
    // on `file` being an element of `files`.
    size_t sharing = 0;
    for (const CsvFile& f : files) sharing += f.stem == file.stem ? 1 : 0;
    std::string name = sharing == 1 ? file.stem : relative_name(file, dir);
    // The test runs on the chosen name, so a dot in a directory matters only when a shared stem
    // brings the path in.
    if (name.find('.') != std::string::npos)
        throw Error::invalid_input("table name '" + name + "' (from '" + file.repo_path +
                                   "') contains '.', which database destinations read as a schema qualifier — "
                                   "rename the file");
    return name;
}

// The result refers into `files`, so the vector must outlive it and stay unchanged while it is
// used.
const CsvFile& match_table(const std::vector<CsvFile>& files, std::string_view dir, std::string_view requested,
                           std::string_view label) {
    if (requested.size() >= kExt.size() && requested.ends_with(kExt))
        throw Error::invalid_input("address tables without the .csv extension: use '" +
                                   std::string(requested.substr(0, requested.size() - kExt.size())) + "'");
    // Relative names are unique, and a file whose stem another file shares is
    // listed under its relative name: that name must reach it even when it is
    // also the stem of a file in a subdirectory.
    for (const CsvFile& f : files)
        if (relative_name(f, dir) == requested) return f;
    std::vector<const CsvFile*> hits;
    for (const CsvFile& f : files)
        if (f.stem == requested) hits.push_back(&f);
    // With "a/x.csv" and "b/x.csv", "x" equals no relative name and finds two stems, so it ends in
    // the ambiguity refusal below; "a/x" was already returned above.
    if (hits.size() == 1) return *hits.front();
    if (hits.empty()) {
        std::string stems;
        for (const CsvFile& f : files) stems += (stems.empty() ? "" : ", ") + f.stem;
        throw Error::invalid_input("table '" + std::string(requested) + "' not found under " + std::string(label) +
                                   " (tables: " + stems + ")");
    }
    std::string paths;
    for (const CsvFile* f : hits) paths += (paths.empty() ? "" : ", ") + f->repo_path;
    throw Error::invalid_input("table name '" + std::string(requested) + "' is ambiguous under " + std::string(label) +
                               ": " + paths + " — use the path relative to the url directory instead (without .csv)");
}

std::vector<std::string> row_strings(const CsvRecord& record) {
    std::vector<std::string> out;
    out.reserve(record.size());
    for (size_t i = 0; i < record.size(); ++i) {
        const std::string_view field = record.field(i);
        // One bad field refuses the whole header, so no column is planned under a damaged name.
        if (const auto bad = platform::utf8_check(field))
            throw Error::invalid_input("csv header is not UTF-8: " + bad->describe());
        out.emplace_back(field);
    }
    return out;
}

TablePlan text_plan(std::string_view source, std::string_view table, const std::vector<std::string>& header) {
    return text_plan(source, "'" + std::string(table) + "'", header, "fix the file");
}

TablePlan text_plan(std::string_view source, std::string_view subject, const std::vector<std::string>& header,
                    std::string_view remedy) {
    TablePlan plan;
    plan.source = source;
    plan.columns.reserve(header.size());
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < header.size(); ++i) {
        // Trimming comes before the empty test, so a header of blanks alone also gets a generated
        // name.
        const std::string_view stripped = platform::trim_unicode(header[i]);
        std::string name = stripped.empty() ? "col_" + std::to_string(i + 1) : std::string(stripped);
        // Only the folded form goes into the set, while the plan keeps the name as written: "Id"
        // and "ID" collide. Generated names take part too, so the header "col_2" followed by an
        // empty field is refused, as the second becomes "col_2".
        if (!seen.insert(fold_case(name)).second)
            throw Error::invalid_input(std::string(subject) + " has a duplicate column header '" + name +
                                       "' — headers must be unique (" + std::string(remedy) + ")");
        ColumnPlan col;
        col.name = std::move(name);
        col.udt = "text";
        col.nullable = true;
        plan.columns.push_back(std::move(col));
    }
    return plan;
}

}  // namespace quarry::source::csvfile
