#include "platform/rw_gate.h"

#include <utility>

namespace quarry::platform {

RwGate::Hold& RwGate::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        gate_ = std::exchange(other.gate_, nullptr);
        write_ = other.write_;
    }
    return *this;
}

void RwGate::Hold::reset() noexcept {
    if (RwGate* gate = std::exchange(gate_, nullptr)) gate->give_back(write_);
}

std::optional<RwGate::Hold> RwGate::read(const CancelToken& cancel) {
    std::unique_lock lock(mu_);
    const bool open = cv_.wait(lock, cancel.stop_token(), [&] { return !writer_ && writers_waiting_ == 0; });
    if (!open) return std::nullopt;
    ++readers_;
    return Hold(this, false);
}

std::optional<RwGate::Hold> RwGate::write(const CancelToken& cancel) {
    std::unique_lock lock(mu_);
    ++writers_waiting_;
    const bool open = cv_.wait(lock, cancel.stop_token(), [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    if (!open) {
        // Readers that queued behind this writer may go now.
        cv_.notify_all();
        return std::nullopt;
    }
    writer_ = true;
    return Hold(this, true);
}

uint32_t RwGate::waiting_writers() {
    std::lock_guard lock(mu_);
    return writers_waiting_;
}

void RwGate::give_back(bool write) noexcept {
    {
        std::lock_guard lock(mu_);
        if (write) writer_ = false;
        else --readers_;
    }
    cv_.notify_all();
}

}  // namespace quarry::platform
