#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/error.h"
#include "core/common/cgroup.h"
#include "core/common/conn_room.h"
#include "core/pipeline/knobs.h"

namespace quarry::pipeline {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A file-system tree in a temporary folder, passed to the readers as root.
class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quarry-cgroup-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::unsetenv("QUARRY_MEM_BUDGET");
    }
    void TearDown() override {
        fs::remove_all(root_);
        ::unsetenv("QUARRY_MEM_BUDGET");
    }
    void put(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string root() const { return root_.string(); }

    fs::path root_;
};

TEST(CgroupMountinfo, FindsTheMount) {
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "30 25 0:26 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
        "31 25 0:27 /docker /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\r\n"
        "32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup\n"
        "33 25 0:29 / /sys/fs/cgroup/memory2 rw - cgroup cgroup rw,memory\n"
        "malformed line without separator cgroup2\n"
        "1 2 / - cgroup2 cgroup2 rw\n"
        "24 30 0:21 /a /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    using M = CgroupMount;
    EXPECT_EQ(cgroup_mount(mountinfo, "cgroup2", std::nullopt), (M{"/sys/fs/cgroup", "/a"}));
    // The controller must be a whole item: cpu does not match cpuacct.
    EXPECT_EQ(cgroup_mount(mountinfo, "cgroup", "cpu"), (M{"/sys/fs/cgroup/cpu,cpuacct", "/docker"}));
    EXPECT_EQ(cgroup_mount(mountinfo, "cgroup", "cpuacct"), (M{"/sys/fs/cgroup/cpuacct", "/"}));
    // A line without super options is skipped when a controller is asked for.
    EXPECT_EQ(cgroup_mount(mountinfo, "cgroup", "memory"), (M{"/sys/fs/cgroup/memory2", "/"}));
    EXPECT_EQ(cgroup_mount(mountinfo, "cgroup", std::nullopt), (M{"/sys/fs/cgroup/cpuacct", "/"}));
    EXPECT_EQ(cgroup_mount(mountinfo, "cgroup", "cpuset"), std::nullopt);
    EXPECT_EQ(cgroup_mount(mountinfo, "tmpfs", std::nullopt), std::nullopt);
    EXPECT_EQ(cgroup_mount("", "cgroup2", std::nullopt), std::nullopt);
}

