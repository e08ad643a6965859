// One table's window folded into one final state per key, and the read-back
// of the images that still lack values: the fold as a table of windows, the
// read-back against the private PostgreSQL server.
#include "core/logbased/resolve.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "live.h"
#include "pg_live.h"
#include "platform/pool.h"

namespace quarry::logbased::resolve {
namespace {

namespace pgo = wire::pgoutput;

pgo::Cell val(std::string text) { return wire::SharedBytes::adopt(std::move(text)); }
const pgo::Cell kNull = pgo::NullCell{};
const pgo::Cell kToast = pgo::UnchangedCell{};

// A row image of value cells, NULL for none.
pgo::Tuple tuple(const std::vector<std::optional<std::string>>& cells) {
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        if (!c) {
            spans.push_back({pgo::CellKind::Null, 0, 0});
            continue;
        }
        spans.push_back({pgo::CellKind::Value, static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(c->size())});
        buf += *c;
    }
    return pgo::Tuple(std::move(spans), wire::SharedBytes::adopt(std::move(buf)));
}

std::shared_ptr<const Layout> layout_of(std::vector<std::string> columns, std::vector<uint32_t> types,
                                        std::vector<size_t> key_idx) {
    auto l = std::make_shared<Layout>();
    l->columns = std::move(columns);
    l->type_ids = std::move(types);
    l->key_idx = std::move(key_idx);
    for (const size_t i : l->key_idx) l->key_columns.push_back(l->columns[i]);
    return l;
}

std::string cells_text(const Cells& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ",";
        if (const auto* v = std::get_if<wire::SharedBytes>(&cells[i])) out += v->text();
        else out += std::holds_alternative<pgo::NullCell>(cells[i]) ? "-" : "~";
    }
    return out;
}

// "key=F(cells)" per entry (B borrowed, F full, P partial with "@origin",
// G gone), then "| " and the bare deletes; key parts joined by "/".
std::string render(const Resolved& r) {
    const auto key_text = [](const Key& k) {
        std::string out;
        for (size_t i = 0; i < k.size(); ++i) out += (i > 0 ? "/" : "") + k[i];
        return out;
    };
    std::string out;
    for (const auto& [key, fin] : r.finals) {
        out += key_text(key) + "=";
        if (const auto* b = std::get_if<Borrowed>(&fin)) out += "B(" + cells_text(*b->cells) + ")";
        else if (const auto* f = std::get_if<Full>(&fin)) out += "F(" + cells_text(f->cells) + ")";
        else if (const auto* p = std::get_if<Partial>(&fin))
            out += "P(" + cells_text(p->cells) + ")" + (p->origin ? "@" + key_text(*p->origin) : "");
        else out += "G";
        out += " ";
    }
    out += "|";
    for (const Key* k : r.bare_deletes) out += " " + key_text(*k);
    return out;
}

