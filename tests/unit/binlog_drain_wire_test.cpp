// Reading a binlog dump: packets, their joining, the stream's end and
// failures, the waits that may end early, and the frame of one event.

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binlog_drain_events.h"
#include "binlog_drain_fake.h"
#include "core/common/error.h"
#include "core/logbased/binlog_event.h"
#include "core/wire/my/mywire.h"

namespace quarry::logbased {
namespace {

using testing::binlog_event;
using testing::event_packet;
using testing::FakeBinlogServer;
using testing::FakeStep;
using testing::my_packet;
using Clock = std::chrono::steady_clock;

// The last argument, 5, is a heartbeat period in seconds: TheDumpRequestBytes passes the same
// value and expects the server to be told 5000000000, the period in nanoseconds.
wire::MyWire dial(const FakeBinlogServer& server) {
    wire::MyWire w = wire::MyWire::connect(server.url());
    w.binlog_dump("binlog.000001", 4, 0x41000001, 5);
    return w;
}

// Waits with neither an idle limit nor a wake descriptor (-1), so an ordinary read ends with an
// event, the stream's end, a failure or ten seconds of silence. The limit keeps a broken reader
// from hanging the test.
wire::MyBinlogRead read_one(wire::MyWire& w) {
    return w.read_binlog_event(Clock::now() + std::chrono::seconds(10), std::nullopt, -1);
}

// Built from pointer and length, since event bytes contain zeros that would cut a C string short.
std::string as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(BinlogDumpRead, StreamEndsAndFailures) {
    const std::string ev = binlog_event(16, 300, testing::xid_body());
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> error;  // none: the stream ends
    };
    // Lengths are given explicitly where a literal holds zero bytes. A 0xFE payload of 5 or 9
    // bytes ends the stream, while one of 10 bytes is refused. In the error packet, d4 04 is
    // little-endian 0x04D4, which is 1236. The last case announces 0x20 = 32 payload bytes and
    // delivers 4, so the close falls inside the packet.
    const std::vector<Case> cases = {
        {"end", my_packet(std::string("\xfe\x00\x00\x02\x00", 5), 1), std::nullopt},
        {"end of 9 bytes", my_packet(std::string("\xfe") + std::string(8, '\0'), 1), std::nullopt},
        {"long 0xFE", my_packet(std::string("\xfe") + std::string(9, '\0'), 1),
         "mysql wire: unexpected binlog stream packet"},
        {"sequence", event_packet(ev, 2), "mysql wire: unexpected packet sequence"},
        {"empty payload", my_packet("", 1), "mysql wire: unexpected binlog stream packet"},
        {"status byte", my_packet("\x01xyz", 1), "mysql wire: unexpected binlog stream packet"},
        {"error packet", my_packet("\xff\xd4\x04#HY000Could not find first log file name in binary log index file", 1),
         "mysql [1236]: Could not find first log file name in binary log index file"},
        {"closed in header", std::string("\x05\x00", 2), "mysql wire: early eof"},
        {"closed before a packet", "", "mysql wire: early eof"},
        {"closed in payload",
         std::string("\x20\x00\x00\x01\x00"
                     "abc",
                     8),
         "mysql wire: unexpected binlog stream closed mid-packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBinlogServer server({{c.bytes}}, true);
        // Dialled outside the try block, so a failure to connect fails the test instead of being
        // compared with the error expected from the read.
        wire::MyWire w = dial(server);
        if (!c.error) {
            EXPECT_EQ(read_one(w).status, wire::MyEventStatus::End);
            continue;
        }
        try {
            (void)read_one(w);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Transfer);
            EXPECT_EQ(e.message(), *c.error);
        }
    }
}

TEST(BinlogDumpRead, FullPayloadsAreJoinedWithTheNextPacket) {
    // The marker and the event's first bytes fill one packet of exactly 0xFFFFFF bytes.
    std::string event(0xFFFFFF - 1 + 10, 'x');
    // Marks every 4093rd byte with the low byte of its index, so a piece lost or shifted in the
    // joining shows up, which a run of equal bytes would hide.
    for (size_t i = 0; i < event.size(); i += 4093) event[i] = static_cast<char>(i);
    const std::string first = std::string(1, '\0') + event.substr(0, 0xFFFFFF - 1);
    // The second packet carries the event's last 10 bytes and has no marker of its own; a reader
    // that stripped one there would lose a byte. Being shorter than 0xFFFFFF, it ends the joining,
    // and the event in packet 3 must come out separately.
    const std::string bytes = my_packet(first, 1) + my_packet(event.substr(0xFFFFFF - 1), 2) +
                              event_packet(binlog_event(16, 9, testing::xid_body()), 3);
    FakeBinlogServer server({{bytes}}, true);
    wire::MyWire w = dial(server);
    wire::MyBinlogRead r = read_one(w);
    ASSERT_EQ(r.status, wire::MyEventStatus::Event);
    EXPECT_EQ(as_text(r.event), event);
    r = read_one(w);
    ASSERT_EQ(r.status, wire::MyEventStatus::Event);
    // Header, xid body and checksum: 31 bytes, with nothing left over from the large event before
    // it.
    EXPECT_EQ(r.event.size(), 19u + 8 + 4);
}

TEST(BinlogDumpRead, WaitsThatEndEarlyLoseNothing) {
    const std::string ev = binlog_event(16, 77, testing::xid_body());
    // The empty step holds the event back for 400 ms, longer than the 50 ms idle wait and the 200
    // ms allowed for the wake check together, so both waits below run while nothing has arrived.
    FakeBinlogServer server({{"", std::chrono::milliseconds(400)}, {event_packet(ev, 1)}}, false);
    wire::MyWire w = dial(server);
    // The idle limit passes before the event's first byte.
    EXPECT_EQ(
        w.read_binlog_event(Clock::now() + std::chrono::seconds(10), Clock::now() + std::chrono::milliseconds(50), -1)
            .status,
        wire::MyEventStatus::Idle);
    // A readable wake descriptor ends the wait at once.
    const int wake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto t0 = Clock::now();
    // No idle limit is given here, so Idle can come only from the descriptor.
    EXPECT_EQ(w.read_binlog_event(Clock::now() + std::chrono::seconds(10), std::nullopt, wake).status,
              wire::MyEventStatus::Idle);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
    ::close(wake);
    // Reads on the same connection after two abandoned waits; the whole event must still be there.
    const wire::MyBinlogRead r = read_one(w);
    ASSERT_EQ(r.status, wire::MyEventStatus::Event);
    EXPECT_EQ(as_text(r.event), ev);
    // Nothing more comes: the silence limit ends the read.
    EXPECT_EQ(w.read_binlog_event(Clock::now() + std::chrono::milliseconds(100), std::nullopt, -1).status,
              wire::MyEventStatus::Silent);
}

TEST(BinlogDumpRead, AnEventCutShortIsSilenceEvenWithAWakeDescriptor) {
    const std::string packet = event_packet(binlog_event(16, 77, testing::xid_body()), 1);
    // Ten bytes are the 4-byte packet header, the marker and the first 5 bytes of the event's own
    // header. The connection then stays open, so the reader is left in the middle of an event with
    // no close to report.
    FakeBinlogServer server({{packet.substr(0, 10)}}, false);
    wire::MyWire w = dial(server);
    // A count of 0 keeps the descriptor unreadable, in contrast to the count of 1 in the test
    // above.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto t0 = Clock::now();
    EXPECT_EQ(w.read_binlog_event(Clock::now() + std::chrono::milliseconds(300), std::nullopt, wake).status,
              wire::MyEventStatus::Silent);
    // Shows that the read waited out its limit for the rest of the event and did not give up as
    // soon as the bytes stopped.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
    ::close(wake);
}

TEST(BinlogDumpRead, TheDumpRequestBytes) {
    const std::vector<uint8_t> got = wire::binlog_dump_request("binlog.000042", 157, 0x4A3B1234);
    // The command byte, then position 157 (0x9D) in four little-endian bytes, two zero flag bytes,
    // and the server id, also little-endian. The file name follows without a terminator: 11 + 13 =
    // 24 bytes.
    const std::vector<uint8_t> head = {0x12, 0x9D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0x3B, 0x4A};
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 11), head);
    EXPECT_EQ(std::string(got.begin() + 11, got.end()), "binlog.000042");
    // The connection sends it as a new command, after its settings.
    FakeBinlogServer server({}, true);
    wire::MyWire w = wire::MyWire::connect(server.url());
    w.binlog_dump("binlog.000042", 157, 0x4A3B1234, 5);
    // The server closes after the request.
    EXPECT_THROW((void)read_one(w), Error);
    EXPECT_EQ(server.dump_request(), std::string(got.begin(), got.end()));
    // Compared as an ordered list, so a setting that is added, dropped or moved fails here.
    EXPECT_EQ(server.queries(), (std::vector<std::string>{"SET time_zone = '+00:00'",
                                                          "SET @master_binlog_checksum = @@global.binlog_checksum",
                                                          "SET @master_heartbeat_period = 5000000000",
                                                          "SET @mariadb_slave_capability = 4"}));
}

