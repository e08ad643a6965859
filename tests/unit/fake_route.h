/*
 * Runs a driver's whole route without a database: RecSource hands out a plan, a lane and span
 * statements, its lane bodies turn statements into buffers, and RecSink opens the RecLoaders that
 * add up the bytes. The two scripts are moved into the source and the sink at construction and
 * stay as they are during the run. Source, sink and loaders hold the log by shared_ptr, so a test
 * can still read it after they are gone. Where a call both logs and fails by script, it logs
 * first, so a failed call shows up too.
 */
#pragma once
// A source and a destination for driver tests that record every call they
// receive, in order, in one shared log, and fail where a test scripts them
// to. The destination's loaders count the bytes they are sent as rows; the
// source's lane bodies send one buffer of `rows_per_stmt` bytes per span
// statement, so rows really travel from the source's workers through the
// pipes into the loaders.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/common/server_room.h"
#include "core/lane/pipe.h"
#include "core/sink/sink.h"
#include "core/source/source.h"
#include "error_text.h"

namespace quarry::testing {

// The order is the one in which callers take the lock, so entries from lanes that run at the same
// time have no fixed order between them.
class RouteLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so the test can walk it while other threads still add
    // calls.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The calls that begin with `prefix`, in order.
    [[nodiscard]] std::vector<std::string> with_prefix(std::string_view prefix) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const std::string& c : calls_) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for a prefix rather than for a substring.
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }
    // Takes the lock inside with_prefix, so it must not be called with mu_ held: the mutex is not
    // recursive. Prefixes match loosely: "sink.discard" also finds "sink.discard (cancelled
    // token)", and "loader1" also finds "loader10.finish(0)".
    [[nodiscard]] size_t count(std::string_view prefix) const { return with_prefix(prefix).size(); }
    [[nodiscard]] bool has(std::string_view prefix) const { return count(prefix) > 0; }

private:
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

inline std::string mode_text(Mode m) { return std::string(mode_name(m)); }

// One byte counts as one row, so two sends of 3 bytes end in "loader1.finish(6)" for lane 1. The
// count has no lock, so calls on one loader must not overlap.
class RecLoader final : public sink::Loader {
public:
    RecLoader(std::shared_ptr<RouteLog> log, int lane, std::optional<Error> finish_error)
        : log_(std::move(log)), lane_(lane), finish_error_(std::move(finish_error)) {}

    void send(std::string buf, const platform::CancelToken&) override { rows_ += buf.size(); }
    uint64_t finish(const platform::CancelToken&) override {
        log_->add("loader" + std::to_string(lane_) + ".finish(" + std::to_string(rows_) + ")");
        if (finish_error_) throw *finish_error_;
        return rows_;
    }
    Error abort(Error reason) override {
        // Logs the bare message without the error's kind: an abort for Error::connect("x") on lane
        // 2 reads "loader2.abort(x)".
        log_->add("loader" + std::to_string(lane_) + ".abort(" + reason.message() + ")");
        return reason;
    }

private:
    std::shared_ptr<RouteLog> log_;
    int lane_;
    std::optional<Error> finish_error_;
    uint64_t rows_ = 0;
};

// What a RecSink does; set before the run.
struct SinkScript {
    std::vector<LaneDialect> offered{LaneDialect::BinaryCopy};
    // Independent of vetoed_cols below: a form listed here is refused even if no columns are named
    // for it, and columns named for a form that is not listed here refuse nothing.
    std::set<LaneDialect> vetoed;
    std::map<LaneDialect, std::vector<std::string>> vetoed_cols;  // the columns a veto names
    bool clear_nullable_of_cursor = false;  // adjust_plan, as a sorting-key destination does
    // dest_state: none uses the interface's default refusal.
    std::optional<sink::DestState> state = sink::DestState{};
    // Wins over `state`: dest_state throws this before it looks at the scripted answer.
    std::optional<Error> dest_state_error;
    std::optional<Error> prepare_error;
    int loader_fails_at = 0;            // 1-based; 0: every loader opens
    std::optional<Error> finish_error;  // of every loader
    std::optional<uint64_t> staged;     // rows_staged's answer; none: the given count
    std::optional<Error> rows_staged_error;
    std::optional<Error> finalize_error;
    std::optional<Error> discard_error;
    std::optional<Error> release_error;
    std::optional<ConnRoom> room;  // connection_room's answer
};

