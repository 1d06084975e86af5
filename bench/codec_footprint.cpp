// The address space an encoder channel's codec takes, against the figure the channel reserves before
// it opens one (codec_footprint): each codec at each size opened in a child process of its own, fed
// test-pattern pictures until its address space has not grown for kSettled pictures, as a channel's
// codec is once running.
//
//   bench_codec_footprint [h264|h265|mjpeg [WxH ...]]
//
// Prints one line per codec and size: the growth of the address space (VmPeak over VmSize before the
// open) with the allocator kept to its main arena, beside the table's heap and thread stacks; then
// the growth as the process's allocator has it, an arena for each new thread, beside the table's
// whole figure. The table's heap part is fitted to the first column.
#include "frame.h"
#include "test_pattern.h"
#include "venc_codec.h"

#include <kestrum/kestrum_venc.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSettled = 20;  // pictures without growth that count as the codec's steady state
constexpr int kMostPictures = 200;

struct Codec {
    const char *name;
    int32_t type;
};
constexpr Codec kCodecs[] = {{"h264", CODEC_H264}, {"h265", CODEC_H265}, {"mjpeg", CODEC_MJPEG}};

struct Size {
    uint32_t width;
    uint32_t height;
};
constexpr Size kSizes[] = {{160, 120},   {320, 240},   {640, 480},   {1280, 720},
                           {1920, 1080}, {2560, 1440}, {3840, 2160}, {4096, 4096}};

// A line of /proc/self/status in KiB, e.g. "VmPeak".
long status_kib(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
    }
    std::fclose(f);
    return value;
}

double mib(double bytes) {
    return bytes / (1 << 20);
}

// Runs in a child of its own: a fork starts the child's VmPeak at its VmSize. Returns the growth in
// bytes, or -1 when the codec did not open or encode.
long measure(const kestrum::CodecSettings &settings, bool main_arena_only) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(pipe_fds[0]);
        if (main_arena_only) mallopt(M_ARENA_MAX, 1);
        auto blocks = kestrum::MemoryBlocks::create();
        kestrum::TestPattern pattern;
        kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, settings.width, settings.height, KESTRUM_PIXEL_NV12);
        long growth = -1;
        const long before = status_kib("VmSize");
        std::string error;
        if (auto codec = kestrum::VideoCodec::open_unchecked(settings, &error)) {
            long peak = status_kib("VmPeak");
            bool encoded = true;
            for (int n = 0, quiet = 0; encoded && n < kMostPictures && quiet < kSettled; ++n) {
                pattern.draw(static_cast<uint64_t>(n), *frame);
                frame->pts_us = n * 33333;
                encoded = codec->encode(
                    frame, false, [](const kestrum::EncodedPicture &) {}, &error);
                const long now = status_kib("VmPeak");
                quiet = now > peak ? 0 : quiet + 1;
                peak = now;
            }
            if (encoded) growth = (peak - before) * 1024;
        }
        if (growth < 0) std::fprintf(stderr, "%ux%u: %s\n", settings.width, settings.height, error.c_str());
        const ssize_t written = write(pipe_fds[1], &growth, sizeof growth);
        _exit(written == sizeof growth ? 0 : 1);
    }
    close(pipe_fds[1]);
    long growth = -1;
    if (read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return growth;
}

bool parse_size(const char *text, Size *size) {
    unsigned w = 0, h = 0;
    char end = 0;
    if (std::sscanf(text, "%ux%u%c", &w, &h, &end) != 2 || w < 16 || h < 16) return false;
    *size = {w, h};
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Codec> codecs(std::begin(kCodecs), std::end(kCodecs));
    std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
    if (argc > 1) {
        codecs.clear();
        for (const Codec &c : kCodecs) {
            if (std::strcmp(argv[1], c.name) == 0) codecs.push_back(c);
        }
        if (codecs.empty()) {
            std::fprintf(stderr, "usage: %s [h264|h265|mjpeg [WxH ...]]\n", argv[0]);
            return 2;
        }
    }
    if (argc > 2) {
        sizes.clear();
        for (int i = 2; i < argc; ++i) {
            Size s{};
            if (!parse_size(argv[i], &s)) {
                std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[i]);
                return 2;
            }
            sizes.push_back(s);
        }
    }
    std::printf("%-6s %-10s %8s %8s %6s %8s %8s %6s\n", "codec", "size", "heap+st", "table", "ratio", "all", "table",
                "ratio");
    for (const Codec &c : codecs) {
        for (const Size &s : sizes) {
            kestrum::CodecSettings settings;
            settings.codec_type = c.type;
            settings.width = s.width;
            settings.height = s.height;
            settings.rc_mode = KESTRUM_RC_CBR;
            settings.gop = 30;
            settings.bit_rate_kbps = 4000;
            const kestrum::CodecFootprint table = kestrum::codec_footprint(settings);
            const long in_main_arena = measure(settings, true);
            const long with_arenas = measure(settings, false);
            const double table_main = static_cast<double>(table.heap + table.threads * table.stack);
            const double table_all = static_cast<double>(table.total());
            std::printf("%-6s %4ux%-5u %8.1f %8.1f %6.2f %8.1f %8.1f %6.2f\n", c.name, s.width, s.height,
                        mib(static_cast<double>(in_main_arena)), mib(table_main),
                        table_main / static_cast<double>(in_main_arena), mib(static_cast<double>(with_arenas)),
                        mib(table_all), table_all / static_cast<double>(with_arenas));
            std::fflush(stdout);
        }
    }
    return 0;
}