TEST(BinlogEventFrame, LengthsAndChecksums) {
    const std::string xid = binlog_event(16, 99, testing::xid_body());
    // The span only borrows the string's bytes. A temporary passed in lives to the end of the full
    // expression, so its result must be used within that same statement.
    auto bytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const BinlogEvent ev = split_event(bytes(xid), Checksum::Crc32);
    EXPECT_EQ(ev.type, 16);
    EXPECT_EQ(ev.log_pos, 99u);
    // 31 bytes less the 19-byte header and the 4-byte checksum.
    EXPECT_EQ(ev.body.size(), 8u);
    // Under NONE the last four bytes are body: nothing is cut.
    const std::string plain = binlog_event(2, 5, "TRUNCATE orders", false);
    EXPECT_EQ(as_text(split_event(bytes(plain), Checksum::None).body), "TRUNCATE orders");
    // An all-zero header is accepted, so the split goes by the size of the span and does not hold
    // the header's own length field against it.
    EXPECT_EQ(split_event(bytes(std::string(19, '\0')), Checksum::None).body.size(), 0u);
    EXPECT_EQ(split_event(bytes(std::string(23, '\0')), Checksum::None).body.size(), 4u);

    struct Bad {
        std::string event;
        Checksum checksum;
        const char* error;
    };
    std::string flipped = xid;
    // Byte 21 is the third byte of the body. The length and header stay intact, so only the
    // checksum can reveal the change.
    flipped[21] ^= 0x10;
    // Under CRC32 an event needs 19 + 4 = 23 bytes, so 19 and 22 pass the header check and fail on
    // the body. The last case was written without a checksum, so its final text bytes, "ders", are
    // read as one and do not match.
    const Bad bad[] = {
        {std::string(18, '\0'), Checksum::Crc32, "mysql binlog: event shorter than its header"},
        {std::string(18, '\0'), Checksum::None, "mysql binlog: event shorter than its header"},
        {std::string(19, '\0'), Checksum::Crc32, "mysql binlog: event body underflow"},
        {std::string(22, '\0'), Checksum::Crc32, "mysql binlog: event body underflow"},
        {flipped, Checksum::Crc32, "mysql binlog: checksum mismatch"},
        {plain, Checksum::Crc32, "mysql binlog: checksum mismatch"},
    };
    for (const Bad& b : bad) {
        try {
            (void)split_event(bytes(b.event), b.checksum);
            ADD_FAILURE() << b.error;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), b.error);
        }
    }
    // Exactly 23 bytes under CRC32: an empty body.
    const std::string empty = binlog_event(27, 4, "");
    EXPECT_EQ(split_event(bytes(empty), Checksum::Crc32).body.size(), 0u);
}

