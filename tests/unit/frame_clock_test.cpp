// The camera's frame clock, driven by hand: ticks on time, a capture held up past some ticks (missed,
// counted, visible as a gap in the sequence numbers, not made up in a burst), and no rate at all.
#include "frame_clock.h"

#include <gtest/gtest.h>

namespace {

using kestrum::FrameClock;
using std::chrono::milliseconds;

const FrameClock::Clock::time_point kStart{};

TEST(FrameClock, TicksOnTimeNumberEveryFrame) {
    FrameClock clock(50, kStart);  // 20 ms a frame
    for (uint64_t n = 0; n < 5; ++n) {
        EXPECT_EQ(clock.next_tick(), kStart + milliseconds(20) * n);
        EXPECT_EQ(clock.take_tick(clock.next_tick() + milliseconds(1)), n);
    }
    EXPECT_EQ(clock.missed(), 0u);
}

TEST(FrameClock, TicksMissedWhileHeldUpAreDroppedAndShowAsAGap) {
    FrameClock clock(50, kStart);
    EXPECT_EQ(clock.take_tick(kStart), 0u);
    // The frame of tick 1 is taken 75 ms late: ticks 2, 3 and 4 passed meanwhile.
    EXPECT_EQ(clock.take_tick(kStart + milliseconds(95)), 1u);
    EXPECT_EQ(clock.missed(), 3u);
    EXPECT_EQ(clock.next_tick(), kStart + milliseconds(100)) << "the cadence is kept, no burst";
    EXPECT_EQ(clock.take_tick(kStart + milliseconds(100)), 5u) << "the gap shows in the sequence";
    // A frame taken as late as its next tick's time makes that tick a missed one.
    EXPECT_EQ(clock.take_tick(kStart + milliseconds(140)), 6u);
    EXPECT_EQ(clock.missed(), 4u);
    EXPECT_EQ(clock.take_tick(kStart + milliseconds(160)), 8u);
}

TEST(FrameClock, WithoutARateEveryTickIsDueAtOnceAndNoneIsMissed) {
    FrameClock clock(0, kStart);
    for (uint64_t n = 0; n < 3; ++n) {
        EXPECT_EQ(clock.next_tick(), kStart);
        EXPECT_EQ(clock.take_tick(kStart + milliseconds(500) * n), n);
    }
    EXPECT_EQ(clock.missed(), 0u);
}

}  // namespace
