#include "core/sink/resumable_file.h"

#include "core/common/error.h"

namespace quarry::sink {

using SteadyClock = std::chrono::steady_clock;

void PendingBytes::add(std::vector<uint8_t> bytes) {
    if (bytes_.empty()) {
        bytes_ = std::move(bytes);
    } else {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
}

void PendingBytes::drain(const Put& put) {
    const size_t n = chunk_size(bytes_.size());
    if (n == 0) return;
    FileChunk chunk;
    chunk.offset = sent_;
    if (n == bytes_.size()) {
        chunk.bytes = std::exchange(bytes_, {});
    } else {
        chunk.bytes.assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    put(std::move(chunk));
    sent_ += n;
}

FileChunk PendingBytes::seal() {
    FileChunk last;
    last.offset = sent_;
    last.total = sent_ + bytes_.size();
    last.bytes = std::exchange(bytes_, {});
    sent_ = 0;
    return last;
}

ResumableFile::ResumableFile(FileSetup setup) : s_(std::move(setup)) {
    if (s_.cursor) {
        cursor_pos_ = s_.cursor->first;
        cursor_kind_ = s_.cursor->second ? wire::csvout::CursorKind::Int : wire::csvout::CursorKind::Text;
    }
    if (s_.parquet) {
        std::optional<wire::ParquetCursor> pc;
        if (s_.cursor) pc = wire::ParquetCursor{s_.cursor->first, s_.cursor->second};
        enc_.emplace(
            wire::ParquetEncoder::new_ext(s_.cols, s_.types, pc, std::nullopt, std::nullopt, s_.row_group, s_.target));
        return;
    }
    if (deflateInit2(&gz_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error::transfer("gzip encode: the compressor could not start");
    gz_open_ = true;
}

ResumableFile::~ResumableFile() {
    if (gz_open_) deflateEnd(&gz_);
}

uint64_t ResumableFile::send(std::string buf, const Put& put) {
    const auto t0 = SteadyClock::now();
    uint64_t rows = 0;
    if (enc_) {
        rows = enc_->push(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
        absorb_encoded();
        transcode_time_ += SteadyClock::now() - t0;
    } else {
        rows = to_csv(std::move(buf), false);
        const auto t1 = SteadyClock::now();
        deflate_into(csv_buf_, Z_NO_FLUSH, "gzip encode: ");
        transcode_time_ += t1 - t0;
        gzip_time_ += SteadyClock::now() - t1;
    }
    drain(put);
    return rows;
}

uint64_t ResumableFile::end_lines() {
    if (carry_.empty()) return 0;
    const uint64_t rows = to_csv({}, true);
    deflate_into(csv_buf_, Z_NO_FLUSH, "gzip encode: ");
    return rows;
}

void ResumableFile::put_text(std::string_view text) { deflate_into(text, Z_NO_FLUSH, "gzip encode: "); }

FileChunk ResumableFile::seal() {
    if (enc_) {
        (void)enc_->finish_file();
        absorb_encoded();
    } else {
        deflate_into({}, Z_FINISH, "gzip finish: ");
        if (deflateReset(&gz_) != Z_OK) throw Error::transfer("gzip finish: the compressor could not restart");
    }
    return pending_.seal();
}

std::optional<std::string> ResumableFile::watermark() const {
    if (enc_) return enc_->watermark();
    return watermark_;
}

// Converts the whole lines of `buf` (and the line it completes) into
// csv_buf_; a line cut at the buffer's end waits for the next buffer, or,
// with `last`, counts as it is.
uint64_t ResumableFile::to_csv(std::string buf, bool last) {
    csv_buf_.clear();
    std::string_view text = buf;
    if (!carry_.empty()) {
        carry_.append(buf);
        text = carry_;
    }
    size_t whole = text.size();
    if (!last) {
        const size_t nl = text.rfind('\n');
        whole = nl == std::string_view::npos ? 0 : nl + 1;
    }
    uint64_t rows = 0;
    if (whole > 0) {
        try {
            rows = wire::csvout::tsv_to_csv(text.substr(0, whole), s_.types, s_.single_col, cursor_pos_, cursor_kind_,
                                            watermark_, csv_buf_, field_buf_);
        } catch (const wire::csvout::UnfitValue& e) {
            const std::string& name = e.column() < s_.cols.size() ? s_.cols[e.column()] : "?";
            throw Error::transfer("column " + name + " holds " + e.why() +
                                  " — declare the column numeric(p,s) with a scale of at most 38 at the source, "
                                  "or cast it to text in a source view");
        }
    }
    std::string rest(text.substr(whole));
    carry_ = std::move(rest);
    return rows;
}

void ResumableFile::absorb_encoded() { pending_.add(enc_->out().take_all()); }

void ResumableFile::deflate_into(std::string_view in, int flush, const char* what) {
    std::vector<uint8_t>& out = pending_.bytes();
    gz_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    gz_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        const size_t room = std::max<size_t>(in.size() / 2 + 64, 65536);
        const size_t old = out.size();
        out.resize(old + room);
        gz_.next_out = out.data() + old;
        gz_.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&gz_, flush);
        out.resize(old + room - gz_.avail_out);
        if (rc == Z_STREAM_ERROR) throw Error::transfer(std::string(what) + "deflate failed");
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (gz_.avail_in == 0 && gz_.avail_out != 0)) break;
    }
}

}  // namespace quarry::sink
