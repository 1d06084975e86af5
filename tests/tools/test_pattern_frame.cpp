// Writes frames of the camera's test pattern to standard output, raw, one after the other, so
// that a program test can compare what a program passed on with what the camera captured.
//
//   test_pattern_frame WIDTH HEIGHT LAYOUT N...    (LAYOUT: 0 NV12, 2 I420; N: frame numbers)
#include "frame.h"
#include "test_pattern.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[]) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT LAYOUT N...\n", argv[0]);
        return 2;
    }
    const auto width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto layout = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;
    for (int i = 4; i < argc; ++i) {
        kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, width, height, layout);
        if (!frame) return 1;
        pattern.draw(std::strtoull(argv[i], nullptr, 10), *frame);
        if (std::fwrite(frame->block->data(), 1, frame->block->size(), stdout) != frame->block->size()) return 1;
    }
    return 0;
}
