#pragma once
// A loader for source worker tests: it keeps every byte a lane sends, and can
// take raw COPY OUT messages, hand back spare buffers, slow down, or fail at
// a chosen send.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/lane/pipe.h"
#include "core/sink/sink.h"

namespace quarry::testing {

// What one lane's loader received. Shared with the test, which reads it after the run.
struct LaneRecord {
    std::mutex mu;
    std::string data;           // every byte sent, framed payloads included, in order
    std::vector<size_t> sends;  // the size of each send
    size_t framed_calls = 0;
    bool finished = false;
    std::optional<std::string> aborted;  // the abort reason's display text
};

struct RecordScript {
    bool framed = false;                 // takes raw COPY OUT messages
    bool leave_payload = false;          // framed: the first call takes half the first message and leaves the rest
    bool spare = false;                  // hands each sent buffer back, emptied
    int fail_at_send = -1;               // this send (0-based) fails with "loader refused"
    std::chrono::milliseconds delay{0};  // each send takes this long
    std::function<void()> on_send;       // called at the start of every send, on the lane's thread
};

class RecordingLoader final : public sink::Loader {
public:
    RecordingLoader(std::shared_ptr<LaneRecord> record, RecordScript script)
        : record_(std::move(record)), script_(script) {}

    void send(std::string buf, const platform::CancelToken& cancel) override {
        if (script_.on_send) script_.on_send();
        {
            std::lock_guard lock(record_->mu);
            if (static_cast<int>(record_->sends.size()) == script_.fail_at_send) {
                throw Error::transfer("loader refused");
            }
            record_->sends.push_back(buf.size());
            record_->data += buf;
        }
        if (script_.delay.count() > 0 && !cancel.cancelled()) std::this_thread::sleep_for(script_.delay);
        if (script_.spare) {
            buf.clear();
            spare_ = std::move(buf);
        }
    }

    [[nodiscard]] bool framed_capable() const override { return script_.framed; }

    // Takes whole CopyData messages; stops before any other message.
    sink::FramedAnswer send_framed(std::span<const uint8_t> frames, const platform::CancelToken& cancel) override {
        if (!script_.framed) return Loader::send_framed(frames, cancel);
        std::lock_guard lock(record_->mu);
        const bool first = record_->framed_calls++ == 0;
        size_t at = 0;
        for (;;) {
            if (frames.size() - at < 5) return {at, sink::FramedAnswer::Next::NeedMore, 0};
            const uint8_t* h = frames.data() + at;
            if (h[0] != 'd') return {at, sink::FramedAnswer::Next::Control, 0};
            const uint32_t len = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
            if (len < 4) throw Error::transfer("recording loader: bad message length");
            const size_t have = frames.size() - at - 5;
            if (first && script_.leave_payload) {
                const size_t take = std::min<size_t>(have, (len - 4) / 2);
                record_->data.append(reinterpret_cast<const char*>(h + 5), take);
                return {at + 5 + take, sink::FramedAnswer::Next::PayloadLeft, len - 4 - take};
            }
            if (have < len - 4) return {at, sink::FramedAnswer::Next::NeedMore, 0};
            record_->data.append(reinterpret_cast<const char*>(h + 5), len - 4);
            at += 1 + len;
        }
    }

    std::optional<std::string> spare_buffer() override { return std::exchange(spare_, std::nullopt); }

    uint64_t finish(const platform::CancelToken&) override {
        std::lock_guard lock(record_->mu);
        record_->finished = true;
        uint64_t lines = 0;
        for (char c : record_->data) lines += c == '\n';
        return lines;
    }

    Error abort(Error reason) override {
        std::lock_guard lock(record_->mu);
        record_->aborted = reason.display();
        return reason;
    }

private:
    std::shared_ptr<LaneRecord> record_;
    RecordScript script_;
    std::optional<std::string> spare_;
};

// `lanes` pipes over recording loaders, all with one script; the records in lane order.
inline Pipes recording_pipes(size_t lanes, RecordScript script, std::vector<std::shared_ptr<LaneRecord>>& records) {
    records.clear();
    for (size_t i = 0; i < lanes; ++i) records.push_back(std::make_shared<LaneRecord>());
    size_t next = 0;
    return Pipes::open(lanes, [&] { return std::make_unique<RecordingLoader>(records[next++], script); });
}

}  // namespace quarry::testing
