#include "venc_codec.h"

#include "av_support.h"

#include <kestrum/kestrum_venc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kestrum {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The heap of a running codec, fitted to bench_codec_footprint's measurements at 160x120 to
// 4096x4096: a fixed part, and bytes per pixel of the picture padded by `pad` pixels on each side
// (the codecs pad their pictures to whole blocks and beyond, which weighs most at small sizes). The
// fit covers every measured size with a tenth to spare; the unit test holds it against real opens.
struct HeapFootprint {
    int32_t codec_type;
    const char *name;  // as the refusal names the encoder
    double fixed_mib;
    double bytes_per_pixel;
    uint32_t pad;
};
constexpr HeapFootprint kHeapFootprints[] = {
    {CODEC_H264, "H.264", 3.0, 28.0, 64},
    {CODEC_H265, "H.265", 10.0, 53.0, 64},
    {CODEC_MJPEG, "MJPEG", 0.5, 15.0, 16},
};

const HeapFootprint *heap_footprint(int32_t codec_type) {
    for (const HeapFootprint &f : kHeapFootprints) {
        if (f.codec_type == codec_type) return &f;
    }
    return nullptr;
}

// libx265 starts a pool of one worker thread per configured processor, and one thread that encodes
// the pictures; libx264 runs on one thread here and the JPEG encoder on none of its own.
uint64_t codec_threads(int32_t codec_type) {
    if (codec_type != CODEC_H265) return 0;
    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    return static_cast<uint64_t>(processors > 0 ? processors : 1) + 1;
}

// What a thread started with default attributes maps for its stack.
uint64_t default_thread_stack() {
    constexpr uint64_t kCommonDefault = 8 * kMiB;  // RLIMIT_STACK's usual 8 MiB
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return kCommonDefault;
    size_t stack = 0, guard = 0;
    const bool known = pthread_attr_getstacksize(&attr, &stack) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    return known ? stack + guard : kCommonDefault;
}

// The address space glibc's allocator reserves for a new thread's arena (its HEAP_MAX_SIZE); other C
// libraries' allocators reserve none ahead.
constexpr uint64_t malloc_arena_reserve() {
#ifdef __GLIBC__
    return sizeof(long) == 8 ? 64 * kMiB : 1 * kMiB;
#else
    return 0;
#endif
}

