// How well the motion detector finds the test pattern's moving objects, whose places are known for
// every frame, and what one frame of analysis costs.
//
//   found:     share of moving objects covered by a region with intersection over union >= 0.5
//   apart:     the same, counting only objects that touch neither another object nor the frame
//              counter (touching things move as one piece and are reported as one region)
//   false/frm: regions per frame over nothing that moves (neither an object nor the frame counter)
//   cpu us:    CPU time of one analysis, in microseconds of the analysing thread
//
// The detector runs with the settings the motion demo gives its channel, on the clean pattern and on
// the pattern with a camera's grain (KESTRUM_NOISE: a small sensor's level, and the highest). The
// counter changes every frame: it is known motion, and regions over it are neither found objects
// nor false.
#include "frame.h"
#include "motion_detector.h"
#include "test_pattern.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

using kestrum::PixelBox;

constexpr int kFrames = 1800;

double cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long area(const PixelBox &b) {
    return static_cast<long>(std::max(0, b.right - b.left)) * std::max(0, b.bottom - b.top);
}

PixelBox intersection(const PixelBox &a, const PixelBox &b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

double iou(const PixelBox &a, const PixelBox &b) {
    const long common = area(intersection(a, b));
    return static_cast<double>(common) / static_cast<double>(area(a) + area(b) - common);
}

bool overlaps(const PixelBox &a, const PixelBox &b) {
    return area(intersection(a, b)) > 0;
}

PixelBox grown(const PixelBox &b, int by) {
    return {b.left - by, b.top - by, b.right + by, b.bottom + by};
}

PixelBox box_of(const IvsRegion &r) {
    return {r.left, r.top, r.right, r.bottom};
}

struct Tally {
    long objects = 0, found = 0;
    long apart = 0, apart_found = 0;
    long frames = 0, false_regions = 0;
    double cpu = 0;
};

// An object is apart when no other moving thing lies within one cell of it.
bool is_apart(size_t i, const std::array<PixelBox, kestrum::kPatternObjects> &objects, const PixelBox &counter) {
    const PixelBox near = grown(objects[i], 8);
    if (overlaps(near, counter)) return false;
    for (size_t j = 0; j < objects.size(); ++j) {
        if (j != i && overlaps(near, objects[j])) return false;
    }
    return true;
}

void score(const std::vector<IvsRegion> &regions, uint64_t n, uint32_t w, uint32_t h, Tally &t) {
    const auto objects = kestrum::pattern_objects(n, w, h);
    const PixelBox counter = kestrum::pattern_counter_box(w, h);
    ++t.frames;
    for (size_t i = 0; i < objects.size(); ++i) {
        const bool found = std::any_of(regions.begin(), regions.end(),
                                       [&](const IvsRegion &r) { return iou(box_of(r), objects[i]) >= 0.5; });
        ++t.objects;
        t.found += found;
        if (is_apart(i, objects, counter)) {
            ++t.apart;
            t.apart_found += found;
        }
    }
    for (const IvsRegion &r : regions) {
        const PixelBox b = box_of(r);
        const bool over_motion = overlaps(b, counter) || std::any_of(objects.begin(), objects.end(),
                                                                     [&](const PixelBox &o) { return overlaps(b, o); });
        t.false_regions += !over_motion;
    }
}

Tally measure(uint32_t w, uint32_t h, int noise) {
    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern(noise);
    kestrum::MotionDetector detector(kestrum::MotionSettings{});
    Tally t;
    for (uint64_t n = 0; n < kFrames; ++n) {
        const kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, w, h, KESTRUM_PIXEL_NV12);
        pattern.draw(n, *frame);
        const kestrum::LumaPlane luma{frame->plane(0), frame->stride[0], static_cast<int>(w), static_cast<int>(h)};
        const double start = cpu_us();
        const auto regions = detector.analyse(luma);
        t.cpu += cpu_us() - start;
        if (regions) score(*regions, n, w, h, t);
    }
    return t;
}

double share(long part, long whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

}  // namespace

int main() {
    std::printf("%d frames of the test pattern per size and noise level\n", kFrames);
    std::printf("%-10s %5s %8s %8s %10s %8s\n", "size", "noise", "found", "apart", "false/frm", "cpu us");
    for (const auto &[w, h] : {std::pair<uint32_t, uint32_t>{640, 360}, {1920, 1080}}) {
        for (const int noise : {0, kestrum::SensorNoise::kSmallSensorLevel, kestrum::SensorNoise::kMaxLevel}) {
            const Tally t = measure(w, h, noise);
            char size[32];
            std::snprintf(size, sizeof size, "%ux%u", w, h);
            std::printf("%-10s %5d %7.1f%% %7.1f%% %10.3f %8.0f\n", size, noise, share(t.found, t.objects),
                        share(t.apart_found, t.apart),
                        static_cast<double>(t.false_regions) / static_cast<double>(t.frames), t.cpu / kFrames);
        }
    }
    return 0;
}
