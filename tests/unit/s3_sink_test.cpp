// The S3 destination's object layout and its run guard's reading of a
// staging folder, without a server.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/naming.h"
#include "core/sink/folder_guard.h"
#include "core/sink/object_keys.h"
#include "core/sink/s3/multipart.h"
#include "core/sink/s3/s3_guard.h"
#include "core/sink/s3/s3_sink.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::sink::s3 {
namespace {

using guard::Listed;
using naming::Artifact;

const std::string kR1 = "_0s44we8rkhsi3v9";
const std::string kR2 = "_0s44we9rkhsi3va";

S3Conn conn(std::string_view prefix) {
    return S3Conn::parse(
        "s3://bkt/" + std::string(prefix) + "?endpoint=http://127.0.0.1:9&access_key_id=k&secret_access_key=s",
        std::nullopt);
}

std::string run_hint(std::string_view root, std::string_view token) {
    return "run " + std::string(root) + std::string(token);
}

TEST(S3PartObject, IsExactlyFiveDigits) {
    for (const char* yes : {"part-00000.parquet", "exp/orders/part-12345.parquet", "a/b/part-99999.parquet"})
        EXPECT_TRUE(is_part_object(yes)) << yes;
    for (const char* no : {"part-7.parquet", "part-000001.parquet", "notes.txt", "part-0000a.parquet",
                           "part-00000.parquet/", "part-00000.parquetx", "xpart-00000.parquet", ""})
        EXPECT_FALSE(is_part_object(no)) << no;
}

TEST(S3PartObject, StalePartsAreDirectChildrenNotWrittenAgain) {
    const std::string f = "exp/orders/";
    std::vector<std::string> listed;
    for (int i = 0; i < 5; ++i) listed.push_back(part_key(f, i));
    for (const char* other :
         {"notes.txt", "part-7.parquet", "part-000001.parquet", "sub/part-00000.parquet", "sub/x/part-00003.parquet"})
        listed.push_back(f + other);
    listed.push_back("exp/orders2/part-00004.parquet");
    const std::vector<std::string> written = {part_key(f, 0), part_key(f, 1)};
    EXPECT_EQ(stale_parts(listed, f, written),
              (std::vector<std::string>{part_key(f, 2), part_key(f, 3), part_key(f, 4)}));
    EXPECT_EQ(stale_parts(listed, f, {}).size(), 5u);
}

TEST(S3Multipart, PartsGrowSoTenThousandCarryTheLargestObject) {
    constexpr uint64_t kMib = uint64_t{1} << 20;
    const std::vector<std::pair<uint32_t, uint64_t>> floors = {
        {1, 8 * kMib},    {1000, 8 * kMib},  {1001, 16 * kMib},  {2000, 16 * kMib},
        {2001, 32 * kMib}, {9001, 4096 * kMib}, {10000, 4096 * kMib}};
    for (const auto& [number, floor] : floors) EXPECT_EQ(part_floor(number), floor) << number;
    // The parts of one upload at their floors: each within the 5 GiB a part
    // may hold, together past the 5 TiB an object may hold; 80 GiB, where
    // 8 MiB parts ran out, fits in well under the part limit.
    uint64_t total = 0;
    uint32_t at_80_gib = 0;
    for (uint32_t n = 1; n <= 10000; ++n) {
        EXPECT_LE(part_floor(n), uint64_t{5} << 30) << n;
        EXPECT_GE(part_floor(n), part_floor(n == 1 ? 1 : n - 1)) << n;
        total += part_floor(n);
        if (at_80_gib == 0 && total >= (uint64_t{80} << 30)) at_80_gib = n;
    }
    EXPECT_GE(total, uint64_t{5} << 40);
    EXPECT_GT(at_80_gib, 0u);
    EXPECT_LT(at_80_gib, 5000u);
}

TEST(S3Layout, StagingRunAndTableFolders) {
    const naming::RunId run{kR1, std::nullopt};
    auto sink = S3Sink::bind(conn("exports"), "sales.orders", run, RowGroupSize::Mib8);
    EXPECT_EQ(sink->staging_dir(), "exports/orders__quarry_staging/");
    EXPECT_EQ(sink->run_dir(), "exports/orders__quarry_staging/" + kR1 + "/");
    EXPECT_EQ(sink->table_dir(), "exports/orders/");
    EXPECT_EQ(part_key(sink->run_dir(), 0), "exports/orders__quarry_staging/" + kR1 + "/part-00000.parquet");
    EXPECT_EQ(part_key("t/", 123456), "t/part-123456.parquet");
    // No prefix: the table folder is at the bucket's root.
    EXPECT_EQ(S3Sink::bind(conn(""), "orders", run, RowGroupSize::Mib8)->table_dir(), "orders/");
    EXPECT_EQ(testing::invalid_input_message([&] { (void)S3Sink::bind(conn(""), "x__quarry_lock", run, {}); }),
              "dest_table 'x__quarry_lock' names one of quarry's own tables (its incremental state, run markers or "
              "working tables): choose another destination table");
}

TEST(S3Guard, ListingOfAStagingFolder) {
    const std::string base = "exports/orders__quarry_staging/";
    const std::vector<std::string> keys = {
        base + kR1 + "/part-00000.parquet", base + kR1 + "/part-00001.parquet", base + "__quarry_lock/" + kR1,
        base + "__quarry_lock/" + kR2,
        // Skipped: outside the folder, a sub-folder and a marker that are no run token.
        "exports/orders/part-00000.parquet", base + "tmp/x", base + "__quarry_lock/short"};
    const std::vector<Listed> got =
        sink::segment_listed(base, "orders", keys, "the objects under s3://b/exports/", "s3://b/" + base, run_hint);
    const std::vector<Listed> want = {
        {naming::artifact_ident_tok("orders", Artifact::Staging, 1024, kR1), "run s3://b/" + base + kR1},
        {naming::artifact_ident_tok("orders", Artifact::Lock, 1024, kR1), base + "__quarry_lock/" + kR1},
        {naming::artifact_ident_tok("orders", Artifact::Lock, 1024, kR2), base + "__quarry_lock/" + kR2},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(want[0].name, "orders" + kR1 + "__quarry_staging");

    // An object directly in the folder belongs to no run.
    const std::vector<Listed> loose = sink::segment_listed(base, "orders", std::vector<std::string>{base + "stray"},
                                                           "the objects under s3://b/exports/", "root", run_hint);
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0],
              (Listed{naming::artifact_ident("orders", Artifact::Staging, 1024), "the objects under s3://b/exports/"}));
}

