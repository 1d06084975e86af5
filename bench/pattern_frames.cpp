// Writes the camera's test-pattern frames 0..COUNT-1 as raw NV12 to standard output, so that another
// pipeline (the references of bench/run: a bare encoder, ffmpeg, GStreamer) can work on the very
// frames the stand-in's camera captures; with --noise LEVEL, the frames KESTRUM_NOISE=LEVEL gives.
//
//   bench_pattern_frames [--noise LEVEL] 1920 1080 300 | ffmpeg -f rawvideo -pix_fmt nv12 -s 1920x1080 -i - ...
#include "frame.h"
#include "test_pattern.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_number(const char *text, unsigned long long max, unsigned long long *out) {
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || *text == '-' || errno == ERANGE || value > max) return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    unsigned long long noise = 0, width = 0, height = 0, count = 0;
    int first = 1;
    bool ok = true;
    if (argc > 2 && !std::strcmp(argv[1], "--noise")) {
        ok = parse_number(argv[2], kestrum::SensorNoise::kMaxLevel, &noise);
        first = 3;
    }
    ok = ok && argc == first + 3 && parse_number(argv[first], 8192, &width) &&
         parse_number(argv[first + 1], 8192, &height) && parse_number(argv[first + 2], 1000000, &count) &&
         width >= 16 && height >= 16 && width % 2 == 0 && height % 2 == 0;
    if (!ok) {
        std::fprintf(stderr, "usage: %s [--noise LEVEL] WIDTH HEIGHT COUNT\n", argv[0]);
        return 2;
    }
    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern(static_cast<int>(noise));
    for (uint64_t n = 0; n < count; ++n) {
        const auto frame = kestrum::allocate_frame(*blocks, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                                   KESTRUM_PIXEL_NV12);
        if (!frame) return 1;
        pattern.draw(n, *frame);
        if (std::fwrite(frame->block->data(), 1, frame->block->size(), stdout) != frame->block->size()) return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
