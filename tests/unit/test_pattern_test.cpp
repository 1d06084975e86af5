// The test pattern: objects where pattern_objects() says, moving at their known speeds, on a
// background that does not change, with the frame number changing in its own box; and with a noise
// level, the same pictures with a camera's grain.
#include "test_pattern.h"
#include "frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

namespace {

using kestrum::FramePtr;
using kestrum::PixelBox;

struct Picture {
    std::shared_ptr<kestrum::MemoryBlocks> blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;

    Picture() = default;
    explicit Picture(int noise) : pattern(noise) {}

    FramePtr draw(uint64_t n, uint32_t w, uint32_t h, uint32_t layout = KESTRUM_PIXEL_NV12) {
        FramePtr f = kestrum::allocate_frame(*blocks, w, h, layout);
        pattern.draw(n, *f);
        return f;
    }
};

uint8_t luma(const FramePtr &f, int x, int y) {
    return f->plane(0)[static_cast<size_t>(y) * f->stride[0] + x];
}

bool inside(const PixelBox &b, int x, int y) {
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
}

bool on_anything(uint64_t n, uint32_t w, uint32_t h, int x, int y) {
    for (const PixelBox &b : kestrum::pattern_objects(n, w, h)) {
        if (inside(b, x, y)) return true;
    }
    return inside(kestrum::pattern_counter_box(w, h), x, y);
}

struct Shape {
    uint32_t width, height, layout;
};

// Frame n drawn whole, into a buffer nobody wrote before, by a pattern that drew nothing before.
std::vector<uint8_t> full_redraw(uint64_t n, const Shape &s, int noise = 0) {
    Picture fresh(noise);
    const FramePtr f = fresh.draw(n, s.width, s.height, s.layout);
    return {f->block->data(), f->block->data() + f->block->size()};
}

bool same_bytes(const FramePtr &f, const std::vector<uint8_t> &expected) {
    return f->block->size() == expected.size() && std::equal(expected.begin(), expected.end(), f->block->data());
}

const Shape kShapes[] = {
    {16, 16, KESTRUM_PIXEL_NV12},     {16, 16, KESTRUM_PIXEL_I420},    // objects larger than the picture
    {322, 182, KESTRUM_PIXEL_NV12},   {322, 182, KESTRUM_PIXEL_I420},  // odd chroma sizes
    {640, 360, KESTRUM_PIXEL_NV12},   {640, 360, KESTRUM_PIXEL_I420},
    {1920, 1080, KESTRUM_PIXEL_NV12}, {1920, 1080, KESTRUM_PIXEL_I420},
};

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

// The pictures the pattern drew before it learnt to repaint only what moves, frames 0, 1, 2, 3, 50,
// 499 and 12345678 of each size and layout hashed together (FNV-1a): a change to the drawing, of a
// single byte, shows here.
TEST(TestPattern, DrawsTheSamePicturesAsEver) {
    const struct {
        Shape shape;
        uint64_t hash;
    } cases[] = {
        {{16, 16, KESTRUM_PIXEL_NV12}, 0x15fa98755eeaff30ull},
        {{16, 16, KESTRUM_PIXEL_I420}, 0x2859d9217bafc1d8ull},
        {{64, 36, KESTRUM_PIXEL_NV12}, 0x0007634937083cf0ull},
        {{64, 36, KESTRUM_PIXEL_I420}, 0xbb25b4a1dbacb172ull},
        {{322, 182, KESTRUM_PIXEL_NV12}, 0x3384543fa2b88074ull},
        {{322, 182, KESTRUM_PIXEL_I420}, 0x4a09884d9c90c3acull},
        {{640, 360, KESTRUM_PIXEL_NV12}, 0xfa8668e6cd5c27d1ull},
        {{640, 360, KESTRUM_PIXEL_I420}, 0x66b475d151470307ull},
        {{1280, 720, KESTRUM_PIXEL_NV12}, 0xfe007039e7e5adbbull},
        {{1280, 720, KESTRUM_PIXEL_I420}, 0x147ecfd365e88a63ull},
        {{1920, 1080, KESTRUM_PIXEL_NV12}, 0x7c27f3f534d82cf0ull},
        {{1920, 1080, KESTRUM_PIXEL_I420}, 0x8bd45228d5fe3a9aull},
        {{2304, 1296, KESTRUM_PIXEL_NV12}, 0x4e89137f4c12a50aull},
        {{2304, 1296, KESTRUM_PIXEL_I420}, 0xed7e8455f70584ecull},
    };
    for (const auto &c : cases) {
        uint64_t hash = 1469598103934665603ull;
        for (uint64_t n : {0, 1, 2, 3, 50, 499, 12345678}) {
            for (uint8_t byte : full_redraw(n, c.shape)) {
                hash ^= byte;
                hash *= 1099511628211ull;
            }
        }
        EXPECT_EQ(hash, c.hash) << c.shape.width << "x" << c.shape.height << " layout " << c.shape.layout;
    }
}

// A camera hands its buffers on and gets them back a few frames later, in the order the holders let
// go of them: every picture drawn over an earlier one must be the picture drawn whole.
TEST(TestPattern, RepaintingOverAnEarlierPictureGivesThePictureDrawnWhole) {
    for (const Shape &shape : kShapes) {
        const uint64_t frames = shape.width >= 1920 ? 40 : 240;
        for (size_t in_flight : {0, 1, 3}) {
            Picture pic;
            std::deque<FramePtr> held;
            int repainted = 0;
            for (uint64_t n = 0; n < frames; ++n) {
                // Now and then a jump, as when frames are skipped for a lower frame rate.
                const uint64_t number = n % 50 == 49 ? n * 977 : n;
                const FramePtr f = pic.draw(number, shape.width, shape.height, shape.layout);
                repainted += f->block->previous_contents().kind != 0;
                ASSERT_TRUE(same_bytes(f, full_redraw(number, shape)))
                    << shape.width << "x" << shape.height << " layout " << shape.layout << ", frame " << number
                    << " with " << in_flight << " in flight";
                held.push_back(f);
                while (held.size() > in_flight) held.pop_front();
            }
            EXPECT_GT(repainted, static_cast<int>(frames) / 2) << "the buffers came back with their pictures";
        }
    }
}

// Catches a pattern that trusts a buffer whose bytes someone else may have changed since it drew
// them: one lent to the program, or one of the same size written by another block.
TEST(TestPattern, DrawsWholeOverABufferItCannotVouchFor) {
    const Shape shape{640, 360, KESTRUM_PIXEL_NV12};
    Picture pic;
    {
        const FramePtr lent = pic.draw(7, shape.width, shape.height, shape.layout);
        lent->block->lend();
        std::fill_n(lent->block->data(), lent->block->size(), uint8_t{0x5a});  // the program's own drawing
        lent->block->give_back();
    }
    const FramePtr after_lent = pic.draw(8, shape.width, shape.height, shape.layout);
    EXPECT_EQ(after_lent->block->previous_contents().kind, 0u);
    EXPECT_TRUE(same_bytes(after_lent, full_redraw(8, shape)));

    const std::vector<uint8_t> earlier(after_lent->block->data(),
                                       after_lent->block->data() + after_lent->block->size());
    const uint8_t *address = after_lent->block->data();
    after_lent->block.reset();
    {
        kestrum::BlockPtr other = pic.blocks->allocate(earlier.size());  // a scaler's output, say
        ASSERT_EQ(other->data(), address);
        std::fill_n(other->data(), other->size(), uint8_t{0xa5});
    }
    const FramePtr after_other = pic.draw(9, shape.width, shape.height, shape.layout);
    EXPECT_TRUE(same_bytes(after_other, full_redraw(9, shape)));

    // A picture of another layout in a buffer of the same size is no earlier picture either.
    const uint8_t *nv12_buffer = after_other->block->data();
    after_other->block.reset();
    const FramePtr i420 = pic.draw(10, shape.width, shape.height, KESTRUM_PIXEL_I420);
    ASSERT_EQ(i420->block->data(), nv12_buffer);
    EXPECT_TRUE(same_bytes(i420, full_redraw(10, {shape.width, shape.height, KESTRUM_PIXEL_I420})));
}

// With noise every frame's buffer holds grain that no repaint could take out, so the clean picture is
// repainted in the pattern's own buffer, which follows the frames' size and layout. Whatever came
// before, each frame must be the one a new pattern draws: the same picture, the same grain.
TEST(TestPatternWithNoise, EveryFrameIsTheFrameANewPatternDraws) {
    const int level = kestrum::SensorNoise::kSmallSensorLevel;
    const Shape shapes[] = {
        {322, 182, KESTRUM_PIXEL_NV12}, {322, 182, KESTRUM_PIXEL_I420}, {640, 360, KESTRUM_PIXEL_NV12}};
    Picture pic(level);
    std::deque<FramePtr> held;
    for (uint64_t n = 0; n < 150; ++n) {
        const Shape &shape = shapes[n / 25 % 3];  // a new size or layout every 25 frames
        const uint64_t number = n % 50 == 49 ? n * 977 : n;
        const FramePtr f = pic.draw(number, shape.width, shape.height, shape.layout);
        ASSERT_TRUE(same_bytes(f, full_redraw(number, shape, level)))
            << shape.width << "x" << shape.height << " layout " << shape.layout << ", frame " << number;
        held.push_back(f);
        while (held.size() > 2) held.pop_front();
    }

    // A buffer that held a noisy picture is no earlier picture to the plain pattern either.
    const Shape shape = shapes[2];
    const uint8_t *noisy_buffer = nullptr;
    {
        const FramePtr noisy = pic.draw(7, shape.width, shape.height, shape.layout);
        EXPECT_EQ(noisy->block->previous_contents().kind, 0u) << "a noisy picture leaves its buffer unknown";
        noisy_buffer = noisy->block->data();
        held.clear();
    }
    kestrum::TestPattern plain;
    const FramePtr f = kestrum::allocate_frame(*pic.blocks, shape.width, shape.height, shape.layout);
    ASSERT_EQ(f->block->data(), noisy_buffer);
    plain.draw(8, *f);
    EXPECT_TRUE(same_bytes(f, full_redraw(8, shape)));
}

// The grain of each level: luma noise of that standard deviation (chroma half of it), new in every
// frame and the same for a frame number whoever draws it; and texture that stays where it is.
TEST(TestPatternWithNoise, GrainHasItsLevelComesFromTheFrameNumberAndTheTextureStaysStill) {
    const uint32_t w = 640, h = 360;
    for (int level = 1; level <= kestrum::SensorNoise::kMaxLevel; ++level) {
        Picture noisy(level), again(level), clean;
        const FramePtr a5 = noisy.draw(5, w, h), a6 = noisy.draw(6, w, h);
        EXPECT_TRUE(same_bytes(again.draw(5, w, h), {a5->block->data(), a5->block->data() + a5->block->size()}))
            << "level " << level;
        const FramePtr c5 = clean.draw(5, w, h), c6 = clean.draw(6, w, h);
        // Per sample of the still background: the grain of frames 5 and 6. The noise of one frame
        // is independent of the other's, so their covariance is the texture's variance, and the
        // variance of their difference twice the noise's.
        double luma_sum = 0, luma_cov = 0, chroma_sum = 0;
        long luma_count = 0, chroma_count = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const int ix = static_cast<int>(x), iy = static_cast<int>(y);
                if (on_anything(5, w, h, ix, iy) || on_anything(6, w, h, ix, iy)) continue;
                const size_t at = size_t{y} * w + x;
                const auto grain = [&](const FramePtr &f, const FramePtr &c) {
                    return f->plane(0)[at] - c->plane(0)[at];
                };
                const double g5 = grain(a5, c5), g6 = grain(a6, c6);
                luma_sum += (g6 - g5) * (g6 - g5);
                luma_cov += g5 * g6;
                ++luma_count;
            }
        }
        for (uint32_t cy = 0; cy < h / 2; ++cy) {
            for (uint32_t cx = 0; cx < w / 2; ++cx) {
                const int x = 2 * static_cast<int>(cx), y = 2 * static_cast<int>(cy);
                bool still = true;
                for (const uint64_t n : {5, 6}) {
                    for (const auto &[dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
                        still = still && !on_anything(n, w, h, x + dx, y + dy);
                }
                if (!still) continue;
                const size_t at = size_t{cy} * w + 2 * cx;  // U and V of NV12, side by side
                for (const size_t k : {at, at + 1}) {
                    const int d = (a6->plane(1)[k] - c6->plane(1)[k]) - (a5->plane(1)[k] - c5->plane(1)[k]);
                    chroma_sum += d * d;
                    ++chroma_count;
                }
            }
        }
        ASSERT_GT(luma_count, 100000);
        EXPECT_NEAR(std::sqrt(luma_sum / luma_count / 2), level, 0.08 * level + 0.05) << "luma noise, level " << level;
        EXPECT_NEAR(std::sqrt(luma_cov / luma_count), kestrum::SensorNoise::kTextureLevel, 0.3)
            << "still texture, level " << level;
        // Chroma noise of half a level: rounded to whole levels, it is larger below 1.
        if (level >= 2) {
            EXPECT_NEAR(std::sqrt(chroma_sum / chroma_count / 2), level / 2.0, 0.08 * level)
                << "chroma noise, level " << level;
        }
    }
}