TEST(ResolveWindow, FoldsEachKeyIntoItsFinalState) {
    const auto layout = layout_of({"id", "a", "b"}, {23, 25, 25}, {0});
    struct Case {
        const char* what;
        Collapsed body;
        std::string want;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* what, std::string want, auto fill) {
        Collapsed c;
        fill(c);
        cases.push_back({what, std::move(c), std::move(want)});
    };
    add("images only, deletes with and without an image", "1=F(1,a,-) 2=F(2,c,d) | 3", [](Collapsed& c) {
        c.rows.push_back(tuple({"1", "a", std::nullopt}));
        c.rows.push_back(tuple({"2", "c", "d"}));
        c.deletes = {{"3"}, {"1"}};
    });
    add("an image, then a patch of it", "1=F(1,a1,b2) |", [](Collapsed& c) {
        c.rows.push_back(tuple({"1", "a1", "b1"}));
        c.residue.emplace_back(Patch{{"1"}, {val("1"), kToast, val("b2")}});
    });
    add("a patch without an image", "2=P(2,~,-) |", [](Collapsed& c) {
        c.residue.emplace_back(Patch{{"2"}, {val("2"), kToast, kNull}});
    });
    add("a patch after a delete of its key", "4=P(4,~,x) |", [](Collapsed& c) {
        c.residue.emplace_back(DeleteOp{{"4"}});
        c.residue.emplace_back(Patch{{"4"}, {val("4"), kToast, val("x")}});
    });
    add("an upsert stays borrowed; a patch of one fills from it", "5=B(5,x,y) 3=F(3,x,z) |", [](Collapsed& c) {
        c.residue.emplace_back(Upsert{{val("5"), val("x"), val("y")}});
        c.residue.emplace_back(Upsert{{val("3"), val("x"), val("y")}});
        c.residue.emplace_back(Patch{{"3"}, {val("3"), kToast, val("z")}});
    });
    add("a key changed twice keeps its first key as origin", "10=G 11=G 12=P(12,~,q)@10 |", [](Collapsed& c) {
        c.residue.emplace_back(Rekey{{"10"}, {"11"}, {val("11"), kToast, val("p")}});
        c.residue.emplace_back(Rekey{{"11"}, {"12"}, {val("12"), kToast, val("q")}});
    });
    add("a patch of a changed key keeps the origin", "13=G 14=P(14,~,z)@13 |", [](Collapsed& c) {
        c.residue.emplace_back(Rekey{{"13"}, {"14"}, {val("14"), kToast, val("p")}});
        c.residue.emplace_back(Patch{{"14"}, {val("14"), kToast, val("z")}});
    });
    add("a changed key whose image is in the window", "20=G 21=F(21,a,c) |", [](Collapsed& c) {
        c.rows.push_back(tuple({"20", "a", "b"}));
        c.residue.emplace_back(Rekey{{"20"}, {"21"}, {val("21"), kToast, val("c")}});
    });
    add("a base cell itself unchanged leaves the cell unchanged", "30=P(30,~,p) |", [](Collapsed& c) {
        c.residue.emplace_back(Patch{{"30"}, {val("30"), kToast, val("p")}});
        c.residue.emplace_back(Patch{{"30"}, {val("30"), kToast, kToast}});
    });
    add("a truncate leaves no bare delete", "40=F(40,n,-) |", [](Collapsed& c) {
        c.truncate = true;
        c.rows.push_back(tuple({"40", "n", std::nullopt}));
        c.deletes = {{"41"}};
    });
    add("a key deleted and written again", "50=F(50,new,-) 51=B(51,u,v) |", [](Collapsed& c) {
        c.deletes = {{"50"}, {"51"}};
        c.rows.push_back(tuple({"50", "new", std::nullopt}));
        c.residue.emplace_back(Patch{{"51"}, {val("51"), kToast, val("w")}});
        c.residue.emplace_back(DeleteOp{{"51"}});
        c.residue.emplace_back(Upsert{{val("51"), val("u"), val("v")}});
    });
    add("residue keys in their first order, later states in place", "61=G 60=F(60,a,b) |", [](Collapsed& c) {
        c.residue.emplace_back(Patch{{"61"}, {val("61"), kToast, val("b")}});
        c.residue.emplace_back(Upsert{{val("60"), val("a"), val("b")}});
        c.residue.emplace_back(DeleteOp{{"61"}});
        c.residue.emplace_back(Patch{{"60"}, {val("60"), kToast, val("b")}});
    });
    for (Case& c : cases) {
        const TableWindow<Collapsed> window{std::move(c.body), layout};
        const Resolved r = resolve_window(window);
        EXPECT_EQ(render(r), c.want) << c.what;
        for (const auto& [key, fin] : r.finals)
            if (const auto* b = std::get_if<Borrowed>(&fin)) {
                // Upsert cells are referenced in the window, not copied.
                bool inside = false;
                for (const ResidueOp& op : window.body.residue)
                    if (const auto* u = std::get_if<Upsert>(&op)) inside |= b->cells == &u->cells;
                EXPECT_TRUE(inside) << c.what;
            }
    }
}

TEST(ResolveWindow, CompositeKeysAndTheReadBackStatement) {
    const auto layout = layout_of({"Id", "pay\"load", "b", "k2"}, {20, 25, 17, 1700}, {0, 3});
    Collapsed c;
    c.rows.push_back(tuple({"7", "x", "\\x00", "1.5"}));
    c.residue.emplace_back(Rekey{{"7", "1.5"}, {"8", "1.5"}, {val("8"), kToast, kToast, val("1.5")}});
    c.deletes = {{"7", "2"}};
    const TableWindow<Collapsed> window{std::move(c), layout};
    EXPECT_EQ(render(resolve_window(window)), "7/1.5=G 8/1.5=F(8,x,\\x00,1.5) | 7/2");
    // Typed where the key's index can serve, by text otherwise; bytea as hex.
    EXPECT_EQ(Source::refetch_sql(*layout, "My Schema.t\"x"),
              "SELECT \"Id\"::text, \"pay\"\"load\"::text, '\\x' || encode(\"b\", 'hex'), \"k2\"::text FROM "
              "\"My Schema\".\"t\"\"x\" WHERE \"Id\" = $1::int8 AND \"k2\"::text = $2");
}

