// The XA transactions a first load cannot follow, told from the binary log of
// a private MariaDB of its own (tests/integration/test_binlog_drain.py starts
// it and sets QUARRY_TEST_BINLOG_MY_URL): these tests rotate its log. The
// server's list of prepared transactions is left out (handed in empty) where
// a test shows what the log alone tells.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/logbased/binlog_xa_scan.h"
#include "core/logbased/myrun.h"
#include "core/logbased/mysource.h"
#include "core/wire/my/mygtid.h"
#include "live.h"
#include "my_live.h"
#include "platform/cancel.h"
#include "platform/my_pool.h"

namespace quarry::logbased::mysource {
namespace {

using wire::mybinlog::Xid;

constexpr const char* kScanVar = "QUARRY_TEST_BINLOG_MY_URL";

Xid xid_named(const std::string& gtrid) { return Xid{1, gtrid, ""}; }

class LiveBinlogDrainXaScan : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = testing::live_env(kScanVar);
        if (url_.empty()) GTEST_SKIP() << kScanVar << " not set (run through pytest)";
        pool_.emplace(myrun::control_pool(url_));
        run({"CREATE DATABASE IF NOT EXISTS bx", "CREATE TABLE IF NOT EXISTS bx.t (id INT PRIMARY KEY, v INT)",
             "INSERT IGNORE INTO bx.t VALUES (1, 0)"});
    }

    void run(std::initializer_list<std::string_view> statements) {
        auto conn = pool_->acquire();
        for (std::string_view s : statements) conn->exec(s);
    }

    // XA START … XA PREPARE on a session of its own that then goes: the
    // transaction stays prepared.
    void prepare(const std::string& name) {
        platform::MyConn c = platform::MyConn::connect(testing::my_options(kScanVar), testing::my_deadline());
        for (const std::string& s : {"XA START '" + name + "'", std::string("UPDATE bx.t SET v = v + 1 WHERE id = 1"),
                                     "XA END '" + name + "'", "XA PREPARE '" + name + "'"})
            c.exec(s);
    }

    // What a first load of bx.t at (`file`, `pos`) finds prepared there,
    // the log read up to that position.
    std::vector<PreparedAtLoad> found(const std::string& file, uint32_t pos, const std::vector<Xid>& listed = {}) {
        MySession session;
        session.track("bx.t", {"id"});
        const LoadScan scan{url_, "mysql:bx.t", *pool_, session};
        return prepared_at_load(scan, {file, pos}, {file, pos}, listed, platform::CancelToken{}).prepared;
    }
    std::vector<Xid> at(const std::string& file, uint32_t pos, const std::vector<Xid>& listed = {}) {
        std::vector<Xid> out;
        for (const PreparedAtLoad& p : found(file, pos, listed)) out.push_back(p.xid);
        return out;
    }

    // Where each binlog checkpoint of `file` ends, and the file it names, in log order.
    std::vector<std::pair<uint32_t, std::string>> checkpoints(const std::string& file) {
        std::vector<std::pair<uint32_t, std::string>> out;
        for (const platform::MyTextRow& e : pool_->acquire()->query("SHOW BINLOG EVENTS IN '" + file + "'"))
            if (e.size() > 5 && e[2] == "Binlog_checkpoint") out.emplace_back(std::stoul(*e[4]), *e[5]);
        return out;
    }

    std::string url_;
    std::optional<platform::MyPool> pool_;
};

TEST_F(LiveBinlogDrainXaScan, APrepareBeforeThePositionIsFoundInTheLogAlone) {
    prepare("sx1");
    const auto [file, pos] = master_position(*pool_);
    EXPECT_EQ(at(file, pos), std::vector<Xid>{xid_named("sx1")});
    run({"XA COMMIT 'sx1'"});
    const auto [later_file, later] = master_position(*pool_);
    // Its outcome lies after the first position and before the later one.
    EXPECT_EQ(at(file, pos), std::vector<Xid>{xid_named("sx1")});
    EXPECT_EQ(at(later_file, later), std::vector<Xid>{});
    // Listed by a server that has not let go of it yet: the log shows its outcome.
    EXPECT_EQ(at(later_file, later, {xid_named("sx1")}), std::vector<Xid>{});
}

TEST_F(LiveBinlogDrainXaScan, TheLogIsReadFromTheFileItsCheckpointNames) {
    prepare("sx2");
    const std::string before = master_position(*pool_).first;
    run({"FLUSH BINARY LOGS"});
    const std::string now = master_position(*pool_).first;
    // The rotation's own checkpoint names the file before it; a later one,
    // written once the server's engines have settled that file, names the new one.
    auto marks = checkpoints(now);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (marks.size() < 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        marks = checkpoints(now);
    }
    ASSERT_EQ(marks.size(), 2u);
    ASSERT_EQ(marks[0].second, before);
    ASSERT_EQ(marks[1].second, now);
    // Up to the first, the log is read from the file before: the prepare is there.
    EXPECT_EQ(at(now, marks[0].first), std::vector<Xid>{xid_named("sx2")});
    // Up to the second, only the new file is read: a prepare before it is
    // settled, and the server's list tells of it; the file before shows
    // where it began and what it changed.
    EXPECT_EQ(at(now, marks[1].first), std::vector<Xid>{});
    const std::vector<PreparedAtLoad> listed = found(now, marks[1].first, {xid_named("sx2")});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].xid, xid_named("sx2"));
    EXPECT_EQ(listed[0].start >> 32, pack_pos(before, 0) >> 32);
    EXPECT_EQ(listed[0].members, std::vector<std::string>{"bx.t"});
    run({"XA ROLLBACK 'sx2'"});
}

}  // namespace
}  // namespace quarry::logbased::mysource
