/*
 * Opens the connection pool for a MySQL destination, runs single statements through it, serves
 * in-memory or streamed data to LOAD DATA LOCAL INFILE, and builds or checks pieces of SQL text.
 * `shared_pool` parses the URL and makes the handle; `bind` then ties a copy of it to one table
 * and one run. Copies share the pool, the stream registry, the id counter and the cached
 * name-folding answer. A stream has to be registered before the statement that names it is sent,
 * because the pool's infile callback looks it up by id when the server asks. Failed statements
 * pass through `statement_failed`, which also stops a cancelled one at the server.
 */
#include "core/sink/my/sink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/common/conn_budget.h"
#include "core/common/dialect.h"
#include "core/common/my_tls.h"
#include "core/common/server_room.h"
#include "core/common/urlerr.h"
#include "core/sink/my/guard.h"
#include "core/wire/my/myurl.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;
using platform::MyErrorKind;

namespace {

// Stands for "no such stream". Ids count up from 0, so a registered stream does not reach this
// value in practice, and looking it up finds nothing.
constexpr uint64_t kNoStream = UINT64_MAX;
// MySQL's limit on the length of a table name, in characters; the staging and old-table names are
// built to fit it.
constexpr size_t kMyNameLimit = 64;
// How long a KILL QUERY may take, its connection included: it runs after the
// run's own token is cancelled, on a limit of its own.
constexpr auto kKillWait = std::chrono::seconds(10);

// A whole buffer served as one file.
class BytesInfile final : public platform::MyInfileStream {
public:
    explicit BytesInfile(std::string data) : data_(std::move(data)) {}
    // Returns 0 once the data is used up, which ends the file. `at_` never passes the size, so the
    // subtraction cannot wrap: 10 bytes read through a 4-byte buffer come out as 4, 4, 2, then 0.
    size_t read(std::span<uint8_t> buf) override {
        const size_t n = std::min(buf.size(), data_.size() - at_);
        std::copy_n(data_.data() + at_, n, reinterpret_cast<char*>(buf.data()));
        at_ += n;
        return n;
    }

private:
    std::string data_;
    size_t at_ = 0;
};

// An unsigned decimal with an optional leading "+", nothing else, no overflow.
std::optional<uint64_t> read_u64(std::string_view text) {
    // from_chars accepts no plus sign, so one is removed here. "+7" reads as 7, while "++7" and
    // "-7" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // An overflow sets `ec`; trailing text shows as `end` stopping early, as in "12a", where it
    // stops at the "a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Folds ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// ---- registry ----------------------------------------------------------------

void MyInfileRegistry::put(uint64_t id, std::unique_ptr<platform::MyInfileStream> stream) {
    std::unique_ptr<platform::MyInfileStream> replaced;  // dropped outside the lock
    // Locals are destroyed in reverse order, so the lock has to be declared after `replaced` to be
    // released before the old stream is destroyed.
    std::lock_guard lock(mu);
    auto& slot = streams[id];
    replaced = std::move(slot);
    slot = std::move(stream);
}

// Hands ownership to the caller and removes the entry, so a registered stream is served at most
// once; a second take of the same id gives null.
std::unique_ptr<platform::MyInfileStream> MyInfileRegistry::take(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return nullptr;
    auto stream = std::move(it->second);
    streams.erase(it);
    return stream;
}

// Reads the id back from a file name: "quarry:12" gives 12. A missing prefix, an empty number,
// trailing text or an overflow all give kNoStream.
uint64_t my_infile_id(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "quarry:";
    if (name.substr(0, kPrefix.size()) != kPrefix) return kNoStream;
    name.remove_prefix(kPrefix.size());
    // Digits are ASCII, so a name that is not UTF-8 never reads as a number.
    return read_u64(name).value_or(kNoStream);
}

// Gets a pooled connection and turns the platform's errors into the engine's: a cancellation stays
// a cancellation, and the rest become connect errors with advice suited to the cause.
platform::MyPooledConn MySqlShared::conn(const platform::CancelToken& cancel) const {
    try {
        return pool->acquire(check_of(cancel));
    } catch (const MyError& e) {
        if (e.kind() == MyErrorKind::Cancelled) throw Error::cancelled("mysql destination: " + std::string(e.what()));
        if (e.kind() == MyErrorKind::TimedOut) {
            throw Error::connect(
                "mysql destination: connection timed out after 30 s: the server accepted TCP but never completed "
                "the protocol (seen with MySQL 8.4 + older clients; MySQL 8.0 is known-good). Check the server "
                "version and connectivity");
        }
        const Error failed = urlerr::connect_err("mysql destination", url ? *url : std::string(), e.what());
        // ER_CON_COUNT_ERROR: the server turned the connection away for its
        // limit, which the run cannot change.
        constexpr unsigned kTooManyConnections = 1040;
        if (e.from_server() && e.code() == kTooManyConnections) {
            // In a call of slot groups, some of them may be the call's own.
            const ConnShare* share = ConnShare::current();
            // Without a current ConnShare this stays empty, and the message below reads on without
            // it.
            const std::string own = share != nullptr ? share->budget->held_at_destination() : std::string();
            throw Error::connect(failed.message() + " — the server takes no more connections: its max_connections "
                                 "are all in use" + own + ". Run again once its other clients have disconnected, "
                                 "or raise max_connections there");
        }
        // The hint exists only when the URL names no SSL mode and its host is not loopback, as set
        // in `shared_pool`.
        throw tls_hint ? Error::connect(failed.message() + " — " + *tls_hint) : failed;
    }
}

uint64_t MySqlShared::register_infile(std::string data) const {
    return register_infile(std::make_unique<BytesInfile>(std::move(data)));
}

uint64_t MySqlShared::register_infile(std::unique_ptr<platform::MyInfileStream> stream) const {
    // The atomic increment gives concurrent loads different ids, so neither replaces the other's
    // stream in the registry.
    const uint64_t id = next_id->fetch_add(1);
    registry->put(id, std::move(stream));
    return id;
}

// Does nothing when the stream was already taken, so it can be called after a load whether or not
// the server asked for the file.
void MySqlShared::forget_infile(uint64_t id) const noexcept {
    // Dropped outside the registry's lock: a channel stream's drop wakes its sender.
    std::unique_ptr<platform::MyInfileStream> gone = registry->take(id);
}

// Reports the outcome as text and never throws, so it can be called while another error is being
// handled. It uses a second connection, as the one to be stopped is still busy with its statement.
std::string MySqlShared::kill_query(uint64_t conn_id) const noexcept {
    try {
        const std::string kill = "KILL QUERY " + std::to_string(conn_id);
        const auto deadline = std::chrono::steady_clock::now() + kKillWait;
        // One deadline covers both the acquire and the KILL, so the two together get the 10
        // seconds, not 10 each.
        const platform::CancelCheck late = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
        try {
            platform::MyPooledConn conn = pool->acquire(late);
            (void)conn->exec(kill, late);
            return kill + " accepted";
        } catch (const MyError& e) {
            // Cancelled here means that the deadline check fired; the run's own token is not
            // consulted.
            if (e.kind() == MyErrorKind::Cancelled || e.kind() == MyErrorKind::TimedOut) {
                return kill + " NOT accepted: no answer in 10s";
            }
            return kill + " NOT accepted: " + e.what();
        }
    } catch (...) {
        return "KILL QUERY not sent";
    }
}

// The cached value is 0 for not yet asked, 1 for case kept and 2 for folded. Two callers may both
// find 0 and both ask, which is harmless, as they store the same answer.
bool MySqlShared::fold_case(platform::MyConn& conn, const platform::CancelToken& cancel) const {
    if (names_fold && names_fold->load() != 0) return names_fold->load() == 2;
    const auto rows = conn.query("SELECT CAST(@@lower_case_table_names AS CHAR)", check_of(cancel));
    // Settings 1 and 2 both compare table names without regard to case, so anything but "0" counts
    // as folding. A missing row or a NULL is read as "0".
    const bool fold = !rows.empty() && !rows[0].empty() && rows[0][0].value_or("0") != "0";
    if (names_fold) names_fold->store(fold ? 2 : 1);
    return fold;
}

// ---- texts ---------------------------------------------------------------------

std::string sql_lit(std::string_view text) {
    // Gives the inside of a quoted literal; the caller adds the outer quotes. Backslashes are
    // doubled first, then single quotes, so a\'b becomes a\\''b. This relies on a session where
    // backslash is an escape character.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    std::string quoted;
    quoted.reserve(out.size());
    for (char c : out) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    return quoted;
}

// SHOW WARNINGS describes the session's latest statement, so this has to run on the same
// connection, before anything else is sent there. Rows hold level, code and message.
std::optional<std::string> my_statement_warnings(platform::MyConn& conn, const platform::CancelCheck& check) {
    constexpr std::string_view kUnsafeForBinlog = "1592";
    constexpr std::string_view kDeprecated = "1287";
    std::string out;
    int shown = 0;
    for (const platform::MyTextRow& row : conn.query("SHOW WARNINGS", check)) {
        const auto cell = [&](size_t i) { return i < row.size() ? row[i].value_or("") : std::string(); };
        // Skipped before the count, so these two codes do not use up the three warnings that are
        // shown.
        if (cell(1) == kUnsafeForBinlog || cell(1) == kDeprecated) continue;
        if (shown++ == 3) break;
        if (!out.empty()) out += "; ";
        out += cell(0) + " " + cell(1) + ": " + cell(2);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Each part is quoted on its own, so a dot inside a name stays part of that name.
std::string my_fq(std::string_view database, std::string_view name) {
    return dialect::mysql::my_ident(database) + "." + dialect::mysql::my_ident(name);
}

std::string my_type_of(const Delivered& d, std::string_view column) {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int: {
            // Any width other than 1, 2 or 4 bytes becomes BIGINT, so an unsigned 4-byte value
            // gives INT UNSIGNED and an 8-byte one BIGINT UNSIGNED.
            std::string t = d.bytes == 1 ? "TINYINT" : d.bytes == 2 ? "SMALLINT" : d.bytes == 4 ? "INT" : "BIGINT";
            return d.is_unsigned ? t + " UNSIGNED" : t;
        }
        case Tag::Float32: return "FLOAT";
        case Tag::Float64: return "DOUBLE";
        case Tag::Decimal:
            // A precision of 0 leaves no DECIMAL to declare, so the column is refused instead of
            // given a guessed size.
            if (d.p == 0) {
                throw Error::transfer("mysql sink: no type mapping for column " + std::string(column) +
                                      " delivered as " + delivered_debug(d) +
                                      " from a non-mysql source — open an issue");
            }
            // DECIMAL(38,10) passes; (70,5) fails on precision, (40,35) on scale, and (5,7)
            // because its scale exceeds its precision.
            if (d.p > 65 || d.s > 30 || d.s > d.p) {
                throw Error::transfer("mysql sink: DECIMAL(" + std::to_string(d.p) + "," + std::to_string(d.s) +
                                      ") for column " + std::string(column) +
                                      " exceeds MySQL's limits (precision ≤ 65, scale ≤ 30, scale ≤ precision) — "
                                      "cast the column in a source view");
            }
            return "DECIMAL(" + std::to_string(d.p) + "," + std::to_string(d.s) + ")";
        case Tag::Bool: return "TINYINT(1)";
        case Tag::Date: return "DATE";
        // A plain DATETIME keeps whole seconds; the (6) keeps microseconds.
        case Tag::DateTime: return "DATETIME(6)";
        case Tag::Uuid: return "CHAR(36)";
        case Tag::Json: return "JSON";
        case Tag::Text: return "LONGTEXT";
        case Tag::Bytes: return "LONGBLOB";
    }
    return "LONGTEXT";
}

std::optional<uint32_t> bounded_char_len(const std::optional<std::string>& native) {
    // "character varying(255)" gives 255. A type with no length, or with text after the closing
    // parenthesis, gives nullopt.
    if (!native) return std::nullopt;
    std::string_view rest = *native;
    for (std::string_view head : {std::string_view("character varying("), std::string_view("character(")}) {
        if (rest.substr(0, head.size()) == head) {
            rest.remove_prefix(head.size());
            if (rest.empty() || rest.back() != ')') return std::nullopt;
            rest.remove_suffix(1);
            const auto n = read_u64(rest);
            // Checked before the cast, which would otherwise turn 4294967296 into 0.
            if (!n || *n > UINT32_MAX) return std::nullopt;
            return static_cast<uint32_t>(*n);
        }
    }
    return std::nullopt;
}

// Walks the text once, left to right: a type name, an optional parenthesised list, then attributes
// up to the very end. It checks the shape alone, not whether the server knows the type.
bool my_column_type_ok(std::string_view t) noexcept {
    size_t i = 0;
    const auto skip_space = [&] {
        while (i < t.size() && is_space(t[i])) ++i;
    };
    // Returns an empty string and stays in place when the next character is not a word character;
    // the checks below rely on that to refuse punctuation.
    const auto word = [&]() -> std::string {
        const size_t start = i;
        while (i < t.size() && is_word(t[i])) ++i;
        return lower(t.substr(start, i - start));
    };
    skip_space();
    std::string name = word();
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    // Two-word type names.
    skip_space();
    if (name == "double" || name == "long" || name == "national" || name == "character" || name == "char") {
        const size_t save = i;
        const std::string next = word();
        // Steps back when the second word is not part of the name, so in "double unsigned" the
        // attribute loop still sees "unsigned".
        if (next != "precision" && next != "varchar" && next != "varying" && next != "char") i = save;
    }
    skip_space();
    if (i < t.size() && t[i] == '(') {
        ++i;
        for (;;) {
            skip_space();
            if (i >= t.size()) return false;
            if (t[i] == '\'') {
                // A quoted label: '' and \' stay inside it.
                ++i;
                for (;;) {
                    if (i >= t.size()) return false;
                    if (t[i] == '\\') {
                        // May step past the end when the backslash is the last character; the
                        // bound check at the top of the loop then refuses the text.
                        i += 2;
                        continue;
                    }
                    if (t[i] == '\'') {
                        if (i + 1 < t.size() && t[i + 1] == '\'') {
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    ++i;
                }
            } else {
                const size_t start = i;
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
                // An item with no digits is refused, which covers "int()" and the trailing comma
                // in "decimal(10,)".
                if (i == start) return false;
            }
            skip_space();
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            if (i < t.size() && t[i] == ')') {
                ++i;
                break;
            }
            return false;
        }
    }
    // Attributes: UNSIGNED, ZEROFILL, CHARACTER SET x, CHARSET x, COLLATE x.
    for (;;) {
        skip_space();
        if (i == t.size()) return true;
        // Punctuation gives an empty word, which matches no attribute and is refused below. So
        // "int; x" fails at the semicolon, and "int not null" fails at "not".
        const std::string w = word();
        if (w == "unsigned" || w == "zerofill" || w == "signed" || w == "binary") continue;
        if (w == "character") {
            skip_space();
            if (word() != "set") return false;
        } else if (w != "charset" && w != "collate") {
            return false;
        }
        skip_space();
        if (word().empty()) return false;
    }
}

// ---- the shared handle and the table handle -----------------------------------------

MySqlShared MySqlSink::shared_pool(std::string_view url) {
    const wire::MyConnInfo info = wire::parse_my_url(url, wire::MyEnd::Destination);
    if (info.database.empty()) throw Error::invalid_input("mysql url needs a database");

    MySqlShared shared;
    shared.database = info.database;
    // Kept so that `conn` can build its connect errors from the URL.
    shared.url = std::make_shared<const std::string>(url);
    if (!dialect::mysql::has_explicit_ssl_mode(url) && !dialect::mysql::host_is_loopback(url)) {
        shared.tls_hint = std::make_shared<const std::string>(dialect::mysql::tls_required_hint(url));
    }
    shared.registry = std::make_shared<MyInfileRegistry>();
    shared.next_id = std::make_shared<std::atomic<uint64_t>>(0);
    shared.names_fold = std::make_shared<std::atomic<uint8_t>>(0);

    platform::MyConnectOptions connect = wire::my_pool_options(info);
    // Only the streams the engine registered are served: any other name the
    // server asks for is refused, and the library's own file reader is never on.
    connect.infile = [registry = shared.registry](std::string_view name) {
        // A name that does not parse gives kNoStream, which finds no stream and so ends in the
        // same refusal as an unknown id.
        const uint64_t id = my_infile_id(name);
        auto stream = registry->take(id);
        if (!stream) throw std::runtime_error("quarry: no infile stream for id " + std::to_string(id));
        return stream;
    };
    platform::MyPoolOptions options;
    options.max_connections = platform::kMyPoolUnbounded;
    options.connect_at_open = false;
    // The timeout text in `conn` says 30 s, so the two have to change together.
    options.acquire_timeout = std::chrono::seconds(30);
    options.after_connect = std::string(kMySession);
    try {
        shared.pool = std::make_shared<platform::MyPool>(platform::MyPool::open(std::move(connect), options));
    } catch (const MyError& e) {
        throw Error::invalid_input("mysql url: " + std::string(e.what()));
    }
    return shared;
}

std::unique_ptr<MySqlSink> MySqlSink::bind(MySqlShared shared, std::string_view name, naming::RunId run) {
    // Splits at the last dot: "shop.orders" is bound as "orders", and a name without a dot is used
    // whole.
    const size_t dot = name.rfind('.');
    const std::string_view bare = dot != std::string_view::npos ? name.substr(dot + 1) : name;
    refuse_own_table(name, bare);
    std::unique_ptr<MySqlSink> s(new MySqlSink());
    s->table = std::string(bare);
    // Both names are derived from `run`, so they have to be built before it is moved into the sink
    // below.
    s->staging_name = naming::artifact_ident_run(s->table, naming::Artifact::Staging, kMyNameLimit, run);
    s->old_name = naming::artifact_ident_run(s->table, naming::Artifact::Old, kMyNameLimit, run);
    s->run = std::move(run);
    s->shared = std::move(shared);
    return s;
}

MySqlSink::~MySqlSink() = default;

// Each call takes its own pooled connection, so a transaction or session setting from one call
// cannot be counted on in the next.
void MySqlSink::exec(const std::string& sql, const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared.conn(cancel);
    try {
        (void)conn->exec(sql, check_of(cancel));
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql exec [" + sql + "]: ", e);
    }
}

// Gives the first cell of the first row. No row and a NULL cell both come back as nullopt, so a
// caller that must tell them apart needs a different query.
std::optional<std::string> MySqlSink::scalar(const std::string& sql, const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared.conn(cancel);
    try {
        auto rows = conn->query(sql, check_of(cancel));
        if (rows.empty() || rows[0].empty()) return std::nullopt;
        return std::move(rows[0][0]);
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql query [" + sql + "]: ", e);
    }
}

std::optional<std::string> MySqlSink::scalar(const std::string& sql, std::initializer_list<platform::MyParam> params,
                                             const platform::CancelToken& cancel) const {
    platform::MyPooledConn conn = shared.conn(cancel);
    try {
        auto rows = conn->query(sql, params, check_of(cancel));
        if (rows.empty() || rows[0].empty()) return std::nullopt;
        return std::move(rows[0][0]);
    } catch (const MyError& e) {
        throw statement_failed(shared, *conn, "mysql query [" + sql + "]: ", e);
    }
}

bool my_local_infile_refused(const MyError& e) noexcept {
    // MariaDB's ER_LOAD_INFILE_CAPABILITY_DISABLED, MySQL 8's
    // ER_CLIENT_LOCAL_FILES_DISABLED, and the ER_NOT_ALLOWED_COMMAND of older
    // servers of both.
    constexpr std::array<unsigned, 3> kCodes = {4166, 3948, 1148};
    // The code counts only when the server sent it; an equal number raised on the client's side is
    // not taken for this refusal.
    return e.from_server() && std::find(kCodes.begin(), kCodes.end(), e.code()) != kCodes.end();
}

// Returns the error for the caller to throw. The caller has to hold `conn` still, so that the id
// killed belongs to the failed statement. After a cancellation this may wait up to kKillWait, and
// the outcome of the KILL is dropped.
Error statement_failed(const MySqlShared& shared, const platform::MyConn& conn, std::string context, const MyError& e) {
    // A statement the caller gave up on goes on at the server, holding its
    // locks (a key build, a copy), until the server is told to stop it.
    if (e.kind() == MyErrorKind::Cancelled) {
        (void)shared.kill_query(conn.connection_id());
        return Error::cancelled(std::move(context) + e.what());
    }
    return Error::transfer(std::move(context) + e.what());
}

ConnRoom MySqlShared::conn_room(const platform::CancelToken& cancel) const {
    // Taken outside the try because `conn` already throws the engine's own errors; only a failure
    // of the queries below needs translating.
    platform::MyPooledConn c = conn(cancel);
    try {
        return my_conn_room(*c, cancel);
    } catch (const MyError& e) {
        throw statement_failed(*this, *c, "connection limits: ", e);
    }
}

std::optional<ConnRoom> MySqlSink::connection_room(const platform::CancelToken& cancel) {
    return shared.conn_room(cancel);
}

std::unique_ptr<guard::GuardStore> MySqlSink::guard() const { return std::make_unique<MyGuard>(shared); }

}  // namespace quarry::sink