class RecSink final : public sink::Sink {
public:
    RecSink(std::shared_ptr<RouteLog> log, SinkScript script) : log_(std::move(log)), s_(std::move(script)) {}
    // Marks the moment of destruction in the log, so a test can tell which calls came before the
    // sink went away.
    ~RecSink() override { log_->add("sink.dropped"); }

    std::vector<LaneDialect> accepts() const override {
        log_->add("sink.accepts");
        return s_.offered;
    }
    bool lane_ok(const TablePlan&, LaneDialect d) const override {
        log_->add("sink.lane_ok(" + std::string(dialect_name(d)) + ")");
        return s_.vetoed.count(d) == 0;
    }
    std::vector<std::string> vetoed_cols(const TablePlan&, LaneDialect d) const override {
        // This query leaves no log entry, unlike lane_ok; a form without scripted columns gives an
        // empty list.
        const auto it = s_.vetoed_cols.find(d);
        return it == s_.vetoed_cols.end() ? std::vector<std::string>{} : it->second;
    }
    void adjust_plan(TablePlan& plan) const override {
        log_->add("sink.adjust_plan(cursor=" + plan.cursor.value_or("-") + ")");
        // Without a cursor there is no column to change. Otherwise the change is made in the
        // caller's plan, where the nullable field of a later "sink.prepare" entry shows whether it
        // was kept.
        if (!s_.clear_nullable_of_cursor || !plan.cursor) return;
        for (ColumnPlan& c : plan.columns) {
            if (c.name == *plan.cursor) c.nullable = false;
        }
    }
    sink::DestState dest_state(std::string_view cursor, std::string_view source_id, TablePlan& plan, Mode mode,
                               const platform::CancelToken& cancel) override {
        log_->add("sink.dest_state(" + std::string(cursor) + ", " + std::string(source_id) + ", " + mode_text(mode) +
                  ")");
        if (s_.dest_state_error) throw *s_.dest_state_error;
        // With `state` unset the interface's own implementation answers, given the same arguments.
        // On the scripted path below, the plan is left untouched.
        if (!s_.state) return Sink::dest_state(cursor, source_id, plan, mode, cancel);
        return *s_.state;
    }
    void prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                 const platform::CancelToken&) override {
        std::string nullable;
        // Writes one character per column in plan order, so three columns of which just the second
        // is nullable give "-n-".
        for (const ColumnPlan& c : plan.columns) nullable += c.nullable ? 'n' : '-';
        log_->add("sink.prepare(" + mode_text(mode) + ", " + std::string(dialect_name(lane.dialect)) + ", durable=" +
                  (durable ? "1" : "0") + ", cursor=" + plan.cursor.value_or("-") + ", nullable=" + nullable + ")");
        if (s_.prepare_error) throw *s_.prepare_error;
    }
    std::unique_ptr<sink::Loader> loader(const platform::CancelToken&) override {
        // Counts from 1 to match loader_fails_at, whose default 0 therefore never matches. A
        // refused loader still uses up its number: with loader_fails_at = 2 the log holds
        // "sink.loader#1" and "sink.loader#2", and another call would be number 3. The counter has
        // no lock, so loaders must be opened one at a time.
        const int lane = ++opened_;
        log_->add("sink.loader#" + std::to_string(lane));
        if (lane == s_.loader_fails_at) throw Error::connect("loader " + std::to_string(lane) + " refused");
        return std::make_unique<RecLoader>(log_, lane, s_.finish_error);
    }
    uint64_t rows_staged(uint64_t rows, const platform::CancelToken&) override {
        log_->add("sink.rows_staged(" + std::to_string(rows) + ")");
        if (s_.rows_staged_error) throw *s_.rows_staged_error;
        // The log keeps the count passed in, not the answer: with staged = 5 and rows = 8 the
        // entry says 8 and the caller gets 5. The number in "sink.finalize" then shows which of
        // the two the caller went on with.
        return s_.staged.value_or(rows);
    }
    void finalize(uint64_t rows, Mode mode, const platform::CancelToken&) override {
        log_->add("sink.finalize(" + std::to_string(rows) + ", " + mode_text(mode) + ")");
        if (s_.finalize_error) throw *s_.finalize_error;
    }
    // A clean-up handed a cancelled token could not do its work: noted as such.
    void discard(const platform::CancelToken& cancel) override {
        log_->add(cancel.cancelled() ? "sink.discard (cancelled token)" : "sink.discard");
        if (s_.discard_error) throw *s_.discard_error;
    }
    void release_lock(const platform::CancelToken& cancel) override {
        log_->add(cancel.cancelled() ? "sink.release_lock (cancelled token)" : "sink.release_lock");
        if (s_.release_error) throw *s_.release_error;
    }
    // Not logged, so a test cannot see from the log whether the room was asked for.
    std::optional<ConnRoom> connection_room(const platform::CancelToken&) override { return s_.room; }

