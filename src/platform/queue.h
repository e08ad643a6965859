#pragma once
// A bounded queue between threads, closable from either side.
//
// `push` waits while the queue is full and `pop` while it is empty; both take
// a cancel token that ends the wait. Closing the sending side lets the
// receiver drain what is queued and then see the end; closing the receiving
// side drops what is queued and makes every push fail.
//
// `channel` wraps one queue in RAII ends: the sending side closes when the
// last Sender is dropped, the receiving side when the Receiver is dropped. A
// receiver can therefore tell "the sender finished" (an end marker it was
// sent) from "the sender went away" (the queue closed without one).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/cancel.h"

namespace quarry::platform {

enum class QueueStatus : uint8_t {
    Ok,
    Closed,     // the other side (or this one) closed the queue
    Cancelled,  // the token fired while waiting
    Full,       // try_push only
};

template <class T>
class BoundedQueue {
public:
    // A capacity of 0 counts as 1.
    explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room, then queues `item`. On any status but Ok the item is
    // left untouched with the caller.
    [[nodiscard]] QueueStatus push(T&& item, const CancelToken& cancel) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, cancel.stop_token(),
                       [&] { return items_.size() < capacity_ || rx_closed_ || tx_closed_; });
        if (rx_closed_ || tx_closed_) return QueueStatus::Closed;
        // A cancelled caller is refused even when there is room, so that it stops promptly.
        if (cancel.cancelled()) return QueueStatus::Cancelled;
        items_.push_back(std::move(item));
        // Told once the lock is free: the receiver it wakes takes the lock
        // at once instead of waking into a wait for it.
        lock.unlock();
        not_empty_.notify_one();
        return QueueStatus::Ok;
    }

    // As `push`, but gives up at `until` with Full, the item left with the caller.
    template <class Clock, class Duration>
    [[nodiscard]] QueueStatus push_until(T&& item, const CancelToken& cancel,
                                         std::chrono::time_point<Clock, Duration> until) {
        std::unique_lock lock(mu_);
        const bool room = not_full_.wait_until(lock, cancel.stop_token(), until,
                                               [&] { return items_.size() < capacity_ || rx_closed_ || tx_closed_; });
        if (rx_closed_ || tx_closed_) return QueueStatus::Closed;
        if (cancel.cancelled()) return QueueStatus::Cancelled;
        if (!room) return QueueStatus::Full;
        items_.push_back(std::move(item));
        lock.unlock();
        not_empty_.notify_one();
        return QueueStatus::Ok;
    }

    // Queues `item` only if there is room now.
    [[nodiscard]] QueueStatus try_push(T&& item) {
        std::unique_lock lock(mu_);
        if (rx_closed_ || tx_closed_) return QueueStatus::Closed;
        if (items_.size() >= capacity_) return QueueStatus::Full;
        items_.push_back(std::move(item));
        lock.unlock();
        not_empty_.notify_one();
        return QueueStatus::Ok;
    }

    // Waits for an item. Absent when the queue is closed and drained, or when
    // `cancel` fired (the caller tells the two apart by its token).
    [[nodiscard]] std::optional<T> pop(const CancelToken& cancel) {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, cancel.stop_token(), [&] { return !items_.empty() || tx_closed_ || rx_closed_; });
        if (cancel.cancelled()) return std::nullopt;
        return take(lock);
    }

    // As `pop`, but gives up at `until`: absent then too, with `timed_out` set.
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<T> pop_until(const CancelToken& cancel, std::chrono::time_point<Clock, Duration> until,
                                             bool& timed_out) {
        std::unique_lock lock(mu_);
        timed_out = !not_empty_.wait_until(lock, cancel.stop_token(), until,
                                           [&] { return !items_.empty() || tx_closed_ || rx_closed_; });
        if (cancel.cancelled() || timed_out) return std::nullopt;
        return take(lock);
    }

    // An item if one is queued now.
    [[nodiscard]] std::optional<T> try_pop() {
        std::unique_lock lock(mu_);
        return take(lock);
    }

    // No more items will be pushed; the receiver drains what is queued.
    void close_sending() {
        std::lock_guard lock(mu_);
        tx_closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    // No more items will be taken; queued items are dropped, pushes fail.
    void close_receiving() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mu_);
            rx_closed_ = true;
            dropped.swap(items_);
            not_empty_.notify_all();
            not_full_.notify_all();
        }
        // `dropped` is destroyed outside the lock: items may own anything.
    }

    [[nodiscard]] size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    [[nodiscard]] size_t capacity() const noexcept { return capacity_; }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (items_.empty() || rx_closed_) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        not_full_.notify_one();
        return item;
    }

    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable_any not_full_;
    std::condition_variable_any not_empty_;
    std::deque<T> items_;
    bool tx_closed_ = false;
    bool rx_closed_ = false;
};

template <class T>
class Receiver;

// The sending end of a channel. Copies share the channel; the sending side
// closes when the last copy is dropped or `close` is called.
template <class T>
class Sender {
public:
    Sender() = default;
    [[nodiscard]] QueueStatus send(T&& item, const CancelToken& cancel) const {
        return link_->queue->push(std::move(item), cancel);
    }
    template <class Clock, class Duration>
    [[nodiscard]] QueueStatus send_until(T&& item, const CancelToken& cancel,
                                         std::chrono::time_point<Clock, Duration> until) const {
        return link_->queue->push_until(std::move(item), cancel, until);
    }
    [[nodiscard]] QueueStatus try_send(T&& item) const { return link_->queue->try_push(std::move(item)); }
    // Closes the sending side for every copy; this copy becomes empty.
    void close() {
        if (link_) link_->queue->close_sending();
        link_.reset();
    }
    [[nodiscard]] explicit operator bool() const noexcept { return link_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    // One per channel, shared by every Sender copy: its end is the last sender's drop.
    struct Link {
        explicit Link(std::shared_ptr<BoundedQueue<T>> q) : queue(std::move(q)) {}
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
        ~Link() { queue->close_sending(); }
        std::shared_ptr<BoundedQueue<T>> queue;
    };
    explicit Sender(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    std::shared_ptr<Link> link_;
};

// The receiving end of a channel; dropping it closes the receiving side.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    [[nodiscard]] std::optional<T> recv(const CancelToken& cancel) const { return queue_->pop(cancel); }
    template <class Clock, class Duration>
    [[nodiscard]] std::optional<T> recv_until(const CancelToken& cancel, std::chrono::time_point<Clock, Duration> until,
                                              bool& timed_out) const {
        return queue_->pop_until(cancel, until, timed_out);
    }
    [[nodiscard]] std::optional<T> try_recv() const { return queue_->try_pop(); }
    void close() {
        if (queue_) queue_->close_receiving();
        queue_.reset();
    }
    [[nodiscard]] explicit operator bool() const noexcept { return queue_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
    explicit Receiver(std::shared_ptr<BoundedQueue<T>> q) : queue_(std::move(q)) {}
    std::shared_ptr<BoundedQueue<T>> queue_;
};

// A bounded channel of `capacity` items (0 counts as 1).
template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
    auto queue = std::make_shared<BoundedQueue<T>>(capacity);
    auto link = std::make_shared<typename Sender<T>::Link>(queue);
    return {Sender<T>(std::move(link)), Receiver<T>(std::move(queue))};
}

}  // namespace quarry::platform
