// The route body over recording fakes: the order of its steps, what each
// step receives, and what is released, in which order, when a step fails.

#include "core/pipeline/route_body.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/source_identity.h"

namespace quarry::pipeline::dispatch {
namespace {

// What the fakes saw, in order, and what they are told to do.
struct Stage {
    std::vector<std::string> log;
    std::optional<Error> source_fails, dest_fails, driver_fails;
    uint64_t connections = 0;
    std::string dest_table;
    std::optional<SinkCfg> cfg;  // as the destination adapter saw it
    MemModel model;              // as the sizing saw it
    std::string source_id;       // as the driver saw it
    std::string driver_table;
    uint64_t workers = 0;
    uint64_t chunk_bytes = 0;
    const RoutePolicy* policy = nullptr;
    std::vector<uint64_t> grants;  // the lane grant asked with 0, 3 and 100 spans
};
Stage* g_stage = nullptr;

void note(std::string entry) { g_stage->log.push_back(std::move(entry)); }

struct FakeSource {
    ~FakeSource() { note("source released"); }
};
struct FakeSink {
    ~FakeSink() { note("destination released"); }
};

struct FakeFrom {
    static std::unique_ptr<FakeSource> connect(std::string_view url, uint64_t connections,
                                               const platform::CancelToken& /*cancel*/) {
        note("source " + std::string(url));
        g_stage->connections = connections;
        if (g_stage->source_fails) throw *g_stage->source_fails;
        return std::make_unique<FakeSource>();
    }
};

struct FakeTo {
    static MemModel mem_model(const TransferOptions& opts) { return {opts.mode == Mode::Merge ? 7u : 5u, 0, 0}; }
    static std::unique_ptr<FakeSink> connect(std::string_view url, std::string_view table, const SinkCfg& cfg,
                                             const platform::CancelToken& /*cancel*/) {
        note("destination " + std::string(url));
        g_stage->dest_table = table;
        g_stage->cfg = cfg;
        if (g_stage->dest_fails) throw *g_stage->dest_fails;
        return std::make_unique<FakeSink>();
    }
};

struct RecordingSteps {
    static std::string source_identity(std::string_view url, std::string_view table) {
        note("identity");
        return quarry::source_identity(url, table);
    }
    static Knobs knobs(const TransferOptions& opts, const RoutePolicy& policy, const MemModel& model) {
        note("sizing");
        g_stage->model = model;
        return pipeline::knobs(opts, policy, model);
    }
    static naming::RunId mint_run(Mode mode, std::string_view url) {
        note("token");
        return dispatch::mint_run(mode, url);
    }
    static naming::RunId mint_run_within(Mode mode, std::string_view url, const naming::RunId& parent) {
        note("nested token");
        return dispatch::mint_run_within(mode, url, parent);
    }
    static TransferReport run(std::unique_ptr<FakeSink> sink, Clock::time_point /*start*/, FakeSource& /*source*/,
                              std::string_view table, const TransferOptions& /*opts*/, const RoutePolicy& policy,
                              std::string_view source_id, uint64_t chunk_bytes, const LaneMemory& /*memory*/,
                              uint64_t workers, const std::function<uint64_t(uint64_t)>& lane_budget,
                              const platform::CancelToken& /*cancel*/) {
        note("driver");
        g_stage->driver_table = table;
        g_stage->source_id = source_id;
        g_stage->workers = workers;
        g_stage->chunk_bytes = chunk_bytes;
        g_stage->policy = &policy;
        for (uint64_t spans : {0u, 3u, 100u}) g_stage->grants.push_back(lane_budget(spans));
        sink.reset();  // the driver gives the destination up before it returns
        if (g_stage->driver_fails) throw *g_stage->driver_fails;
        return {42, 7, 3};
    }
};

class RouteBodySteps : public ::testing::Test {
protected:
    void SetUp() override { g_stage = &stage_; }
    void TearDown() override { g_stage = nullptr; }

    // Runs the body; the error it ends with, if any.
    std::optional<Error> run(const TransferOptions& opts, const RoutePolicy& policy = kPgPg,
                             const naming::RunId* parent = nullptr, std::optional<TransferReport>* out = nullptr) {
        const platform::CancelToken cancel;
        RouteCall call{options_, Clock::now(), "postgresql://u:pw@h/app", "dest://x", "orders", opts, parent, cancel};
        try {
            auto report = one<FakeFrom, FakeTo, RecordingSteps>(call, policy);
            if (out != nullptr) *out = report;
            return std::nullopt;
        } catch (const Error& e) {
            return e;
        }
    }

    using Log = std::vector<std::string>;
    Stage stage_;
    // A destination's own options, which the body hands on untouched.
    const std::shared_ptr<const DestOptions> options_ = std::make_shared<const DestOptions>();
};

TEST_F(RouteBodySteps, RunsTheStepsInOrderAndHandsOnWhatEachNeeds) {
    TransferOptions opts;
    opts.parallel = 8;
    opts.chunk_bytes = 1 << 20;
    std::optional<TransferReport> report;
    ASSERT_FALSE(run(opts, kPgPg, nullptr, &report));
    EXPECT_EQ(stage_.log, (Log{"identity", "sizing", "token", "source postgresql://u:pw@h/app", "destination dest://x",
                               "driver", "destination released", "source released"}));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->rows, 42u);
    EXPECT_EQ(report->elapsed_ms, 7u);
    EXPECT_EQ(report->parallel, 3u);