// True when the footprint can be mapped now: its heap and stacks as memory the codec will write (so
// that a strict overcommit policy is asked as well), its arenas as address space only. Nothing is
// touched, and both are unmapped at once.
bool address_space_for(const CodecFootprint &footprint) {
    const uint64_t committed = footprint.heap + footprint.threads * footprint.stack;
    const uint64_t reserved = footprint.total() - committed;
    if (committed > SIZE_MAX / 2 || reserved > SIZE_MAX / 2) return false;
    void *memory = mmap(nullptr, committed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    bool mapped = true;
    if (reserved) {
        void *space = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        mapped = space != MAP_FAILED;
        if (mapped) munmap(space, reserved);
    }
    munmap(memory, committed);
    return mapped;
}

// Quality of a variable-bit-rate picture (x264/x265 constant rate factor) below its maximum rate.
constexpr const char *kVbrQuality = "23";
// Quantiser ratio of key frames to the other pictures: the libraries' default, and the strongest
// de-breath setting, at which key frames take the same quantiser as the rest.
constexpr double kDefaultIpRatio = 1.40;
constexpr int32_t kMaxDeBreath = 35;

AVPixelFormat av_format_of(uint32_t kestrum_format) {
    return kestrum_format == KESTRUM_PIXEL_I420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

const char *x264_profile_name(int32_t profile) {
    switch (profile) {
        case 66:
            return "baseline";
        case 77:
            return "main";
        case 100:
            return "high";
        default:
            return nullptr;  // the lowest profile that fits the settings
    }
}

struct CodecChoice {
    const char *encoder;
    AVPixelFormat pixel_format;
};

// libx264 takes NV12, the camera's layout, as it is; libx265 and the JPEG encoder take planar 4:2:0
// (the JPEG one in full range).
bool choose_codec(int32_t codec_type, CodecChoice *choice) {
    switch (codec_type) {
        case CODEC_H264:
            *choice = {"libx264", AV_PIX_FMT_NV12};
            return true;
        case CODEC_H265:
            *choice = {"libx265", AV_PIX_FMT_YUV420P};
            return true;
        case CODEC_MJPEG:
            *choice = {"mjpeg", AV_PIX_FMT_YUVJ420P};
            return true;
        default:
            return false;
    }
}

void set_rate_control(AVCodecContext *ctx, const CodecSettings &s) {
    const int64_t bits_per_second = int64_t{s.bit_rate_kbps} * 1000;
    if (s.codec_type == CODEC_MJPEG) {
        // JPEG has no rate-control modes: its quantiser follows the bit rate either way.
        ctx->bit_rate = bits_per_second;
        return;
    }
    ctx->rc_max_rate = bits_per_second;
    ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(bits_per_second, INT32_MAX));
    if (s.rc_mode == KESTRUM_RC_VBR) {
        av_opt_set(ctx->priv_data, "crf", kVbrQuality, 0);
    } else {
        ctx->bit_rate = bits_per_second;
    }
}

// De-breathing: a key frame coded at a much finer quantiser than the pictures around it makes the
// picture pulse at every key frame. The strength draws the key frames' quantiser ratio from the
// default down to 1 (x264 and x265 both call it ipratio).
std::string de_breath_params(int32_t strength) {
    const double ratio = kDefaultIpRatio - (kDefaultIpRatio - 1.0) * strength / kMaxDeBreath;
    char text[32];
    std::snprintf(text, sizeof text, "ipratio=%.3f", ratio);
    return text;
}

void set_low_latency(AVCodecContext *ctx, const CodecSettings &s) {
    ctx->max_b_frames = 0;
    ctx->gop_size = s.gop;
    if (s.codec_type == CODEC_H264) {
        // One thread encodes a 1080p picture in about 5 ms, well inside a frame interval. Slice threads
        // would save one or two milliseconds of delay at 1080p but cost a third more processor time
        // and memory, and none at 720p.
        ctx->thread_count = 1;
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
        if (const char *profile = x264_profile_name(s.profile)) av_opt_set(ctx->priv_data, "profile", profile, 0);
        if (s.de_breath) av_opt_set(ctx->priv_data, "x264-params", de_breath_params(s.de_breath).c_str(), 0);
    } else if (s.codec_type == CODEC_H265) {
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
        std::string params = "log-level=none";
        if (s.de_breath) params.append(":").append(de_breath_params(s.de_breath));
        av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    } else {
        ctx->thread_count = 1;
    }
}

// Video range to full range, rounded to the nearest level: luma 16-235 and chroma 16-240 (about 128)
// onto 0-255, clamped outside the range. 14-bit fixed point, exact for every 8-bit value (and twice as
// fast here as a table of all 256).
struct RangeStretch {
    int from;   // the level the stretch starts from: 16 for luma, 128 for chroma
    int scale;  // 255 / 219 or 255 / 224, times 2^14
    int to;     // where `from` lands: 0 for luma, 128 for chroma
};
constexpr RangeStretch kLumaStretch{16, 19077, 0};
constexpr RangeStretch kChromaStretch{128, 18652, 128};

constexpr uint8_t stretched(uint8_t level, RangeStretch s) {
    const int v = (((level - s.from) * s.scale + 8192) >> 14) + s.to;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
static_assert(stretched(16, kLumaStretch) == 0 && stretched(126, kLumaStretch) == 128 &&
              stretched(235, kLumaStretch) == 255 && stretched(250, kLumaStretch) == 255);
static_assert(stretched(16, kChromaStretch) == 0 && stretched(128, kChromaStretch) == 128 &&
              stretched(240, kChromaStretch) == 255 && stretched(5, kChromaStretch) == 0);

void stretch_plane(uint8_t *plane, int stride, int width, int height, RangeStretch s) {
    for (int y = 0; y < height; ++y) {
        uint8_t *row = plane + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) row[x] = stretched(row[x], s);
    }
}

// Hands the frame's pixels to libavcodec without a copy: the buffer keeps the frame alive.
void release_wrapped_frame(void *opaque, uint8_t *) {
    delete static_cast<FramePtr *>(opaque);
}

}  // namespace