private:
    std::shared_ptr<RouteLog> log_;
    SinkScript s_;
    int opened_ = 0;
};

// What a RecSource does; set before the run.
struct SourceScript {
    // Every successful probe returns this plan, whatever table is named.
    TablePlan plan;
    std::optional<Error> probe_error;
    // cursor_quoted: the answer per type; any other type is refused with the
    // database sources' text, or with `refuse_every_cursor` when set.
    std::map<std::string, bool> cursor_types{{"int8", false}, {"int4", false}, {"timestamptz", true}};
    std::optional<std::string> refuse_every_cursor;
    bool doubles_backslashes = false;  // cursor_literal as the MySQL and ClickHouse sources write it
    std::set<LaneDialect> cannot;      // forms can_produce refuses
    std::map<LaneDialect, std::vector<source::UncoveredCol>> uncovered;
    std::optional<Error> catalog_error;
    std::vector<source::CatalogEntry> catalog{{"orders", 1234}};
    std::optional<Error> span_error;
    std::optional<size_t> stmt_count;  // none: as many as asked for
    // Takes precedence over stmt_count, both for the number of statements and for how run_workers
    // drives them.
    bool one_span = false;             // one statement, one lane driven in the caller's thread
    uint64_t rows_per_stmt = 1;
    // Compared with the whole statement text, so for a table in slow_tables it must read
    // "slow:span2", not "span2". The same holds for panic_on.
    std::optional<std::string> fail_on;   // the statement whose body throws Error::transfer("read failed: {}")
    std::optional<std::string> panic_on;  // the statement whose body throws std::runtime_error
    std::set<std::string> slow_tables;    // their statements take 100 ms each
};

class RecSource final : public source::Source {
public:
    RecSource(std::shared_ptr<RouteLog> log, SourceScript script) : log_(std::move(log)), s_(std::move(script)) {}

