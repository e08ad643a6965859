// Drives a logical-replication stream of the engine's own PostgreSQL client
// for the integration tests, printing one line per outcome.
//
//   pgrepl_probe URL ACTION...
//   ACTION: --start SLOT PUBLICATION LSN on|off
//           --commits N      read and decode until N transactions have ended
//           --events N       read N raw events ("xlog START LEN" / "keepalive END REPLY")
//           --pause-ms N     sleep, leaving the stream unread
//           --confirm        standby status at the last transaction's end
//           --stop | --query SQL | --capture FILE (hex of each payload read after it)
//
// Decoded lines: "B", "C", "R ns.name IDENT col:oid:key,...", "I rel", "U rel
// old=K|O|-", "D rel old=K|O", "T rel,... cascade=0|1 restart=0|1", "S xid",
// "E", "c xid", "A xid subxid"; row images follow as "old\t..." and "new\t..."
// lines, cells escaped (\\ \t \n \r), \N for NULL and \U for unchanged. A
// message read inside a streaming block is marked "+s" after its tag.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <variant>

#include "core/common/error.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/pgoutput.h"
#include "core/wire/pg/walsender.h"

using quarry::Error;
using quarry::wire::Walsender;
namespace pgo = quarry::wire::pgoutput;

namespace {

// What successive actions share: main keeps one State for the whole command line, so a Relation
// message read by one --commits still serves the rows read by a later one. show() is the writer of
// everything here but the capture handle.
struct State {
    // Column types by relation id, passed to decode() for each message. show() fills it from each
    // Relation message, so that message has to be read before the rows of its table.
    pgo::RelationTypes types;
    std::map<uint32_t, std::string> names;
    // Whether the last stream marker read was a StreamStart; decode() takes it as an input, so it
    // has to outlive a read that stops in the middle of a block.
    bool in_stream = false;
    // End position of the last Commit or StreamCommit shown, 0 until there is one. Both --confirm
    // and the replies to keepalives report this value.
    uint64_t last_end = 0;
    // Null while no capture is wanted.
    FILE* capture = nullptr;
};

// Puts a tab before each cell, the first included, so callers append the result straight to "old"
// or "new". A row of the text a and a NULL gives "\ta\t\N", and a row without cells gives an empty
// string.
std::string cells(const pgo::Tuple& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        out.push_back('\t');
        auto c = t.cell(i);
        if (c.kind == pgo::CellKind::Null) {
            out += "\\N";
        } else if (c.kind == pgo::CellKind::Unchanged) {
            out += "\\U";
        } else {
            // Doubling the backslash keeps values apart from the markers above: a text value that
            // is literally \N prints as \\N, while a NULL prints as \N. Escaping line breaks keeps
            // a row image on one line.
            for (uint8_t b : c.bytes) {
                switch (b) {
                    case '\\': out += "\\\\"; break;
                    case '\t': out += "\\t"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    default: out.push_back(char(b));
                }
            }
        }
    }
    return out;
}

// K means the old image holds less than the whole row, O the whole row, and - that the message
// carried no old image. A Delete has no optional here, so show() picks between K and O itself.
const char* old_tag(const std::optional<pgo::OldImage>& old) {
    if (!old) return "-";
    return old->whole_row ? "O" : "K";
}

