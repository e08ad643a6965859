#pragma once
// The connections that the slot groups of one call share at both ends.
//
// Such a call reads once, before any group starts, what each end's server
// will still give it (server_room.h), and every group draws on that one
// reading. A running group holds what its change-capture work may open
// beside its loads and what one load of one lane opens, so that each group
// that runs can always load; a load takes further lanes only while they fit
// beside what the other groups hold, and within the group's part of the
// reading (the reading divided by the number of groups). A group whose
// connections do not fit waits until a running group ends; a group that
// would run alone runs whatever it needs. The call's groups therefore never
// take the connections another of them counted on, and together hold no more
// than the servers had left when the call started.
//
// A thread working for a group, and every thread it starts, finds the
// group's share as its own (`ConnShare::current`): the lanes of a load and
// the message of a server that turned a connection away are decided far
// below the group.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/conn_room.h"
#include "platform/cancel.h"

namespace quarry {

class ConnBudget {
public:
    // Connections at each end.
    struct Need {
        uint64_t source = 0;
        uint64_t destination = 0;
    };
    // What the parts of a group open: the group itself beside its loads
    // (its control connections, its change store's), a load beside its lanes
    // (the connections that coordinate its snapshot and its destination
    // table), and a lane.
    struct Costs {
        Need group;
        Need load;
        Need lane;
    };
    // The room of each end as read once (none: that end keeps no limit), and
    // the connections the call had open at each end when it read, which the
    // reading counted as in use and which are the call's to use.
    struct Reading {
        std::optional<ConnRoom> source;
        std::optional<ConnRoom> destination;
        Need held;
    };

    ConnBudget(Reading reading, size_t groups, Costs costs);
    ConnBudget(const ConnBudget&) = delete;
    ConnBudget& operator=(const ConnBudget&) = delete;

    // A group's place among the running ones: what it holds beside its
    // loads and the lane that its loads take first. Given back when dropped.
    class Admitted {
    public:
        Admitted(Admitted&& other) noexcept;
        Admitted& operator=(Admitted&& other) noexcept;
        Admitted(const Admitted&) = delete;
        Admitted& operator=(const Admitted&) = delete;
        ~Admitted();

    private:
        friend class ConnBudget;
        Admitted(ConnBudget& budget, size_t group) noexcept : budget_(&budget), group_(group) {}
        ConnBudget* budget_;
        size_t group_;
    };
    // Waits until group `group` (from 0) fits beside the running groups, or
    // until none runs, and takes its place; none when `cancel` fires first.
    [[nodiscard]] std::optional<Admitted> admit(size_t group, const platform::CancelToken& cancel);

    // The lanes one load of a group holds. Given back when dropped.
    class Lanes {
    public:
        Lanes(Lanes&& other) noexcept;
        Lanes& operator=(Lanes&&) = delete;
        Lanes(const Lanes&) = delete;
        Lanes& operator=(const Lanes&) = delete;
        ~Lanes();

        [[nodiscard]] uint64_t count() const noexcept { return count_; }

    private:
        friend class ConnBudget;
        Lanes(ConnBudget& budget, size_t group, uint64_t count, bool first) noexcept
            : budget_(&budget), group_(group), count_(count), first_(first) {}
        ConnBudget* budget_;
        size_t group_;
        uint64_t count_;
        bool first_;  // it holds the group's first lane, not lanes of the common rest
    };
    // Between 1 and `wanted` lanes for a load of admitted group `group`: the
    // group's first lane, then as many more as fit now within the group's
    // part. Waits only while another load of the group holds its first lane
    // and no lane of the rest fits; none when `cancel` fires first.
    [[nodiscard]] std::optional<Lanes> lanes(size_t group, uint64_t wanted, const platform::CancelToken& cancel);

    // How many groups fit to run at once (at least 1), and the limit that
    // decides it when it is fewer than all, as read: "destination:
    // max_connections 25, 12 in use".
    [[nodiscard]] size_t at_once() const noexcept { return at_once_; }
    [[nodiscard]] const std::string& crowded() const noexcept { return crowded_; }
    [[nodiscard]] size_t groups() const noexcept { return groups_; }
    // What a running group holds with one load of one lane.
    [[nodiscard]] Need place_need() const noexcept { return plus(costs_.group, plus(costs_.load, costs_.lane)); }
    // The limit that decides the most lanes a load takes within its group's
    // part, as read.
    [[nodiscard]] const std::string& deciding() const noexcept { return deciding_; }
    // For the refusal of a server that takes no more connections: ", up to
    // 9 of them held by this call's own slot groups (group 1/8: 5, group
    // 4/8: 4), which share the 13 it had left when the call started"; empty
    // when no group holds a connection at the destination.
    [[nodiscard]] std::string held_at_destination() const;

private:
    struct Limit {
        int64_t total = 0;  // what the call may hold on it
        int64_t free = 0;   // of that, what no group holds now; below 0 when a lone group needs more
        bool source = false;
        bool destination = false;
    };
    [[nodiscard]] std::vector<int64_t> amounts(Need need) const;
    [[nodiscard]] bool fits(const std::vector<int64_t>& amounts) const;
    void take(const std::vector<int64_t>& amounts);
    void give(const std::vector<int64_t>& amounts);
    // Counts `need` in (or out of) what `group` holds, for messages.
    void hold(size_t group, Need need, bool holds);
    void leave(size_t group) noexcept;
    void end_load(size_t group, uint64_t count, bool first) noexcept;
    [[nodiscard]] static Need times(Need need, uint64_t n) noexcept;
    [[nodiscard]] static Need plus(Need a, Need b) noexcept;

    size_t groups_;
    Costs costs_;
    std::vector<Limit> limits_;
    size_t at_once_ = 1;
    uint64_t part_lanes_ = 1;  // the most lanes a load takes within its group's part
    std::string crowded_;
    std::string deciding_;
    uint64_t destination_total_ = 0;  // what the call may hold at the destination's server

    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    size_t running_ = 0;
    std::vector<bool> first_free_;  // by group: its first lane is not in a load's hands
    std::vector<Need> held_;        // by group: what it holds now
};

// The share of one group, as the threads working for it find it.
struct ConnShare {
    ConnBudget* budget = nullptr;
    size_t group = 0;

    // Makes `share` the calling thread's, and that of every thread it starts
    // meanwhile, for the scope's life. `share` must outlive them.
    class Scope {
    public:
        explicit Scope(const ConnShare& share) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const void* previous_;
    };
    // The thread's share; null outside a slot group.
    [[nodiscard]] static const ConnShare* current() noexcept;
};

}  // namespace quarry
