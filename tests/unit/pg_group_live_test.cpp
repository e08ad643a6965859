// Group preparation, slot health and the bootstrap's slot and snapshot steps
// against a private PostgreSQL server that
// tests/integration/test_pg_group_prep.py starts for these suites alone
// (they change server settings and hold slots). Run directly they skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/engine.h"
#include "core/common/urlerr.h"
#include "core/coord/tenure.h"
#include "core/logbased/change_store.h"
#include "core/common/dialect.h"
#include "core/common/naming.h"
#include "core/logbased/bootstrap.h"
#include "core/net/aws.h"
#include "core/logbased/group.h"
#include "core/logbased/pg_group.h"
#include "core/logbased/pg_slot.h"
#include "core/logbased/slot_health.h"
#include "core/common/source_identity.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/tls_reading.h"
#include "core/wire/pg/walsender.h"
#include "error_text.h"
#include "live.h"
#include "pg_live.h"
#include "platform/pool.h"
#include "scoped_env.h"

namespace quarry::logbased::run {
namespace {

using platform::PgPool;
using platform::PgPoolOptions;
using quarry::testing::invalid_input_message;
using quarry::testing::live_env;
using quarry::testing::ScopedEnv;
using quarry::testing::transfer_message;

constexpr const char* kUrlVar = "QUARRY_TEST_PGGROUP_URL";

using quarry::testing::q;

// Gives each test a schema of its own and a small pool. Slots, publications, roles and server
// settings do not belong to a schema, so a test that makes them has to clear them itself, before
// use as well as after, because an earlier run may have stopped halfway.
class PgGroupLive : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PGGROUP_URL");
        url_ = live_env(kUrlVar);
        PgPoolOptions o;
        o.max_connections = 2;
        pool_ = std::make_unique<PgPool>(PgPool::open(url_, o));
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The space, capitals and quotes make every use of schema_ depend on correct quoting.
        // PostgreSQL cuts identifiers at 63 bytes and the prefix takes 8, so a test that compares
        // schema_ with what the server reports needs a name of at most 55 characters.
        schema_ = "Grp \"Q\" " + test;
        // There is no TearDown, so the schema of the previous run is still there and goes now.
        sql("DROP SCHEMA IF EXISTS " + q(schema_) + " CASCADE");
        sql("CREATE SCHEMA " + q(schema_));
    }

    void sql(const std::string& s) const { (void)pool_->exec(s); }
    [[nodiscard]] std::optional<std::string> one(const std::string& s,
                                                 std::initializer_list<platform::PgParam> params = {}) const {
        const platform::PgResult r = pool_->exec(s, params);
        // No row and a NULL in the first column both come back as nullopt; a test that must tell
        // them apart has to count rows instead.
        if (r.rows() < 1) return std::nullopt;
        const auto v = r.text(0, 0);
        return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    }
    [[nodiscard]] std::string at(std::string_view table) const { return q(schema_) + "." + q(table); }
    // The table as a call names it: schema and table as they are, joined by ".".
    [[nodiscard]] std::string named(std::string_view table) const { return schema_ + "." + std::string(table); }
    void drop_slot_if_any(const std::string& slot) const {
        // Selecting from the catalog calls the drop function only for a row that exists; calling
        // it directly would raise an error for an absent slot. A slot in use still makes this
        // fail.
        sql("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '" + slot + "'");
    }
    // A new logical slot, and a table "w" to write WAL into.
    void fresh_slot(const std::string& slot) const {
        drop_slot_if_any(slot);
        // Created without IF NOT EXISTS, so a test can call this once. It relies on SetUp having
        // emptied the schema, while the slot, which outlives the schema, is dropped by name first.
        sql("CREATE TABLE " + at("w") + " (id serial PRIMARY KEY, v text)");
        sql("SELECT pg_create_logical_replication_slot('" + slot + "', 'pgoutput')");
    }

    std::string url_;
    std::unique_ptr<PgPool> pool_;
    std::string schema_;
};

