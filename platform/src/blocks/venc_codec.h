// One codec instance of an encoder channel: libavcodec at low latency (no B-frames, no look-ahead),
// one picture in, its encoded bytes out at once. H.264 through libx264, H.265 through libx265,
// MJPEG through libavcodec's own JPEG encoder. H.264 and H.265 come out as Annex-B with the
// parameter sets in front of every key frame, so a stream stays decodable from any key frame and
// across a reopen at another size.
#pragma once

#include "frame.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kestrum {

struct CodecSettings {
    int32_t codec_type = 0;  // CODEC_H264, CODEC_H265 or CODEC_MJPEG
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t profile = 0;  // 0, 66, 77 or 100 (H.264 only)
    int32_t rc_mode = 0;  // KESTRUM_RC_CBR or KESTRUM_RC_VBR
    int32_t gop = 0;
    int32_t bit_rate_kbps = 0;
    int32_t frame_rate = 30;  // pictures per second the rate control plans for
    int32_t de_breath = 0;    // 0: off; 1..35: key frames' quantiser drawn toward the other pictures'

    bool operator==(const CodecSettings &) const = default;
};

struct CodecContextDeleter {
    void operator()(AVCodecContext *p) const;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// A codec context set up as every encoder channel opens its codec (encoder, picture layout,
// low-latency and rate-control options), not yet opened; null with `error` set (and `no_memory`, when
// given, when memory failed). The bench's bare encoder opens the same one, so that both encode with
// the same settings.
CodecContextPtr configured_context(const CodecSettings &settings, std::string *error, bool *no_memory = nullptr);

// The address space a codec of these settings takes from its open to its steady state (the first
// pictures allocate much of it): its heap, and the stacks of the worker threads it starts with an
// allocator arena for each (reserved address space, committed only as used). The figures come from
// a measured table per codec (bench_codec_footprint).
struct CodecFootprint {
    uint64_t heap = 0;
    uint64_t threads = 0;  // worker threads the codec starts
    uint64_t stack = 0;    // each thread's stack and guard page
    uint64_t arena = 0;    // each thread's allocator arena

    // One arena more: the thread that feeds the codec allocates in one of its own (and a new arena
    // is first mapped at twice its size, to align it).
    uint64_t total() const { return heap + threads * (stack + arena) + arena; }
};
CodecFootprint codec_footprint(const CodecSettings &settings);

// Converts a picture into another 4:2:0 layout of the same size, as an encoder channel does for a codec
// that does not take the camera's layout: NV12 and planar are split or merged (libyuv), and for JPEG,
// whose pictures are full range, the video range of the camera (16-235, chroma 16-240) is stretched
// to 0-255. `src_format` and the format of `out` are AVPixelFormat values; `out` has its size and
// planes. False when the two layouts are not such a pair. The bench's bare encoder converts with it.
bool convert_layout(const uint8_t *const src[3], const int src_stride[3], int src_format, AVFrame *out);

// The bytes of one encoded picture, valid during the call that hands them over.
struct EncodedPicture {
    const uint8_t *data = nullptr;
    size_t size = 0;
    int64_t capture_us = 0;  // the capture time of the picture it encodes
    uint64_t journey = 0;    // and that picture's journey and frame number (frame.h)
    uint32_t sequence = 0;
    bool key_frame = false;
};

class VideoCodec {
public:
    // The codec ready to take pictures, or null with `error` set; `no_memory` (when given) tells
    // whether memory was what failed. A codec is opened only when its whole footprint can be mapped
    // at that moment: libx265 does not check its own allocations, and waits forever for a worker
    // thread that could not start.
    static std::unique_ptr<VideoCodec> open(const CodecSettings &settings, std::string *error,
                                            bool *no_memory = nullptr);
    // The same open without that check, for the footprint's measurement only.
    static std::unique_ptr<VideoCodec> open_unchecked(const CodecSettings &settings, std::string *error,
                                                      bool *no_memory = nullptr);
    ~VideoCodec();
    VideoCodec(const VideoCodec &) = delete;
    VideoCodec &operator=(const VideoCodec &) = delete;

    const CodecSettings &settings() const { return settings_; }

    // Encodes one picture; a picture of another size or layout is scaled and converted to the
    // codec's first. `force_key` makes it a key frame. Hands every encoded unit to `out`; false
    // with `error` set when the codec fails. A codec library whose call failed may be left unable
    // to encode (libx264 then crashes at its next picture): the next picture goes to a new codec
    // of the same settings, opened as any other once the failed one's memory is back.
    bool encode(const FramePtr &frame, bool force_key, const std::function<void(const EncodedPicture &)> &out,
                std::string *error);

    // Pictures taken and not yet handed out encoded.
    size_t holding() const { return capture_times_.size(); }
    // Pictures taken earlier that never came out: skipped by the codec, or held by one that failed.
    uint64_t lost() const { return lost_; }

private:
    struct Deleters {
        void operator()(AVFrame *p) const;
        void operator()(AVPacket *p) const;
        void operator()(SwsContext *p) const;
    };

    explicit VideoCodec(const CodecSettings &settings);
    bool wrap_as_is(const FramePtr &frame, AVFrame *picture) const;
    bool make_conversion_target(std::string *error);
    bool convert(const Frame &frame, std::string *error);
    bool drain(const std::function<void(const EncodedPicture &)> &out, std::string *error);
    bool reopen(std::string *error);

    CodecSettings settings_;
    int pixel_format_ = 0;  // AVPixelFormat of the pictures the codec takes
    CodecContextPtr context_;
    std::unique_ptr<AVFrame, Deleters> picture_;    // a picture wrapped or converted for the codec
    std::unique_ptr<AVFrame, Deleters> converted_;  // conversion target, reused
    std::unique_ptr<AVPacket, Deleters> packet_;
    std::unique_ptr<SwsContext, Deleters> scaler_;
    int64_t next_pts_ = 0;
    // What the codec's pictures were, until encoded: capture time, journey and frame number by pts.
    struct Captured {
        int64_t capture_us;
        uint64_t journey;
        uint32_t sequence;
    };
    std::map<int64_t, Captured> capture_times_;
    uint64_t lost_ = 0;
};

}  // namespace kestrum