void CodecContextDeleter::operator()(AVCodecContext *p) const {
    avcodec_free_context(&p);
}
void VideoCodec::Deleters::operator()(AVFrame *p) const {
    av_frame_free(&p);
}
void VideoCodec::Deleters::operator()(AVPacket *p) const {
    av_packet_free(&p);
}
void VideoCodec::Deleters::operator()(SwsContext *p) const {
    sws_freeContext(p);
}

VideoCodec::VideoCodec(const CodecSettings &settings) : settings_(settings) {}

VideoCodec::~VideoCodec() = default;

CodecFootprint codec_footprint(const CodecSettings &settings) {
    CodecFootprint footprint;
    const HeapFootprint *heap = heap_footprint(settings.codec_type);
    if (!heap) return footprint;
    const double padded = (settings.width + 2.0 * heap->pad) * (settings.height + 2.0 * heap->pad);
    footprint.heap = static_cast<uint64_t>(std::ceil(heap->fixed_mib * kMiB + heap->bytes_per_pixel * padded));
    footprint.threads = codec_threads(settings.codec_type);
    footprint.stack = default_thread_stack();
    footprint.arena = malloc_arena_reserve();
    return footprint;
}

CodecContextPtr configured_context(const CodecSettings &settings, std::string *error, bool *no_memory) {
    silence_libraries();
    CodecChoice choice{};
    if (!choose_codec(settings.codec_type, &choice)) {
        *error = "codec type " + std::to_string(settings.codec_type) + " is not one this platform encodes";
        return nullptr;
    }
    const AVCodec *encoder = avcodec_find_encoder_by_name(choice.encoder);
    if (!encoder) {
        *error = std::string("the encoder ") + choice.encoder + " is not in this libavcodec";
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(encoder));
    if (!context) {
        *error = "out of memory";
        if (no_memory) *no_memory = true;
        return nullptr;
    }
    AVCodecContext *ctx = context.get();
    ctx->width = static_cast<int>(settings.width);
    ctx->height = static_cast<int>(settings.height);
    ctx->pix_fmt = choice.pixel_format;
    ctx->time_base = AVRational{1, settings.frame_rate};
    ctx->framerate = AVRational{settings.frame_rate, 1};
    set_low_latency(ctx, settings);
    set_rate_control(ctx, settings);
    return context;
}

std::unique_ptr<VideoCodec> VideoCodec::open(const CodecSettings &settings, std::string *error, bool *no_memory) {
    if (no_memory) *no_memory = false;
    const HeapFootprint *heap = heap_footprint(settings.codec_type);
    if (const CodecFootprint footprint = codec_footprint(settings); heap && !address_space_for(footprint)) {
        *error = std::string("not enough memory for an ") + heap->name + " encoder of " +
                 std::to_string(settings.width) + "x" + std::to_string(settings.height) + " (needs about " +
                 std::to_string((footprint.total() + kMiB - 1) / kMiB) + " MB)";
        if (no_memory) *no_memory = true;
        return nullptr;
    }
    return open_unchecked(settings, error, no_memory);
}