// Returns true when the message ended a transaction.
bool show(State& st, const pgo::Decoded& d) {
    const char* s = d.stream_xid ? "+s" : "";
    // The lambda is instantiated once for each message type, and if constexpr drops the branches
    // that don't match; with a plain if, every branch would have to compile for types that lack
    // its fields.
    return std::visit(
        [&](const auto& m) -> bool {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, pgo::Begin>) {
                std::printf("B\n");
            } else if constexpr (std::is_same_v<M, pgo::Commit>) {
                st.last_end = m.end_lsn;
                std::printf("C\n");
                return true;
            } else if constexpr (std::is_same_v<M, pgo::Relation>) {
                // A repeated Relation message overwrites the entry, so rows that follow are
                // decoded and named by the newest definition.
                st.types[m.id] = pgo::type_list(m);
                st.names[m.id] = m.namespace_name + "." + m.name;
                std::string cols;
                // A key column id of type oid 23 followed by a plain column note of type oid 25
                // gives "id:23:1,note:25:0".
                for (const auto& c : m.columns)
                    cols += (cols.empty() ? "" : ",") + c.name + ":" + std::to_string(c.type_oid) + ":" +
                            (c.key ? "1" : "0");
                std::printf("R%s %s %c %s\n", s, st.names[m.id].c_str(), char(m.replica_identity), cols.c_str());
            } else if constexpr (std::is_same_v<M, pgo::Insert>) {
                std::printf("I%s %s\nnew%s\n", s, st.names[m.relation_id].c_str(), cells(m.new_tuple).c_str());
            } else if constexpr (std::is_same_v<M, pgo::Update>) {
                std::printf("U%s %s old=%s\n", s, st.names[m.relation_id].c_str(), old_tag(m.old));
                if (m.old) std::printf("old%s\n", cells(m.old->tuple).c_str());
                std::printf("new%s\n", cells(m.new_tuple).c_str());
            } else if constexpr (std::is_same_v<M, pgo::Delete>) {
                std::printf("D%s %s old=%s\nold%s\n", s, st.names[m.relation_id].c_str(), m.old.whole_row ? "O" : "K",
                            cells(m.old.tuple).c_str());
            } else if constexpr (std::is_same_v<M, pgo::Truncate>) {
                std::string rels;
                for (uint32_t id : m.relation_ids) rels += (rels.empty() ? "" : ",") + st.names[id];
                std::printf("T%s %s cascade=%d restart=%d\n", s, rels.c_str(), int(m.cascade), int(m.restart_identity));
            } else if constexpr (std::is_same_v<M, pgo::StreamStart>) {
                st.in_stream = true;
                std::printf("S %u\n", m.xid);
            } else if constexpr (std::is_same_v<M, pgo::StreamStop>) {
                st.in_stream = false;
                std::printf("E\n");
            } else if constexpr (std::is_same_v<M, pgo::StreamCommit>) {
                st.last_end = m.end_lsn;
                std::printf("c %u\n", m.xid);
                return true;
            } else if constexpr (std::is_same_v<M, pgo::StreamAbort>) {
                // An abort counts as an ended transaction for --commits, whichever subxid it
                // names, but leaves last_end alone, so a later confirm still reports the last
                // commit.
                std::printf("A %u %u\n", m.xid, m.subxid);
                return true;
            } else {
                std::printf("%s\n", std::is_same_v<M, pgo::Origin> ? "O" : "Y");
            }
            return false;
        },
        d.message);
}

// Writes one line per payload, two hex digits per byte: the bytes 0x42 0x00 become "4200".
void capture(State& st, const quarry::wire::SharedBytes& data) {
    if (st.capture == nullptr) return;
    for (uint8_t b : data.span()) std::fprintf(st.capture, "%02x", b);
    std::fputc('\n', st.capture);
}

// Counts ended transactions, not messages: with n = 2, the sequence B, I, C, S, E, c returns after
// the c, since E closes only a block. It stops right after that message, so the next action goes
// on from there. If the stream ends first, it prints "end" and returns early.
void read_commits(Walsender& ws, State& st, long n) {
    while (n > 0) {
        auto ev = ws.next_event();
        if (!ev) {
            std::printf("end\n");
            return;
        }
        if (auto* x = std::get_if<quarry::wire::walsender::XLogData>(&*ev)) {
            if (x->data.empty()) continue;
            // Captured before decoding, so a payload that makes decode() throw is already in the
            // file.
            capture(st, x->data);
            // decode() gets in_stream as the messages before this one left it; show() then updates
            // it for the next. Swapping the two would decode a StreamStart as if its block were
            // already open.
            if (show(st, pgo::decode(x->data, st.in_stream, st.types, false))) --n;
        } else {
            auto& k = std::get<quarry::wire::walsender::Keepalive>(*ev);
            // A keepalive doesn't count towards n. The reply reports the last transaction that was
            // read to its end, not the server position in the keepalive, so a transaction read
            // halfway is not confirmed.
            if (k.reply_requested) ws.standby_status(st.last_end, false);
        }
    }
}

