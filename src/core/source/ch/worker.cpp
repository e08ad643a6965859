// The ClickHouse source's lane worker and its run over a table's lanes.

#include "core/source/ch/worker.h"

#include <charconv>

#include "core/common/error.h"
#include "core/source/ch/source.h"
#include "platform/utf8.h"

namespace quarry::source {

namespace {

constexpr size_t kSlack = 65536;

std::string fresh_buffer(size_t chunk) {
    std::string b;
    b.reserve(chunk + kSlack);
    return b;
}

uint64_t count_of(std::string_view answer) {
    std::string_view t = platform::trim_unicode(answer);
    if (t.starts_with('+')) t.remove_prefix(1);
    uint64_t v = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
        throw Error::transfer("clickhouse: count() → '" + std::string(answer) + "' is not a row count");
    return v;
}

}  // namespace

std::string mid_row_text(std::string_view tail) {
    return "clickhouse: span ended mid-row with " + std::to_string(tail.size()) +
           " trailing bytes — the server aborted the query after sending a 200 (tail: " +
           platform::debug_quoted(tail.substr(0, 180)) + ")";
}

RowTally ChBody::run(Pipe& pipe, const platform::CancelToken& cancel) {
    const Shared& sh = *shared_;
    std::string out = fresh_buffer(sh.chunk);
    std::string pending;
    uint64_t total = 0;
    while (const std::optional<std::string> stmt = spans_.next()) {
        const auto it = sh.counts.find(*stmt);
        if (it == sh.counts.end()) throw Error::transfer("clickhouse: malformed span statement");
        const uint64_t expected = count_of(conn_.exec(it->second, clickhouse::Idempotent::Yes, cancel));
        uint64_t counted = 0;
        pending.clear();
        (void)conn_.query_stream(
            *stmt,
            [&](std::string_view piece) {
                if (piece.empty()) return;
                pending.append(piece);
                const wire::rowbinary::WholeRows whole = wire::rowbinary::count_rows(pending, sh.layout);
                counted += whole.rows;
                out.append(pending, 0, whole.bytes);
                pending.erase(0, whole.bytes);
                if (out.size() >= sh.chunk) {
                    std::string full = std::exchange(out, fresh_buffer(sh.chunk));
                    pipe.send(std::move(full));
                }
            },
            cancel,
            [&](std::string_view rest) {
                std::string probe = pending;
                probe.append(rest);
                return wire::rowbinary::count_rows(probe, sh.layout).bytes == probe.size();
            });
        if (!pending.empty()) throw Error::transfer(mid_row_text(pending));
        if (counted != expected)
            throw Error::transfer("clickhouse: span returned " + std::to_string(counted) + " rows, count() says " +
                                  std::to_string(expected) + " — refusing to swap a short read in");
        total += counted;
    }
    if (!out.empty()) pipe.send(std::move(out));
    return RowTally::by_body(total);
}

uint64_t ChSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts, Pipes pipes,
                               uint64_t chunk, const platform::CancelToken& cancel) {
    auto shared = std::make_shared<ChBody::Shared>();
    shared->chunk = static_cast<size_t>(chunk);
    for (size_t i = 0; i < lane.cols.size() && i < plan.columns.size(); ++i)
        shared->layout.push_back({wire::rowbinary::row_width(lane.cols[i].delivered), plan.columns[i].nullable});
    {
        const std::lock_guard lock(mu_);
        for (const std::string& s : stmts) {
            if (auto node = counts_.extract(s)) shared->counts.insert(std::move(node));
        }
    }
    std::shared_ptr<const ChBody::Shared> frozen = std::move(shared);
    const BodyFactory bodies = [this, &frozen](const Spans& spans) {
        return std::make_unique<ChBody>(conn_.clone(), frozen, spans);
    };
    return Pipes::run(std::move(pipes), std::move(stmts), bodies, cancel);
}

}  // namespace quarry::source
