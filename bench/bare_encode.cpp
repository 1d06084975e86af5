// The floor: a bare libavcodec encode of raw NV12 frames, with the codec context the encoder channel
// uses (configured_context), and nothing else: no camera, no queues, no memory blocks, no worker.
// Frames of another size are first scaled as the scaler group does (libswscale's area average, to
// NV12); a codec that takes another layout gets the frame converted as the encoder channel does
// (convert_layout), so that a conversion both need is counted on both sides.
//
//   bench_bare_encode --codec h264|h265|mjpeg --input WxH [--size WxH] [--profile P] [--pace FPS] FILE
//
// With --pace each frame waits for its turn at that frame rate, as a camera's frames would: the
// codec's threads then sleep between frames and its caches go cold, which costs CPU of its own.
//
// Prints one JSON line: frames, bytes, encode_cpu_ms (process CPU time from a frame's scaling to its
// packet, per frame: what the codec and the conversion cost, on all their threads), process_cpu_ms
// (user + system time of the whole process per frame, reading the file included), latency_ms (wall
// time from a frame's scaling to its packet: median, p99, max) and peak_rss_kb.
#include "av_support.h"
#include "venc_codec.h"

#include <kestrum/kestrum_venc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size &) const = default;
};

struct Options {
    int32_t codec_type = CODEC_H264;
    Size input;
    Size output;
    int32_t profile = 0;
    int pace_fps = 0;  // 0: as fast as the codec takes them
    const char *path = nullptr;
};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FramePtr = kestrum::AvFramePtr;

double now_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Reads a decimal number in [min, max] at the start of `text`; `rest` gets what follows it.
bool read_int(const char *text, long min, long max, int *out, const char **rest) {
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < min || value > max) return false;
    *out = static_cast<int>(value);
    *rest = end;
    return true;
}

bool parse_int(const char *text, long min, long max, int *out) {
    const char *rest = nullptr;
    return read_int(text, min, max, out, &rest) && *rest == '\0';
}

bool parse_size(const char *text, Size *out) {
    int w = 0, h = 0;
    const char *rest = nullptr;
    if (!read_int(text, 16, 8192, &w, &rest) || *rest != 'x' || !read_int(rest + 1, 16, 8192, &h, &rest) ||
        *rest != '\0' || w % 2 || h % 2) {
        return false;
    }
    *out = {w, h};
    return true;
}

bool parse_codec(const char *text, int32_t *out) {
    if (!std::strcmp(text, "h264"))
        *out = CODEC_H264;
    else if (!std::strcmp(text, "h265"))
        *out = CODEC_H265;
    else if (!std::strcmp(text, "mjpeg"))
        *out = CODEC_MJPEG;
    else
        return false;
    return true;
}

bool parse_options(int argc, char *argv[], Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--codec" && has_value) {
            if (!parse_codec(argv[++i], &o->codec_type)) return false;
        } else if (arg == "--input" && has_value) {
            if (!parse_size(argv[++i], &o->input)) return false;
        } else if (arg == "--size" && has_value) {
            if (!parse_size(argv[++i], &o->output)) return false;
        } else if (arg == "--profile" && has_value) {
            if (!parse_int(argv[++i], 0, 1000, &o->profile)) return false;
        } else if (arg == "--pace" && has_value) {
            if (!parse_int(argv[++i], 1, 1000, &o->pace_fps)) return false;
        } else if (arg.rfind("--", 0) != 0 && !o->path) {
            o->path = argv[i];
        } else {
            return false;
        }
    }
    if (o->output == Size{}) o->output = o->input;
    return o->path && o->input.width > 0;
}

FramePtr picture(Size size, AVPixelFormat format) {
    FramePtr f(av_frame_alloc());
    if (!f) return nullptr;
    f->width = size.width;
    f->height = size.height;
    f->format = format;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    return f;
}

// The encoder channel's layout conversion into a picture of its own.
struct ConvertStep {
    FramePtr target;

    bool open(Size size, AVPixelFormat format) {
        target = picture(size, format);
        return target != nullptr;
    }
    bool writable() { return av_frame_make_writable(target.get()) >= 0; }
    AVFrame *run(const AVFrame *in) {
        return kestrum::convert_layout(in->data, in->linesize, in->format, target.get()) ? target.get() : nullptr;
    }
};

// One libswscale step into a picture of its own.
struct ScaleStep {
    std::unique_ptr<SwsContext, kestrum::ScalerFreer> context;
    FramePtr target;

    bool open(Size from, Size to, AVPixelFormat format, int flags) {
        target = picture(to, format);
        context.reset(sws_getContext(from.width, from.height, AV_PIX_FMT_NV12, to.width, to.height, format, flags,
                                     nullptr, nullptr, nullptr));
        return target && context;
    }
    bool writable() { return av_frame_make_writable(target.get()) >= 0; }
    AVFrame *run(const AVFrame *in) {
        sws_scale(context.get(), in->data, in->linesize, 0, in->height, target->data, target->linesize);
        return target.get();
    }
};

