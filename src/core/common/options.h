#pragma once
// The call-level value types: transfer mode, call options, and the reports
// that travel back to the host.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry {

enum class Mode : uint8_t { Replace = 0, Append = 1, Merge = 2, LogBased = 3 };

// Accepts exactly "replace", "append", "merge" and "log_based"; anything else
// throws InvalidInput naming the text as given.
[[nodiscard]] Mode parse_mode(std::string_view text);
// "Replace", "Append", "Merge", "LogBased".
[[nodiscard]] std::string_view mode_name(Mode mode) noexcept;
// "replace", "append", "merge", "log_based": the text the call takes and state rows record.
[[nodiscard]] std::string_view mode_keyword(Mode mode) noexcept;

// One field per keyword argument of the host functions. Copies are deep (plain
// value semantics), so a copy may be changed without touching the caller's.
struct TransferOptions {
    std::optional<uint64_t> parallel;
    std::optional<std::string> cursor;
    std::optional<std::string> dest_table;
    std::optional<uint64_t> chunk_bytes;
    bool durable = true;
    Mode mode = Mode::Replace;
    std::optional<std::string> engine;
    std::optional<std::string> order_by;
    std::optional<std::string> partition_by;
    std::map<std::string, std::string> partition_by_per_table;
    std::map<std::string, std::string> order_by_per_table;
    std::optional<std::string> on_cluster;
    std::optional<uint64_t> slots;
    bool changelog = false;
    bool slots_auto = false;  // the caller passed slots="auto"; `slots` is then empty
};

// The refusal of `slots` on a bulk load.
inline constexpr std::string_view kSlotsBulk =
    "slots applies to mode=\"log_based\" only — bulk modes already parallelize through `parallel`";

struct TransferReport {
    uint64_t rows = 0;
    uint64_t elapsed_ms = 0;
    uint64_t parallel = 0;  // lanes used; 0 when a bulk run moved no row
};

// Whole milliseconds from `start` to `now`, rounded down; 0 when `now` is earlier.
[[nodiscard]] inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                                         std::chrono::steady_clock::time_point now) noexcept {
    if (now < start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

struct TableResult {
    std::string table;
    uint64_t rows = 0;
    uint64_t elapsed_ms = 0;
    uint64_t parallel = 0;
    std::optional<std::string> error;  // display form of the table's error
};

struct MultiReport {
    std::vector<TableResult> tables;
    uint64_t rows = 0;  // sum over the entries without error
    uint64_t elapsed_ms = 0;
    uint64_t budget = 0;
};

// The table choice of a multi-table call.
struct TableSelection {
    enum class Kind : uint8_t { Tables = 0, Schema = 1 };
    Kind kind = Kind::Tables;
    std::vector<std::string> tables;    // Kind::Tables
    std::optional<std::string> schema;  // Kind::Schema; empty means the source's default

    static TableSelection of_tables(std::vector<std::string> names) {
        return {Kind::Tables, std::move(names), std::nullopt};
    }
    static TableSelection of_schema(std::optional<std::string> schema) { return {Kind::Schema, {}, std::move(schema)}; }
};

}  // namespace quarry
