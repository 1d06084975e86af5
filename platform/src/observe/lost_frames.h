// Frames a block loses for want of resources (memory, a codec that fails a picture): counted, told at
// most once a second, and known to every get that waits without bound, which stops waiting when the
// platform loses what it waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <mutex>

namespace kestrum {

// Frames lost so far by every block of the process.
uint64_t frames_lost_anywhere();

// One block's (or channel's) lost frames.
class LostFrames {
public:
    // Counts one lost frame. The first, and then the first after a second without a line, is logged
    // at level 2 in the name of `function` ("VI", "VENC", ...), with the count of those not logged
    // since the last line.
    void lose(const char *function, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
    // The same for a frame lost because memory ran out; these are also counted apart, for the summary.
    void lose_for_memory(const char *function, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    uint64_t out_of_memory() const { return out_of_memory_.load(std::memory_order_relaxed); }

private:
    void lose_one(const char *function, const char *format, va_list args) noexcept
        __attribute__((format(printf, 3, 0)));

    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> out_of_memory_{0};
    std::mutex mutex_;  // guards the two members below
    std::chrono::steady_clock::time_point last_line_{};
    uint64_t count_at_last_line_ = 0;
};

// The condition under which a get that waits without bound goes on waiting after each second without
// data: `fed` still says something feeds it, and no frame was lost anywhere in the platform in that
// second (what it waits for may then never come).
template <class Fed>
auto while_fed(Fed fed) {
    return [fed = std::move(fed), seen = frames_lost_anywhere()]() mutable {
        const uint64_t lost = frames_lost_anywhere();
        const bool lost_some = lost != seen;
        seen = lost;
        return !lost_some && fed();
    };
}

}  // namespace kestrum
