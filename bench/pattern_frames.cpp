// Writes the camera's test-pattern frames 0..COUNT-1 as raw NV12 to standard output, so that another
// pipeline (the ffmpeg command line in bench/scale_encode_vs_ffmpeg.py) can work on the very frames
// the stand-in's camera captures.
//
//   bench_pattern_frames 1920 1080 300 | ffmpeg -f rawvideo -pix_fmt nv12 -s 1920x1080 -i - ...
#include "frame.h"
#include "test_pattern.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT COUNT\n", argv[0]);
        return 2;
    }
    const auto width = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto height = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto count = std::strtoull(argv[3], nullptr, 10);
    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;
    for (uint64_t n = 0; n < count; ++n) {
        const auto frame = kestrum::allocate_frame(*blocks, width, height, KESTRUM_PIXEL_NV12);
        if (!frame) return 1;
        pattern.draw(n, *frame);
        if (std::fwrite(frame->block->data(), 1, frame->block->size(), stdout) != frame->block->size()) return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