TEST_F(CgroupTree, Version2SmallestLimitOnThePath) {
    put("proc/self/cgroup", "0::/user.slice/app.scope\n");
    put("proc/self/mountinfo", "24 30 0:21 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    put("sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n");
    put("sys/fs/cgroup/user.slice/memory.max", "1073741824\n");
    put("sys/fs/cgroup/memory.max", "2147483648\n");
    put("sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n");
    put("sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n");
    put("sys/fs/cgroup/cpu.max", "400000 100000\n");
    EXPECT_EQ(mem_limit_bytes(root()), kGiB);
    EXPECT_DOUBLE_EQ(cpu_limit_cores(root()).value_or(0), 1.5);
    // The smaller limit wins wherever it sits.
    put("sys/fs/cgroup/user.slice/app.scope/memory.max", "536870912");
    EXPECT_EQ(mem_limit_bytes(root()), 512 * kMiB);
    const std::string mount = root() + "/sys/fs/cgroup";
    EXPECT_EQ(smallest_mem_limit_up(mount, "/", "/user.slice", true), kGiB);
    EXPECT_DOUBLE_EQ(smallest_cpu_limit_up(mount, "/", "/user.slice/app.scope", true).value_or(0), 1.5);
    // Zero quota or period, or garbage, give no limit at that level.
    put("sys/fs/cgroup/user.slice/cpu.max", "0 100000\n");
    put("sys/fs/cgroup/cpu.max", "max\n");
    EXPECT_EQ(cpu_limit_cores(root()), std::nullopt);
    put("sys/fs/cgroup/cpu.max", "50000 0");
    EXPECT_EQ(cpu_limit_cores(root()), std::nullopt);
}

TEST_F(CgroupTree, Version1WithMountRootAndUnlimitedValue) {
    put("proc/self/cgroup", "0::/\n12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n");
    // No cgroup2 mount: the version 2 line leads nowhere, version 1 serves.
    put("proc/self/mountinfo",
        "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "32 25 0:28 /docker /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    // 2^63 - 4096 is how version 1 reports an unlimited group.
    put("sys/fs/cgroup/memory/abc/memory.limit_in_bytes", "9223372036854771712\n");
    put("sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n");
    put("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
    put("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    put("sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "50000\n");
    put("sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(mem_limit_bytes(root()), 512 * kMiB);
    EXPECT_DOUBLE_EQ(cpu_limit_cores(root()).value_or(0), 0.5);
    // Quota without its period file counts as none.
    fs::remove(root_ / "sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us");
    EXPECT_EQ(cpu_limit_cores(root()), std::nullopt);
    put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_EQ(mem_limit_bytes(root()), std::nullopt);
}

TEST_F(CgroupTree, RootFilesAndBudget) {
    // No /proc files: no CPU limit; memory from the fixed root files.
    EXPECT_EQ(cpu_limit_cores(root()), std::nullopt);
    EXPECT_EQ(mem_limit_bytes(root()), std::nullopt);
    put("sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456");
    EXPECT_EQ(mem_limit_bytes(root()), 256 * kMiB);
    put("sys/fs/cgroup/memory.max", "max");
    EXPECT_EQ(mem_limit_bytes(root()), 256 * kMiB);
    // No 2^60 test on the version 2 root file.
    put("sys/fs/cgroup/memory.max", "18446744073709551615");
    EXPECT_EQ(mem_limit_bytes(root()), UINT64_MAX);

    ::setenv("QUARRY_MEM_BUDGET", "2G", 1);
    EXPECT_EQ(mem_limit_bytes(root()), 2 * kGiB);
    ::setenv("QUARRY_MEM_BUDGET", "512K", 1);  // ignored: the files apply
    EXPECT_EQ(mem_limit_bytes(root()), UINT64_MAX);
}

TEST(MemBudget, Values) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    const Case cases[] = {
        {"2G", 2 * kGiB},       {"512m", 512 * kMiB},   {" 3 G ", 3 * kGiB},
        {"123", 123},           {"+5M", 5 * kMiB},      {"17179869184G", UINT64_MAX},
        {"0", std::nullopt},    {"0G", std::nullopt},   {"abc", std::nullopt},
        {"1.5G", std::nullopt}, {"512K", std::nullopt}, {"", std::nullopt},
        {"G", std::nullopt},    {"-1", std::nullopt},   {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mem_budget(c.text), c.bytes) << c.text;
}

TEST_F(CgroupTree, AvailableCpusHonourQuotaAndAffinity) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const uint64_t affinity = static_cast<uint64_t>(CPU_COUNT(&set));
    EXPECT_EQ(available_cpus(root()), affinity);  // no quota
    put("proc/self/cgroup", "0::/\n");
    put("proc/self/mountinfo", "24 30 0:21 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    put("sys/fs/cgroup/cpu.max", "50000 100000\n");
    EXPECT_EQ(available_cpus(root()), 1u);  // half a core rounds up to one
    put("sys/fs/cgroup/cpu.max", "150000 100000\n");
    EXPECT_EQ(available_cpus(root()), std::min<uint64_t>(2, affinity));
    put("sys/fs/cgroup/cpu.max", "100000000 100000\n");
    EXPECT_EQ(available_cpus(root()), affinity);
}

uint64_t par32(uint64_t) { return 32; }
uint64_t par16(uint64_t) { return 16; }
uint64_t par8(uint64_t) { return 8; }
uint64_t par0(uint64_t) { return 0; }
uint64_t par_cpus(uint64_t cpus) { return cpus; }

constexpr MemModel kDb{0, 0, 0};
constexpr MemModel kFile{11 * kMiB, 3, 2};

TransferOptions opts(std::optional<uint64_t> parallel, std::optional<uint64_t> chunk = std::nullopt) {
    TransferOptions o;
    o.parallel = parallel;
    o.chunk_bytes = chunk;
    return o;
}

TEST(Knobs, SearchWithoutParallel) {
    struct Case {
        RoutePolicy policy;
        MemModel model;
        std::optional<uint64_t> limit;
        std::optional<uint64_t> chunk;
        Knobs want;
    };
    const Case cases[] = {
        // 984 MiB available, 40 MiB a pipe at 4 MiB (24 pipes), 20 MiB at 2 MiB
        // (49, capped at 32): the larger count wins.
        {{par32, 6, UINT64_MAX}, kDb, kGiB, {}, {2 * kMiB, 32, RowGroupSize::Mib24}},
        // Both give 16: the first candidate stays.
        {{par16, 6, UINT64_MAX}, kDb, kGiB, {}, {4 * kMiB, 16, RowGroupSize::Mib24}},
        // A Parquet model: 8 MiB row groups give the cap of 8 at 4 MiB chunks.
        {{par8, 6, UINT64_MAX}, kFile, kGiB, {}, {4 * kMiB, 8, RowGroupSize::Mib8}},
        // Limit unknown: the default parallelism, largest row group.
        {{par32, 6, UINT64_MAX}, kFile, std::nullopt, {}, {4 * kMiB, 32, RowGroupSize::Mib24}},
        // A default of 0 counts as 1.
        {{par0, 1, 1}, kDb, std::nullopt, {}, {4 * kMiB, 1, RowGroupSize::Mib24}},
        // chunk_bytes below 64 KiB is raised.
        {{par8, 6, UINT64_MAX}, kDb, std::nullopt, 1000, {65536, 8, RowGroupSize::Mib24}},
        // Below the 40 MiB reserve: one pipe, the smallest row group the model has.
        {{par8, 6, UINT64_MAX}, kDb, 30 * kMiB, {}, {4 * kMiB, 1, RowGroupSize::Mib24}},
        {{par8, 6, UINT64_MAX}, kFile, 30 * kMiB, {}, {4 * kMiB, 1, RowGroupSize::Mib4}},
        // One pipe fits, with 8 MiB row groups but not 24.
        {{par8, 6, UINT64_MAX}, kFile, 40 * kMiB + 90 * kMiB, {}, {4 * kMiB, 1, RowGroupSize::Mib8}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const Sizing s = size_knobs(opts(std::nullopt, c.chunk), c.policy, c.model, c.limit, 4);
        EXPECT_EQ(s.knobs, c.want) << "case " << i;
        EXPECT_FALSE(s.note) << "case " << i;
    }
    // The CPU count reaches the route's function.
    EXPECT_EQ(size_knobs(opts(std::nullopt), {par_cpus, 6, UINT64_MAX}, kDb, std::nullopt, 3).knobs.pipes, 3u);
}

TEST(Knobs, ParallelGiven) {
    const RoutePolicy policy{par32, 6, UINT64_MAX};
    // 360 MiB available; a file pipe at 4 MiB chunks costs 131, 83 or 71 MiB.
    Sizing s = size_knobs(opts(2), policy, kFile, 400 * kMiB, 4);
    EXPECT_EQ(s.knobs, (Knobs{4 * kMiB, 2, RowGroupSize::Mib24}));
    EXPECT_FALSE(s.note);
    s = size_knobs(opts(4), policy, kFile, 400 * kMiB, 4);
    EXPECT_EQ(s.knobs, (Knobs{4 * kMiB, 4, RowGroupSize::Mib8}));
    EXPECT_EQ(s.note, "parallel=4: parquet row groups sized to 8 MiB so 4 pipes fit the 400 MiB memory limit");
    s = size_knobs(opts(5), policy, kFile, 400 * kMiB, 4);
    EXPECT_EQ(s.knobs, (Knobs{4 * kMiB, 5, RowGroupSize::Mib4}));
    EXPECT_EQ(s.note, "parallel=5: parquet row groups sized to 4 MiB so 5 pipes fit the 400 MiB memory limit");
    // Too many for any row group: P pipes as asked, with the count that would fit
    // (2 MiB chunks and 4 MiB row groups: 47 MiB a pipe, 7 pipes).
    s = size_knobs(opts(8), policy, kFile, 400 * kMiB, 4);
    EXPECT_EQ(s.knobs, (Knobs{4 * kMiB, 8, RowGroupSize::Mib4}));
    EXPECT_EQ(s.note,
              "parallel=8 is more than this destination's memory model fits in 400 MiB (7 pipes); "
              "running 8 as asked with 4 MiB row groups");
    // Without row groups nothing is said and the size stays 0.
    s = size_knobs(opts(64), policy, kDb, 400 * kMiB, 4);
    EXPECT_EQ(s.knobs, (Knobs{4 * kMiB, 64, RowGroupSize::Mib24}));
    EXPECT_FALSE(s.note);
    // Limit unknown: no note either.
    s = size_knobs(opts(64, 1 << 20), policy, kFile, std::nullopt, 4);
    EXPECT_EQ(s.knobs, (Knobs{1 << 20, 64, RowGroupSize::Mib24}));
    EXPECT_FALSE(s.note);
    // An absurd chunk size saturates instead of wrapping into a small cost.
    s = size_knobs(opts(std::nullopt, UINT64_MAX / 4), {par8, 6, UINT64_MAX}, kFile, kGiB, 4);
    EXPECT_EQ(s.knobs.pipes, 1u);
}

TEST(Knobs, PlanLineAndRefusal) {
    EXPECT_EQ(plan_line({2 * kMiB, 32, RowGroupSize::Mib24}, kDb, kGiB),
              "[plan] chunk=2048KiB row_group=24MiB pipes=32 model_peak=680MiB mem_limit=1024MiB\n");
    EXPECT_EQ(plan_line({4 * kMiB, 3, RowGroupSize::Mib8}, kFile, std::nullopt),
              "[plan] chunk=4096KiB row_group=8MiB pipes=3 model_peak=289MiB mem_limit=none\n");
    try {
        (void)knobs(opts(0), {par8, 6, UINT64_MAX}, kDb);
        ADD_FAILURE() << "parallel 0 accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "parallel must be at least 1");
    }
}

TEST(Knobs, PrintsNoteAndDebugLine) {
    ::setenv("QUARRY_MEM_BUDGET", "400M", 1);
    ::setenv("QUARRY_DEBUG", "", 1);
    ::setenv("QUARRY_PROGRESS", "off", 1);
    ::testing::internal::CaptureStderr();
    const Knobs k = knobs(opts(4), {par8, 6, UINT64_MAX}, kFile);
    // The note is dropped with progress off; the debug line is not.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[plan] chunk=4096KiB row_group=8MiB pipes=4 model_peak=372MiB mem_limit=400MiB\n");
    EXPECT_EQ(k, (Knobs{4 * kMiB, 4, RowGroupSize::Mib8}));
    ::setenv("QUARRY_PROGRESS", "json", 1);
    ::unsetenv("QUARRY_DEBUG");
    ::testing::internal::CaptureStderr();
    (void)knobs(opts(4), {par8, 6, UINT64_MAX}, kFile);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\"event\":\"transfer.note\",\"note\":\"parallel=4: parquet row groups sized to 8 MiB"),
              std::string::npos)
        << out;
    ::unsetenv("QUARRY_MEM_BUDGET");
    ::unsetenv("QUARRY_PROGRESS");
}

TEST(Fit, ReadPathModel) {
    const FitModel read_model{16 * kMiB, 0, 22 * kMiB, 0, 0};
    EXPECT_EQ(fit(8, 4 * kMiB, 100 * kMiB, read_model), (Knobs{4 * kMiB, 3, RowGroupSize::Mib24}));
    EXPECT_EQ(fit(8, 4 * kMiB, kGiB, read_model), (Knobs{4 * kMiB, 8, RowGroupSize::Mib24}));
    EXPECT_EQ(fit(8, 4 * kMiB, 30 * kMiB, read_model), (Knobs{4 * kMiB, 1, RowGroupSize::Mib24}));
    EXPECT_EQ(fit(8, std::nullopt, std::nullopt, read_model), (Knobs{4 * kMiB, 8, RowGroupSize::Mib24}));
    // No 64 KiB floor here; parallel 0 counts as 1; a zero cost counts as 1.
    EXPECT_EQ(fit(0, 1000, std::nullopt, read_model), (Knobs{1000, 1, RowGroupSize::Mib24}));
    EXPECT_EQ(fit(5, std::nullopt, kMiB, FitModel{}), (Knobs{4 * kMiB, 5, RowGroupSize::Mib24}));
    // With row groups and chunk factors the search matches knobs' rules.
    const FitModel parquet{40 * kMiB, 10, 11 * kMiB, 3, 2};
    EXPECT_EQ(fit(8, std::nullopt, kGiB, parquet), (Knobs{4 * kMiB, 8, RowGroupSize::Mib8}));
}

// Rows wider than the chunk: each lane holds `copies` of the widest row
// besides what the destination's model counts, so fewer lanes fit the
// budget; not even one is a refusal that names the budget needed.
TEST(Knobs, WideRowsLeaveRoomForFewerLanes) {
    const LaneMemory db{512 * kMiB, 40 * kMiB};  // ten 4 MiB chunks a lane
    struct Case {
        const char* name;
        LaneMemory memory;
        uint64_t lanes, widest, copies, want;
    };
    const Case cases[] = {
        {"narrow rows change nothing", db, 8, 4 * kMiB, 3, 8},
        {"rows read in pieces change nothing", db, 8, 500 * kMiB, 0, 8},
        {"no limit known", {std::nullopt, 40 * kMiB}, 8, 500 * kMiB, 3, 8},
        // 472 MiB after the reserve; 40 + 3 * 50 = 190 MiB a lane.
        {"50 MB rows through libpq", db, 8, 50 * kMiB, 3, 2},
        {"50 MB rows transcoded", db, 8, 50 * kMiB, 2, 3},
        {"fewer asked than fit", db, 1, 50 * kMiB, 3, 1},
    };
    for (const Case& c : cases) {
        const RowFit fit = fit_rows(c.lanes, c.memory, 4 * kMiB, c.widest, c.copies);
        EXPECT_EQ(fit.lanes, c.want) << c.name;
        EXPECT_EQ(fit.note.has_value(), c.want < c.lanes) << c.name;
    }
    EXPECT_EQ(fit_rows(8, db, 4 * kMiB, 50 * kMiB, 3).note,
              "8 lanes lowered to 2: rows of up to 50 MiB take 190 MiB per lane and the memory budget is 512 MiB");
    try {
        (void)fit_rows(4, db, 4 * kMiB, 500 * kMiB, 3);
        FAIL() << "500 MB rows read whole at three copies fit no lane in 512 MiB";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(),
                  "rows of up to 500 MiB take 1540 MiB per lane, more than the memory budget of 512 MiB holds: one "
                  "lane needs a budget of at least 1580 MiB (QUARRY_MEM_BUDGET or the container's memory limit)");
    }
}

TEST(Knobs, SizesBeyondWhatTheSizingServesAreRefused) {
    struct Case {
        std::optional<uint64_t> parallel, chunk;
        const char* refusal;  // nullptr: served
    };
    const Case cases[] = {
        {1024, kMaxChunkBytes, nullptr},
        {std::nullopt, std::nullopt, nullptr},
        {0, std::nullopt, "parallel must be at least 1"},
        {uint64_t{1} << 40, std::nullopt, "parallel=1099511627776 is more than the 1024 lanes a transfer can run"},
        {std::nullopt, uint64_t{1} << 62,
         "chunk_bytes=4611686018427387904 is more than the 268435456 bytes (256 MiB) a lane buffer may hold"},
    };
    for (const Case& c : cases) {
        TransferOptions o;
        o.parallel = c.parallel;
        o.chunk_bytes = c.chunk;
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(check_sizes(o));
            continue;
        }
        try {
            check_sizes(o);
            ADD_FAILURE() << c.refusal;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(e.message(), c.refusal);
        }
    }
}

ConnRoom room(std::string server, uint64_t free, std::optional<uint64_t> role_free = std::nullopt,
              std::string role = "app") {
    ConnRoom r;
    r.server = std::move(server);
    r.role = std::move(role);
    r.database = "db";
    r.server_free = free;
    r.server_text = "max_connections with " + std::to_string(free) + " free";
    r.role_free = role_free;
    if (role_free) r.role_text = "role " + r.role + " limit";
    return r;
}

// Each end opens one connection per lane; ends on one server (and one role)
// draw on the same room.
TEST(ConnectionRoom, LanesFitWhatBothEndsCanStillOpen) {
    struct Case {
        const char* name;
        ConnRoom src, dst;
        uint64_t wanted, lanes;
        const char* limit;
    };
    const Case cases[] = {
        {"room for all", room("a", 100), room("b", 100), 8, 8, ""},
        {"the destination decides", room("a", 100), room("b", 5), 8, 5, "destination: max_connections with 5 free"},
        {"one server shares its room", room("a", 11), room("a", 11), 8, 5, "source: max_connections with 11 free"},
        {"the role's limit", room("a", 100, 7), room("b", 100), 8, 7, "source: role app limit"},
        {"one role on one server", room("a", 100, 6), room("a", 100, 6), 1000, 3, "source: role app limit"},
        {"other roles do not share", room("a", 100, 6, "x"), room("a", 100, 6, "y"), 8, 6, "source: role x limit"},
        {"no room", room("a", 100), room("b", 0), 8, 0, "destination: max_connections with 0 free"},
    };
    for (const Case& c : cases) {
        const ConnEnd ends[] = {{"source", c.src}, {"destination", c.dst}};
        const LaneRoom got = lanes_by_connections(c.wanted, ends);
        EXPECT_EQ(got.lanes, c.lanes) << c.name;
        EXPECT_EQ(got.limit, c.limit) << c.name;
    }
    EXPECT_EQ(lanes_by_connections(8, {}).lanes, 8u);
}

}  // namespace
}  // namespace quarry::pipeline
