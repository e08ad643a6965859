// The page loop of the GitHub API source: one lane per table, one request
// at a time, one page in memory, each object filtered at the watermark and
// encoded into the lane's form.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/common/error.h"
#include "core/lane/pipe.h"
#include "core/source/github_api/github_api.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::source::github_api {
namespace {

using Json = nlohmann::json;

constexpr size_t kBufferSlack = 65536;

// What the span statement asks for; a member of another JSON type counts as absent.
struct PageQuery {
    const GhApiEntity* table = nullptr;
    std::optional<std::string> since;
    std::optional<int64_t> watermark;
    bool strict = true;
    std::optional<JsonPath> cursor;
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
    if (const Json* c = member("cursor"); c != nullptr && c->is_string()) {
        for (const GhApiColumn& col : q.table->cols) {
            if (col.name != c->get_ref<const std::string&>()) continue;
            if (col.kind == GhValueKind::TsField) q.cursor = col.json_path;
            break;
        }
    }
    return q;
}

// Whether an object is a row of the table at the watermark.
bool passes(const PageQuery& q, const Json& obj) {
    if (!q.table->skip_key.empty() && obj.is_object()) {
        const auto it = obj.find(q.table->skip_key);
        if (it != obj.end() && !it->is_null()) return false;
    }
    if (!q.cursor || !q.watermark) return true;
    const Json* v = &obj;
    for (const std::string_view name : q.cursor->view()) {
        if (!v->is_object()) return true;
        const auto it = v->find(name);
        if (it == v->end()) return true;
        v = &*it;
    }
    // A cursor value the filter cannot read (missing, null, a number) lets
    // the object through: the destination keeps it rather than losing it.
    if (!v->is_string()) return true;
    const int64_t at = ts_micros(v->get_ref<const std::string&>());
    return q.strict ? at > *q.watermark : at >= *q.watermark;
}

// The link header's value as text the next-page search may read: printable
// ASCII, blanks and tabs only.
std::optional<std::string_view> link_text(const http::Response& r) {
    const auto link = r.header("link");
    if (!link) return std::nullopt;
    for (const char c : *link) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
    }
    return link;
}

class GhApiBody final : public PipeBody {
public:
    GhApiBody(const GithubApiSource& src, const TablePlan& plan, const Lane& lane, uint64_t chunk, Spans spans)
        : src_(src), plan_(plan), lane_(lane), chunk_(static_cast<size_t>(chunk)), spans_(std::move(spans)) {}

    RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override {
        const std::optional<std::string> stmt = spans_.next();
        if (!stmt) throw Error::transfer("one span statement");
        const PageQuery q = read_statement(*stmt);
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

        std::string url = src_.first_page_url(*q.table, q.since);
        for (;;) {
            http::Response r = src_.send(url, q.table->name, q.table->accept, cancel);
            std::optional<std::string> next;
            if (const auto link = link_text(r)) next = link_next(*link, src_.api_base());
            Json page;
            try {
                page = Json::parse(r.body);
            } catch (const Json::exception& e) {
                throw Error::transfer("github+api " + std::string(q.table->name) + ": " + e.what());
            }
            r.body.clear();
            r.body.shrink_to_fit();
            const Json* objects = nullptr;
            if (q.table->list_key.empty()) {
                if (page.is_array()) objects = &page;
            } else if (page.is_object()) {
                const auto it = page.find(q.table->list_key);
                if (it != page.end() && it->is_array()) objects = &*it;
            }
            const size_t seen = objects == nullptr ? 0 : objects->size();
            for (size_t i = 0; i < seen; ++i) {
                const Json& obj = (*objects)[i];
                if (!passes(q, obj)) continue;
                if (text_lane) encode_row_tsv(*q.table, obj, rows);
                else encode_row(*q.table, obj, rows);
                ++count;
                if (rows.size() >= chunk_) hand_over(std::exchange(rows, fresh()));
            }
            // A page without objects is the last, whatever its link says.
            if (!next || seen == 0) break;
            url = std::move(*next);
        }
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

    const GithubApiSource& src_;
    const TablePlan& plan_;
    const Lane& lane_;
    size_t chunk_;
    Spans spans_;
};

}  // namespace

uint64_t GithubApiSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                      Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) {
    const BodyFactory bodies = [&](const Spans& spans) {
        return std::make_unique<GhApiBody>(*this, plan, lane, chunk, spans);
    };
    return Pipes::run_inline(std::move(pipes), std::move(stmts), bodies, cancel);
}

}  // namespace quarry::source::github_api
