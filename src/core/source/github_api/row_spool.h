#pragma once
// The rows of one table held until its read is whole, so that a row read
// again (an object edited, or shifted by an edit from one page onto the
// next) replaces the copy read before it: the destination gets each key
// once, in its newest copy.
//
// The rows wait in memory up to 8 MiB, then in an unnamed temporary file
// under /tmp that nothing else can open and that goes with the spool (or
// the process). Only the index stays in memory: per row its place and
// whether it is still the copy of its key, per key the row that holds it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarry::source::github_api {

class RowSpool {
public:
    // `label` names the table in messages ("github+api issues").
    explicit RowSpool(std::string label);
    ~RowSpool();
    RowSpool(const RowSpool&) = delete;
    RowSpool& operator=(const RowSpool&) = delete;

    // One encoded row under its key (none: a row of its own) with the time
    // of its last change (none: unknown). A row under a key held already
    // replaces the held one, unless both times are known and it is older.
    // Throws Transfer when the temporary file cannot be written.
    void add(std::optional<std::string> key, std::optional<int64_t> changed, std::string_view row);

    // Hands every row held to `emit`, in the order they were read; returns
    // how many.
    uint64_t replay(const std::function<void(std::string_view row)>& emit);

private:
    struct Row {
        uint64_t offset;
        uint64_t size;
        bool live;
    };
    struct Held {
        size_t row;
        std::optional<int64_t> changed;
    };

    void spill();
    [[noreturn]] void fail(std::string_view what, int code) const;

    std::string label_;
    std::vector<Row> rows_;
    std::unordered_map<std::string, Held> keys_;
    std::string pending_;   // the bytes after the file's end
    uint64_t written_ = 0;  // the bytes in the file
    int fd_ = -1;
};

}  // namespace quarry::source::github_api