// Here keepalives count towards n too, and they are printed, not answered. Nothing is decoded or
// captured, so Relation messages consumed here never reach State, and a later --commits can't rely
// on them.
void read_events(Walsender& ws, long n) {
    for (; n > 0; --n) {
        auto ev = ws.next_event();
        if (!ev) {
            std::printf("end\n");
            return;
        }
        if (auto* x = std::get_if<quarry::wire::walsender::XLogData>(&*ev)) {
            std::printf("xlog %s %zu\n", quarry::wire::lsn_to_string(x->start).c_str(), x->data.size());
        } else {
            auto& k = std::get<quarry::wire::walsender::Keepalive>(*ev);
            std::printf("keepalive %s %d\n", quarry::wire::lsn_to_string(k.end).c_str(), int(k.reply_requested));
        }
    }
}

void print_error(const Error& e) {
    std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
}

}  // namespace

// Errors of the engine are outcomes: they are printed on standard output and the exit code stays
// 0, also when the connection fails. Exit code 2 is for a wrong command line.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pgrepl_probe URL ACTION...\n");
        return 2;
    }
    // Optional so that the connection can be made inside the try block and still be alive for the
    // action loop after it.
    std::optional<Walsender> ws;
    try {
        ws.emplace(Walsender::connect(argv[1]));
        std::printf("connected\n");
    } catch (const Error& e) {
        print_error(e);
        return 0;
    }
    State st;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the value after the current argument and moves i past it, so the loop doesn't see
        // it as an action. A missing value ends the process.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--start") {
                // The declarators are initialized from left to right, so the four calls take their
                // values in command-line order. As arguments of a single function call, their
                // order would not be fixed.
                std::string slot = next(), pub = next(), lsn = next(), bin = next();
                ws->start_replication(slot, pub, quarry::wire::lsn_from_string(lsn), bin == "on");
                // Prints the mode the connection reports after the start, which need not be read
                // as an echo of the on|off argument.
                std::printf("started binary=%d\n", int(ws->binary_stream()));
            } else if (a == "--commits") {
                read_commits(*ws, st, std::stol(next()));
            } else if (a == "--events") {
                read_events(*ws, std::stol(next()));
            } else if (a == "--pause-ms") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
            } else if (a == "--confirm") {
                // Before any commit has been read, this sends and prints position 0.
                ws->standby_status(st.last_end, false);
                std::printf("confirmed %s\n", quarry::wire::lsn_to_string(st.last_end).c_str());
            } else if (a == "--stop") {
                ws->stop_replication();
                std::printf("stopped\n");
            } else if (a == "--query") {
                for (const auto& row : ws->simple_query(next())) {
                    std::string line = "row";
                    for (size_t c = 0; c < row.size(); ++c) {
                        line += c == 0 ? " " : "\t";
                        // Cells are printed as they come, without the escaping that cells() does,
                        // so a text value \N looks like a NULL here.
                        line += row[c] ? *row[c] : "\\N";
                    }
                    std::printf("%s\n", line.c_str());
                }
                std::printf("done\n");
            } else if (a == "--capture") {
                st.capture = std::fopen(next().c_str(), "w");
            } else {
                std::fprintf(stderr, "unknown action %s\n", a.c_str());
                return 2;
            }
        } catch (const Error& e) {
            // Only the failed action ends; the loop goes on with the next one, so a test can check
            // what the connection does after an error.
            print_error(e);
        }
        // Flushed after each action, so a test reading through a pipe sees its lines before a
        // following --pause-ms or a blocking read.
        std::fflush(stdout);
    }
    if (st.capture != nullptr) std::fclose(st.capture);
    return 0;
}
