// A bounded queue between two blocks. When the consumer falls behind, a push either drops the
// oldest item (and counts it) or waits for room, as the producer chooses. Every wait is bounded or
// can be interrupted: by the producer's stop token, or by close(). A queue named for the timeline
// shows its depth there at every change, and each item it drops.
#pragma once

#include "timeline.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace kestrum {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity = 4) : capacity_(capacity ? capacity : 1) {}

    // The queue's name on the timeline: the block it feeds ("VENC channel 0"), or what a block made for
    // the program to take ("VENC channel 0 streams"); set before first use.
    void name_for_timeline(std::string block) { block_ = std::move(block); }

    void set_capacity(size_t capacity) {
        std::lock_guard lock(mutex_);
        capacity_ = capacity ? capacity : 1;
        while (items_.size() > capacity_) drop_oldest();
        show_depth();
    }

    // Pushes, dropping the oldest item when full. Returns false when the queue is closed.
    bool push_dropping(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            // In first, then the oldest out: should the push fail for want of memory, nothing was dropped.
            items_.push_back(std::move(item));
            if (items_.size() > capacity_) drop_oldest();
            show_depth();
        }
        changed_.notify_all();
        return true;
    }

    // Pushes once there is room. Returns false when stopped or closed first.
    bool push_waiting(T item, std::stop_token stop) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
            if (closed_) return false;
            items_.push_back(std::move(item));
            show_depth();
        }
        changed_.notify_all();
        return true;
    }

    // Pushes once there is room, as push_waiting, but gives up (false) as soon as `still_wanted`
    // says the item should go elsewhere; it is asked every 10 ms.
    bool push_waiting_while(T item, std::stop_token stop, const std::function<bool()> &still_wanted) {
        using namespace std::chrono;
        {
            std::unique_lock lock(mutex_);
            const auto room = [&] { return closed_ || items_.size() < capacity_; };
            while (!changed_.wait_for(lock, stop, milliseconds(10), room)) {
                if (stop.stop_requested()) return false;
                lock.unlock();
                const bool wanted = still_wanted();
                lock.lock();
                if (!wanted) return false;
            }
            if (closed_) return false;
            items_.push_back(std::move(item));
            show_depth();
        }
        changed_.notify_all();
        return true;
    }

    // Pops within wait_ms milliseconds (0: no wait). Waits without bound for a negative wait_ms,
    // but gives up after each second in which `fed` says that nothing can feed the queue.
    std::optional<T> pop(int32_t wait_ms, const std::function<bool()> &fed) {
        using namespace std::chrono;
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return closed_ || !items_.empty(); };
        if (wait_ms >= 0) {
            changed_.wait_for(lock, milliseconds(wait_ms), ready);
        } else {
            while (!changed_.wait_for(lock, seconds(1), ready)) {
                lock.unlock();
                const bool alive = fed();
                lock.lock();
                if (!alive) break;
            }
        }
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        show_depth();
        lock.unlock();
        changed_.notify_all();
        return item;
    }

    // Empties the queue and turns every push and wait away until reopen(). Returns how many items
    // it held.
    size_t close() {
        size_t held = 0;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            held = items_.size();
            items_.clear();
            show_depth();
        }
        changed_.notify_all();
        return held;
    }

    void reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }

    // Empties the queue; returns how many items it held.
    size_t clear() {
        std::lock_guard lock(mutex_);
        const size_t held = items_.size();
        items_.clear();
        show_depth();
        return held;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    void drop_oldest() {
        if (Timeline *timeline = kestrum::timeline(); timeline && !block_.empty()) {
            timeline->drop(block_, "queue full", sequence_of(items_.front()));
        }
        items_.pop_front();
        ++dropped_;
    }

    // At every change of the depth.
    void show_depth() {
        if (Timeline *timeline = kestrum::timeline(); timeline && !block_.empty() && items_.size() != shown_depth_) {
            shown_depth_ = items_.size();
            timeline->depth(block_, shown_depth_);
        }
    }

    // The frame number of an item that has one (a frame); -1 for others.
    static int64_t sequence_of(const T &item) {
        if constexpr (requires { item->sequence; }) {
            return item ? static_cast<int64_t>(item->sequence) : -1;
        } else {
            return -1;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<T> items_;
    size_t capacity_;
    uint64_t dropped_ = 0;
    bool closed_ = false;
    std::string block_;  // empty: not on the timeline
    size_t shown_depth_ = 0;
};

}  // namespace kestrum