TEST(S3Guard, MarkerNamesAndLabels) {
    S3Guard store(conn("exports"), "exports/orders__quarry_staging/");
    EXPECT_EQ(store.limit(), 1024u);
    EXPECT_EQ(store.dest_label("orders"), "s3://bkt/exports/orders");
    EXPECT_EQ(sink::lock_token("orders" + kR1 + "__quarry_lock"), kR1);
    const std::string short_name = std::string(15, 'x') + "__quarry_lock";
    EXPECT_FALSE(sink::lock_token(short_name));
    const platform::CancelToken cancel;
    // Refused before any request is sent.
    EXPECT_EQ(testing::transfer_message([&] { store.create_marker(short_name, cancel); }),
              "s3: " + short_name + " is not a lock name");
    const std::string run_folder = naming::artifact_ident_tok("orders", Artifact::Staging, 1024, kR1);
    EXPECT_EQ(testing::transfer_message([&] { store.drop_object(run_folder, cancel); }),
              "s3: cannot drop " + run_folder);
    // The claim is the run's marker, read from the store's listing.
    EXPECT_TRUE(store.renews_markers());
}

// A store whose listing is given; nothing else of it is used here.
class ListedStore final : public ObjectStore {
public:
    explicit ListedStore(std::vector<ListedObject> listed) : listed_(std::move(listed)) {}
    [[nodiscard]] std::unique_ptr<ObjectStore> clone() const override {
        return std::make_unique<ListedStore>(listed_);
    }
    [[nodiscard]] std::vector<ListedObject> list(std::string_view prefix,
                                                const platform::CancelToken&) const override {
        std::vector<ListedObject> out;
        for (const ListedObject& o : listed_)
            if (o.key.starts_with(prefix)) out.push_back(o);
        return out;
    }
    [[nodiscard]] std::optional<VersionedBody> read(std::string_view, const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    [[nodiscard]] std::optional<std::string> version(std::string_view, const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    void put(std::string_view, std::string_view, const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    [[nodiscard]] std::optional<std::string> write_if(std::string_view, std::string_view,
                                                      const std::optional<std::string>&,
                                                      const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    void remove(std::string_view, const platform::CancelToken&) const override { throw Error::transfer("unused"); }
    void remove_if(std::string_view, std::string_view, const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    void copy(const ListedObject&, std::string_view, const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    void compose(const std::vector<std::string>&, std::string_view, const platform::CancelToken&) const override {
        throw Error::transfer("unused");
    }
    [[nodiscard]] size_t compose_limit() const noexcept override { return 0; }
    void abort_uploads(std::string_view, const platform::CancelToken&) const noexcept override {}

private:
    std::vector<ListedObject> listed_;
};

// A run's claim is the time-to-live (300 s) less how long its newest object,
// marker or staged file, lies before the listing's newest, on the store's
// clock; a listing without times gives none.
TEST(S3Guard, AClaimIsReadFromTheRunsNewestObject) {
    const std::string folder = "exports/orders__quarry_staging/";
    const auto at = [](int64_t secs) { return std::optional<int64_t>(secs * 1000000); };
    struct Case {
        const char* what;
        std::optional<int64_t> marker, staged, mine;
        std::optional<int64_t> secs_left;
        guard::ClaimOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"renewed 200 s ago", at(800), at(700), at(1000), 100, guard::ClaimOutcome::Busy},
        {"a file stored after the marker", at(600), at(800), at(1000), 100, guard::ClaimOutcome::Busy},
        {"idle past the time-to-live", at(600), at(650), at(1000), -50, guard::ClaimOutcome::Taken},
        {"no times listed", std::nullopt, std::nullopt, std::nullopt, std::nullopt, guard::ClaimOutcome::Busy},
    };
    const platform::CancelToken cancel;
    for (const Case& c : cases) {
        std::vector<ListedObject> listed = {
            {folder + "__quarry_lock/" + kR1, 0, c.marker},
            {folder + kR1 + "/part-00000.parquet", 10, c.staged},
            {folder + "__quarry_lock/" + kR2, 0, c.mine},
        };
        FolderGuard store("s3", "bkt", "exports/", folder, std::make_unique<ListedStore>(listed), run_hint);
        (void)store.list("orders", {}, cancel);
        const std::optional<guard::ClaimState> claim = store.lease_get("label", kR1, cancel);
        EXPECT_EQ(claim ? std::optional<int64_t>(claim->secs_left) : std::nullopt, c.secs_left) << c.what;
        EXPECT_EQ(store.lease_claim("label", kR1, cancel), c.outcome) << c.what;
    }
    // A run that left nothing by the time of the claim has nothing to wait for.
    FolderGuard gone("s3", "bkt", "exports/", folder,
                     std::make_unique<ListedStore>(std::vector<ListedObject>{{folder + "__quarry_lock/" + kR2, 0,
                                                                              at(1000)}}),
                     run_hint);
    EXPECT_FALSE(gone.lease_get("label", kR1, cancel));
    EXPECT_EQ(gone.lease_claim("label", kR1, cancel), guard::ClaimOutcome::Taken);
}

}  // namespace
}  // namespace quarry::sink::s3