std::unique_ptr<VideoCodec> VideoCodec::open_unchecked(const CodecSettings &settings, std::string *error,
                                                       bool *no_memory) {
    bool ignored = false;
    if (!no_memory) no_memory = &ignored;
    *no_memory = false;
    CodecContextPtr context = configured_context(settings, error, no_memory);
    if (!context) return nullptr;
    std::unique_ptr<VideoCodec> codec(new VideoCodec(settings));
    codec->pixel_format_ = context->pix_fmt;
    codec->context_ = std::move(context);
    codec->picture_.reset(av_frame_alloc());
    codec->converted_.reset(av_frame_alloc());
    codec->packet_.reset(av_packet_alloc());
    if (!codec->picture_ || !codec->converted_ || !codec->packet_) {
        *error = "out of memory";
        *no_memory = true;
        return nullptr;
    }
    AVCodecContext *ctx = codec->context_.get();
    // A failed open clears the context's codec: its name is taken before.
    const AVCodec *encoder = ctx->codec;
    if (const int ret = avcodec_open2(ctx, encoder, nullptr); ret < 0) {
        *error = std::string(encoder->name) + " does not open at " + std::to_string(settings.width) + "x" +
                 std::to_string(settings.height) + ": " + av_error_text(ret);
        *no_memory = ret == AVERROR(ENOMEM);
        return nullptr;
    }
    // A codec that does not take the camera's layout gets its conversion target now, its pages written
    // once, rather than while the first picture waits for it.
    if (codec->pixel_format_ != AV_PIX_FMT_NV12) {
        if (!codec->make_conversion_target(error)) {
            *no_memory = true;  // at a size the codec took, the buffer's allocation is all that can fail
            return nullptr;
        }
        AVBufferRef *buffer = codec->converted_->buf[0];
        std::memset(buffer->data, 0, buffer->size);
    }
    return codec;
}

bool VideoCodec::make_conversion_target(std::string *error) {
    AVFrame *out = converted_.get();
    out->format = pixel_format_;
    out->width = static_cast<int>(settings_.width);
    out->height = static_cast<int>(settings_.height);
    if (const int ret = av_frame_get_buffer(out, 0); ret < 0) {
        *error = "no picture buffer: " + av_error_text(ret);
        return false;
    }
    return true;
}

bool convert_layout(const uint8_t *const src[3], const int src_stride[3], int src_format, AVFrame *out) {
    const int w = out->width, h = out->height;
    const bool planar_in = src_format == AV_PIX_FMT_YUV420P;
    if (!planar_in && src_format != AV_PIX_FMT_NV12) return false;
    switch (out->format) {
        case AV_PIX_FMT_NV12:
            if (!planar_in) return false;
            return libyuv::I420ToNV12(src[0], src_stride[0], src[1], src_stride[1], src[2], src_stride[2], out->data[0],
                                      out->linesize[0], out->data[1], out->linesize[1], w, h) == 0;
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: {
            const int ok = planar_in ? libyuv::I420Copy(src[0], src_stride[0], src[1], src_stride[1], src[2],
                                                        src_stride[2], out->data[0], out->linesize[0], out->data[1],
                                                        out->linesize[1], out->data[2], out->linesize[2], w, h)
                                     : libyuv::NV12ToI420(src[0], src_stride[0], src[1], src_stride[1], out->data[0],
                                                          out->linesize[0], out->data[1], out->linesize[1],
                                                          out->data[2], out->linesize[2], w, h);
            if (ok != 0) return false;
            if (out->format == AV_PIX_FMT_YUVJ420P) {
                const int cw = (w + 1) / 2, ch = (h + 1) / 2;
                stretch_plane(out->data[0], out->linesize[0], w, h, kLumaStretch);
                stretch_plane(out->data[1], out->linesize[1], cw, ch, kChromaStretch);
                stretch_plane(out->data[2], out->linesize[2], cw, ch, kChromaStretch);
            }
            return true;
        }
        default:
            return false;
    }
}

bool VideoCodec::wrap_as_is(const FramePtr &frame, AVFrame *picture) const {
    if (frame->width != settings_.width || frame->height != settings_.height ||
        av_format_of(frame->pixel_format) != pixel_format_) {
        return false;
    }
    auto *keep = new FramePtr(frame);
    picture->buf[0] = av_buffer_create(frame->block->data(), frame->block->size(), release_wrapped_frame, keep,
                                       AV_BUFFER_FLAG_READONLY);
    if (!picture->buf[0]) {
        delete keep;
        return false;
    }
    picture->format = pixel_format_;
    picture->width = static_cast<int>(frame->width);
    picture->height = static_cast<int>(frame->height);
    for (uint32_t i = 0; i < frame->plane_count && i < 3; ++i) {
        picture->data[i] = frame->block->data() + frame->offset[i];
        picture->linesize[i] = static_cast<int>(frame->stride[i]);
    }
    return true;
}

