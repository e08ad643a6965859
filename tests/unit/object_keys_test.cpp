// The names the object-store destinations give a table's objects, and the
// bucket names S3 and Cloud Storage accept.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/sink/object_keys.h"
#include "error_text.h"

namespace quarry::sink {
namespace {

TEST(ObjectTableName, TheLastPartAsTheSourceNamesIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"public.orders", "orders"},
        {"orders", "orders"},
        {"db.sch.orders", "orders"},
        // A quoted part is one name, its doubled quotes one quote.
        {"public.\"x.y\"", "x.y"},
        {"\"a.b\".\"c.d\"", "c.d"},
        {"public.\"say \"\"hi\"\"\"", "say \"hi\""},
        {"public.\"..x\"", "..x"},
        // A part that only starts with a quote is taken as written.
        {"public.\"x", "\"x"},
    };
    for (const auto& [table, name] : cases) EXPECT_EQ(object_table_name(table), name) << table;
}

TEST(ObjectTableName, ANameThatCannotBeOneKeySegmentIsRefused) {
    const std::string ask = " — choose the destination's name with dest_table='…'";
    const std::pair<const char*, std::string> cases[] = {
        {"public.\"..\"",
         "table 'public.\"..\"' cannot name the folder of its objects: \"..\" names a folder, not a table" + ask},
        {"public.\".\"",
         "table 'public.\".\"' cannot name the folder of its objects: \".\" names a folder, not a table" + ask},
        {"public.\"../../esc\"", "table 'public.\"../../esc\"' cannot name the folder of its objects: \"../../esc\" "
                                 "holds a \"/\", which would make folders of it" +
                                     ask},
        {"s.", "table 's.' cannot name the folder of its objects: its name after the last \".\" is empty" + ask},
        {"", "table '' cannot name the folder of its objects: its name after the last \".\" is empty" + ask},
        {"public.\"\"", "table 'public.\"\"' cannot name the folder of its objects: its name after the last \".\" is "
                        "empty" +
                            ask},
        {"s.x__quarry_lock", "dest_table 's.x__quarry_lock' names one of quarry's own tables (its incremental state, "
                             "run markers or working tables): choose another destination table"},
    };
    for (const auto& [table, message] : cases)
        EXPECT_EQ(testing::invalid_input_message([&] { (void)object_table_name(table); }), message) << table;
}

TEST(BucketNames, S3Rules) {
    const std::string longest(63, 'a');
    for (const std::string& good : {std::string("abc"), std::string("my-bucket.2024"), std::string("a.b.c"),
                                    std::string("0ab"), longest, std::string("1.2.3.4a")})
        EXPECT_EQ(s3_bucket_fault(good), std::nullopt) << good;
    const std::string head = "' is not an S3 bucket name: ";
    const std::pair<std::string, std::string> bad[] = {
        {"..", "'.." + head + "it is 2 characters long, where 3 to 63 are allowed"},
        {std::string(64, 'a'),
         "'" + std::string(64, 'a') + head + "it is 64 characters long, where 3 to 63 are allowed"},
        {"My-Bucket", "'My-Bucket" + head + "it may hold only lower-case letters, digits, \".\", \"-\""},
        {"my_bucket", "'my_bucket" + head + "it may hold only lower-case letters, digits, \".\", \"-\""},
        {"a b\n", "'a b\\x0a" + head + "it may hold only lower-case letters, digits, \".\", \"-\""},
        {"-abc", "'-abc" + head + "it must start and end with a lower-case letter or a digit"},
        {"abc.", "'abc." + head + "it must start and end with a lower-case letter or a digit"},
        {"a..b", "'a..b" + head + "it must not hold two dots in a row"},
        {"192.168.5.4", "'192.168.5.4" + head + "it must not be an IP address"},
        {"xn--abc", "'xn--abc" + head + "the prefix \"xn--\" is reserved"},
        {"sthree-abc", "'sthree-abc" + head + "the prefix \"sthree-\" is reserved"},
    };
    for (const auto& [name, message] : bad) EXPECT_EQ(s3_bucket_fault(name), message) << name;
}

TEST(BucketNames, CloudStorageRules) {
    const std::string dotted = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c');
    const std::string goods[] = {"abc", "my_bucket-1", dotted, "a.b"};
    for (const std::string& good : goods)
        EXPECT_EQ(gcs_bucket_fault(good), std::nullopt) << good;
    const std::string head = "' is not a Cloud Storage bucket name: ";
    const std::string chars = "it may hold only lower-case letters, digits, \".\", \"-\", \"_\"";
    const std::pair<std::string, std::string> bad[] = {
        {"ab", "'ab" + head + "it is 2 characters long, where 3 to 63 (222 with dots) are allowed"},
        {std::string(64, 'a'),
         "'" + std::string(64, 'a') + head + "it is 64 characters long, where 3 to 63 (222 with dots) are allowed"},
        {std::string(64, 'a') + ".b", "'" + std::string(64, 'a') + ".b" + head +
                                          "each part between dots may have at most 63 characters"},
        {"Abc", "'Abc" + head + chars},
        {"_abc", "'_abc" + head + "it must start and end with a lower-case letter or a digit"},
        {"a..b", "'a..b" + head + "it must not hold two dots in a row"},
        {"10.0.0.1", "'10.0.0.1" + head + "it must not be an IP address"},
        {"goog-data", "'goog-data" + head + "it must not begin with \"goog\""},
        {"my-google-data", "'my-google-data" + head + "it must not hold \"google\""},
    };
    for (const auto& [name, message] : bad) EXPECT_EQ(gcs_bucket_fault(name), message) << name;
}

TEST(FreePartNumbers, AboveEveryPartInUseThenFromZeroOnceFiveDigitsRunOut) {
    const std::string f = "t/";
    auto keys = [&](std::initializer_list<uint64_t> numbers) {
        std::vector<std::string> out;
        for (const uint64_t n : numbers) out.push_back(part_key(f, n));
        return out;
    };
    struct Case {
        std::vector<std::string> listed;
        uint64_t count;
        uint64_t first;
    };
    std::vector<Case> cases = {
        {{}, 3, 0},
        {keys({0, 1, 2}), 3, 3},
        // A gap below the highest is not reused: a part deleted there may
        // still be named by a late deletion.
        {keys({0, 7}), 2, 8},
        {keys({99990, 99991}), 8, 99992},
        {keys({99990, 99991}), 9, 0},
        {keys({0, 1, 99998}), 3, 2},
    };
    // Only the folder's own numbered parts count.
    cases.push_back({{f + "part-7.parquet", f + "sub/part-00009.parquet", "u/part-00004.parquet", f + "notes"}, 2, 0});
    for (const Case& c : cases) EXPECT_EQ(free_part_numbers(c.listed, f, c.count), c.first) << c.listed.size();
    EXPECT_EQ(testing::transfer_message([&] { (void)free_part_numbers(keys({0, 50000, 99999}), f, 50000); }),
              "the folder t/ has no 50000 free part numbers below 100000 — remove the part objects no table uses");
}

}  // namespace
}  // namespace quarry::sink
