// The test pattern: objects where pattern_objects() says, moving at their known speeds, on a
// background that does not change, with the frame number changing in its own box.
#include "frame.h"
#include "test_pattern.h"

#include <gtest/gtest.h>

namespace {

using kestrum::FramePtr;
using kestrum::PixelBox;

struct Picture {
    std::shared_ptr<kestrum::MemoryBlocks> blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;

    FramePtr draw(uint64_t n, uint32_t w, uint32_t h, uint32_t layout = KESTRUM_PIXEL_NV12) {
        FramePtr f = kestrum::allocate_frame(*blocks, w, h, layout);
        pattern.draw(n, *f);
        return f;
    }
};

uint8_t luma(const FramePtr &f, int x, int y) { return f->plane(0)[static_cast<size_t>(y) * f->stride[0] + x]; }

bool inside(const PixelBox &b, int x, int y) { return x >= b.left && x < b.right && y >= b.top && y < b.bottom; }

bool on_anything(uint64_t n, uint32_t w, uint32_t h, int x, int y) {
    for (const PixelBox &b : kestrum::pattern_objects(n, w, h)) {
        if (inside(b, x, y)) return true;
    }
    return inside(kestrum::pattern_counter_box(w, h), x, y);
}

}  // namespace

TEST(TestPattern, ObjectsMoveAtTheirKnownSpeeds) {
    const auto a = kestrum::pattern_objects(10, 1920, 1080);
    const auto b = kestrum::pattern_objects(11, 1920, 1080);
    EXPECT_EQ(b[0].left - a[0].left, 1920 / 192);
    EXPECT_EQ(b[1].top - a[1].top, 1080 / 135);
    EXPECT_EQ(b[2].left - a[2].left, 1920 / 320);
    EXPECT_EQ(b[2].top - a[2].top, 1080 / 270);
    // They bounce and never leave the picture.
    for (uint64_t n = 0; n < 2000; n += 7) {
        for (const PixelBox &box : kestrum::pattern_objects(n, 640, 360)) {
            EXPECT_GE(box.left, 0);
            EXPECT_GE(box.top, 0);
            EXPECT_LE(box.right, 640);
            EXPECT_LE(box.bottom, 360);
        }
    }
}

TEST(TestPattern, DrawsObjectsWhereTheyAreAndKeepsTheBackgroundStill) {
    Picture pic;
    for (uint32_t layout : {uint32_t{KESTRUM_PIXEL_NV12}, uint32_t{KESTRUM_PIXEL_I420}}) {
        const FramePtr f5 = pic.draw(5, 640, 360, layout);
        const FramePtr f40 = pic.draw(40, 640, 360, layout);
        for (const PixelBox &box : kestrum::pattern_objects(40, 640, 360)) {
            const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
            EXPECT_GE(luma(f40, cx, cy), 170) << "object centre at " << cx << "," << cy;
        }
        int background_checked = 0;
        for (int y = 0; y < 360; y += 9) {
            for (int x = 0; x < 640; x += 11) {
                if (on_anything(5, 640, 360, x, y) || on_anything(40, 640, 360, x, y)) continue;
                ASSERT_EQ(luma(f5, x, y), luma(f40, x, y)) << x << "," << y;
                ASSERT_LE(luma(f5, x, y), 110);
                ++background_checked;
            }
        }
        EXPECT_GT(background_checked, 1000);
    }
}

TEST(TestPattern, FrameNumberChangesOnlyInsideItsBox) {
    Picture pic;
    // A common period of the three objects' paths at 640x360: every object is back where it started,
    // so only the frame number differs.
    const uint64_t later = 21993600;
    for (int i = 0; i < kestrum::kPatternObjects; ++i) {
        const auto first = kestrum::pattern_objects(0, 640, 360)[static_cast<size_t>(i)];
        const auto again = kestrum::pattern_objects(later, 640, 360)[static_cast<size_t>(i)];
        ASSERT_EQ(first.left, again.left);
        ASSERT_EQ(first.top, again.top);
    }
    const FramePtr a = pic.draw(0, 640, 360);
    const FramePtr b = pic.draw(later, 640, 360);
    const PixelBox counter = kestrum::pattern_counter_box(640, 360);
    int differing = 0;
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 640; ++x) {
            if (luma(a, x, y) != luma(b, x, y)) {
                ASSERT_TRUE(inside(counter, x, y)) << x << "," << y;
                ++differing;
            }
        }
    }
    EXPECT_GT(differing, 0);
}