    TablePlan probe(std::string_view table, const platform::CancelToken&) override {
        log_->add("source.probe(" + std::string(table) + ")");
        if (s_.probe_error) throw *s_.probe_error;
        return s_.plan;
    }
    bool cursor_quoted(std::string_view udt) const override {
        log_->add("source.cursor_quoted(" + std::string(udt) + ")");
        // Checked before the map, so it refuses even the types listed there. With the default
        // script "int8" gives false, "timestamptz" gives true and "text" is refused.
        if (s_.refuse_every_cursor) throw Error::invalid_input(*s_.refuse_every_cursor);
        // The map's default comparison takes std::string keys alone, so the view has to be copied
        // for the lookup.
        const auto it = s_.cursor_types.find(std::string(udt));
        if (it == s_.cursor_types.end()) {
            throw Error::invalid_input("cursor type '" + std::string(udt) +
                                       "' is not usable for append/merge — use an integer or timestamp column");
        }
        return it->second;
    }
    std::string cursor_literal(std::string_view watermark) const override {
        log_->add("source.cursor_literal(" + std::string(watermark) + ")");
        if (!s_.doubles_backslashes) return Source::cursor_literal(watermark);
        std::string doubled;
        // Doubles backslashes and nothing else, so a\b becomes a\\b before the base class builds
        // the literal from it. The log entry above keeps the watermark as it was passed in.
        for (const char c : watermark) {
            if (c == '\\') doubled += '\\';
            doubled += c;
        }
        return Source::cursor_literal(doubled);
    }
    bool can_produce(const TablePlan&, LaneDialect d) const override {
        log_->add("source.can_produce(" + std::string(dialect_name(d)) + ")");
        return s_.cannot.count(d) == 0;
    }
    std::vector<source::UncoveredCol> uncovered_cols(const TablePlan&, LaneDialect d) const override {
        log_->add("source.uncovered_cols(" + std::string(dialect_name(d)) + ")");
        const auto it = s_.uncovered.find(d);
        return it == s_.uncovered.end() ? std::vector<source::UncoveredCol>{} : it->second;
    }
    Lane plan_lane(const TablePlan& plan, LaneDialect d) const override {
        log_->add("source.plan_lane(" + std::string(dialect_name(d)) + ")");
        Lane lane;
        lane.dialect = d;
        // Gives one lane column per plan column, in the same order. The form is not checked
        // against `cannot` here, so a lane comes back even for a form that can_produce refuses.
        for (const ColumnPlan& c : plan.columns) lane.cols.push_back(LaneCol{c.name, Delivered{}});
        return lane;
    }
    std::vector<source::CatalogEntry> catalog(const TableSelection& sel, const platform::CancelToken&) override {
        std::string names;
        // Joins the names with commas, so tables a and b with a schema set are logged as
        // "source.catalog(a,b, schema)".
        for (const std::string& t : sel.tables) names += (names.empty() ? "" : ",") + t;
        log_->add("source.catalog(" + names + (sel.schema ? ", schema" : "") + ")");
        if (s_.catalog_error) throw *s_.catalog_error;
        // The scripted entries come back whole; the selection does not filter them.
        return s_.catalog;
    }
    std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane, size_t wanted,
                                        const std::optional<Delta>& delta, const platform::CancelToken&) override {
        // A delta with cursor id, operator > and literal 5 is logged as "id > 5", and no delta as
        // "-".
        std::string d = delta ? delta->cursor + " " + std::string(delta->op) + " " + delta->literal : "-";
        log_->add("source.span_stmts(" + std::string(table) + ", " + std::to_string(wanted) + ", " +
                  std::string(dialect_name(lane.dialect)) + ", cursor=" + plan.cursor.value_or("-") + ", delta=" + d +
                  ")");
        if (s_.span_error) throw *s_.span_error;
        // With wanted = 4 this gives 4 statements by default, 2 if stmt_count is 2, none if it is
        // 0, and 1 whenever one_span is set.
        const size_t n = s_.one_span ? 1 : s_.stmt_count.value_or(wanted);
        // run_workers is not told the table's name, so the statement text itself has to carry the
        // mark that makes a body sleep.
        const std::string prefix = s_.slow_tables.count(std::string(table)) != 0 ? "slow:" : "";
        std::vector<std::string> out;
        for (size_t i = 1; i <= n; ++i) out.push_back(prefix + "span" + std::to_string(i));
        return out;
    }
    uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts, Pipes pipes,
                         uint64_t chunk, const platform::CancelToken& cancel) override {
        // Must come before the calls below, which move the statements and pipes away and would
        // leave nothing reliable to count.
        log_->add("source.run_workers(" + std::to_string(plan.columns.size()) + " cols, " +
                  std::string(dialect_name(lane.dialect)) + ", " + std::to_string(stmts.size()) + " stmts, " +
                  std::to_string(pipes.size()) + " pipes, chunk=" + std::to_string(chunk) + ")");
        // The factory captures this source, and each body refers to its script, so neither may be
        // used after the source is destroyed.
        const BodyFactory bodies = [this](const Spans& spans) -> std::unique_ptr<PipeBody> {
            return std::make_unique<Body>(spans, s_);
        };
        if (s_.one_span) return Pipes::run_inline(std::move(pipes), std::move(stmts), bodies, cancel);
        return Pipes::run(std::move(pipes), std::move(stmts), bodies, cancel);
    }

private:
    class Body final : public PipeBody {
    public:
        Body(Spans spans, const SourceScript& s) : spans_(std::move(spans)), s_(s) {}
        RowTally run(Pipe& pipe, const platform::CancelToken&) override {
            // Takes statements until none is left. With 4 statements and rows_per_stmt = 3, the
            // bodies send 12 bytes in all, and the loaders' finish counts add up to 12 if every
            // buffer arrives.
            while (std::optional<std::string> stmt = spans_.next()) {
                // An unset optional equals no string, so an unscripted run passes both checks.
                // They stand before the send, so a failing statement contributes no rows, while
                // buffers sent for earlier statements have already gone into the pipe.
                if (s_.fail_on == *stmt) throw Error::transfer("read failed: " + *stmt);
                if (s_.panic_on == *stmt) throw std::runtime_error("bad state in " + *stmt);
                if (stmt->starts_with("slow:")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // With rows_per_stmt = 0 nothing is sent at all, rather than an empty buffer.
                if (s_.rows_per_stmt > 0) pipe.send(std::string(s_.rows_per_stmt, '\0'));
            }
            // The body keeps no count of its own; the row numbers in the log start from the bytes
            // RecLoader has added up.
            return RowTally::by_loader();
        }

    private:
        Spans spans_;
        // A reference to the source's script, which bodies on several threads may read at once;
        // that works without a lock because nothing here changes it after construction.
        const SourceScript& s_;
    };

    std::shared_ptr<RouteLog> log_;
    SourceScript s_;
};

}  // namespace quarry::testing
