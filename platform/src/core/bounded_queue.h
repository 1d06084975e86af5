// A bounded queue between two blocks. When the consumer falls behind, a push either drops the
// oldest item (and counts it) or waits for room, as the producer chooses. Every wait is bounded or
// can be interrupted: by the producer's stop token, or by close().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kestrum {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity = 4) : capacity_(capacity ? capacity : 1) {}

    void set_capacity(size_t capacity) {
        std::lock_guard lock(mutex_);
        capacity_ = capacity ? capacity : 1;
        while (items_.size() > capacity_) drop_oldest();
    }

    // Pushes, dropping the oldest item when full. Returns false when the queue is closed.
    bool push_dropping(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            // In first, then the oldest out: should the push fail for want of memory, nothing was dropped.
            items_.push_back(std::move(item));
            if (items_.size() > capacity_) drop_oldest();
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
        lock.unlock();
        changed_.notify_all();
        return item;
    }

    // Empties the queue and turns every push and wait away until reopen().
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
        }
        changed_.notify_all();
    }

    void reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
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
        items_.pop_front();
        ++dropped_;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<T> items_;
    size_t capacity_;
    uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace kestrum
