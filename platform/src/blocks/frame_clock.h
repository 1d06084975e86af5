// A camera sensor's frame clock: a tick every period from its start, each tick a frame with the next
// sequence number. A tick that comes while the capture thread is still busy with an earlier one is
// not made up in a burst of frames that would queue up behind the late one: it is missed, counted
// as a dropped frame, and the sequence number of the next frame shows the gap. Without a rate (0,
// frames as fast as the pipeline takes them) every tick is due at once and none is missed.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrum {

class FrameClock {
public:
    using Clock = std::chrono::steady_clock;

    FrameClock(int fps, Clock::time_point start)
        : period_(fps > 0 ? std::chrono::microseconds(1000000 / fps) : std::chrono::microseconds(0)), next_(start) {}

    // When the next frame is due.
    Clock::time_point next_tick() const { return next_; }

    // The frame of the tick that came (called at `now`, at or after next_tick()): its sequence number.
    // Ticks that passed meanwhile are missed.
    uint64_t take_tick(Clock::time_point now) {
        const uint64_t sequence = sequence_++;
        if (period_.count() == 0) return sequence;
        next_ += period_;
        if (next_ <= now) {
            const auto late = static_cast<uint64_t>((now - next_) / period_) + 1;
            next_ += period_ * late;
            sequence_ += late;
            missed_ += late;
        }
        return sequence;
    }

    // Ticks missed so far.
    uint64_t missed() const { return missed_; }

private:
    std::chrono::microseconds period_;
    Clock::time_point next_;
    uint64_t sequence_ = 0;
    uint64_t missed_ = 0;
};

}  // namespace kestrum
