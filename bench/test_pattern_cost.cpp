// Cost of drawing one test-pattern frame, per size, in the camera's two layouts.
#include "frame.h"
#include "test_pattern.h"

#include <chrono>
#include <cstdio>

int main() {
    using clock = std::chrono::steady_clock;
    auto blocks = kestrum::MemoryBlocks::create();
    const struct {
        uint32_t w, h;
    } sizes[] = {{640, 360}, {1280, 720}, {1920, 1080}, {2560, 1440}};
    std::printf("%-10s %-6s %12s\n", "size", "layout", "us/frame");
    for (const auto &s : sizes) {
        for (uint32_t layout : {uint32_t{KESTRUM_PIXEL_NV12}, uint32_t{KESTRUM_PIXEL_I420}}) {
            // A new pattern for each size and layout, built before the clock starts, so its
            // construction is not counted.
            kestrum::TestPattern pattern;
            const int frames = 300;
            const auto start = clock::now();
            for (int n = 0; n < frames; ++n) {
                // Allocation is inside the timed loop, and the frame handle goes out of scope in
                // each pass, so the figure includes both besides the drawing.
                auto frame = kestrum::allocate_frame(*blocks, s.w, s.h, layout);
                pattern.draw(static_cast<uint64_t>(n), *frame);
            }
            // The mean over all 300 frames, not a median: one slow frame raises it.
            const double us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / frames;
            char size[32];
            std::snprintf(size, sizeof size, "%ux%u", s.w, s.h);
            std::printf("%-10s %-6s %12.1f\n", size, layout == KESTRUM_PIXEL_NV12 ? "NV12" : "I420", us);
        }
    }
    return 0;
}