TEST_F(PgGroupLive, ProbesNamesKeysAndRefusals) {
    const int32_t version = server_version(*pool_);
    // The server reports its version as major times 10000 plus minor, so 130000 is 13.0. The
    // partitioned table below is accepted only from there on.
    ASSERT_GE(version, 130000);

    // A decoy that the unquoted qualified name would resolve to.
    sql("CREATE SCHEMA IF NOT EXISTS decoy");
    sql("CREATE TABLE IF NOT EXISTS decoy.orders (other int PRIMARY KEY)");
    // The key lists b before a, against the column order, and c is only an INCLUDE column. The
    // expected keys {"b", "a"} therefore prove that key order is kept and included columns are
    // left out.
    sql("CREATE TABLE " + at("Weird \"T\"ab le") + " (a int, b text, c int, PRIMARY KEY (b, a) INCLUDE (c))");
    sql("CREATE TABLE " + at("Orders") + " (id int PRIMARY KEY, v int)");
    sql("ALTER TABLE " + at("Orders") + " REPLICA IDENTITY FULL");
    sql("CREATE TABLE " + at("nopk") + " (id int)");
    // REPLICA IDENTITY FULL does not stand in for a primary key: this table is refused below,
    // while Orders, which has both, is accepted with its key.
    sql("ALTER TABLE " + at("nopk") + " REPLICA IDENTITY FULL");
    sql("CREATE TABLE " + at("nothing") + " (id int PRIMARY KEY)");
    sql("ALTER TABLE " + at("nothing") + " REPLICA IDENTITY NOTHING");
    // PostgreSQL demands the partition column in the key of a partitioned table, which is why at
    // belongs to it.
    sql("CREATE TABLE " + at("parted") + " (id int, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)");

    const ProbedTable weird = probe_table(*pool_, named("Weird \"T\"ab le"), version);
    EXPECT_EQ(weird.schema, schema_);
    EXPECT_EQ(weird.name, "Weird \"T\"ab le");
    EXPECT_EQ(weird.qualified(), schema_ + ".Weird \"T\"ab le");
    EXPECT_EQ(weird.keys, (std::vector<std::string>{"b", "a"}));

    // Two tables whose names differ in case only: the capitals are kept, as
    // the member's load keeps them.
    sql("CREATE TABLE IF NOT EXISTS public.orders (other int PRIMARY KEY)");
    // The key columns are named differently, id here and other in public.orders, so the returned
    // keys alone tell which of the two tables a probe reached.
    sql("CREATE TABLE IF NOT EXISTS public.\"Orders\" (id int PRIMARY KEY)");
    EXPECT_EQ(probe_table(*pool_, "public.Orders", version).keys, std::vector<std::string>{"id"});
    // Without a schema the name is found through the search path, which must include public for
    // this and the next check.
    EXPECT_EQ(probe_table(*pool_, "Orders", version).keys, std::vector<std::string>{"id"});
    EXPECT_EQ(probe_table(*pool_, "orders", version).keys, std::vector<std::string>{"other"});

    const ProbedTable orders = probe_table(*pool_, named("Orders"), version);
    EXPECT_EQ(orders.keys, std::vector<std::string>{"id"});
    EXPECT_EQ(orders.kind, "r");
    const ProbedTable parted = probe_table(*pool_, named("parted"), version);
    EXPECT_EQ(parted.kind, "p");
    EXPECT_EQ(parted.keys, (std::vector<std::string>{"id", "at"}));
    // The version seam: the same parent on a server of major version 12.
    EXPECT_EQ(invalid_input_message([&] { (void)probe_table(*pool_, named("parted"), 120014); }),
              "log_based: " + schema_ +
                  ".parted is a partitioned table and this server is PostgreSQL 12 — replicating a partitioned "
                  "parent needs publish_via_partition_root, which arrived in PostgreSQL 13. Upgrade the server, or "
                  "CDC the leaf partitions individually.");

    // The whole text is compared, since the user acts on it; a change of wording has to be made
    // here too.
    EXPECT_EQ(invalid_input_message([&] { (void)probe_table(*pool_, named("nopk"), version); }),
              "log_based: " + schema_ +
                  ".nopk has no primary key — updates/deletes need an identity. Add a PK (or ask for REPLICA "
                  "IDENTITY FULL support)");
    const std::string nothing = schema_ + ".nothing";
    EXPECT_EQ(invalid_input_message([&] { (void)probe_table(*pool_, named("nothing"), version); }),
              "log_based: " + nothing +
                  " has REPLICA IDENTITY NOTHING — its updates and deletes reach the WAL with no key, so there is no "
                  "way to say WHICH row changed. Run: ALTER TABLE " +
                  nothing + " REPLICA IDENTITY DEFAULT (or FULL), then re-run.");
    const std::string unknown = invalid_input_message([&] { (void)probe_table(*pool_, "no_such_table", version); });
    // Only the beginning and one phrase are checked, because the rest is the server's own error
    // text.
    EXPECT_TRUE(unknown.starts_with("log_based: table 'no_such_table': ")) << unknown;
    EXPECT_NE(unknown.find("does not exist"), std::string::npos) << unknown;
}

TEST_F(PgGroupLive, GroupMembersAndDestinations) {
    sql("CREATE TABLE " + at("Orders") + " (id int PRIMARY KEY)");
    sql("CREATE TABLE " + at("items") + " (id int PRIMARY KEY)");
    sql("CREATE SCHEMA IF NOT EXISTS sales");
    sql("CREATE SCHEMA IF NOT EXISTS archive");
    sql("CREATE TABLE IF NOT EXISTS sales.orders (id int PRIMARY KEY)");
    sql("CREATE TABLE IF NOT EXISTS archive.orders (id int PRIMARY KEY)");

    // Nothing connects to this address. It only feeds source_origin, which goes into the slot
    // name.
    const std::string dst = "postgres://elsewhere:5433/target";
    const std::vector<std::string> two = {named("Orders"), named("items")};
    // The last argument names the destination of a single table. With two tables it has no effect,
    // and each member's destination is its bare table name, as the checks on dest show.
    const ProbedGroup group = probe_group(*pool_, url_, two, std::string("ignored"));
    const auto& members = group.members;
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].table, named("Orders"));
    EXPECT_EQ(members[0].dest, "Orders");
    EXPECT_EQ(members[1].dest, "items");
    EXPECT_EQ(members[0].qualified, schema_ + ".Orders");
    EXPECT_EQ(members[0].keys, std::vector<std::string>{"id"});
    // The identity is made from the source URL and the table as the call named it, so both have to
    // be passed the same way to get the same state row.
    EXPECT_EQ(members[0].source_id, source_identity(url_, named("Orders")));
    ASSERT_EQ(group.pub_tables.size(), 2u);
    EXPECT_EQ(group.pub_tables[1].schema, schema_);
    EXPECT_EQ(group.pub_tables[1].name, "items");

    const std::vector<std::string> one_table = {named("items")};
    const ProbedGroup single = probe_group(*pool_, url_, one_table, std::string("renamed"));
    EXPECT_EQ(single.members[0].dest, "renamed");
    const std::string single_slot = slot_name(single.members, source_origin(dst));
    // Both checks are needed: a group's name also begins with "quarry_", and only the letter after
    // it sets the two forms apart.
    EXPECT_TRUE(single_slot.starts_with("quarry_") && !single_slot.starts_with("quarry_g"));
    EXPECT_TRUE(slot_name(members, source_origin(dst)).starts_with("quarry_g"));
    EXPECT_EQ(probe_group(*pool_, url_, one_table, std::nullopt).members[0].dest, "items");

    // Different schemas, same bare name: both would be written to a destination called orders, so
    // the group is refused.
    const std::vector<std::string> clash = {"sales.orders", "archive.orders"};
    EXPECT_EQ(invalid_input_message([&] { (void)probe_group(*pool_, url_, clash, std::nullopt); }),
              "log_based: two tables resolve to the same destination name");
    // The first refusal in list order ends the probes.
    const std::vector<std::string> unknown_first = {"nope", "sales.orders"};
    EXPECT_TRUE(invalid_input_message([&] {
                    (void)probe_group(*pool_, url_, unknown_first, std::nullopt);
                }).starts_with("log_based: table 'nope': "));
    // The parameter is joined with "&" when the URL already has a query and with "?" when it has
    // none, so it is parsed as a parameter in both cases.
    const std::string snap =
        url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "__quarry_snapshot=00000003-1B-1";
    // Comparing with "no error" asks only that the call is refused, whatever the wording.
    EXPECT_NE(invalid_input_message([&] { (void)probe_group(*pool_, snap, one_table, std::nullopt); }),
              "no error");
}

