// Video encoder: channels 0 to 3. A receiving channel takes the frames bound into it through a
// bounded input queue, and its own thread encodes them one by one into streams of one pack each;
// the program takes the streams with GetStream and gives them back with ReleaseStream.
#pragma once

#include "bounded_queue.h"
#include "flow_counters.h"
#include "frame.h"
#include "lost_frames.h"
#include "module.h"
#include "venc_codec.h"

#include <kestrum/kestrum_venc.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrum {

class Platform;

class VencModule : public Module {
public:
    static constexpr int32_t kModuleId = MOD_ID_VENC;

    explicit VencModule(Platform &platform);
    ~VencModule() override;

    int32_t create_channel(int32_t chn, const EncoderChannelAttr *attr);
    int32_t destroy_channel(int32_t chn);
    int32_t start_receiving(int32_t chn, const EncoderRecvParam *param);
    int32_t stop_receiving(int32_t chn);
    int32_t get_stream(int32_t chn, EncoderStream *stream, int32_t wait_ms);
    int32_t release_stream(int32_t chn, const EncoderStream *stream);
    int32_t set_channel_attr(int32_t chn, const EncoderChannelAttr *attr);
    int32_t set_wrap_attr(int32_t chn, const EncoderWrapAttr *attr);
    int32_t set_ref_share_attr(int32_t chn, const RefShareAttr *attr);
    int32_t set_de_breath(int32_t chn, const DeBreathAttr *attr);

    // What the channel holds, for the blocks and tests that need it (null when not created).
    std::optional<EncoderChannelAttr> channel_attr(int32_t chn) const;
    std::optional<EncoderWrapAttr> wrap_attr(int32_t chn) const;
    std::optional<RefShareAttr> ref_share_attr(int32_t chn) const;
    std::optional<DeBreathAttr> de_breath(int32_t chn) const;
    // Pictures the channel lost: dropped from its input queue because it fell behind, or encoded
    // into a pack larger than its stream buffer.
    uint64_t dropped_frames(int32_t chn) const;
    uint64_t dropped_streams(int32_t chn) const;
    // Streams encoded and waiting for GetStream.
    size_t streams_ready(int32_t chn) const;
    // Pictures refused because they came from a camera wrap buffer while the wrap setting is off.
    uint64_t refused_wrap_frames(int32_t chn) const;

    int32_t check_port(const BindPoint &port, PortRole role) const override;
    void receive(const BindPoint &port, const FramePtr &frame, WhenFull when_full, std::stop_token stop) override;
    void stop() override;
    void summarize(std::vector<ChannelSummary> &out) const override;
    void mark_started() override;
    void describe(PipelineGraph &graph) const override;
    void list_unreleased(std::vector<std::string> &out) const override;

private:
    // One encoded picture: its pack's bytes in a memory block, lent to the program between
    // GetStream and ReleaseStream.
    struct Stream {
        BlockPtr block;
        uint32_t length = 0;
        int64_t pts_us = 0;
        bool key_frame = false;
        uint32_t width = 0;
        uint32_t height = 0;
        int32_t seq = 0;
        uint64_t journey = 0;  // of the frame it encodes (frame.h)
        uint32_t frame_sequence = 0;
    };

    struct Channel {
        explicit Channel(int32_t channel_id) : id(channel_id) {
            input.name_for_timeline("VENC channel " + std::to_string(id));
            ready.name_for_timeline("VENC channel " + std::to_string(id) + " streams");
        }
        const int32_t id;
        mutable std::mutex mutex;  // guards the members up to `codec_mutex`
        bool created = false;
        uint64_t generation = 0;  // raised at each creation
        EncoderChannelAttr attr{};
        bool receiving = false;
        int32_t recv_limit = -1;  // pictures to take in this reception; -1: no limit
        int32_t recv_taken = 0;
        int32_t next_seq = 0;
        bool force_key = false;  // the next picture is a key frame (a pack was lost)
        uint64_t dropped_streams = 0;
        std::map<uint32_t, Stream> lent;  // by memory block handle
        EncoderWrapAttr wrap{};
        uint64_t refused_wrap_frames = 0;
        bool refusing_wrap = false;  // the latest picture bound in was refused
        RefShareAttr ref_share{};
        DeBreathAttr de_breath{};
        std::jthread encoder;

        mutable std::mutex codec_mutex;  // the codec is used by the encoder thread and replaced by SetChnAttr
        std::unique_ptr<VideoCodec> codec;

        BoundedQueue<FramePtr> input;
        BoundedQueue<Stream> ready;
        FlowCounters flow;  // over the platform's life: frames in, streams handed out
        LostFrames lost;    // pictures the codec failed, or memory ran out for
        // Over the platform's life, for the summary (guarded by `mutex`): drops other than the input
        // queue's and `lost`'s, and what was still on its way at exit.
        Drops drops;
        uint64_t stopped = 0;           // on their way when the reception stopped or the channel went
        uint64_t arriving_at_exit = 0;  // turned away by the input queue as it closed
        uint64_t queued_at_exit = 0;
        uint64_t encoding_at_exit = 0;  // taken by the encoder thread, not yet in `ready`
        uint64_t in_codec_at_exit = 0;
        uint64_t ready_at_exit = 0;
    };

    int32_t check_channel(int32_t chn) const;
    Channel &channel(int32_t chn) const { return *channels_[static_cast<size_t>(chn)]; }
    // What the channel dropped, and why, as the summary counts it.
    static Drops drops(const Channel &ch);
    // `frames` the channel took in that went nowhere as the reception, the channel or the platform
    // stopped (`at_exit`, guarded by the channel's mutex as the counts).
    void count_let_go(Channel &ch, uint64_t frames, uint64_t Channel::*at_exit) const;
    // Pictures a codec that goes away still held.
    static void count_codec_gone(Channel &ch, const VideoCodec &codec);
    CodecSettings codec_settings(const EncoderChannelAttr &attr, const DeBreathAttr &de_breath) const;
    // A new codec in *codec, or a status when it cannot open (logged in the name of `call`): the
    // no-memory status when memory for it is short, as the codec's whole footprint is checked first.
    int32_t opened_codec(int32_t chn, const CodecSettings &settings, const char *call,
                         std::unique_ptr<VideoCodec> *codec) const;
    // A new codec in *codec when `settings` differ from those of the channel's codec; a status when
    // it cannot open (logged in the name of `call`).
    int32_t reopened_codec(Channel &ch, const CodecSettings &settings, const char *call,
                           std::unique_ptr<VideoCodec> *codec) const;
    std::jthread take_encoder_thread(Channel &ch);
    void encoder_loop(std::stop_token stop, Channel &ch);
    void encode_one(std::stop_token stop, Channel &ch, const FramePtr &frame);
    // The pack of one encoded picture in a memory block of its own, or nothing when it is larger
    // than the channel's stream buffer or memory ran out.
    std::optional<Stream> pack_stream(Channel &ch, const EncodedPicture &picture, const CodecSettings &settings);
    // What the timeline says of a stream: the frame it encodes, at the stream's picture size.
    static JourneyMark stream_mark(const Stream &s) { return {s.journey, s.frame_sequence, s.width, s.height}; }
    bool fed(const Channel &ch) const;

    Platform &platform_;
    std::array<std::unique_ptr<Channel>, KESTRUM_VENC_MAX_CHN> channels_;
};

}  // namespace kestrum
