// The stand-in's memory blocks: freed buffers are kept for reuse, but only as many as were used lately,
// so that neither a burst of frames in flight nor a picture size left behind holds memory for good.
#include "mb.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr size_t kFrame = 640 * 360 * 3 / 2;
constexpr size_t kOtherFrame = 320 * 240 * 3 / 2;

TEST(MemoryBlocks, AFreedBufferIsUsedAgainForTheSameSize) {
    auto blocks = kestrum::MemoryBlocks::create();
    const uint8_t *first = nullptr;
    {
        kestrum::BlockPtr block = blocks->allocate(kFrame);
        ASSERT_NE(block, nullptr);
        first = block->data();
    }
    EXPECT_EQ(blocks->idle_bytes(), kFrame);
    kestrum::BlockPtr again = blocks->allocate(kFrame);
    EXPECT_EQ(again->data(), first);
    EXPECT_EQ(blocks->idle_bytes(), 0u);
}

// Catches a pool that keeps the buffers of every size it ever handed out: after a run through the
// nine sizes of cam_encode_resize it held dozens of megabytes that nothing would ask for again.
TEST(MemoryBlocks, ASizeNoLongerAskedForGivesItsBuffersBack) {
    auto blocks = kestrum::MemoryBlocks::create();
    {
        kestrum::BlockPtr a = blocks->allocate(kFrame);
        kestrum::BlockPtr b = blocks->allocate(kFrame);
    }
    EXPECT_EQ(blocks->idle_bytes(), 2 * kFrame);
    for (int i = 0; i < 1000; ++i) blocks->allocate(kOtherFrame);
    EXPECT_EQ(blocks->idle_bytes(), kOtherFrame) << "only the size in use keeps a buffer";

    // A block of the forgotten size that was still held is freed when it is let go, not kept.
    kestrum::BlockPtr held = blocks->allocate(kFrame);
    for (int i = 0; i < 1000; ++i) blocks->allocate(kOtherFrame);
    held.reset();
    EXPECT_EQ(blocks->idle_bytes(), kOtherFrame);
}

// Catches a pool that keeps the most buffers it ever needed at once: a moment of frames piling up
// in front of the encoder raised the memory of a long run for good.
TEST(MemoryBlocks, BuffersLeftIdleAfterABurstAreFreed) {
    auto blocks = kestrum::MemoryBlocks::create();
    {
        std::vector<kestrum::BlockPtr> burst;
        for (int i = 0; i < 4; ++i) burst.push_back(blocks->allocate(kFrame));
    }
    EXPECT_EQ(blocks->idle_bytes(), 4 * kFrame);
    for (int i = 0; i < 1000; ++i) blocks->allocate(kFrame);  // one at a time from now on
    EXPECT_EQ(blocks->idle_bytes(), kFrame);
}

// The first blocks of a stream come from buffers made before it started.
TEST(MemoryBlocks, ReservedBuffersServeTheFirstBlocks) {
    auto blocks = kestrum::MemoryBlocks::create();
    blocks->reserve(kFrame, 3);
    EXPECT_EQ(blocks->idle_bytes(), 3 * kFrame);
    std::vector<kestrum::BlockPtr> first;
    for (int i = 0; i < 3; ++i) first.push_back(blocks->allocate(kFrame));
    EXPECT_EQ(blocks->idle_bytes(), 0u) << "no buffer made while the stream runs";
}

// A writer handed back a buffer it wrote can change only what differs; a buffer the program was lent
// may hold anything.
TEST(MemoryBlocks, ABufferComesBackWithWhatItsWriterSaidItHolds) {
    auto blocks = kestrum::MemoryBlocks::create();
    const kestrum::BlockContents picture{42, 7};
    const uint8_t *written = nullptr;
    {
        kestrum::BlockPtr known = blocks->allocate(kFrame);
        kestrum::BlockPtr unknown = blocks->allocate(kFrame);
        EXPECT_EQ(known->previous_contents(), kestrum::BlockContents{});
        known->set_contents(picture);
        written = known->data();
        known.reset();  // freed before the other one: not the latest freed, but the latest known
    }
    kestrum::BlockPtr again = blocks->allocate(kFrame);
    EXPECT_EQ(again->data(), written);
    EXPECT_EQ(again->previous_contents(), picture);

    again->set_contents(picture);
    again->lend();
    again->give_back();
    again.reset();
    kestrum::BlockPtr after_lending = blocks->allocate(kFrame);
    EXPECT_EQ(after_lending->data(), written);
    EXPECT_EQ(after_lending->previous_contents(), kestrum::BlockContents{});
}

}  // namespace