TEST_F(PgGroupLive, PublicationCreatedRepairedAndQuoted) {
    const std::string slot = "quarry_g0123456789a";
    const std::string pub = publication_of(slot);
    // A publication belongs to the database, not to the schema SetUp drops, so one left by an
    // earlier run would send the first ensure_publication down the repair path instead of the
    // create path.
    sql("DROP PUBLICATION IF EXISTS " + q(pub));
    sql("CREATE TABLE " + at("A.b \"c\"") + " (id int PRIMARY KEY)");
    sql("CREATE TABLE " + at("Items") + " (id int PRIMARY KEY)");
    sql("CREATE TABLE " + at("parted") + " (id int, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)");
    // With publish_via_partition_root on, pg_publication_tables lists the parent; with it off it
    // lists this partition instead. The expected list names only "parted", so it checks the flag's
    // effect as well as the membership.
    sql("CREATE TABLE " + at("parted_2026") + " PARTITION OF " + at("parted") +
        " FOR VALUES FROM ('2026-01-01') TO ('2027-01-01')");
    const std::vector<PubTable> tables = {{schema_, "A.b \"c\""}, {schema_, "Items"}, {schema_, "parted"}};
    // Reads the members back in a fixed order, limited to this test's schema, so the result can be
    // compared with a plain list.
    const auto members = [&] {
        const platform::PgResult r =
            pool_->exec("SELECT tablename FROM pg_publication_tables WHERE pubname = $1 AND schemaname = $2 ORDER BY 1",
                        {pub, schema_});
        std::vector<std::string> out;
        for (int i = 0; i < r.rows(); ++i) out.emplace_back(*r.text(i, 0));
        return out;
    };
    const std::vector<std::string> all = {"A.b \"c\"", "Items", "parted"};

    ensure_publication(*pool_, pub, tables);
    EXPECT_EQ(one("SELECT pubviaroot::text FROM pg_publication WHERE pubname = $1", {pub}), "true");
    EXPECT_EQ(members(), all);

    // Two kinds of damage at once, a missing member and the root flag turned off. One
    // ensure_publication call has to mend both.
    sql("ALTER PUBLICATION " + q(pub) + " DROP TABLE " + at("Items"));
    sql("ALTER PUBLICATION " + q(pub) + " SET (publish_via_partition_root = false)");
    ensure_publication(*pool_, pub, tables);
    EXPECT_EQ(members(), all);
    EXPECT_EQ(one("SELECT pubviaroot::text FROM pg_publication WHERE pubname = $1", {pub}), "true");
    // Nothing to repair: a second pass changes nothing, not even the
    // publication's row (a write there would hold the stream back until
    // the server has flushed it).
    const std::optional<std::string> row = one("SELECT xmin::text FROM pg_publication WHERE pubname = $1", {pub});
    // xmin is the transaction that wrote the current version of the row. Any UPDATE, even one to
    // the same values, would change it, so an equal xmin proves that no write took place.
    ensure_publication(*pool_, pub, tables);
    EXPECT_EQ(members(), all);
    EXPECT_EQ(one("SELECT xmin::text FROM pg_publication WHERE pubname = $1", {pub}), row);

    // A member that cannot be added names the publication and the member.
    const std::vector<PubTable> gone = {{schema_, "Items"}, {schema_, "missing"}};
    // Items is already a member, so the refusal can only come from the table that does not exist.
    // The text is compared up to the colon, after which the server's own words follow.
    EXPECT_EQ(transfer_message([&] { ensure_publication(*pool_, pub, gone); })
                  .rfind("log_based: publication " + pub + " exists but no longer carries " + schema_ +
                             ".missing (source table dropped and recreated?) — re-adding it failed: ",
                         0),
              0u);
    // Only the engine's own names are spliced into DDL.
    EXPECT_NE(transfer_message([&] { ensure_publication(*pool_, "x\"; DROP TABLE t; --_pub", tables); }), "no error");
    // With the publication gone, the next call has to create it, and the same missing table now
    // fails with the CREATE PUBLICATION message instead of the re-adding one.
    sql("DROP PUBLICATION " + q(pub));
    const std::string refused = transfer_message([&] {
        ensure_publication(*pool_, pub, std::vector<PubTable>{{schema_, "missing"}});
    });
    EXPECT_TRUE(refused.starts_with("log_based: CREATE PUBLICATION failed (needs table ownership or superuser): "))
        << refused;
}

