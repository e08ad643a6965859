#pragma once
// The CSV files of a repository directory as tables: which files are tables,
// the name each is listed under, how a requested name finds its file, and the
// all-text column plan of a header record.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/plan.h"
#include "core/source/csv_pump.h"

namespace quarry::source::csvfile {

// One file of a tree listing: its repository path and its size in bytes (-1
// when the listing gives none).
using ListedFile = std::pair<std::string, int64_t>;

struct CsvFile {
    std::string stem;       // the file name without ".csv"; never empty
    std::string repo_path;  // the full repository path, the directory prefix included
    int64_t weight = 1;     // row estimate: the size / 32, at least 1
};

// Every "*.csv" file (lower case, a name besides the extension) at or below
// `dir` ("" or ending with "/"), in listing order.
[[nodiscard]] std::vector<CsvFile> csv_tables(const std::vector<ListedFile>& listing, std::string_view dir);

// The path below `dir` without ".csv": "sub/x" for dir + "sub/x.csv".
[[nodiscard]] std::string relative_name(const CsvFile& file, std::string_view dir);

// The name `file` is listed under: its stem, or its relative name when
// another file shares the stem. Refuses (InvalidInput) a name holding ".",
// which destinations would read as a schema qualifier.
[[nodiscard]] std::string canonical_name(const std::vector<CsvFile>& files, const CsvFile& file, std::string_view dir);

// The file a requested table name selects: the file whose relative name it
// is, else the one file whose stem it is. So every name canonical_name gives
// selects its own file, and a stem shared by files in subdirectories is
// refused as ambiguous. `label` ("github://owner/repo/dir/") places the
// directory in messages. Refusals are InvalidInput.
[[nodiscard]] const CsvFile& match_table(const std::vector<CsvFile>& files, std::string_view dir,
                                         std::string_view requested, std::string_view label);

// A header record's fields as texts; refuses (InvalidInput) one that is not UTF-8.
[[nodiscard]] std::vector<std::string> row_strings(const CsvRecord& record);

// The name as header names are compared: letters of the Latin, Greek,
// Cyrillic and Armenian alphabets in lower case; text that is not UTF-8 with
// only A-Z lowered.
[[nodiscard]] std::string fold_case(std::string_view s);

// The all-text plan of a table with this header: names trimmed, an empty one
// named col_N (N counting from 1), every column nullable text, no key.
// Refuses (InvalidInput) two names equal but for letter case, generated ones
// included. `source` must outlive the plan (a scheme name).
[[nodiscard]] TablePlan text_plan(std::string_view source, std::string_view table,
                                  const std::vector<std::string>& header);
// The same for any text table: the refusal reads "{subject} has a duplicate
// column header '{name}' — headers must be unique ({remedy})".
[[nodiscard]] TablePlan text_plan(std::string_view source, std::string_view subject,
                                  const std::vector<std::string>& header, std::string_view remedy);

}  // namespace quarry::source::csvfile
