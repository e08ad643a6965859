#include "core/source/github_api/row_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/common/error.h"

namespace quarry::source::github_api {
namespace {

constexpr size_t kMemoryBytes = size_t{8} << 20;
constexpr size_t kReadBytes = size_t{1} << 20;

}  // namespace

RowSpool::RowSpool(std::string label) : label_(std::move(label)) {}

RowSpool::~RowSpool() {
    if (fd_ >= 0) ::close(fd_);
}

void RowSpool::fail(std::string_view what, int code) const {
    throw Error::transfer(label_ + ": the rows read wait in a temporary file under " + std::string(P_tmpdir) +
                          " until the table is read whole, and " + std::string(what) + " failed: " +
                          std::generic_category().message(code) + " — make room there and run again");
}

void RowSpool::add(std::optional<std::string> key, std::optional<int64_t> changed, std::string_view row) {
    if (key) {
        auto [it, fresh] = keys_.try_emplace(std::move(*key), Held{rows_.size(), changed});
        if (!fresh) {
            Held& held = it->second;
            if (changed && held.changed && *changed < *held.changed) return;
            rows_[held.row].live = false;
            held = {rows_.size(), changed};
        }
    }
    rows_.push_back({written_ + pending_.size(), row.size(), true});
    pending_.append(row);
    if (pending_.size() >= kMemoryBytes) spill();
}

void RowSpool::spill() {
    if (fd_ < 0) {
        // Unnamed where the file system allows it; else named for a moment.
        fd_ = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string path = P_tmpdir;
            path += "/quarry-rows-XXXXXX";
            fd_ = ::mkostemp(path.data(), O_CLOEXEC);
            if (fd_ < 0) fail("creating it", errno);
            ::unlink(path.c_str());
        }
    }
    for (size_t done = 0; done < pending_.size();) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("writing it", n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    written_ += pending_.size();
    pending_.clear();
}

uint64_t RowSpool::replay(const std::function<void(std::string_view row)>& emit) {
    std::string buf;
    uint64_t buf_at = 0;  // the file's bytes [buf_at, buf_at + buf.size()) are in buf
    uint64_t out = 0;
    for (const Row& row : rows_) {
        if (!row.live) continue;
        ++out;
        if (row.offset >= written_) {
            emit(std::string_view(pending_).substr(row.offset - written_, row.size));
            continue;
        }
        if (row.offset < buf_at || row.offset + row.size > buf_at + buf.size()) {
            buf_at = row.offset;
            buf.resize(std::min<uint64_t>(std::max<uint64_t>(kReadBytes, row.size), written_ - row.offset));
            for (size_t done = 0; done < buf.size();) {
                const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                                          static_cast<off_t>(buf_at + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) fail("reading it back", n < 0 ? errno : EIO);
                done += static_cast<size_t>(n);
            }
        }
        emit(std::string_view(buf).substr(row.offset - buf_at, row.size));
    }
    return out;
}

}  // namespace quarry::source::github_api
