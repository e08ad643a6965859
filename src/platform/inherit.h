#pragma once
// What a spawned thread takes over from the thread that spawns it.
//
// The engine keeps three things per thread that every thread working for a
// call must share: the call's run context, its progress counters and, in a
// call of slot groups, the share of connections of the group the thread
// works for. Task and JoinSet copy them into each thread they start, for the
// thread's whole life, so no spawn site can forget them. Their types belong
// to the engine; here they are opaque.
//
// The counters are borrowed: a call's threads that count end before the
// call's reporter does; so does a group's share of the connections.

#include <memory>

namespace quarry::platform {

struct Inherited {
    // The call's run context; shared, since a thread the call starts may
    // outlive the call (a read stream's producer outlives the call that opened it).
    std::shared_ptr<const void> context;
    void* counters = nullptr;  // the call's progress counters
    // The share of the call's connections of the slot group the thread works
    // for; borrowed like the counters.
    const void* conn_share = nullptr;
};

namespace detail {
inline thread_local Inherited t_inherited;
}  // namespace detail

// This thread's; assignable by the engine's own scopes.
[[nodiscard]] inline Inherited& inherited() noexcept { return detail::t_inherited; }

// Makes `from` this thread's for the scope's lifetime, then restores.
class InheritScope {
public:
    explicit InheritScope(const Inherited& from) noexcept : previous_(detail::t_inherited) {
        detail::t_inherited = from;
    }
    ~InheritScope() { detail::t_inherited = previous_; }
    InheritScope(const InheritScope&) = delete;
    InheritScope& operator=(const InheritScope&) = delete;

private:
    Inherited previous_;
};

}  // namespace quarry::platform
