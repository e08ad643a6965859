#pragma once
// A scripted binlog dump for the drain's tests: a Script of events in dump
// order, served by the fake server, and a Rig that drains windows of it
// over a session that follows shop.t (id INT key, v INT).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "binlog_drain_events.h"
#include "binlog_drain_fake.h"
#include "core/common/error.h"
#include "core/logbased/binlog_drain.h"
#include "core/logbased/mysource.h"
#include "platform/my_pool.h"
#include "row_image.h"

namespace quarry::logbased::mysource {

inline constexpr uint64_t kTable = 71;
inline constexpr uint64_t kFile = uint64_t{1} << 32;  // binlog.000001

inline uint64_t at(uint32_t pos) { return kFile | pos; }

// What one scripted row of two small cells weighs in a window.
inline uint64_t row_weight() { return weight(StreamOp{stream_op::Insert{testing::packed_image({"1", "10"})}}); }

// Events in dump order; each gets the next sequence id.
class Script {
public:
    using Ms = std::chrono::milliseconds;

    Script& add(uint8_t type, uint32_t log_pos, const std::string& body, Ms pause = Ms(0)) {
        steps_.push_back({testing::event_packet(testing::binlog_event(type, log_pos, body), seq_++), pause});
        return *this;
    }
    Script& begin(uint32_t pos) { return add(2, pos, testing::query_body("shop", "BEGIN")); }
    Script& query(uint32_t pos, const std::string& sql, Ms pause = Ms(0)) {
        return add(2, pos, testing::query_body("shop", sql), pause);
    }
    Script& map(uint32_t pos, uint64_t id = kTable, const char* table = "t", size_t cols = 2) {
        return add(19, pos, testing::table_map_body(id, "shop", table, cols));
    }
    Script& write(uint32_t pos, std::vector<std::vector<int32_t>> rows, Ms pause = Ms(0), uint64_t id = kTable) {
        return add(30, pos, testing::rows_body(id, rows), pause);
    }
    Script& commit(uint32_t pos, Ms pause = Ms(0)) {
        return add(16, pos, testing::xid_body(), pause);
    }
    // Where the log moved on from the file whose rotation ends at `old_end`
    // to `file`: what a dump sends a replica that did not ask for GTIDs
    // there. The new file's opening rotation comes without a position, its
    // format description ends at 256, and its GTID list and binlog
    // checkpoint come as placeholder statements cut to their events' lengths.
    Script& rotation(uint32_t old_end, const std::string& file) {
        add(4, old_end, testing::rotate_body(4, file));
        add(4, 0, testing::rotate_body(4, file));
        fde(256);
        add(2, 299, testing::query_body("", "# Dummy"));
        return add(2, 339, testing::query_body("", "# D"));
    }
    Script& fde(uint32_t log_pos) {
        steps_.push_back({testing::event_packet(testing::fde_event(1, "10.11.6-MariaDB-log", false, log_pos), seq_++)});
        return *this;
    }
    Script& raw(std::string bytes) {
        steps_.push_back({std::move(bytes)});
        return *this;
    }
    [[nodiscard]] std::vector<testing::FakeStep> steps() const { return steps_; }

private:
    std::vector<testing::FakeStep> steps_;
    uint8_t seq_ = 1;
};

inline platform::MyPool unconnected_pool() {
    // Never connected: a drain that reaches for the catalog fails the test.
    platform::MyConnectOptions o;
    o.host = "127.0.0.1";
    o.port = 9;
    platform::MyPoolOptions p;
    p.max_connections = 1;
    p.connect_at_open = false;
    return platform::MyPool::open(o, p);
}

struct Rig {
    explicit Rig(const Script& script, bool close_at_end = false)
        : server(script.steps(), close_at_end),
          dump(wire::MyWire::connect(server.url())),
          session("binlog.000001"),
          pool(unconnected_pool()) {
        dump.wire.binlog_dump("binlog.000001", 4, 0x41000001, 5);
        member("shop.t");
    }

    // A tracked table (id INT key, v INT) whose catalog is already read.
    void member(const std::string& name) {
        session.track(name, {"id"});
        wire::mybinlog::TableSchema schema;
        schema.names = {"id", "v"};
        schema.keys = {true, false};
        schema.is_unsigned = {false, false};
        schema.binary = {false, false};
        schema.labels = {nullptr, nullptr};
        session.binlog.schemas[name] = schema;
        const std::vector<std::string> keys = {"id"};
        session.layouts[name] = Layout::from_mysql(name, schema.names, keys);
    }

    DrainOutcome drain(uint64_t from, uint64_t target, uint64_t max_secs = 10, uint64_t budget = 1 << 20,
                       bool changelog = false) {
        return drain_binlog(dump, session, pool, from, target, max_secs, budget, changelog);
    }

    testing::FakeBinlogServer server;
    BinlogDump dump;
    MySession session;
    platform::MyPool pool;
};

// The rows of a table (shop.t unless named) in a replica window, as "id:v" texts.
inline std::vector<std::string> rows_of(const DrainOutcome& w, const std::string& table = "shop.t") {
    std::vector<std::string> out;
    const auto* t = std::get_if<ReplicaTables>(&w.tables);
    if (t == nullptr) return out;
    const auto it = t->tables.find(table);
    if (it == t->tables.end()) return out;
    for (const auto& row : it->second.body.rows) {
        std::string s;
        for (size_t j = 0; j < row.size(); ++j) {
            if (j) s += ':';
            const wire::pgoutput::CellView c = row.cell(j);
            s += c.kind == wire::pgoutput::CellKind::Value
                     ? std::string(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size())
                     : std::string("NULL");
        }
        out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline bool no_tables(const DrainOutcome& w) {
    return std::visit([](const auto& t) { return t.tables.empty(); }, w.tables);
}

inline std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "no failure";
}

}  // namespace quarry::logbased::mysource
