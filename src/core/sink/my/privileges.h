#pragma once
// What a run needs the login to be allowed at a MySQL destination, by what
// the run will send there, checked before it creates anything: a privilege
// that is missing would otherwise fail the run part-way, after it staged rows
// or made its claim and state tables, or (CREATE TEMPORARY TABLES) only on
// the first change after a bootstrap that went through.
//
// Quarry's own tables and the tables a run makes may not exist yet, and a
// grant on a single table needs the table; so every privilege is held when it
// is granted on the database (or on every database), and those used only on
// tables that exist may also be granted on each of them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sink/my/sink.h"
#include "platform/cancel.h"

namespace quarry::sink::mysql {

// Quarry's own tables in the destination database: a table's position and
// the run's claims.
inline constexpr std::string_view kStateTable = "_quarry_state";
inline constexpr std::string_view kLeaseTable = "_quarry_lease";

// What a refusal at a run's start says of the run's work.
inline constexpr std::string_view kNothingYet = "Nothing has been created or copied yet.";

// The statements a run sends, by what it was asked to do.
enum class RunUse : uint8_t {
    Replace,          // a replace
    Append,           // an append into an existing table
    AppendFirstLoad,  // an append that loads a missing table whole, as a replace would
    LogBased,         // a change-capture call: the first load, then the windows
};

// Refuses (InvalidInput), before anything is created: the privileges of
// `use` that the login lacks on the URL's database, every one of them, with
// the GRANT that gives them, and a server whose local_infile is off (every
// load goes through LOAD DATA LOCAL INFILE), with how to turn it on; and,
// for an append or a change-capture call, a `_quarry_state` or
// `_quarry_lease` there that is a view (bookkeeping_view), or whose engine
// cannot roll back (engine.h), with the ALTER TABLE that converts it: read
// with the same statement that finds which of those tables exist. A
// replace writes its state row after its swap, in no transaction with it,
// and is refused neither.
// `tables` are the tables a change-capture call follows (bare names; none
// for a bulk run). `asked` heads the message ("mode='append' into
// `db`.`t`"). Throws Transfer when the grants cannot be read.
//
// Gives what the same statement found of `tables` and `_quarry_state`, for
// the caller's own refusals: a follow refuses a view.
struct Found {
    std::vector<std::string> views;  // of `tables`, those that are views
    bool state_table = false;        // whether `_quarry_state` is there
};
Found refuse_lacking(const MySqlShared& shared, RunUse use, std::string_view asked,
                     std::span<const std::string> tables, const platform::CancelToken& cancel);

// What refuses a view in the place of one of quarry's own tables (`name`:
// `_quarry_state` or `_quarry_lease`) for a call of `use` that writes it in
// the transaction of its rows: what it puts through the view lands in the
// tables the view reads, which need not roll back with it. Then `done`, then
// the DROP VIEW that removes it and what that means for the state.
[[nodiscard]] std::string bookkeeping_view(std::string_view database, RunUse use, std::string_view name,
                                           std::string_view done);

// What refuses quarry's own tables whose engine cannot roll back:
// `bookkeeping` holds each one's name (`_quarry_state`, `_quarry_lease`) and
// engine, the engine empty where it rolls back. Each that cannot is named
// with what it keeps (the mark of `use`: a position or a watermark) and what
// a failure would leave, then `done` (what has been done so far), then the
// ALTER TABLE that converts them; empty when every one rolls back.
[[nodiscard]] std::string unrollable_bookkeeping(std::string_view database, RunUse use,
                                                 std::span<const std::pair<std::string, std::string>> bookkeeping,
                                                 std::string_view done);

}  // namespace quarry::sink::mysql
