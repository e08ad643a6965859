#pragma once
// A window's residue applied to a MySQL table, batch by batch
// (residue_plan.h): a batch's rows go by LOAD DATA into a temporary table of
// its kind and column set, typed as the destination's columns, and one
// statement applies it (whole rows take two, a DELETE of their keys' rows
// and a plain INSERT; a key change takes a few, which make it safe to apply
// again; a large patch batch one per kPatchStatement updates, by their place
// in the batch, which its table keys). The temporary tables are made before
// the unit's transaction, one per kind and column set; a unit applied in
// parts has one per kind instead, with every column, made by its first
// apply: a batch loads the columns it carries and leaves the others NULL.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/dest_my/apply_internal.h"
#include "core/logbased/dest_my/catalog.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/layout.h"
#include "core/logbased/residue_plan.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_my {

// The residue's working tables of one apply, and the statements that apply
// its batches to `fq` (the table, or its working copy).
class MyResidue {
public:
    MyResidue(MyTx& unit, std::string fq, std::string_view table, const Layout& layout,
              const std::vector<bool>& enum_errors)
        : unit_(unit), fq_(std::move(fq)), table_(table), layout_(layout), enum_errors_(enum_errors) {
        for (const auto& c : layout_.columns) quoted_.push_back(my_ident(c));
    }

    // The tables of `plan`'s shapes, made anew.
    void prepare(const ResiduePlan& plan, const Catalog& catalog, const platform::CancelToken& cancel);

    // The unit's tables of every kind: made when `catalog` is given (before
    // the unit's transaction), otherwise those its first apply made.
    void prepare_parts(const Catalog* catalog, const platform::CancelToken& cancel);

    void run(const ResiduePlan& plan, const platform::CancelToken& cancel);

private:
    static constexpr BatchKind kKinds[] = {BatchKind::Delete, BatchKind::Upsert, BatchKind::Patch, BatchKind::Rekey};

    struct Staging {
        BatchKind kind;
        std::vector<bool> columns;
        std::string name;
        bool used = false;
    };

    // One field of a staging table: its name, the destination column whose
    // values it holds (declared as `declaration` says; none: as `own`
    // says), that column's type id, and whether it holds a key value.
    struct Field {
        std::string name;
        const std::string* column = nullptr;
        uint32_t type = 0;
        bool key = false;
        std::string_view own = {};
    };

    static std::string parts_name(BatchKind kind);

    // The fields a batch of `kind` carrying `columns` loads, in the order of
    // its lines.
    std::vector<Field> fields_of(BatchKind kind, const std::vector<bool>& columns) const;

    void make(const Staging& s, const Catalog& catalog, const platform::CancelToken& cancel);

    std::string key_match(std::string_view t, std::string_view r, std::string_view prefix) const;
    std::string set_list(std::string_view t, const std::vector<bool>& columns) const;

    void value(std::string_view text, uint32_t type, const std::string& column, std::string& out) const;

    // The batch's lines, and in `empty` the enum error values among them.
    std::string lines(const ResiduePlan& plan, const ResidueBatch& b, uint64_t& empty) const;

    Staging& staging(const ResidueBatch& b);

    void batch(const ResiduePlan& plan, const ResidueBatch& b, const platform::CancelToken& cancel);

    void exec(const std::string& sql, const platform::CancelToken& cancel) { unit_.exec("residue", sql, cancel); }

    MyTx& unit_;
    std::string fq_;
    std::string_view table_;
    const Layout& layout_;
    std::vector<std::string> quoted_;
    const std::vector<bool>& enum_errors_;
    std::vector<Staging> stagings_;
    // One table per kind serves every column set.
    bool any_shape_ = false;
};

}  // namespace quarry::logbased::dest_my