    EXPECT_EQ(stage_.connections, 9u);  // one per worker and one more
    EXPECT_EQ(stage_.workers, 8u);
    EXPECT_EQ(stage_.chunk_bytes, 1u << 20);
    EXPECT_EQ(stage_.policy, &kPgPg);
    EXPECT_EQ(stage_.grants, (std::vector<uint64_t>{1, 3, 8}));
    EXPECT_EQ(stage_.model.fixed_bytes, 5u);  // the destination adapter's model
    EXPECT_EQ(stage_.dest_table, "orders");
    EXPECT_EQ(stage_.driver_table, "orders");
    EXPECT_EQ(stage_.source_id, "postgres://h:5432/app::public.orders");

    ASSERT_TRUE(stage_.cfg);
    EXPECT_EQ(stage_.cfg->knobs.pipes, 8u);
    EXPECT_EQ(stage_.cfg->knobs.chunk_bytes, 1u << 20);
    EXPECT_TRUE(stage_.cfg->knobs.spawned);  // as kPgPg asks
    EXPECT_EQ(stage_.cfg->options, options_);
    EXPECT_EQ(stage_.cfg->run.token[8], 'r');
    EXPECT_FALSE(stage_.cfg->run.parent);
}

TEST_F(RouteBodySteps, TheWorkerCapLowersAGivenParallel) {
    TransferOptions opts;
    opts.parallel = 8;
    ASSERT_FALSE(run(opts, kGithub));
    EXPECT_EQ(stage_.connections, 2u);
    EXPECT_EQ(stage_.workers, 1u);
    EXPECT_EQ(stage_.cfg->knobs.pipes, 1u);
    EXPECT_EQ(stage_.grants, (std::vector<uint64_t>{1, 1, 1}));

    stage_ = {};
    opts.parallel = 64;
    ASSERT_FALSE(run(opts, kToCh));  // no cap: the given count stands
    EXPECT_EQ(stage_.workers, 64u);
    EXPECT_EQ(stage_.connections, 65u);
}

TEST_F(RouteBodySteps, DestTableGoesToTheDestinationOnly) {
    TransferOptions opts;
    opts.parallel = 2;
    opts.dest_table = "orders_copy";
    opts.mode = Mode::Merge;
    ASSERT_FALSE(run(opts));
    EXPECT_EQ(stage_.dest_table, "orders_copy");
    EXPECT_EQ(stage_.driver_table, "orders");
    EXPECT_EQ(stage_.source_id, "postgres://h:5432/app::public.orders");
    EXPECT_EQ(stage_.model.fixed_bytes, 7u);
    EXPECT_EQ(stage_.cfg->run.token[8], 'a');
}

TEST_F(RouteBodySteps, ANestedLoadCarriesTheParentToken) {
    TransferOptions opts;
    opts.parallel = 1;
    const naming::RunId parent{"_0s44we8lkhsi3v9", "_0s44we8lkhs0000"};
    ASSERT_FALSE(run(opts, kPgPg, &parent));
    EXPECT_EQ(stage_.log[2], "nested token");
    EXPECT_EQ(stage_.cfg->run.parent, parent.token);
}

TEST_F(RouteBodySteps, EachFailureReleasesWhatIsHeldAndPassesUnchanged) {
    struct Case {
        const char* name;
        TransferOptions opts;
        void (*arm)(Stage&);
        Error want;
        Log log;
    };
    TransferOptions two;
    two.parallel = 2;
    TransferOptions zero;
    zero.parallel = 0;
    TransferOptions log_based;
    log_based.parallel = 2;
    log_based.mode = Mode::LogBased;
    const std::vector<Case> cases = {
        {"sizing", zero, [](Stage&) {}, Error::invalid_input("parallel must be at least 1"), {"identity", "sizing"}},
        {"run token",
         log_based,
         [](Stage&) {},
         Error::invalid_input("log_based reached the bulk dispatcher"),
         {"identity", "sizing", "token"}},
        {"source",
         two,
         [](Stage& s) { s.source_fails = Error::connect("postgres source: refused"); },
         Error::connect("postgres source: refused"),
         {"identity", "sizing", "token", "source postgresql://u:pw@h/app"}},
        {"destination",
         two,
         [](Stage& s) { s.dest_fails = Error::invalid_input("mysql url needs a database"); },
         Error::invalid_input("mysql url needs a database"),
         {"identity", "sizing", "token", "source postgresql://u:pw@h/app", "destination dest://x", "source released"}},
        {"driver",
         two,
         [](Stage& s) { s.driver_fails = Error::locked("orders is held by another run"); },
         Error::locked("orders is held by another run"),
         {"identity", "sizing", "token", "source postgresql://u:pw@h/app", "destination dest://x", "driver",
          "destination released", "source released"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage_ = {};
        c.arm(stage_);
        const auto err = run(c.opts);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), c.want.kind());
        EXPECT_EQ(err->message(), c.want.message());
        EXPECT_EQ(stage_.log, c.log);
    }
}

}  // namespace
}  // namespace quarry::pipeline::dispatch