TEST(BinlogEventFrame, EveryTypeCodeHasItsHandling) {
    const std::set<int> passed = {1, 3, 5, 9, 13, 14, 27, 28, 29, 33, 34, 35, 36, 37, 41, 160, 161, 163, 164};
    const std::set<int> rows = {23, 24, 25, 30, 31, 32};
    // An int counter, because a uint8_t would wrap to 0 before reaching 256 and the loop would not
    // end.
    for (int code = 0; code < 256; ++code) {
        // Refusal is the default: a code in neither set nor the switch, such as 0 or 255, must be
        // refused. Giving a code new handling in kind_of means listing it here too.
        EventKind want = EventKind::Refused;
        if (passed.contains(code)) want = EventKind::PassedOver;
        if (rows.contains(code)) want = EventKind::Rows;
        switch (code) {
            case 2: want = EventKind::Query; break;
            case 4: want = EventKind::Rotate; break;
            case 15: want = EventKind::FormatDescription; break;
            case 16: want = EventKind::Xid; break;
            case 19: want = EventKind::TableMap; break;
            case 38: want = EventKind::XaPrepare; break;
            case 40: want = EventKind::TransactionPayload; break;
            case 162: want = EventKind::MariaGtid; break;
            default: break;
        }
        EXPECT_EQ(kind_of(static_cast<uint8_t>(code)), want) << code;
    }
}

TEST(BinlogEventFrame, FormatDescriptionAnnouncesTheAlgorithm) {
    auto bytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(announced_checksum(bytes(testing::fde_event(1))), Checksum::Crc32);
    EXPECT_EQ(announced_checksum(bytes(testing::fde_event(0))), Checksum::None);
    // The version string matters as well as the algorithm byte: with the same byte 1, 8.0.36
    // announces CRC32 and 5.5.62-log below announces none.
    EXPECT_EQ(announced_checksum(bytes(testing::fde_event(1, "8.0.36"))), Checksum::Crc32);
    // A server from before checksums writes neither the algorithm nor a trailer.
    EXPECT_EQ(announced_checksum(bytes(testing::fde_event(1, "5.5.62-log"))), Checksum::None);
    // The open file's in-use flag is not part of the checksum.
    const std::string in_use = testing::fde_event(1, "10.11.6-MariaDB-log", true);
    // The event is split under None, yet the damaged copy below must throw: a format description's
    // checksum is verified whatever algorithm the caller passes.
    EXPECT_NO_THROW((void)split_event(bytes(in_use), Checksum::None));
    std::string damaged = in_use;
    // Byte 30 lies in the body, past the header that holds the in-use flag. The flag is still set
    // in this copy, so leaving it out of the checksum must not switch the check off.
    damaged[30] ^= 1;
    EXPECT_THROW((void)split_event(bytes(damaged), Checksum::None), Error);
    EXPECT_EQ(checksum_named("crc32"), Checksum::Crc32);
    EXPECT_EQ(checksum_named("NONE"), Checksum::None);
    // An unknown name gives an empty result, not an exception, so the caller has to handle it.
    EXPECT_EQ(checksum_named("CRC64"), std::nullopt);
}

}  // namespace
}  // namespace quarry::logbased
