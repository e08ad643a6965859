#include "platform/cancel.h"

#include <optional>

namespace quarry::platform {

struct CancelToken::State {
    std::stop_source source;
    std::stop_source abandon;
    // For a child: cancels `source` (and abandons `abandon`) when the parent
    // is. Lives as long as the child's state, so the parent never calls into
    // a freed child.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
    std::optional<std::stop_callback<std::function<void()>>> parent_abandon_link;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::cancel() const noexcept { return state_->source.request_stop(); }

bool CancelToken::cancelled() const noexcept { return state_->source.stop_requested(); }

std::stop_token CancelToken::stop_token() const noexcept { return state_->source.get_token(); }

CancelToken CancelToken::child() const {
    auto state = std::make_shared<State>();
    // The callback holds its own copy of the child's stop_source (a shared
    // handle), not the State, so there is no reference cycle.
    std::function<void()> forward = [src = state->source]() mutable { src.request_stop(); };
    state->parent_link.emplace(state_->source.get_token(), std::move(forward));
    std::function<void()> forward_abandon = [src = state->abandon]() mutable { src.request_stop(); };
    state->parent_abandon_link.emplace(state_->abandon.get_token(), std::move(forward_abandon));
    return CancelToken(std::move(state));
}

bool CancelToken::abandon() const noexcept {
    const bool first = state_->abandon.request_stop();
    state_->source.request_stop();
    return first;
}

bool CancelToken::abandoned() const noexcept { return state_->abandon.stop_requested(); }

CancelRegistration CancelToken::on_abandon(std::function<void()> fn) const {
    return CancelRegistration(
        std::make_unique<CancelRegistration::Callback>(state_->abandon.get_token(), std::move(fn)));
}

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
    return CancelRegistration(
        std::make_unique<CancelRegistration::Callback>(state_->source.get_token(), std::move(fn)));
}

}  // namespace quarry::platform