// Reads one tightly packed NV12 frame into `f`: a plane at a time where its lines are not padded.
bool read_nv12(FILE *in, AVFrame *f) {
    for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? f->height : (f->height + 1) / 2;
        const size_t row_bytes =
            plane == 0 ? static_cast<size_t>(f->width) : static_cast<size_t>((f->width + 1) / 2) * 2;
        if (static_cast<size_t>(f->linesize[plane]) == row_bytes) {
            const size_t bytes = row_bytes * static_cast<size_t>(rows);
            if (std::fread(f->data[plane], 1, bytes, in) != bytes) return false;
            continue;
        }
        for (int y = 0; y < rows; ++y) {
            if (std::fread(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane], 1, row_bytes, in) !=
                row_bytes) {
                return false;
            }
        }
    }
    return true;
}

// Sleeps until frame n's time at `fps` frames per second, counted from the first call.
void wait_for_turn(int64_t n, int fps) {
    static timespec start{};
    if (n == 0) clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t at_ns = start.tv_sec * 1000000000LL + start.tv_nsec + n * 1000000000LL / fps;
    const timespec at{static_cast<time_t>(at_ns / 1000000000LL), static_cast<long>(at_ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto last = static_cast<double>(values.size() - 1);
    return values[static_cast<size_t>(std::clamp(fraction * last + 0.5, 0.0, last))];
}

}  // namespace

int main(int argc, char *argv[]) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s --codec h264|h265|mjpeg --input WxH [--size WxH] [--profile P] [--pace FPS] FILE\n",
                     argv[0]);
        return 2;
    }
    std::unique_ptr<FILE, FileCloser> in(std::fopen(options.path, "rb"));
    if (!in) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], options.path, std::strerror(errno));
        return 1;
    }

    // 1. The codec, as an encoder channel opens it.
    kestrum::CodecSettings settings;
    settings.codec_type = options.codec_type;
    settings.width = static_cast<uint32_t>(options.output.width);
    settings.height = static_cast<uint32_t>(options.output.height);
    settings.profile = options.profile;
    settings.rc_mode = KESTRUM_RC_CBR;
    settings.gop = 60;
    settings.bit_rate_kbps = 10240;
    settings.frame_rate = 30;
    std::string error;
    kestrum::CodecContextPtr codec = kestrum::configured_context(settings, &error);
    if (!codec) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    if (const int ret = avcodec_open2(codec.get(), codec->codec, nullptr); ret < 0) {
        std::fprintf(stderr, "%s: avcodec_open2 failed: %d\n", argv[0], ret);
        return 1;
    }

    // 2. Pictures: the frame as read, and the targets of the scaler group's and the channel's steps.
    FramePtr raw = picture(options.input, AV_PIX_FMT_NV12);
    kestrum::PacketPtr packet(av_packet_alloc());
    ScaleStep scale;
    ConvertStep convert;
    const bool scaled = !(options.output == options.input);
    const bool converted = codec->pix_fmt != AV_PIX_FMT_NV12;
    if (!raw || !packet || (scaled && !scale.open(options.input, options.output, AV_PIX_FMT_NV12, SWS_AREA)) ||
        (converted && !convert.open(options.output, codec->pix_fmt))) {
        std::fprintf(stderr, "%s: out of memory\n", argv[0]);
        return 1;
    }

    // 3. Every frame of the file: read, scale or convert, encode, take its packet.
    std::vector<double> latency;
    double encode_cpu = 0;
    long long bytes = 0;
    for (int64_t pts = 0;; ++pts) {
        if (av_frame_make_writable(raw.get()) < 0 || (scaled && !scale.writable()) ||
            (converted && !convert.writable())) {
            std::fprintf(stderr, "%s: out of memory\n", argv[0]);
            return 1;
        }
        if (!read_nv12(in.get(), raw.get())) break;
        if (options.pace_fps) wait_for_turn(pts, options.pace_fps);
        const double wall0 = now_ms(CLOCK_MONOTONIC), cpu0 = now_ms(CLOCK_PROCESS_CPUTIME_ID);
        AVFrame *input = raw.get();
        if (scaled) input = scale.run(input);
        if (converted && !(input = convert.run(input))) {
            std::fprintf(stderr, "%s: no conversion from NV12 to the codec's layout\n", argv[0]);
            return 1;
        }
        input->pts = pts;
        if (avcodec_send_frame(codec.get(), input) < 0) {
            std::fprintf(stderr, "%s: the codec refused frame %lld\n", argv[0], static_cast<long long>(pts));
            return 1;
        }
        while (avcodec_receive_packet(codec.get(), packet.get()) == 0) {
            bytes += packet->size;
            av_packet_unref(packet.get());
        }
        encode_cpu += now_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        latency.push_back(now_ms(CLOCK_MONOTONIC) - wall0);
    }
    if (latency.empty()) {
        std::fprintf(stderr, "%s: %s holds no whole frame of %dx%d\n", argv[0], options.path, options.input.width,
                     options.input.height);
        return 1;
    }

    // 4. The figures.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double process_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    const auto frames = static_cast<double>(latency.size());
    std::printf(
        "{\"frames\": %zu, \"bytes\": %lld, \"encode_cpu_ms\": %.3f, \"process_cpu_ms\": %.3f, "
        "\"latency_ms\": {\"median\": %.3f, \"p99\": %.3f, \"max\": %.3f}, \"peak_rss_kb\": %ld}\n",
        latency.size(), bytes, encode_cpu / frames, process_cpu / frames, percentile(latency, 0.5),
        percentile(latency, 0.99), *std::max_element(latency.begin(), latency.end()), usage.ru_maxrss);
    return 0;
}