TEST(ResolveRefetch, NothingPartialTakesNoConnection) {
    // Nothing listens on port 1: any connection attempt fails.
    const Source source("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2", 2);
    const auto layout = layout_of({"id", "v"}, {23, 25}, {0});
    Collapsed c;
    c.rows.push_back(tuple({"1", "a"}));
    c.residue.emplace_back(DeleteOp{{"2"}});
    const TableWindow<Collapsed> window{std::move(c), layout};
    Resolved r = resolve_window(window);
    const platform::CancelToken cancel;
    EXPECT_NO_THROW(source.refetch_masked(r, *layout, "public.t", cancel));
    EXPECT_EQ(render(r), "1=F(1,a) 2=G |");

    r.finals.emplace_back(Key{"3"}, Partial{{val("3"), kToast}, std::nullopt});
    try {
        source.refetch_masked(r, *layout, "public.t", cancel);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_TRUE(e.message().starts_with("log_based: source refetch: ")) << e.message();
    }
}

class LiveResolve : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
        admin_ = std::make_unique<platform::PgPool>(platform::PgPool::open(testing::pg_url(), {}));
        (void)admin_->exec(
            "DROP TABLE IF EXISTS resolve_src; CREATE TABLE resolve_src (id int PRIMARY KEY, t text, "
            "b bytea, n text, ts timestamptz); INSERT INTO resolve_src VALUES "
            "(1, 'one', '\\x00ff', NULL, '2024-01-01 12:00:00+02'), (3, 'three', '\\x', 'x', NULL)");
    }
    void TearDown() override {
        ::unsetenv("QUARRY_DEBUG");
        if (admin_) (void)admin_->exec("DROP TABLE IF EXISTS resolve_src");
    }
    std::unique_ptr<platform::PgPool> admin_;
    const std::shared_ptr<const Layout> layout_ = layout_of({"id", "t", "b", "n", "ts"}, {23, 25, 17, 25, 1184}, {0});
    const platform::CancelToken cancel_;
};

TEST_F(LiveResolve, FillsPartialImagesFromTheSource) {
    for (const bool debug : {false, true}) {
        if (debug) ::setenv("QUARRY_DEBUG", "1", 1);
        const Source source(testing::pg_url(), 2);
        Resolved r;
        r.finals.emplace_back(Key{"1"}, Partial{{val("1"), val("window"), kToast, kToast, kToast}, std::nullopt});
        r.finals.emplace_back(Key{"2"}, Partial{{val("2"), kToast, kToast, kNull, kNull}, Key{"9"}});
        r.finals.emplace_back(Key{"3"}, Full{{val("3"), val("w"), kNull, kNull, kNull}});
        ::testing::internal::CaptureStderr();
        source.refetch_masked(r, *layout_, "public.resolve_src", cancel_);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Only the unchanged cells are read: the window's own value stays; a
        // NULL at the source is NULL, bytea comes back as \x hex, a
        // timestamptz with the UTC offset; a key gone at the source is gone.
        EXPECT_EQ(render(r), "1=F(1,window,\\x00ff,-,2024-01-01 10:00:00+00) 2=G 3=F(3,w,-,-,-) |");
        const bool line = err.find("[log_based] TOAST refetch: public.resolve_src key '2' is gone on the source") !=
                          std::string::npos;
        EXPECT_EQ(line, debug) << err;
    }
}

TEST_F(LiveResolve, AFailureMidWayKeepsWhatWasFilled) {
    const Source source(testing::pg_url(), 1);
    Resolved r;
    r.finals.emplace_back(Key{"3"}, Partial{{val("3"), kToast, kToast, kToast, kNull}, std::nullopt});
    // Not an integer: the server refuses the second lookup.
    r.finals.emplace_back(Key{"x"}, Partial{{val("x"), kToast, kNull, kNull, kNull}, std::nullopt});
    r.finals.emplace_back(Key{"1"}, Partial{{val("1"), kToast, kNull, kNull, kNull}, std::nullopt});
    try {
        source.refetch_masked(r, *layout_, "public.resolve_src", cancel_);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().starts_with("log_based: source refetch: ")) << e.message();
    }
    EXPECT_EQ(render(r), "3=F(3,three,\\x,x,-) x=P(x,~,-,-,-) 1=P(1,~,-,-,-) |");
    // The connection went back without its failed transaction: the next read-back works.
    r.finals.erase(r.finals.begin() + 1);
    source.refetch_masked(r, *layout_, "public.resolve_src", cancel_);
    EXPECT_EQ(render(r), "3=F(3,three,\\x,x,-) 1=F(1,one,-,-,-) |");
    // A key that is not UTF-8 is refused before it is sent.
    r.finals.emplace_back(Key{"\xff"}, Partial{{val("\xff"), kToast, kNull, kNull, kNull}, std::nullopt});
    try {
        source.refetch_masked(r, *layout_, "public.resolve_src", cancel_);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "log_based: non-UTF8 key value");
    }
}

}  // namespace
}  // namespace quarry::logbased::resolve
