// The page loop of the GitHub API source: one lane per table, one request
// at a time, one page in memory, each object filtered at the watermark and
// encoded into the lane's form.
//
// The API pages a list by offset, so a change between two requests moves
// objects across pages: an edit in an order by last change, or a deletion
// in any order, slides an object onto a page already read, where it is never
// seen, and an edit puts one read already in front of the reader again. So
// a table is read
//  - in an order no edit changes: by creation, or a commit history from its
//    head as it was when the read began;
//  - then, where the endpoint orders by last change, again from the newest
//    change down to a floor, for what changed meanwhile (an edit only adds
//    to the front of that order, so it cannot hide an object);
//  - with its rows held by key until the read is whole (row_spool.h), so an
//    object read twice lands once, in its newest copy.
// Without a watermark to keep, the floor is the read's start, taken from the
// API's own clock (the Date of its first answer) less a minute, so that
// neither this machine's clock nor the time the API took to answer can put a
// change made during the read before it: an object a deletion hid is left
// out until the next run reads the table again. A run that stores a
// watermark cannot leave it out: no later run asks for a change below the
// watermark. Its floor is the watermark it started from (none on a whole
// read), so the read by last change holds every object the first read
// should have, and a deletion that hid one from the first read hides it
// from the second only if another deletion falls during the second. Each
// object read before is in the next read unless it was deleted meanwhile, so
// the read by last change is made again while the one before it found an
// object the latest did not: the read that ends it had no deletion slide an
// object past it, since the object deleted would be missing from the read
// after.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "core/lane/pipe.h"
#include "core/source/github_api/github_api.h"
#include "core/source/github_api/row_spool.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::source::github_api {
namespace {

using Json = nlohmann::json;

constexpr size_t kBufferSlack = 65536;
constexpr int64_t kClockSlackSecs = 60;
// Reads by last change after the first, each made because the one before it
// found an object the last did not: past this many, deletions go on faster
// than a read can settle.
constexpr int kChangedReads = 3;

// The value at a path; null when a member is missing or the path runs
// through something that is no object.
const Json* at_path(const Json& obj, const JsonPath& path) {
    const Json* v = &obj;
    for (const std::string_view name : path.view()) {
        if (!v->is_object()) return nullptr;
        const auto it = v->find(name);
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v;
}

// The time stamp at a path in microseconds; none unless it is a string
// there. A string that is no time stamp fails (ts_micros).
std::optional<int64_t> micros_at(const Json& obj, const JsonPath& path) {
    const Json* v = at_path(obj, path);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return ts_micros(v->get_ref<const std::string&>());
}

std::optional<JsonPath> ts_column(const GhApiEntity& table, std::string_view name) {
    for (const GhApiColumn& col : table.cols)
        if (col.name == name) return col.kind == GhValueKind::TsField ? std::optional(col.json_path) : std::nullopt;
    return std::nullopt;
}

// What the span statement asks for; a member of another JSON type counts as absent.
struct PageQuery {
    const GhApiEntity* table = nullptr;
    std::optional<std::string> since;
    std::optional<int64_t> watermark;
    bool strict = true;
    std::optional<JsonPath> cursor;
    // A whole read that stores a watermark.
    bool whole = false;
};

PageQuery read_statement(const std::string& stmt) {
    Json doc;
    try {
        doc = Json::parse(stmt);
    } catch (const Json::exception& e) {
        throw Error::transfer(std::string("github+api span stmt: ") + e.what());
    }
    const auto member = [&](std::string_view name) -> const Json* {
        if (!doc.is_object()) return nullptr;
        const auto it = doc.find(name);
        return it == doc.end() ? nullptr : &*it;
    };
    PageQuery q;
    const Json* ent = member("entity");
    q.table = &entity(ent != nullptr && ent->is_string() ? ent->get_ref<const std::string&>() : std::string());
    if (const Json* s = member("since"); s != nullptr && s->is_string()) q.since = s->get<std::string>();
    if (const Json* w = member("wm_micros"); w != nullptr) {
        if (w->is_number_unsigned()) {
            if (w->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) q.watermark = w->get<int64_t>();
        } else if (w->is_number_integer()) {
            q.watermark = w->get<int64_t>();
        }
    }
    if (const Json* s = member("strict"); s != nullptr && s->is_boolean()) q.strict = s->get<bool>();
    if (const Json* w = member("whole"); w != nullptr && w->is_boolean()) q.whole = w->get<bool>();
    if (const Json* c = member("cursor"); c != nullptr && c->is_string())
        q.cursor = ts_column(*q.table, c->get_ref<const std::string&>());
    return q;
}

// Whether an object is a row of the table at the watermark.
bool passes(const PageQuery& q, const Json& obj) {
    if (!q.table->skip_key.empty() && obj.is_object()) {
        const auto it = obj.find(q.table->skip_key);
        if (it != obj.end() && !it->is_null()) return false;
    }
    if (!q.cursor || !q.watermark) return true;
    // A cursor value the filter cannot read (missing, null, a number) lets
    // the object through: the destination keeps it rather than losing it.
    const std::optional<int64_t> at = micros_at(obj, *q.cursor);
    if (!at) return true;
    return q.strict ? *at > *q.watermark : *at >= *q.watermark;
}

// The link header's value as text the next-page search may read: printable
// ASCII, blanks and tabs only.
bool printable(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

// A next page that is not followed ends the read with the table incomplete:
// that is a failure, never the table's end.
[[noreturn]] void refuse_next(const GhApiEntity& table, const std::string& link, const std::string& api_base) {
    // A link is the server's, but user information in it is shown hidden.
    const std::string shown = link.find('@') == std::string::npos ? link : urlerr::sanitized(link);
    throw Error::transfer("github+api " + std::string(table.name) + ": the next page is at " + shown +
                          ", not on the API's origin " + urlerr::sanitized(api_base) +
                          ", which alone gets the token, so it is not followed and the table cannot be read whole; "
                          "behind a proxy whose links name another host, set QUARRY_GITHUB_API_URL to the origin "
                          "those links name, or have the proxy rewrite them to its own");
}

class GhApiBody final : public PipeBody {
public:
    GhApiBody(const GithubApiSource& src, const TablePlan& plan, const Lane& lane, uint64_t chunk, Spans spans)
        : src_(src), plan_(plan), lane_(lane), chunk_(static_cast<size_t>(chunk)), spans_(std::move(spans)) {}

    RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override {
        const std::optional<std::string> stmt = spans_.next();
        if (!stmt) throw Error::transfer("one span statement");
        const PageQuery q = read_statement(*stmt);
        const GhApiEntity& table = *q.table;
        const bool text_lane = lane_.dialect == LaneDialect::MySqlText;
        std::optional<wire::rowbinary::Transcoder> rb;
        if (lane_.dialect == LaneDialect::RowBinary) rb.emplace(rowbinary_columns(plan_));
        if (lane_.dialect == LaneDialect::PgText)
            throw Error::transfer("github+api never negotiates the PG text dialect");

        std::string rows = fresh();
        if (!text_lane) wire::pgcopy::header(rows);
        std::string rb_out = fresh();
        uint64_t count = 0;
        const auto hand_over = [&](std::string full) {
            if (!rb) {
                pipe.send(std::move(full));
                return;
            }
            rb->push(full, rb_out);
            std::string out = std::exchange(rb_out, fresh());
            if (!out.empty()) pipe.send(std::move(out));
        };
        const auto cut = [&] {
            if (rows.size() >= chunk_) hand_over(std::exchange(rows, fresh()));
        };
        const auto encode = [&](const Json& obj, std::string& out) {
            if (text_lane) encode_row_tsv(table, obj, out);
            else encode_row(table, obj, out);
        };

        // A history from a fixed head cannot repeat a commit: its rows go
        // straight to the lane. Every other list waits for its re-read.
        std::optional<RowSpool> spool;
        if (!table.pin_head) spool.emplace("github+api " + std::string(table.name));
        const std::optional<JsonPath> changed_at = ts_column(table, table.changed_at);
        std::string row;
        const auto take = [&](const Json& obj) {
            if (!passes(q, obj)) return;
            if (!spool) {
                encode(obj, rows);
                ++count;
                cut();
                return;
            }
            row.clear();
            encode(obj, row);
            spool->add(key_of(table, obj), changed_at ? micros_at(obj, *changed_at) : std::nullopt, row);
        };

        std::optional<std::string> head;
        if (table.pin_head) head = src_.head_commit(table, cancel);
        const bool rereads = !table.changed_query.empty() && changed_at;
        // Only a run that stores a watermark compares its reads' keys.
        const bool keeps = q.since.has_value() || q.whole;
        std::unordered_set<std::string> before;
        const auto note = [&](const Json& obj, std::unordered_set<std::string>& keys) {
            if (!keeps || !rereads) return;
            if (std::optional<std::string> key = key_of(table, obj)) keys.insert(std::move(*key));
        };
        std::optional<int64_t> started;
        read_list(table, src_.first_page_url(table, q.since, head), cancel, &started, [&](const Json& obj) {
            note(obj, before);
            take(obj);
            return true;
        });
        if (rereads) {
            std::optional<std::string> since = q.since;
            if (!keeps) since = since_text(*started - kClockSlackSecs);
            const std::optional<int64_t> floor = since ? std::optional(ts_micros(*since)) : std::nullopt;
            for (int read = 1;; ++read) {
                std::unordered_set<std::string> now;
                read_list(table, src_.changed_page_url(table, since), cancel, nullptr, [&](const Json& obj) {
                    // Newest change first: past the floor, all is older.
                    const std::optional<int64_t> at = micros_at(obj, *changed_at);
                    if (floor && at && *at < *floor) return false;
                    note(obj, now);
                    take(obj);
                    return true;
                });
                if (!keeps || std::ranges::all_of(before, [&](const std::string& k) { return now.contains(k); }))
                    break;
                if (read == kChangedReads)
                    throw Error::transfer("github+api " + std::string(table.name) +
                                          ": objects kept being deleted while the list was read (" +
                                          std::to_string(kChangedReads + 1) +
                                          " reads, each missing an object the one before found), so no read is "
                                          "sure to hold every change and the table cannot be read whole; run again");
                before = std::move(now);
            }
        }
        if (spool)
            count = spool->replay([&](std::string_view held) {
                rows.append(held);
                cut();
            });

        if (!text_lane) wire::pgcopy::trailer(rows);
        if (!rb) {
            if (!rows.empty()) pipe.send(std::move(rows));
        } else {
            rb->push(rows, rb_out);
            if (!rb_out.empty()) pipe.send(std::move(rb_out));
        }
        return RowTally::loader_or_body(count);
    }

private:
    [[nodiscard]] std::string fresh() const {
        std::string s;
        s.reserve(chunk_ + kBufferSlack);
        return s;
    }

    // Every object of a list, page by page, to `visit` until it says stop.
    // `started`, when given, gets the time of the first answer by the API's
    // clock (seconds since the epoch).
    void read_list(const GhApiEntity& table, std::string url, const platform::CancelToken& cancel,
                   std::optional<int64_t>* started, const std::function<bool(const Json&)>& visit) const {
        for (;;) {
            http::Response r = src_.send(url, table.name, table.accept, cancel);
            if (started != nullptr && !*started) {
                const auto date = r.header("date");
                std::optional<int64_t> secs = date ? http_date_secs(*date) : std::nullopt;
                *started = secs ? *secs : src_.now_secs();
            }
            NextLink next;
            if (const auto link = r.header("link")) {
                if (printable(*link)) next = link_next(*link, src_.api_base());
                else if (link->find("rel=\"next\"") != std::string_view::npos)
                    throw Error::transfer("github+api " + std::string(table.name) +
                                          ": the next page's Link header holds bytes outside printable ASCII, so "
                                          "it is not followed and the table cannot be read whole");
            }
            const std::string label = "github+api " + std::string(table.name);
            const Json page = src_.parsed(r.body, label, url, label);
            r.body.clear();
            r.body.shrink_to_fit();
            const Json& objects = page_objects(table, page);
            const size_t seen = objects.size();
            for (size_t i = 0; i < seen; ++i)
                if (!visit(objects[i])) return;
            // A page without objects is the last, whatever its link says.
            if (seen == 0) return;
            if (next.url) {
                url = std::move(*next.url);
                continue;
            }
            if (next.refused) refuse_next(table, *next.refused, src_.api_base());
            return;
        }
    }

    const GithubApiSource& src_;
    const TablePlan& plan_;
    const Lane& lane_;
    size_t chunk_;
    Spans spans_;
};

std::string shape_of(const Json& v) {
    if (v.is_object()) return "an object";
    if (v.is_array()) return "a list";
    if (v.is_string()) return "a string";
    if (v.is_number()) return "a number";
    if (v.is_boolean()) return "true or false";
    return "null";
}

// The first member of a list that is no object; none when all are.
const Json* first_non_object(const Json& list) {
    for (const Json& v : list)
        if (!v.is_object()) return &v;
    return nullptr;
}

}  // namespace

const Json& page_objects(const GhApiEntity& e, const Json& page) {
    const std::string key = "\"" + std::string(e.list_key) + "\"";
    std::string shape;
    // A list of anything but objects would load as rows of NULLs.
    if (e.list_key.empty() && page.is_array()) {
        const Json* odd = first_non_object(page);
        if (odd == nullptr) return page;
        shape = "a list holding " + shape_of(*odd);
    } else if (!e.list_key.empty() && page.is_object()) {
        const auto it = page.find(e.list_key);
        if (it == page.end()) {
            shape = "an object without a " + key + " list";
        } else if (!it->is_array()) {
            shape = "an object whose " + key + " is no list";
        } else {
            const Json* odd = first_non_object(*it);
            if (odd == nullptr) return *it;
            shape = "an object whose " + key + " list holds " + shape_of(*odd);
        }
    } else {
        shape = shape_of(page);
    }
    const std::string list = e.list_key.empty() ? "a list of objects" : "an object holding its " + key + " list";
    throw Error::transfer("github+api " + std::string(e.name) + ": a page came back as " + shape +
                          " where the API sends " + list +
                          ", so the table cannot be read whole; check that QUARRY_GITHUB_API_URL, or a proxy on "
                          "the way, leads to GitHub's REST API");
}

uint64_t GithubApiSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                      Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) {
    const BodyFactory bodies = [&](const Spans& spans) {
        return std::make_unique<GhApiBody>(*this, plan, lane, chunk, spans);
    };
    return Pipes::run_inline(std::move(pipes), std::move(stmts), bodies, cancel);
}

}  // namespace quarry::source::github_api