TEST_F(PgGroupLive, SlotLookupAndChoice) {
    const std::string pref = "quarry_aaaaaaaaaaa1";
    const std::string alt = "quarry_aaaaaaaaaaa2";
    const std::vector<std::string> names = {pref, alt};
    drop_slot_if_any(pref);
    drop_slot_if_any(alt);
    // Absent names are simply left out of the result; they are not an error.
    EXPECT_TRUE(existing_slots(*pool_, names).empty());
    sql("SELECT pg_create_logical_replication_slot('" + alt + "', 'pgoutput')");
    auto rows = existing_slots(*pool_, names);
    ASSERT_EQ(rows.size(), 1u);
    // The flag is the slot's active state. Nobody streams from this one, so it is false.
    EXPECT_EQ(rows[0], (std::pair<std::string, bool>{alt, false}));
    sql("SELECT pg_create_logical_replication_slot('" + pref + "', 'pgoutput')");
    rows = existing_slots(*pool_, names);
    // Only the number is checked, so no order between the two slots is promised.
    EXPECT_EQ(rows.size(), 2u);
    drop_slot_if_any(pref);
    drop_slot_if_any(alt);
}

TEST_F(PgGroupLive, SlotChecksGoneBehindAndHealthy) {
    const std::string slot = "quarry_bbbbbbbbbbb1";
    fresh_slot(slot);
    const uint64_t confirmed = wire::lsn_from_string(
        *one("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = $1", {slot}));
    // check_slot reports trouble by throwing, so a plain call is the assertion that the slot is
    // accepted.
    check_slot(*pool_, slot, confirmed);
    // A watermark ahead of the slot is fine, since the server still keeps everything from the
    // slot's position onward. Only one behind it means that changes are missing.
    check_slot(*pool_, slot, confirmed + 1000);

    // Committed and flushed, so that the slot can be advanced past it.
    sql("BEGIN; SET LOCAL synchronous_commit = on; INSERT INTO " + at("w") +
        " (v) SELECT repeat('x', 100) FROM generate_series(1, 100); COMMIT");
    // Moves the slot forward without a consumer, as if a drain had confirmed this WAL while the
    // destination still stands at the old position.
    sql("SELECT pg_replication_slot_advance('" + slot + "', pg_current_wal_flush_lsn())");
    const uint64_t advanced = wire::lsn_from_string(
        *one("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = $1", {slot}));
    // Without real progress the refusal below would not be tested, so the test stops here if the
    // slot did not move.
    ASSERT_GT(advanced, confirmed);
    EXPECT_EQ(transfer_message([&] { check_slot(*pool_, slot, confirmed); }),
              "log_based: destination watermark " + std::to_string(confirmed) + " is BEHIND the slot's confirmed LSN " +
                  std::to_string(advanced) +
                  " — that WAL is gone; state was tampered with or restored from backup. Clear the state row to "
                  "re-bootstrap");
    check_slot(*pool_, slot, advanced);

    sql("SELECT pg_drop_replication_slot('" + slot + "')");
    // The watermark is the one that was just accepted, so the missing slot is the only possible
    // cause of this refusal.
    EXPECT_EQ(transfer_message([&] { check_slot(*pool_, slot, advanced); }),
              "log_based: destination has a watermark but slot " + slot +
                  " is GONE on the source — WAL continuity is lost. Re-run after clearing the state row (the next run "
                  "re-bootstraps with a full load)");
}

