// The camera alone: CPU time per frame of its picture source, the test pattern or a video file played
// as the camera, drawing into the memory blocks' frames as a camera channel does; each frame is handed
// on and comes back to the pool two frames later, as it does from an encoder. --noise LEVEL: the test
// pattern with a camera's grain, as KESTRUM_NOISE=LEVEL gives it.
//
//   bench_camera WIDTHxHEIGHT FRAMES [--layout nv12|i420] [--noise LEVEL] [FILE]
//
// Prints one JSON line: source, size, layout, noise, frames, cpu_ms (process CPU time per frame from
// the second frame on) and first_ms (the first frame's: the background made, or the file's first
// picture).
#include "file_source.h"
#include "frame.h"
#include "test_pattern.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

namespace {

constexpr size_t kInFlight = 2;

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool parse_count(const char *text, long max, long *out) {
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > max) return false;
    *out = value;
    return true;
}

bool parse_size(const char *text, uint32_t *width, uint32_t *height) {
    unsigned w = 0, h = 0;
    char rest = 0;
    if (std::sscanf(text, "%ux%u%c", &w, &h, &rest) != 2 || w < 16 || h < 16 || w > 8192 || h > 8192 || w % 2 ||
        h % 2) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    uint32_t width = 0, height = 0, layout = KESTRUM_PIXEL_NV12;
    long frames = 0, noise = 0;
    const char *path = nullptr;
    bool ok = argc >= 3 && parse_size(argv[1], &width, &height) && parse_count(argv[2], 1000000, &frames);
    for (int i = 3; ok && i < argc; ++i) {
        if (!std::strcmp(argv[i], "--layout") && i + 1 < argc) {
            const std::string name = argv[++i];
            ok = name == "nv12" || name == "i420";
            layout = name == "i420" ? KESTRUM_PIXEL_I420 : KESTRUM_PIXEL_NV12;
        } else if (!std::strcmp(argv[i], "--noise") && i + 1 < argc) {
            ok = parse_count(argv[++i], kestrum::SensorNoise::kMaxLevel, &noise);
        } else if (!path) {
            path = argv[i];
        } else {
            ok = false;
        }
    }
    if (!ok || (path && noise)) {
        std::fprintf(stderr, "usage: %s WIDTHxHEIGHT FRAMES [--layout nv12|i420] [--noise LEVEL] [FILE]\n", argv[0]);
        return 2;
    }

    std::unique_ptr<kestrum::FrameSource> source;
    if (path) {
        std::string error;
        source = kestrum::FileSource::open(path, &error);
        if (!source) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], path, error.c_str());
            return 1;
        }
    } else {
        source = std::make_unique<kestrum::TestPattern>(static_cast<int>(noise));
    }

    auto blocks = kestrum::MemoryBlocks::create();
    std::deque<kestrum::FramePtr> handed_on;
    double first = 0, start = 0;
    for (long n = 0; n < frames; ++n) {
        if (n == 1) start = cpu_ms();
        const double before = cpu_ms();
        kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, width, height, layout);
        if (!frame) {
            std::fprintf(stderr, "%s: out of memory\n", argv[0]);
            return 1;
        }
        source->draw(static_cast<uint64_t>(n), *frame);
        if (n == 0) first = cpu_ms() - before;
        handed_on.push_back(std::move(frame));
        if (handed_on.size() > kInFlight) handed_on.pop_front();
    }
    const double per_frame = frames > 1 ? (cpu_ms() - start) / static_cast<double>(frames - 1) : first;
    std::printf(
        "{\"source\": \"%s\", \"size\": \"%ux%u\", \"layout\": \"%s\", \"noise\": %ld, \"frames\": %ld, "
        "\"cpu_ms\": %.4f, \"first_ms\": %.3f}\n",
        path ? "file" : "pattern", width, height, layout == KESTRUM_PIXEL_I420 ? "i420" : "nv12", noise, frames,
        per_frame, first);
    return 0;
}
