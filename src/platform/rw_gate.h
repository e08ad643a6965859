#pragma once
// A fair reader-writer gate without data, whose waits a cancel ends.
//
// Fair means a waiting writer shuts the gate to readers that arrive after it:
// they queue behind it instead of starving it. A writer that wants every
// reader gone (a run winding down) therefore gets through, and the readers
// that queued behind it meet whatever the writer changed first.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/cancel.h"

namespace quarry::platform {

class RwGate {
public:
    // One held side of the gate; dropping it gives the side back.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), write_(other.write_) {}
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }

        // Gives the side back now.
        void reset() noexcept;

    private:
        friend class RwGate;
        Hold(RwGate* gate, bool write) noexcept : gate_(gate), write_(write) {}
        RwGate* gate_;
        bool write_;
    };

    RwGate() = default;
    RwGate(const RwGate&) = delete;
    RwGate& operator=(const RwGate&) = delete;

    // A read share, once no writer holds or waits for the gate; none when
    // `cancel` fires first. The gate must outlive the share.
    [[nodiscard]] std::optional<Hold> read(const CancelToken& cancel);
    // The write side, once no reader or writer holds it; none when `cancel`
    // fires first.
    [[nodiscard]] std::optional<Hold> write(const CancelToken& cancel);

    // How many writers wait for the gate now.
    [[nodiscard]] uint32_t waiting_writers();

private:
    void give_back(bool write) noexcept;

    std::mutex mu_;
    std::condition_variable_any cv_;
    uint32_t readers_ = 0;
    uint32_t writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace quarry::platform
