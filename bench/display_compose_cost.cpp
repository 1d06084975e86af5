// Cost of drawing one camera frame into a display layer's picture, per case: the copy of a frame
// of the layer's size, the NV12 chroma split, and scaling to the layer's size.
#include "frame.h"
#include "test_pattern.h"
#include "vo_picture.h"

#include <chrono>
#include <cstdio>

int main() {
    using clock = std::chrono::steady_clock;
    auto blocks = kestrum::MemoryBlocks::create();
    const struct {
        const char *what;
        uint32_t w, h, layout;
        int32_t out_w, out_h;
    } cases[] = {
        {"I420 copy", 1024, 600, KESTRUM_PIXEL_I420, 1024, 600},
        {"NV12 split", 1024, 600, KESTRUM_PIXEL_NV12, 1024, 600},
        {"I420 scale down", 1920, 1080, KESTRUM_PIXEL_I420, 1024, 600},
        {"NV12 scale down", 1920, 1080, KESTRUM_PIXEL_NV12, 1024, 600},
        {"I420 scale up", 640, 360, KESTRUM_PIXEL_I420, 1920, 1080},
    };
    std::printf("%-16s %-10s %-10s %10s\n", "case", "frame", "layer", "us/frame");
    for (const auto &c : cases) {
        kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, c.w, c.h, c.layout);
        kestrum::TestPattern().draw(0, *frame);
        kestrum::Picture picture(c.out_w, c.out_h);
        kestrum::FrameDrawer drawer;
        const int frames = 300;
        const auto start = clock::now();
        for (int n = 0; n < frames; ++n) drawer.draw(*frame, picture, {0, 0, c.out_w, c.out_h}, 255);
        const double us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / frames;
        char in[32], out[32];
        std::snprintf(in, sizeof in, "%ux%u", c.w, c.h);
        std::snprintf(out, sizeof out, "%dx%d", c.out_w, c.out_h);
        std::printf("%-16s %-10s %-10s %10.1f\n", c.what, in, out, us);
    }
    return 0;
}