bool VideoCodec::convert(const Frame &frame, std::string *error) {
    AVFrame *out = converted_.get();
    if (!out->buf[0] && !make_conversion_target(error)) return false;
    // The codec may still hold the previous picture: write into a buffer of our own.
    if (const int ret = av_frame_make_writable(out); ret < 0) {
        *error = "no picture buffer: " + av_error_text(ret);
        return false;
    }
    const uint8_t *src[4] = {};
    int src_stride[4] = {};
    for (uint32_t i = 0; i < frame.plane_count && i < 3; ++i) {
        src[i] = frame.plane(static_cast<int>(i));
        src_stride[i] = static_cast<int>(frame.stride[i]);
    }
    if (frame.width == settings_.width && frame.height == settings_.height &&
        convert_layout(src, src_stride, av_format_of(frame.pixel_format), out)) {
        return true;
    }
    scaler_.reset(sws_getCachedContext(scaler_.release(), static_cast<int>(frame.width), static_cast<int>(frame.height),
                                       av_format_of(frame.pixel_format), out->width, out->height,
                                       static_cast<AVPixelFormat>(pixel_format_), SWS_BILINEAR, nullptr, nullptr,
                                       nullptr));
    if (!scaler_) {
        *error = "no scaler from " + std::to_string(frame.width) + "x" + std::to_string(frame.height);
        return false;
    }
    sws_scale(scaler_.get(), src, src_stride, 0, static_cast<int>(frame.height), out->data, out->linesize);
    return true;
}

// A codec library need not survive a picture it failed (libx264 goes on with what it could not
// allocate, and crashes at the next picture): after a failure its context is closed, and the next
// picture opens a new one, which starts with a key frame.
bool VideoCodec::reopen(std::string *error) {
    // Through the same check of the footprint as the first open.
    std::unique_ptr<VideoCodec> fresh = open(settings_, error);
    if (!fresh) return false;
    context_ = std::move(fresh->context_);
    lost_ += capture_times_.size();
    capture_times_.clear();
    return true;
}

bool VideoCodec::encode(const FramePtr &frame, bool force_key, const std::function<void(const EncodedPicture &)> &out,
                        std::string *error) {
    if (!context_ && !reopen(error)) return false;
    AVFrame *picture = picture_.get();
    if (!wrap_as_is(frame, picture)) {
        if (!convert(*frame, error)) return false;
        if (const int ret = av_frame_ref(picture, converted_.get()); ret < 0) {
            *error = "no picture reference: " + av_error_text(ret);
            return false;
        }
    }
    const int64_t pts = next_pts_++;
    picture->pts = pts;
    picture->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    capture_times_[pts] = {frame->pts_us, frame->journey, frame->sequence};
    const int ret = avcodec_send_frame(context_.get(), picture);
    av_frame_unref(picture);
    if (ret < 0) {
        capture_times_.erase(pts);
        *error = "the codec refused a picture: " + av_error_text(ret);
        context_.reset();
        return false;
    }
    if (!drain(out, error)) {
        // This picture is the caller's to count; any earlier one still held is lost with the codec.
        capture_times_.erase(pts);
        context_.reset();
        return false;
    }
    return true;
}

bool VideoCodec::drain(const std::function<void(const EncodedPicture &)> &out, std::string *error) {
    AVPacket *packet = packet_.get();
    for (;;) {
        const int ret = avcodec_receive_packet(context_.get(), packet);
        if (ret == AVERROR(EAGAIN)) return true;
        if (ret < 0) {
            *error = "the codec failed: " + av_error_text(ret);
            return false;
        }
        EncodedPicture picture;
        picture.data = packet->data;
        picture.size = static_cast<size_t>(packet->size);
        picture.key_frame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (const auto it = capture_times_.find(packet->pts); it != capture_times_.end()) {
            picture.capture_us = it->second.capture_us;
            picture.journey = it->second.journey;
            picture.sequence = it->second.sequence;
            // Earlier pictures still held were skipped: none of them will come.
            lost_ += static_cast<uint64_t>(std::distance(capture_times_.begin(), it));
            capture_times_.erase(capture_times_.begin(), std::next(it));
        }
        out(picture);
        av_packet_unref(packet);
    }
}

}  // namespace kestrum