TEST_F(PgGroupLive, SlotLostWhenItsWalIsRemoved) {
    const std::string slot = "quarry_ccccccccccc1";
    fresh_slot(slot);
    sql("ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'");
    sql("SELECT pg_reload_conf()");
    // Each round writes about 2 MB (2000 rows of 1000 bytes) against a limit of 1 MB. Switching
    // the segment closes the one in use, and the checkpoint is what invalidates slots over the
    // limit and removes their WAL. The loop ends as soon as the slot is lost and gives up after 12
    // rounds.
    for (int i = 0; i < 12 && one("SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot}) != "lost";
         ++i) {
        sql("INSERT INTO " + at("w") + " (v) SELECT repeat('x', 1000) FROM generate_series(1, 2000)");
        sql("SELECT pg_switch_wal()");
        sql("CHECKPOINT");
    }
    // Reset before the assertion, which leaves the test when it fails: the limit applies to the
    // whole server and would otherwise cost later tests their slots.
    sql("ALTER SYSTEM RESET max_slot_wal_keep_size");
    sql("SELECT pg_reload_conf()");
    ASSERT_EQ(one("SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot}), "lost");
    // Watermark 0 is also behind the slot, so this message shows that a lost slot is reported
    // before positions are compared.
    EXPECT_EQ(transfer_message([&] { check_slot(*pool_, slot, 0); }),
              "log_based: slot " + slot +
                  " is LOST on the source — Postgres removed the WAL its drain had not confirmed "
                  "(max_slot_wal_keep_size), so the changes since the watermark no longer exist. Drop the slot (a lost "
                  "slot cannot stream), clear the group's state rows, and re-run: the next run re-bootstraps with a "
                  "full load. Size max_slot_wal_keep_size and the drain schedule so the slot survives between runs.");
    drop_slot_if_any(slot);
}

TEST_F(PgGroupLive, WalReportEventNoteAndWarning) {
    const std::string slot = "quarry_ddddddddddd1";
    fresh_slot(slot);
    // Flushed at commit: the report reads the WAL write position, which an asynchronous commit leaves behind
    // until the WAL writer's next round.
    sql("BEGIN; SET LOCAL synchronous_commit = on; INSERT INTO " + at("w") +
        " (v) SELECT repeat('x', 100) FROM generate_series(1, 200); COMMIT");
    // Selects JSON progress output, so the report's event can be found on stderr by its exact
    // fields.
    ScopedEnv progress("QUARRY_PROGRESS", "json");
    // Runs one report under the given threshold and returns what it wrote to stderr. Each call
    // sets the variable anew, so the cases do not affect each other.
    const auto report = [&](const char* warn) {
        ScopedEnv env("QUARRY_SLOT_WAL_WARN", warn);
        ::testing::internal::CaptureStderr();
        slot_wal_report(*pool_, slot);
        return ::testing::internal::GetCapturedStderr();
    };
    // 1K: far over, and four times over; the server's cap is unlimited.
    const std::string small = report("1K");
    EXPECT_NE(small.find("\"event\":\"slot.wal\",\"slot\":\"" + slot + "\",\"retained_bytes\":"), std::string::npos)
        << small;
    EXPECT_NE(small.find("\"warn_at_bytes\":1024,\"over_threshold\":\"true\""), std::string::npos) << small;
    EXPECT_NE(small.find("of WAL on the source and growing past four times the warning threshold."), std::string::npos)
        << small;
    EXPECT_NE(small.find("max_slot_wal_keep_size is unlimited on this server"), std::string::npos) << small;
    // Both cases end at 4294967296, which is 4 GiB. "1.5G" taken as a number would have given
    // 1610612736, so a fraction is not accepted and the default applies.
    for (const char* warn : {static_cast<const char*>(nullptr), "1.5G"}) {
        const std::string out = report(warn);
        EXPECT_NE(out.find("\"warn_at_bytes\":4294967296,\"over_threshold\":\"false\""), std::string::npos) << out;
        EXPECT_NE(out.find("slot " + slot + " retains "), std::string::npos) << out;
        // Under the threshold the plain note about retained WAL still appears, but no warning
        // text.
        EXPECT_EQ(out.find("holding"), std::string::npos) << out;
    }
    // No such slot: nothing at all.
    drop_slot_if_any(slot);
    EXPECT_EQ(report("1K"), "");
}

// A slot held by pg_recvlogical (started by the pytest module).
TEST_F(PgGroupLive, HeldSlotIsRefused) {
    const std::string slot = live_env("QUARRY_TEST_PGGROUP_HELD_SLOT");
    if (slot.empty()) GTEST_SKIP() << "no held slot";
    ASSERT_EQ(one("SELECT active::text FROM pg_replication_slots WHERE slot_name = $1", {slot}), "true");
    // Active is reported before the watermark comparison.
    EXPECT_EQ(transfer_message([&] { check_slot(*pool_, slot, 0); }),
              "log_based: slot " + slot + " is already active — another drain is running");
    // A slot in use is never taken from its holder, even though the destination knows nothing of
    // it; the call refuses instead of ending the other process.
    EXPECT_EQ(transfer_message([&] { free_slot_name(*pool_, slot, platform::CancelToken()); }),
              "log_based: slot " + slot +
                  " is ACTIVE but the destination has no state — another process is using it; stop it first");
    // Still active, so neither call disturbed the holder.
    EXPECT_EQ(one("SELECT active::text FROM pg_replication_slots WHERE slot_name = $1", {slot}), "true");
}

TEST_F(PgGroupLive, LeftoverSlotIsDroppedAndCreatedAnew) {
    const std::string slot = "quarry_eeeeeeeeeee1";
    drop_slot_if_any(slot);
    free_slot_name(*pool_, slot, platform::CancelToken());  // none there: nothing to do
    // The other plugin marks the old slot: finding pgoutput further down proves that the slot is a
    // new one and not the leftover.
    sql("SELECT pg_create_logical_replication_slot('" + slot + "', 'test_decoding')");
    free_slot_name(*pool_, slot, platform::CancelToken());
    EXPECT_EQ(one("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {slot}), "0");
    // A slot that exports its snapshot is created by a replication command, which the ordinary
    // pool connections do not accept.
    wire::Walsender conn = wire::Walsender::connect(url_);
    const SlotExport made = create_exported_slot(conn, slot);
    EXPECT_EQ(one("SELECT plugin FROM pg_replication_slots WHERE slot_name = $1", {slot}), "pgoutput");
    // Nothing has been streamed yet, so the slot's confirmed position is still the consistent
    // point returned at its creation. The comparison is on text, so lsn_to_string must print an
    // LSN as the server does.
    EXPECT_EQ(one("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = $1", {slot}),
              wire::lsn_to_string(made.consistent_point));
    drop_slot_quietly(*pool_, slot);
    EXPECT_EQ(one("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {slot}), "0");
    drop_slot_quietly(*pool_, slot);  // a second drop fails, quietly
}

// The name a bootstrap of `group` into `dst` gives its slot: by the
// identity the destination keeps, else by its address.
std::string made_slot(const std::string& dst, const ProbedGroup& group) {
    const platform::CancelToken cancel;
    const std::shared_ptr<ChangeStore> dest = ChangeStore::connect(dst, cancel);
    // Only the first member's destination is asked. The tests use the resulting name to drop and
    // inspect the slot, so it must be worked out the same way as in the bootstrap or they would
    // look at the wrong one.
    const std::optional<std::string> identity = dest->kept_identity(group.members.front().dest, cancel);
    return slot_name(group.members, identity ? *identity : source_origin(dst));
}

// Runs the bootstrap of `members` (`group`'s, as probed from `src`, or
// altered) into `dst` under a tenure of its own, as the group driver does,
// and gives the tenure back.
GroupCounts bootstrap_into(const PgPool& pool, const std::string& src, const std::string& dst,
                           const ProbedGroup& group, const std::vector<TableCtx>& members) {
    // The slot and publication are named from `group`, the loads run over `members`. A test can
    // therefore break one member and still find the slot under the name it expects.
    const platform::CancelToken cancel;
    const std::shared_ptr<ChangeStore> dest = ChangeStore::connect(dst, cancel);
    std::vector<std::string> dests;
    for (const TableCtx& m : members) dests.push_back(m.dest);
    dest->resolve_names(dests, cancel);
    auto tenure = lease::Tenure::acquire(
        dest, naming::RunId::mint_token(naming::RunKind::LogBased, source_origin(src)), dests, cancel);
    // The error is kept and thrown at the end, so the tenure is given back on this path too.
    std::optional<Error> err;
    GroupCounts counts;
    try {
        GroupSlot slot(pool, *dest, group, dst);
        // The state is read for the group's own members, not for `members`, so an altered member
        // cannot change what the slot is settled by.
        slot.settle(*tenure, read_group_state(*dest, records_of(group.members), cancel), cancel);
        // The driver makes the group's publication first; the bootstrap keeps
        // what it saw on it. An empty one stands in here, so that a member's
        // table may be gone before the bootstrap.
        const std::string pub = "\"" + slot.publication() + "\"";
        (void)pool.exec("DROP PUBLICATION IF EXISTS " + pub);
        (void)pool.exec("CREATE PUBLICATION " + pub);
        wire::walsender::ConnectControl control;
        control.cancel = cancel;
        // The replication connection is opened as an argument of this call, after the publication
        // was made. A publication created later than the slot would be unknown to pgoutput when it
        // decodes changes from the slot's start.
        counts = bootstrap_group(src, dst, slot, members, 1, TransferOptions{}, *tenure, *dest, pool,
                                 wire::Walsender::connect(wire::own_url_as_strict(src), control), cancel);
    } catch (const Error& e) {
        err = e;
    }
    // Released before the error is thrown again, so that a test can run a second bootstrap into
    // the same destinations right after a failed one.
    tenure->release(cancel);
    if (err) throw *err;
    return counts;
}

// The stored watermark of every member, in member order.
std::vector<std::optional<uint64_t>> states_of(const std::string& dst, const std::vector<TableCtx>& members) {
    // Uses a connection of its own, so it sees only what the bootstrap committed. A member without
    // a state row gives nullopt, so a rolled-back group of three reads as three empty values.
    const platform::CancelToken cancel;
    const std::shared_ptr<ChangeStore> dest = ChangeStore::connect(dst, cancel);
    std::vector<std::optional<uint64_t>> out;
    for (const TableCtx& m : members) out.push_back(dest->stored_position(m.dest, m.source_id, cancel));
    return out;
}

// What a concurrent writer committed and where: the WAL position before its
// COMMIT and after it.
struct Commit {
    int id;
    // The commit record lies somewhere between the two positions, so a snapshot point that falls
    // between them says nothing about whether this commit is visible.
    uint64_t before, after;
};

TEST_F(PgGroupLive, LoadsAtTheSnapshotSeeExactlyTheCommitsBeforeTheConsistentPoint) {
    const std::string dst_url = live_env("QUARRY_TEST_PGGROUP_DST_URL");
    if (dst_url.empty()) GTEST_SKIP() << "no destination database";
    // Fixed schema names are used from here on in place of the fixture's, and the cascade clears
    // the tables of an earlier run.
    sql("DROP SCHEMA IF EXISTS boot CASCADE");
    sql("CREATE SCHEMA boot");
    const std::vector<std::string> tables = {"boot.ta", "boot.tb", "boot.tc"};
    for (const auto& t : tables) {
        sql("CREATE TABLE " + t + " (id int PRIMARY KEY, v text)");
        // The seed ids run from -500 to -1 and the writer's start at 1, so `id > 0` later picks
        // out the writer's rows alone.
        sql("INSERT INTO " + t + " SELECT g, 'seed' FROM generate_series(-500, -1) g");
    }
    const ProbedGroup group = probe_group(*pool_, url_, tables, std::nullopt);
    const std::string slot = made_slot(dst_url, group);
    drop_slot_if_any(slot);

    std::atomic<bool> stop{false};
    // Filled by the writer thread and read only after it was joined, which is why there is no
    // lock.
    std::vector<Commit> commits;
    std::thread writer([&] {
        // A connection outside the pool: BEGIN, the inserts and COMMIT must all run in one
        // session, and the bootstrap needs the pool meanwhile.
        platform::PgConn c =
            platform::PgConn::connect(url_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        const auto lsn = [&] {
            // The insert position moves as soon as a record is placed in WAL. The write or flush
            // position may trail behind it and would put the bounds around a commit in the wrong
            // place.
            return wire::lsn_from_string(*c.exec("SELECT pg_current_wal_insert_lsn()::text").text(0, 0));
        };
        for (int id = 1; !stop.load(); ++id) {
            (void)c.exec("BEGIN");
            // One transaction writes the same id to all three tables, so loads taken at different
            // snapshots would show up as an id that one copy has and another lacks.
            for (const auto& t : tables) (void)c.exec("INSERT INTO " + t + " VALUES (" + std::to_string(id) + ", 'w')");
            const uint64_t before = lsn();
            (void)c.exec("COMMIT");
            commits.push_back({id, before, lsn()});
        }
    });
    // Gives the writer time to commit some rows before the slot exists; clearly_before must not
    // stay 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    GroupCounts counts;
    try {
        counts = bootstrap_into(*pool_, url_, dst_url, group, group.members);
    } catch (...) {
        // The writer has to be stopped and joined before the exception leaves, since destroying a
        // thread that is still joinable ends the whole process.
        stop = true;
        writer.join();
        throw;
    }
    // The writer goes on a little past the loads.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    writer.join();

    // No drain has run, so the slot's confirmed position is still the consistent point at which
    // the loads were taken.
    const uint64_t point = wire::lsn_from_string(
        *one("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = $1", {slot}));
    // All three members must hold that same position; a member with another one would later skip
    // changes or apply them twice.
    EXPECT_EQ(states_of(dst_url, group.members), (std::vector<std::optional<uint64_t>>(3, point)));
    // Dropped before the first ASSERT that could leave the test, since a forgotten slot keeps the
    // server from removing WAL.
    drop_slot_if_any(slot);

    ASSERT_EQ(counts.size(), 3u);
    const PgPool dst = PgPool::open(dst_url, PgPoolOptions{});
    size_t clearly_before = 0, clearly_after = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        const std::string& copy = group.members[i].dest;
        const platform::PgResult r = dst.exec("SELECT id FROM public." + q(copy) + " WHERE id > 0");
        std::set<int> ids;
        for (int k = 0; k < r.rows(); ++k) ids.insert(static_cast<int>(*r.int64(k, 0)));
        // The writer's rows plus the 500 seeded ones must equal the count that the bootstrap
        // reported.
        EXPECT_EQ(counts[i].first, ids.size() + 500) << copy;
        EXPECT_EQ(*dst.exec("SELECT last_rows FROM public._quarry_state WHERE dest_table = $1 AND source_id = $2",
                            {copy, group.members[i].source_id})
                       .text(0, 0),
                  std::to_string(counts[i].first));
        for (const Commit& c : commits) {
            // With the point at 1000, a commit bounded by 900 and 950 must be in the copy, one
            // bounded by 1010 and 1060 must not, and one bounded by 980 and 1020 is left out
            // because either answer is right.
            if (c.after < point) {
                ++clearly_before;
                EXPECT_TRUE(ids.count(c.id)) << copy << " lacks " << c.id;
            } else if (c.before > point) {
                ++clearly_after;
                EXPECT_FALSE(ids.count(c.id)) << copy << " has " << c.id;
            }
        }
    }
    // Guards against an empty proof: if every commit fell on one side of the point, the loop above
    // would have checked only half of the rule.
    EXPECT_GT(clearly_before, 0u);
    EXPECT_GT(clearly_after, 0u);
}

TEST_F(PgGroupLive, FailingBootstrapShowsNoPassword) {
    const std::string host = live_env("QUARRY_TEST_PGGROUP_HOSTPORT");
    if (host.empty()) GTEST_SKIP() << "no host";
    // Holds the characters that divide a URL, a sequence that looks like a percent escape, and
    // both kinds of quote, so a careless split or a second decoding would leave part of it
    // visible.
    const std::string password = "p@ss:w/rd%2F'\"x";
    sql("DROP ROLE IF EXISTS hostile");
    // CREATE ROLE takes no bound parameters, so the server itself turns the password into a
    // literal.
    sql("CREATE ROLE hostile LOGIN SUPERUSER PASSWORD " + std::string(*one("SELECT quote_literal($1)", {password})));
    const std::string auth = "postgres://hostile:" + aws::enc_q(password) + "@" + host;
    const std::string src = auth + "/quarry?sslmode=disable";
    sql("DROP SCHEMA IF EXISTS boot2 CASCADE");
    sql("CREATE SCHEMA boot2");
    sql("CREATE TABLE boot2.pw_ok (id int PRIMARY KEY)");
    sql("CREATE TABLE boot2.pw_gone (id int PRIMARY KEY)");
    const std::vector<std::string> tables = {"boot2.pw_ok", "boot2.pw_gone"};
    const std::string dst = auth + "/dst?sslmode=disable";
    // The probes run over the fixture's pool, while the members are identified by `src`, the URL
    // with the password that the bootstrap will use.
    const ProbedGroup group = probe_group(*pool_, src, tables, std::nullopt);
    const std::string slot = made_slot(dst, group);
    // The second member's table goes after the probes: its load fails.
    sql("DROP TABLE boot2.pw_gone");

    // Run without and with the debug variable, as debug output is another place where a URL could
    // show up.
    for (const char* debug : {static_cast<const char*>(nullptr), "1"}) {
        ScopedEnv env("QUARRY_DEBUG", debug);
        drop_slot_if_any(slot);
        ::testing::internal::CaptureStderr();
        const std::string msg = transfer_message([&] { (void)bootstrap_into(*pool_, src, dst, group, group.members); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(
            msg.starts_with("log_based: the first load of boot2.pw_gone failed; no table of the call has a "
                            "position yet, so the next call loads every one of them "
                            "again from the start \u2014 fix what follows and run again: "))
            << msg;
        // The failed load must take back the slot the bootstrap created; if it stayed, it would
        // hold WAL on the source with nobody reading it.
        EXPECT_EQ(one("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {slot}), "0");
        EXPECT_EQ(states_of(dst, group.members), (std::vector<std::optional<uint64_t>>(2)));
        // Checks the raw password, its URL-encoded form, and a piece from the middle that would
        // remain if only the part up to a delimiter were masked.
        for (const std::string& secret : {password, aws::enc_q(password), std::string("w/rd")}) {
            EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
            EXPECT_EQ(err.find(secret), std::string::npos) << err;
        }
    }
}

// The whole bootstrap into a PostgreSQL destination under a real tenure: a
// leftover slot replaced, every state row at the consistent point with the
// member's own rows; then a failing finish of the second of three members and
// a failing load, each leaving no state row and no slot.
TEST_F(PgGroupLive, BootstrapGroupStoresTheConsistentPointOrRollsBack) {
    const std::string dst_url = live_env("QUARRY_TEST_PGGROUP_DST_URL");
    if (dst_url.empty()) GTEST_SKIP() << "no destination database";
    sql("DROP SCHEMA IF EXISTS boot3 CASCADE");
    sql("CREATE SCHEMA boot3");
    const std::vector<std::string> tables = {"boot3.ga", "boot3.gb", "boot3.gc"};
    for (size_t i = 0; i < tables.size(); ++i) {
        sql("CREATE TABLE " + tables[i] + " (id int PRIMARY KEY, v text)");
        // The tables get 10, 20 and 30 rows, so a count stored for the wrong member is noticed.
        sql("INSERT INTO " + tables[i] + " SELECT g, 'x' FROM generate_series(1, " + std::to_string(10 * (i + 1)) +
            ") g");
    }
    const ProbedGroup group = probe_group(*pool_, url_, tables, std::nullopt);
    const std::string slot = made_slot(dst_url, group);
    drop_slot_if_any(slot);
    // A leftover under the very name the bootstrap will use. Its plugin differs, so the check for
    // pgoutput shows that it was replaced and not reused.
    sql("SELECT pg_create_logical_replication_slot('" + slot + "', 'test_decoding')");
    const auto slots = [&] { return *one("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {slot}); };

    const GroupCounts counts = bootstrap_into(*pool_, url_, dst_url, group, group.members);
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(one("SELECT plugin FROM pg_replication_slots WHERE slot_name = $1", {slot}), "pgoutput");
    const uint64_t point = wire::lsn_from_string(
        *one("SELECT confirmed_flush_lsn::text FROM pg_replication_slots WHERE slot_name = $1", {slot}));
    EXPECT_EQ(states_of(dst_url, group.members), (std::vector<std::optional<uint64_t>>(3, point)));
    const PgPool dst = PgPool::open(dst_url, PgPoolOptions{});
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(counts[i].first, 10 * (i + 1));
        // The state row must carry the member's own row count, not a total for the group.
        EXPECT_EQ(*dst.exec("SELECT last_rows FROM public._quarry_state WHERE dest_table = $1 AND source_id = $2",
                            {group.members[i].dest, group.members[i].source_id})
                       .text(0, 0),
                  std::to_string(10 * (i + 1)));
        // Finished: the copy carries the source's key.
        EXPECT_EQ(*dst.exec("SELECT count(*) FROM pg_index WHERE indrelid = $1::regclass AND indisprimary",
                            {"public." + group.members[i].dest})
                       .text(0, 0),
                  "1");
    }

    // The second member's finish fails: every member's state row goes, the slot too.
    sql("SELECT pg_drop_replication_slot('" + slot + "')");
    // Only the copy is altered; `group` still names the slot and the state records.
    std::vector<TableCtx> bad_finish = group.members;
    bad_finish[1].keys = {"no_such_column"};
    // The finish's own error comes back unchanged (here the refusal of a key that differs).
    EXPECT_NE(invalid_input_message([&] {
                  (void)bootstrap_into(*pool_, url_, dst_url, group, bad_finish);
              }).find("(no_such_column)"),
              std::string::npos);
    // The bootstrap above had stored three positions, so three empty values here mean that they
    // were removed, those of the two sound members included.
    EXPECT_EQ(states_of(dst_url, group.members), (std::vector<std::optional<uint64_t>>(3)));
    EXPECT_EQ(slots(), "0");

    // A failing load: no state row is written and the slot is dropped.
    std::vector<TableCtx> bad_load = group.members;
    // Both names are changed, the one used for the call and the qualified one, while destination
    // and source_id stay, so the state lookup below still asks for the real rows.
    bad_load[2].table = "boot3.missing";
    bad_load[2].qualified = "boot3.missing";
    const std::string msg = transfer_message([&] { (void)bootstrap_into(*pool_, url_, dst_url, group, bad_load); });
    EXPECT_TRUE(
        msg.starts_with("log_based: the first load of boot3.missing failed; no table of the call has a position "
                        "yet, so the next call loads every one of them again from the "
                        "start \u2014 fix what follows and run again: "))
        << msg;
    // No position may exist for ga and gb either, although their tables are fine: a group starts
    // from one shared point or not at all.
    EXPECT_EQ(states_of(dst_url, group.members), (std::vector<std::optional<uint64_t>>(3)));
    EXPECT_EQ(slots(), "0");
}

// Capitals, spaces and quotes in the schema and table names: the probes, the
// publication, the load and the finish all address the same tables.
TEST_F(PgGroupLive, HostileNamesBootstrapAndPublish) {
    const std::string dst_url = live_env("QUARRY_TEST_PGGROUP_DST_URL");
    if (dst_url.empty()) GTEST_SKIP() << "no destination database";
    const std::vector<std::string> names = {"Mixed \"Q\" Case", "lower"};
    // A decoy that the names' lower-case reading would reach.
    sql("CREATE TABLE " + at("mixed \"q\" case") + " (other int PRIMARY KEY)");
    std::vector<std::string> tables;
    for (const auto& n : names) {
        // The key column has a capital too, so quoting is needed for columns as well as for
        // tables. Read in lower case it would be "id", which does not exist.
        sql("CREATE TABLE " + at(n) + " (\"Id\" int PRIMARY KEY, v text)");
        sql("INSERT INTO " + at(n) + " SELECT g, 'x' FROM generate_series(1, 7) g");
        tables.push_back(named(n));
    }
    const ProbedGroup group = probe_group(*pool_, url_, tables, std::nullopt);
    EXPECT_EQ(group.members[0].keys, std::vector<std::string>{"Id"});
    // The destination keeps the name exactly as it is, capitals, spaces and quotes included.
    EXPECT_EQ(group.members[0].dest, names[0]);
    const std::string slot = made_slot(dst_url, group);
    drop_slot_if_any(slot);
    ensure_publication(*pool_, publication_of(slot), group.pub_tables);
    // Counted before the bootstrap, because bootstrap_into puts an empty publication in place of
    // the one just made.
    EXPECT_EQ(one("SELECT count(*) FROM pg_publication_tables WHERE pubname = $1 AND schemaname = $2",
                  {publication_of(slot), schema_}),
              "2");
    const GroupCounts counts = bootstrap_into(*pool_, url_, dst_url, group, group.members);
    // Only the row counts are fixed. The second part of each pair is taken from the result itself,
    // so it always matches and is not checked.
    EXPECT_EQ(counts, (GroupCounts{{7, counts[0].second}, {7, counts[1].second}}));
    const auto states = states_of(dst_url, group.members);
    // The first test rules out two missing states, which would also compare equal.
    EXPECT_TRUE(states[0] && states[0] == states[1]);
    drop_slot_if_any(slot);
    sql("DROP PUBLICATION " + q(publication_of(slot)));
}

}  // namespace
}  // namespace quarry::logbased::run
