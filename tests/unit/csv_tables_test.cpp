/*
 * Checks how a repository listing becomes a set of CSV tables: csv_tables picks and weighs the
 * files under a directory, canonical_name gives each one a table name, and match_table leads from
 * a requested name back to its file. A separate path feeds a header line through CsvPump and
 * row_strings into text_plan, which yields the column plan. Refusals are compared by their full
 * message, so rewording one in the code under test fails here.
 */
#include "core/source/csv_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "error_text.h"

namespace quarry::source::csvfile {
namespace {

using testing::invalid_input_message;

std::vector<CsvFile> files_of(const std::vector<std::string>& paths, std::string_view dir) {
    std::vector<ListedFile> listing;
    for (const auto& p : paths) listing.emplace_back(p, 100);
    return csv_tables(listing, dir);
}

TEST(CsvTables, OnlyLowerCaseCsvFilesWithANameAreTables) {
    // The result keeps the listing's order, which the indexes below depend on: Sales, q1, z, w, v.
    // An upper-case extension, an empty stem, a missing dot and a path outside the directory each
    // drop a file.
    const std::vector<ListedFile> listing = {
        {"data/Sales.csv", 6400}, {"data/x.CSV", 10},  {"data/.csv", 10},  {"data/readme.md", 10}, {"data/csv", 10},
        {"data/2024/q1.csv", 0},  {"other/y.csv", 64}, {"data/z.csv", -1}, {"data/w.csv", 63},     {"data/v.csv", 64},
    };
    const auto files = csv_tables(listing, "data/");
    ASSERT_EQ(files.size(), 5U);
    EXPECT_EQ(files[0].stem, "Sales");
    // The weights fit size / 32 rounded down, but at least 1: 6400 gives 200, 64 gives 2, while
    // 63, 0 and -1 give 1.
    EXPECT_EQ(files[0].weight, 200);
    EXPECT_EQ(files[1].stem, "q1");
    EXPECT_EQ(files[1].repo_path, "data/2024/q1.csv");
    EXPECT_EQ(files[1].weight, 1);
    EXPECT_EQ(files[2].weight, 1);  // size unknown
    EXPECT_EQ(files[3].weight, 1);
    EXPECT_EQ(files[4].weight, 2);
    EXPECT_EQ(csv_tables(listing, "").size(), 6U);  // the root holds other/y.csv too
}

struct NameCase {
    std::vector<std::string> paths;
    std::string dir;
    std::vector<std::string> names;
};

// A file directly in the directory has a relative name equal to its stem, so d/x.csv stays 'x'
// although d/sub/x.csv shares that stem. Asking for 'x' must then return d/x.csv and not report an
// ambiguity.
TEST(CsvTables, EachFileIsListedUnderItsStemOrWhenSharedItsRelativeName) {
    const std::vector<NameCase> cases = {
        {{"a.csv", "b.csv"}, "", {"a", "b"}},
        {{"d/a/x.csv", "d/b/x.csv"}, "d/", {"a/x", "b/x"}},
        {{"d/x.csv", "d/sub/x.csv", "d/y.csv"}, "d/", {"x", "sub/x", "y"}},
        {{"d/2024/sales.csv", "d/2025/q.csv"}, "d/", {"sales", "q"}},
        {{"x.y/z.csv"}, "", {"z"}},  // a dot in the folder counts only when the folder is in the name
    };
    for (const NameCase& c : cases) {
        const auto files = files_of(c.paths, c.dir);
        ASSERT_EQ(files.size(), c.names.size());
        for (size_t i = 0; i < files.size(); ++i) {
            // The addresses are compared below because match_table returns a reference into files,
            // so the vector has to outlive the result.
            const std::string name = canonical_name(files, files[i], c.dir);
            EXPECT_EQ(name, c.names[i]);
            // Every listed name selects its own file.
            EXPECT_EQ(&match_table(files, c.dir, name, "github://o/r/" + c.dir), &files[i]) << name;
        }
    }
    const auto dotted = files_of({"sales.final.csv"}, "");
    EXPECT_EQ(invalid_input_message([&] { (void)canonical_name(dotted, dotted[0], ""); }),
              "table name 'sales.final' (from 'sales.final.csv') contains '.', which database destinations read "
              "as a schema qualifier — rename the file");
    // The shared stem 'z' brings the folder into the name, and with it the dot of 'x.y'. Alone,
    // the same file is simply 'z' in the cases above.
    const auto shared = files_of({"x.y/z.csv", "w/z.csv"}, "");
    EXPECT_EQ(invalid_input_message([&] { (void)canonical_name(shared, shared[0], ""); }),
              "table name 'x.y/z' (from 'x.y/z.csv') contains '.', which database destinations read as a schema "
              "qualifier — rename the file");
}

TEST(CsvTables, RequestedNamesFindOneFileOrAreRefusedWithTheChoices) {
    const std::string label = "github://o/r/d/";
    const auto files = files_of({"d/a/x.csv", "d/b/x.csv", "d/2024/sales.csv", "d/top.csv"}, "d/");
    EXPECT_EQ(match_table(files, "d/", "a/x", label).repo_path, "d/a/x.csv");
    EXPECT_EQ(match_table(files, "d/", "2024/sales", label).repo_path, "d/2024/sales.csv");
    EXPECT_EQ(match_table(files, "d/", "sales", label).repo_path, "d/2024/sales.csv");
    // The extension is not stripped silently; the refusal offers the name to use.
    EXPECT_EQ(invalid_input_message([&] { (void)match_table(files, "d/", "sales.csv", label); }),
              "address tables without the .csv extension: use 'sales'");
    EXPECT_EQ(invalid_input_message([&] { (void)match_table(files, "d/", "x", label); }),
              "table name 'x' is ambiguous under github://o/r/d/: d/a/x.csv, d/b/x.csv — use the path relative "
              "to the url directory instead (without .csv)");
    // The choices are listed by stem, one per file, which is why 'x' appears twice.
    EXPECT_EQ(invalid_input_message([&] { (void)match_table(files, "d/", "nope", label); }),
              "table 'nope' not found under github://o/r/d/ (tables: x, x, sales, top)");
    // Names match by exact case, so 'Top' does not find top.csv.
    EXPECT_EQ(invalid_input_message([&] { (void)match_table(files, "d/", "Top", label); }),
              "table 'Top' not found under github://o/r/d/ (tables: x, x, sales, top)");
}

CsvRecord record_of(CsvPump& pump, std::string_view line) {
    pump.feed(line);
    auto rec = pump.next_record(true);
    EXPECT_TRUE(rec);
    return *rec;
}

TEST(CsvTables, TheHeaderBecomesAnAllTextPlan) {
    CsvPump pump;
    // row_strings only undoes the CSV quoting and keeps the blanks around ' Name '. Trimming, and
    // naming an empty header by its position counted from 1 (col_3), happen in text_plan.
    const auto header = row_strings(record_of(pump, "id, Name ,,\"\xC3\xA9t\xC3\xA9\"\n"));
    EXPECT_EQ(header, (std::vector<std::string>{"id", " Name ", "", "\xC3\xA9t\xC3\xA9"}));
    const TablePlan plan = text_plan("github", "d/t.csv", header);
    ASSERT_EQ(plan.columns.size(), 4U);
    EXPECT_EQ(plan.columns[1].name, "Name");
    EXPECT_EQ(plan.columns[2].name, "col_3");
    for (const ColumnPlan& c : plan.columns) {
        EXPECT_EQ(c.udt, "text");
        EXPECT_FALSE(c.native);
        EXPECT_TRUE(c.nullable);
        EXPECT_FALSE(c.pk);
    }
    EXPECT_TRUE(plan.key.empty());
    EXPECT_FALSE(plan.split_col);
    EXPECT_EQ(plan.source, "github");

    CsvPump bad;
    // The index counts bytes within the field: \xFF is at 1 in 'b\xFF', though at 3 in the line.
    EXPECT_EQ(invalid_input_message([&] { (void)row_strings(record_of(bad, "a,b\xFF\n")); }),
              "csv header is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1");

    struct Dup {
        std::vector<std::string> header;
        std::string name;
    };
    // Headers are compared after trimming, filling in empty names and folding case, also beyond
    // ASCII. The message names the later of the two: an empty second header becomes col_2 and
    // collides with a real 'col_2'.
    for (const Dup& d : std::vector<Dup>{{{"id", " Name ", "", "NAME"}, "NAME"},
                                         {{"col_2", ""}, "col_2"},
                                         {{"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"}, "\xC3\xA9T\xC3\x89"}}) {
        EXPECT_EQ(invalid_input_message([&] { (void)text_plan("github", "d/t.csv", d.header); }),
                  "'d/t.csv' has a duplicate column header '" + d.name + "' — headers must be unique (fix the file)");
    }
    EXPECT_EQ(text_plan("github", "t", {"", ""}).columns[1].name, "col_2");
}

}  // namespace
}  // namespace quarry::source::csvfile
