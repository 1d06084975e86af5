/*
 * Turns pictures into encoded streams on a fixed set of numbered channels and puts a C interface
 * in front of them. Frames enter through receive into a channel's input queue, one encoder thread
 * per reception takes them through the codec, and the packed streams wait in the ready queue until
 * get_stream lends them out and release_stream takes them back. A channel is created, then
 * started, and must be stopped with its streams returned before it is destroyed. Two locks guard a
 * channel: codec_mutex for the codec, mutex for the rest; where both are held, codec_mutex is
 * taken first.
 */
#include "venc.h"

#include "lent_entry.h"
#include "log.h"
#include "out_of_memory.h"
#include "pipeline_graph.h"
#include "platform.h"
#include "record_check.h"
#include "runtime.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrum {
namespace {

constexpr int32_t kMinSide = 16;
constexpr int32_t kMaxSide = 8192;
constexpr int32_t kDefaultStreamDepth = 2;
constexpr int32_t kMaxStreamDepth = 16;
constexpr size_t kInputDepth = 3;               // pictures waiting for the encoder
constexpr size_t kWrapInputDepth = 1;           // a camera wrap buffer holds one picture in flight
constexpr size_t kMinStreamBuffer = 16 * 1024;  // room for the largest pack of a tiny picture
// A power of two, so rounding a small pack up to it in pack_stream gives exactly this size.
constexpr size_t kMinPackBlock = 4096;
constexpr int kDefaultCodecFrameRate = 30;

int32_t venc_status(int32_t code) {
    return status(MOD_ID_VENC, code);
}

bool is_codec_type(int32_t type) {
    return type == CODEC_H264 || type == CODEC_H265 || type == CODEC_MJPEG;
}

const char *codec_name(int32_t type) {
    switch (type) {
        case CODEC_H264:
            return "H.264";
        case CODEC_H265:
            return "H.265";
        case CODEC_MJPEG:
            return "MJPEG";
        default:
            return "unknown";
    }
}

bool is_profile(int32_t profile) {
    return profile == 0 || profile == 66 || profile == 77 || profile == 100;
}

bool is_switch(int32_t value) {
    return value == 0 || value == 1;
}

// The words a running channel takes from SetChnAttr: picture size, line stride, rate control.
RecordCheck &check_picture_and_rate(RecordCheck &check, const EncoderChannelAttr &a, int32_t max_width,
                                    int32_t max_height) {
    // Odd sides are refused along with those out of range: 1080 passes, 1081 and 14 do not.
    const auto side_ok = [](int32_t v) { return v >= kMinSide && v <= kMaxSide && v % 2 == 0; };
    // A maximum of 0 means that the channel has none.
    const auto fits = [](int32_t side, int32_t max) { return max == 0 || side <= max; };
    const auto stride_ok = [](int32_t stride, int32_t side) { return stride == 0 || stride >= side; };
    // Each side is tested twice, first against the encoder's own limits and then against the
    // channel's maximum, so that the message names the rule that was broken. The strides are
    // measured against the new width and height of the same record, not against those the channel
    // has now.
    return check.in_range("width", a.width, side_ok(a.width), "an even number from %d to %d", kMinSide, kMaxSide)
        .in_range("height", a.height, side_ok(a.height), "an even number from %d to %d", kMinSide, kMaxSide)
        .in_range("width", a.width, fits(a.width, max_width), "at most the channel's max_width, %d", max_width)
        .in_range("height", a.height, fits(a.height, max_height), "at most the channel's max_height, %d", max_height)
        .in_range("vir_width", a.vir_width, stride_ok(a.vir_width, a.width), "0 (the width) or at least the width")
        .in_range("vir_height", a.vir_height, stride_ok(a.vir_height, a.height),
                  "0 (the height) or at least the height")
        .in_range("rc_mode", a.rc_mode, a.rc_mode == KESTRUM_RC_CBR || a.rc_mode == KESTRUM_RC_VBR,
                  "%d (constant bit rate) or %d (variable)", KESTRUM_RC_CBR, KESTRUM_RC_VBR)
        .in_range("gop", a.gop, a.gop >= 1 && a.gop <= 1000, "1 to 1000")
        .in_range("bit_rate_kbps", a.bit_rate_kbps, a.bit_rate_kbps >= 16 && a.bit_rate_kbps <= 200000, "16 to 200000");
}

// Creation checks every field, also those that stay fixed for the channel's life, and then shares
// the checks of picture and rate with SetChnAttr. The maxima come from the record itself here,
// while SetChnAttr uses the ones stored at creation.
int32_t check_creation_attr(const EncoderChannelAttr &a) {
    RecordCheck check("QM_MPI_VENC_CreateChn", "EncoderChannelAttr", MOD_ID_VENC);
    check
        .supported("codec_type", a.codec_type, is_codec_type(a.codec_type), "%d (H.264), %d (H.265) or %d (MJPEG)",
                   CODEC_H264, CODEC_H265, CODEC_MJPEG)
        .supported("input_compress_mode", a.input_compress_mode, a.input_compress_mode == 0, "0 (uncompressed)")
        .supported("profile", a.profile, is_profile(a.profile), "0, 66, 77 or 100")
        .in_range("max_width", a.max_width, a.max_width >= 0, "0 (no maximum) or more")
        .in_range("max_height", a.max_height, a.max_height >= 0, "0 (no maximum) or more")
        .in_range("buffer_size", a.buffer_size, a.buffer_size >= 0, "0 (width x height x 3 / 2) or more")
        .in_range("stream_depth", a.stream_depth, a.stream_depth >= 0 && a.stream_depth <= kMaxStreamDepth,
                  "0 (the default, %d) to %d", kDefaultStreamDepth, kMaxStreamDepth)
        .in_range("wrap_input", a.wrap_input, is_switch(a.wrap_input), "0 or 1");
    return check_picture_and_rate(check, a, a.max_width, a.max_height).status();
}

// Closes a codec that a new one replaced and hands its memory back to the system. The allocator
// would keep it for itself: after a few size changes the heap stays at the size of the largest
// pictures encoded so far (tens of megabytes in a run of cam_encode_resize).
void close_replaced_codec(std::unique_ptr<VideoCodec> codec) {
    codec.reset();
#ifdef __GLIBC__
    // malloc_trim exists only in glibc, hence the condition around it.
    malloc_trim(0);
#endif
}

// The largest pack a channel accepts, not memory set aside for it. Without a buffer_size it is the
// size of an uncompressed 4:2:0 picture: 1920 x 1080 gives 3110400 bytes, while 64 x 64 gives 6144
// and is raised to 16384. The product is formed in size_t.
size_t stream_buffer_size(const EncoderChannelAttr &a) {
    const size_t size = a.buffer_size ? static_cast<size_t>(a.buffer_size)
                                      : static_cast<size_t>(a.width) * static_cast<size_t>(a.height) * 3 / 2;
    return std::max(size, kMinStreamBuffer);
}

}  // namespace

// All channel objects are made here and stay in place, so references to them and their locks hold
// while channels are created and destroyed. The input queues begin closed, and only
// start_receiving opens them.
VencModule::VencModule(Platform &platform) : platform_(platform) {
    for (int32_t i = 0; i < KESTRUM_VENC_MAX_CHN; ++i) {
        channels_[static_cast<size_t>(i)] = std::make_unique<Channel>(i);
        channels_[static_cast<size_t>(i)]->input.set_capacity(kInputDepth);
        channels_[static_cast<size_t>(i)]->input.close();
    }
}

// Joins the encoder threads before the channels they refer to are destroyed.
VencModule::~VencModule() {
    stop();
}

int32_t VencModule::check_channel(int32_t chn) const {
    return chn >= 0 && chn < KESTRUM_VENC_MAX_CHN ? kOk : venc_status(ERR_CODE_INVALID_CHNID);
}

// Gathers everything the codec is opened with. reopened_codec compares this record with the
// running codec's, so a field added here also makes a change of that field open a new codec.
// Strides and buffer size are left out, and changing them keeps the codec.
CodecSettings VencModule::codec_settings(const EncoderChannelAttr &attr, const DeBreathAttr &de_breath) const {
    CodecSettings s;
    s.codec_type = attr.codec_type;
    s.width = static_cast<uint32_t>(attr.width);
    s.height = static_cast<uint32_t>(attr.height);
    s.profile = attr.profile;
    s.rc_mode = attr.rc_mode;
    s.gop = attr.gop;
    s.bit_rate_kbps = attr.bit_rate_kbps;
    const int fps = platform_.settings().fps;
    // A platform without a positive frame rate setting gets 30.
    s.frame_rate = fps > 0 ? fps : kDefaultCodecFrameRate;
    // Every JPEG picture stands alone: there is no key-frame pulse to even out.
    s.de_breath = de_breath.enable && attr.codec_type != CODEC_MJPEG ? de_breath.strength : 0;
    return s;
}

// Success has two outcomes: `*codec` holds a new codec, or it is left as it was because the
// running one already has these settings. Callers pass in an empty pointer and test it afterwards.
int32_t VencModule::reopened_codec(Channel &ch, const CodecSettings &settings, const char *call,
                                   std::unique_ptr<VideoCodec> *codec) const {
    {
        std::lock_guard codec_lock(ch.codec_mutex);
        if (ch.codec && ch.codec->settings() == settings) return kOk;
    }
    // Opened with no lock held, so the encoder goes on with the old codec meanwhile. The caller
    // swaps the new one in under both locks.
    return opened_codec(ch.id, settings, call, codec);
}

// Tells lack of memory from settings the codec library refuses, logs the reason, and gives each
// its own status. On failure `*codec` is null.
int32_t VencModule::opened_codec(int32_t chn, const CodecSettings &settings, const char *call,
                                 std::unique_ptr<VideoCodec> *codec) const {
    std::string error;
    bool no_memory = false;
    *codec = VideoCodec::open(settings, &error, &no_memory);
    if (*codec) return kOk;
    if (no_memory) {
        platform_log(2, call, "VENC channel %d: %s", chn, error.c_str());
        return venc_status(ERR_CODE_NOMEM);
    }
    platform_log(2, call, "channel %d: %s", chn, error.c_str());
    return venc_status(ERR_CODE_NOT_SUPPORT);
}

std::jthread VencModule::take_encoder_thread(Channel &ch) {
    std::lock_guard lock(ch.mutex);
    return std::move(ch.encoder);
}

// The codec is opened between two looks at the channel's state, because opening may take a while
// and is done without its locks. Nothing in the channel changes until the codec is there, so a
// failure leaves the number free.
int32_t VencModule::create_channel(int32_t chn, const EncoderChannelAttr *attr) {
    if (int32_t st = check_channel(chn)) return st;
    if (!attr) return venc_status(ERR_CODE_NULL_PTR);
    if (int32_t st = check_creation_attr(*attr)) return st;
    Channel &ch = channel(chn);
    {
        std::lock_guard lock(ch.mutex);
        if (ch.created) return venc_status(ERR_CODE_EXIST);
    }
    std::unique_ptr<VideoCodec> codec;
    if (int32_t st = opened_codec(chn, codec_settings(*attr, DeBreathAttr{}), "QM_MPI_VENC_CreateChn", &codec)) {
        return st;
    }
    std::lock_guard codec_lock(ch.codec_mutex);
    std::lock_guard lock(ch.mutex);
    // Another thread may have created the same channel while the codec was being opened; this call
    // then loses, and its codec is closed on return.
    if (ch.created) return venc_status(ERR_CODE_EXIST);
    ch.created = true;
    // Tells this channel from an earlier one of the same number. Calls that let go of the lock
    // midway compare it afterwards to notice a destroy and a new create in between.
    ++ch.generation;
    ch.attr = *attr;
    ch.receiving = false;
    // -1 means no limit on the number of pictures.
    ch.recv_limit = -1;
    ch.recv_taken = 0;
    ch.next_seq = 0;
    ch.force_key = false;
    ch.dropped_streams = 0;
    ch.refused_wrap_frames = 0;
    ch.wrap = {};
    ch.ref_share = {};
    ch.de_breath = {};
    ch.codec = std::move(codec);
    ch.ready.set_capacity(static_cast<size_t>(attr->stream_depth ? attr->stream_depth : kDefaultStreamDepth));
    // Destroying a channel closes this queue, so a number used again needs it open before its
    // first stream.
    ch.ready.reopen();
    return kOk;
}

// Refused while the channel receives or while the program still holds a stream. A reception that
// ended by its own count is no obstacle, and its thread is ended here.
int32_t VencModule::destroy_channel(int32_t chn) {
    if (int32_t st = check_channel(chn)) return st;
    Channel &ch = channel(chn);
    std::jthread ended_reception;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        if (ch.receiving) return venc_status(ERR_CODE_NOT_PERM);
        if (!ch.lent.empty()) return venc_status(ERR_CODE_BUSY);
        // Cleared before the lock is let go, so that calls arriving during the rest of the
        // teardown find no channel.
        ch.created = false;
        ended_reception = std::move(ch.encoder);
    }
    // The last thread may still be waiting to hand on a stream, and it needs the channel's lock to
    // count what it could not deliver. So it is told to stop and joined with no lock held.
    ended_reception.request_stop();
    const size_t left = ch.input.close() + ch.ready.close();
    if (ended_reception.joinable()) ended_reception.join();
    std::unique_ptr<VideoCodec> codec;
    {
        std::lock_guard codec_lock(ch.codec_mutex);
        // Taken out under the lock but closed on return, after the locks are released, since
        // `codec` was declared before them.
        codec = std::move(ch.codec);
    }
    std::lock_guard lock(ch.mutex);
    // Pictures and streams that were still queued count as let go, so that the channel's totals
    // still add up.
    ch.stopped += left;
    if (codec) count_codec_gone(ch, *codec);
    return kOk;
}

// Starts the encoder thread for a number of pictures, or without limit. A thread left from a
// reception that ended by its count is joined first, with the lock released, because that thread
// may need it to finish.
int32_t VencModule::start_receiving(int32_t chn, const EncoderRecvParam *param) {
    if (int32_t st = check_channel(chn)) return st;
    if (!param) return venc_status(ERR_CODE_NULL_PTR);
    Channel &ch = channel(chn);
    std::jthread ended_reception;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        if (ch.receiving) return venc_status(ERR_CODE_EXIST);
        ended_reception = std::move(ch.encoder);
    }
    // The thread of a reception that ended by its count has left its loop, or is handing on its last stream.
    ended_reception.request_stop();
    if (ended_reception.joinable()) ended_reception.join();

    // The lock was open during the join, so the state is looked at again.
    std::lock_guard lock(ch.mutex);
    if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
    // A start on another thread may have put a new encoder here, even one whose count has already
    // run out. Assigning over a joinable jthread would join it under the lock it needs, and
    // neither would get any further.
    if (ch.receiving || ch.encoder.joinable()) return venc_status(ERR_CODE_EXIST);
    // Any negative count becomes -1, without limit. With 0 the call succeeds but starts no thread
    // and leaves the channel not receiving; with 5 the reception ends itself after five pictures.
    const int32_t limit = param->recv_frame_count < 0 ? -1 : param->recv_frame_count;
    if (limit != 0) {
        // In wrap mode the encoder reads each picture from the camera's wrap buffer while the camera
        // writes it: nothing waits in between, and a picture the encoder is not ready for is lost.
        ch.input.set_capacity(ch.wrap.enable ? kWrapInputDepth : kInputDepth);
        ch.input.reopen();
        // Should the thread not start, the channel stays as it was. It waits for the channel's lock,
        // held here, before it takes a picture.
        try {
            ch.encoder = start_thread({"VENC channel", ch.id, "encoder thread"},
                                      [this, &ch](std::stop_token stop) { encoder_loop(stop, ch); });
        } catch (...) {
            ch.input.close();
            throw;
        }
    }
    ch.recv_limit = limit;
    ch.recv_taken = 0;
    // Lets the warning about refused wrap pictures appear once more in the new reception.
    ch.refusing_wrap = false;
    ch.receiving = limit != 0;
    return kOk;
}

// Succeeds also on a channel that is not receiving. When it returns, the encoder thread has ended;
// the codec stays open for the next start.
int32_t VencModule::stop_receiving(int32_t chn) {
    if (int32_t st = check_channel(chn)) return st;
    Channel &ch = channel(chn);
    std::jthread encoder;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        // A picture the thread has already taken from the queue but not begun sees this in
        // encode_one and is counted as let go.
        ch.receiving = false;
        encoder = std::move(ch.encoder);
    }
    // Streams already encoded stay ready for GetStream.
    count_let_go(ch, ch.input.close(), &Channel::queued_at_exit);
    // The stop request also reaches a thread waiting on a full stream queue, which would otherwise
    // hold up the join until the program fetched a stream. The lock must be free here, because
    // encode_one takes it.
    encoder.request_stop();
    if (encoder.joinable()) encoder.join();
    return kOk;
}

// Tells get_stream's wait whether a stream can still be expected: the channel must be receiving
// and not refusing its pictures, and have either a picture queued or a source that is itself fed.
// The lock is released before the platform is asked about the source.
bool VencModule::fed(const Channel &ch) const {
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.receiving || ch.refusing_wrap) return false;
    }
    return ch.input.size() > 0 || platform_.is_fed({MOD_ID_VENC, 0, ch.id});
}

int32_t VencModule::get_stream(int32_t chn, EncoderStream *stream, int32_t wait_ms) {
    if (int32_t st = check_channel(chn)) return st;
    if (!stream || !stream->pack) return venc_status(ERR_CODE_NULL_PTR);
    if (wait_ms < KESTRUM_WAIT_FOREVER) return venc_status(ERR_CODE_ILLEGAL_PARAM);
    Channel &ch = channel(chn);
    // Noted before the wait, during which the channel may be destroyed and created again.
    uint64_t generation = 0;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        generation = ch.generation;
    }
    // Obtained before a stream is taken, so that if this throws, no stream has left the queue.
    auto entry = spare_entry<decltype(ch.lent)>();
    std::optional<Stream> got = ch.ready.pop(wait_ms, while_fed([&] { return fed(ch); }));
    if (!got) return venc_status(ERR_CODE_NO_DATA);

    std::lock_guard lock(ch.mutex);
    // The stream popped belongs to a channel that is gone, even if a new one has the same number:
    // with generation 4 noted and 5 found, it is dropped and counted instead of being lent.
    if (!ch.created || ch.generation != generation) {
        ++ch.stopped;  // a stream of the channel before it was destroyed
        return venc_status(ERR_CODE_UNEXIST);
    }
    got->block->lend();
    EncoderPack *pack = stream->pack;
    // The program's record is cleared first, so fields not set below read as zero. Exactly one
    // pack is written for each stream.
    std::memset(pack, 0, sizeof *pack);
    pack->mb_handle = got->block->handle();
    pack->length = got->length;
    pack->pts_us = got->pts_us;
    pack->key_frame = got->key_frame ? 1 : 0;
    pack->width = got->width;
    pack->height = got->height;
    stream->pack_count = 1;
    stream->seq = got->seq;
    ch.flow.count_out(got->pts_us);
    Timeline::note_call(stream_mark(*got), JourneyStep::Next);
    // From here the lent table owns the stream, under the handle the program was given. `got` is
    // not to be used after this line.
    lend_into(ch.lent, std::move(entry), got->block->handle(), std::move(*got));
    return kOk;
}

// Finds the stream by its pack's handle alone; the other fields of the record are not looked at. A
// handle that was never lent by this channel, or has already been released, gives
// ERR_CODE_UNEXIST.
int32_t VencModule::release_stream(int32_t chn, const EncoderStream *stream) {
    if (int32_t st = check_channel(chn)) return st;
    if (!stream || !stream->pack) return venc_status(ERR_CODE_NULL_PTR);
    Channel &ch = channel(chn);
    Stream released;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        const auto it = ch.lent.find(stream->pack->mb_handle);
        if (it == ch.lent.end()) return venc_status(ERR_CODE_UNEXIST);
        // Moved out, so that the block is given back and dropped after the channel's lock is
        // released.
        released = std::move(it->second);
        ch.lent.erase(it);
    }
    // Once given back and dropped here, the block's handle no longer resolves.
    released.block->give_back();
    Timeline::note_call(stream_mark(released), JourneyStep::Last);
    return kOk;
}

// Changes a channel while it may be encoding. The new settings are built on a copy, the codec is
// opened without the locks, and both are put in place together, so a failure at any step leaves
// the channel as it was.
int32_t VencModule::set_channel_attr(int32_t chn, const EncoderChannelAttr *attr) {
    if (int32_t st = check_channel(chn)) return st;
    if (!attr) return venc_status(ERR_CODE_NULL_PTR);
    Channel &ch = channel(chn);
    EncoderChannelAttr next{};
    DeBreathAttr de_breath{};
    uint64_t generation = 0;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        next = ch.attr;
        de_breath = ch.de_breath;
        generation = ch.generation;
    }
    // The codec type is the one fixed field whose change is refused. Others, such as profile,
    // buffer_size and stream_depth, are ignored and keep their values from creation.
    if (attr->codec_type != next.codec_type) return venc_status(ERR_CODE_NOT_PERM);
    RecordCheck check("QM_MPI_VENC_SetChnAttr", "EncoderChannelAttr", MOD_ID_VENC);
    if (int32_t st = check_picture_and_rate(check, *attr, next.max_width, next.max_height).status()) return st;
    // Only the fields that check_picture_and_rate has just accepted are copied.
    next.width = attr->width;
    next.height = attr->height;
    next.vir_width = attr->vir_width;
    next.vir_height = attr->vir_height;
    next.rc_mode = attr->rc_mode;
    next.gop = attr->gop;
    next.bit_rate_kbps = attr->bit_rate_kbps;

    // A new codec at the new settings; its first picture is a key frame with new parameter sets.
    std::unique_ptr<VideoCodec> codec;
    if (int32_t st = reopened_codec(ch, codec_settings(next, de_breath), "QM_MPI_VENC_SetChnAttr", &codec)) return st;
    {
        std::lock_guard codec_lock(ch.codec_mutex);
        std::lock_guard lock(ch.mutex);
        // The channel went away or was replaced while the codec was opening. The new codec belongs
        // to nobody and is closed on return.
        if (!ch.created || ch.generation != generation) return venc_status(ERR_CODE_UNEXIST);
        ch.attr = next;
        // Empty when the running codec already fits, for instance when only vir_width changed.
        if (codec) {
            std::swap(ch.codec, codec);  // the old codec goes with `codec`
            // Counted before the old codec is closed, because its figures go with it. It is
            // missing only if the channel had no codec.
            if (codec) count_codec_gone(ch, *codec);
        }
    }
    // Closed after both locks are free, so that neither the encoder nor other callers wait for it.
    if (codec) close_replaced_codec(std::move(codec));
    return kOk;
}

// Stores the setting for later: start_receiving sizes the input queue by it, and receive uses it
// to accept or refuse pictures from a wrap buffer. Switching it off needs no wrap_input.
int32_t VencModule::set_wrap_attr(int32_t chn, const EncoderWrapAttr *attr) {
    if (int32_t st = check_channel(chn)) return st;
    if (!attr) return venc_status(ERR_CODE_NULL_PTR);
    RecordCheck check("QM_MPI_VENC_SetChnBufWrapAttr", "EncoderWrapAttr", MOD_ID_VENC);
    check.in_range("enable", attr->enable, is_switch(attr->enable), "0 or 1")
        .zero("reserved", attr->reserved[0] == 0 && attr->reserved[1] == 0);
    if (check.status()) return check.status();
    Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
    // Set before reception starts, on a channel created to take wrapped input.
    if (ch.receiving || (attr->enable && !ch.attr.wrap_input)) return venc_status(ERR_CODE_NOT_PERM);
    ch.wrap = *attr;
    return kOk;
}

int32_t VencModule::set_ref_share_attr(int32_t chn, const RefShareAttr *attr) {
    if (int32_t st = check_channel(chn)) return st;
    if (!attr) return venc_status(ERR_CODE_NULL_PTR);
    RecordCheck check("QM_MPI_VENC_SetChnRefBufShareAttr", "RefShareAttr", MOD_ID_VENC);
    if (check.in_range("enable", attr->enable, is_switch(attr->enable), "0 or 1").status()) return check.status();
    Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
    if (ch.receiving) return venc_status(ERR_CODE_NOT_PERM);
    ch.ref_share = *attr;
    return kOk;
}

// Allowed while the channel receives, unlike the wrap and reference sharing settings.
int32_t VencModule::set_de_breath(int32_t chn, const DeBreathAttr *attr) {
    if (int32_t st = check_channel(chn)) return st;
    if (!attr) return venc_status(ERR_CODE_NULL_PTR);
    RecordCheck check("QM_MPI_VENC_SetDeBreathEffect", "DeBreathAttr", MOD_ID_VENC);
    check.in_range("enable", attr->enable, is_switch(attr->enable), "0 or 1")
        .zero("reserved", attr->reserved == 0)
        .in_range("strength", attr->strength, !attr->enable || (attr->strength >= 1 && attr->strength <= 35),
                  "1 to 35 while enable is 1");
    if (check.status()) return check.status();
    Channel &ch = channel(chn);
    EncoderChannelAttr current{};
    uint64_t generation = 0;
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.created) return venc_status(ERR_CODE_UNEXIST);
        current = ch.attr;
        generation = ch.generation;
    }
    // The codec takes the strength when it opens: a changed one needs a new codec, whose first
    // picture is a key frame.
    std::unique_ptr<VideoCodec> codec;
    // Switching off, or any change on an MJPEG channel, comes to strength 0 in the codec settings.
    // If the codec already runs with that, it is kept and no key frame is caused.
    if (int32_t st = reopened_codec(ch, codec_settings(current, *attr), "QM_MPI_VENC_SetDeBreathEffect", &codec)) {
        return st;
    }
    std::lock_guard codec_lock(ch.codec_mutex);
    std::lock_guard lock(ch.mutex);
    if (!ch.created || ch.generation != generation) return venc_status(ERR_CODE_UNEXIST);
    ch.de_breath = *attr;
    // `codec` was declared before the two locks and so is destroyed after them: the old codec
    // closes once they are released.
    if (codec) {
        std::swap(ch.codec, codec);  // the old codec goes with `codec`
        if (codec) count_codec_gone(ch, *codec);
    }
    return kOk;
}

// This and the three getters below return a copy taken under the lock, or nothing for a number out
// of range or a channel not created.
std::optional<EncoderChannelAttr> VencModule::channel_attr(int32_t chn) const {
    if (check_channel(chn)) return std::nullopt;
    const Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    return ch.created ? std::optional(ch.attr) : std::nullopt;
}

std::optional<EncoderWrapAttr> VencModule::wrap_attr(int32_t chn) const {
    if (check_channel(chn)) return std::nullopt;
    const Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    return ch.created ? std::optional(ch.wrap) : std::nullopt;
}

std::optional<RefShareAttr> VencModule::ref_share_attr(int32_t chn) const {
    if (check_channel(chn)) return std::nullopt;
    const Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    return ch.created ? std::optional(ch.ref_share) : std::nullopt;
}

std::optional<DeBreathAttr> VencModule::de_breath(int32_t chn) const {
    if (check_channel(chn)) return std::nullopt;
    const Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    return ch.created ? std::optional(ch.de_breath) : std::nullopt;
}

// The counts are kept in the channel object, so this answers 0 only for a bad number or when
// nothing was dropped, not because the channel is destroyed.
uint64_t VencModule::dropped_frames(int32_t chn) const {
    return check_channel(chn) ? 0 : channel(chn).input.dropped();
}

uint64_t VencModule::refused_wrap_frames(int32_t chn) const {
    if (check_channel(chn)) return 0;
    const Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    return ch.refused_wrap_frames;
}

size_t VencModule::streams_ready(int32_t chn) const {
    return check_channel(chn) ? 0 : channel(chn).ready.size();
}

uint64_t VencModule::dropped_streams(int32_t chn) const {
    if (check_channel(chn)) return 0;
    const Channel &ch = channel(chn);
    std::lock_guard lock(ch.mutex);
    return ch.dropped_streams;
}

// The encoder can only be the receiving end of a bind. The channel number is checked for range
// only, so a bind may be made before the channel is created.
int32_t VencModule::check_port(const BindPoint &port, PortRole role) const {
    if (role != PortRole::Destination) return venc_status(ERR_CODE_NOT_SUPPORT);
    if (port.dev_id != 0) return venc_status(ERR_CODE_INVALID_DEVID);
    return check_channel(port.chn_id);
}

// Called for each picture that arrives. A channel that is not receiving ignores it without
// counting it; from count_in onwards the picture must end up queued, refused or let go in the
// totals.
void VencModule::receive(const BindPoint &port, const FramePtr &frame, WhenFull when_full, std::stop_token stop) {
    if (port.dev_id != 0 || check_channel(port.chn_id)) return;
    Channel &ch = channel(port.chn_id);
    {
        std::lock_guard lock(ch.mutex);
        if (!ch.receiving) return;
        ch.flow.count_in();
        // A picture in a camera wrap buffer is only ever a band of lines at a time: a channel whose
        // wrap setting is off would read it as a whole picture.
        const bool refused = frame->wrap_lines != 0 && !ch.wrap.enable;
        // Logged at the first refused picture of a run, not at each one. An accepted picture ends
        // the run.
        if (refused && !ch.refusing_wrap) {
            platform_log(2, "VENC",
                         "channel %d: pictures come from a camera wrap buffer of %u lines, and the "
                         "channel's wrap setting is off: they are refused",
                         ch.id, frame->wrap_lines);
        }
        ch.refusing_wrap = refused;
        if (refused) {
            ++ch.refused_wrap_frames;
            ++ch.drops.refused;
            if (Timeline *timeline = kestrum::timeline()) {
                timeline->drop(BlockName("VENC channel", ch.id), "refused", frame->sequence);
            }
            return;
        }
    }
    // Pushed with the lock released: a push that waits for room depends on the encoder thread, and
    // encode_one needs the lock to make progress.
    const bool queued =
        when_full == WhenFull::Wait ? ch.input.push_waiting(frame, stop) : ch.input.push_dropping(frame);
    if (!queued) count_let_go(ch, 1, &Channel::arriving_at_exit);
}

// Takes the channel's lock itself, so callers must not hold it. While the platform stops, the
// frames go to the counter named by the member pointer, otherwise to `stopped`: two pictures
// queued at StopRecvFrame add 2 to `stopped`, but to queued_at_exit during the exit.
void VencModule::count_let_go(Channel &ch, uint64_t frames, uint64_t Channel::*at_exit) const {
    std::lock_guard lock(ch.mutex);
    (platform_.stopping() ? ch.*at_exit : ch.stopped) += frames;
}

// Moves a departing codec's figures into the channel, where drops() goes on reporting them.
// Pictures it had taken but not yet given out become discarded. The caller holds the channel's
// lock.
void VencModule::count_codec_gone(Channel &ch, const VideoCodec &codec) {
    ch.drops.discarded += codec.holding();
    ch.drops.failed += codec.lost();
}

// Ends the receptions channel by channel and notes where the remaining pictures were. For each
// channel the queues are closed before the join, so that a thread waiting on them can finish.
void VencModule::stop() {
    for (auto &ch : channels_) {
        std::jthread encoder;
        {
            std::lock_guard lock(ch->mutex);
            ch->receiving = false;
            encoder = std::move(ch->encoder);
        }
        encoder.request_stop();
        const size_t queued = ch->input.close();
        const size_t ready = ch->ready.close();
        if (encoder.joinable()) encoder.join();
        // Taken after the join, since the thread uses both locks until it ends.
        std::lock_guard codec_lock(ch->codec_mutex);
        std::lock_guard lock(ch->mutex);
        ch->queued_at_exit += queued;
        ch->ready_at_exit += ready;
        // Set rather than added to: the codec stays open here, and a second run, such as the one
        // from the destructor, would count the same pictures twice.
        ch->in_codec_at_exit = ch->codec ? ch->codec->holding() : 0;
    }
}

Drops VencModule::drops(const Channel &ch) {
    Drops drops;
    drops.queue_full = ch.input.dropped();
    drops.out_of_memory = ch.lost.out_of_memory();
    // The total of lost pictures includes those lost for memory, which are reported apart: 5 lost,
    // 2 of them for memory, leaves 3 failed.
    drops.failed = ch.lost.count() - drops.out_of_memory;
    {
        std::lock_guard lock(ch.mutex);
        drops += ch.drops;
    }
    // The codec's own count, which also survives its reopening after a failure.
    const std::unique_lock codec_lock(ch.codec_mutex, std::try_to_lock);
    if (codec_lock && ch.codec) drops.failed += ch.codec->lost();
    return drops;
}

// Reports only channels that have seen a picture, including ones destroyed since.
void VencModule::summarize(std::vector<ChannelSummary> &out) const {
    for (const auto &ch : channels_) {
        if (!ch->flow.used()) continue;
        // Filled in its own scope, because drops() below takes the same lock.
        InFlight in_flight;
        {
            std::lock_guard lock(ch->mutex);
            in_flight.add(ch->stopped, "let go when the reception stopped")
                .add(ch->arriving_at_exit, "arriving")
                .add(ch->queued_at_exit, "queued for the encoder")
                .add(ch->encoding_at_exit, "being encoded")
                .add(ch->in_codec_at_exit, "in the codec")
                .add(ch->ready_at_exit, "ready for GetStream");
        }
        out.push_back(ch->flow.summary("VENC channel " + std::to_string(ch->id),
                                       port_node({MOD_ID_VENC, 0, ch->id}, PortRole::Destination).id, drops(*ch),
                                       in_flight, true));
        // What went out went to the program, by GetStream.
        out.back().frames.to_program = out.back().frames.out;
        out.back().frames.taken = "streams";
    }
}

void VencModule::mark_started() {
    for (const auto &ch : channels_) ch->flow.mark_started(drops(*ch).total());
}

void VencModule::describe(PipelineGraph &graph) const {
    GraphBlock *block = nullptr;
    for (const auto &ch : channels_) {
        std::lock_guard lock(ch->mutex);
        if (!ch->created) continue;
        // Made at the first created channel, so a graph without any has no empty encoder block.
        if (!block) block = &graph.block("venc", "VENC encoder");
        const EncoderChannelAttr &a = ch->attr;
        GraphNode node = port_node({MOD_ID_VENC, 0, ch->id}, PortRole::Destination);
        node.add("codec", codec_name(a.codec_type))
            .add("size", size_text(a.width, a.height))
            .add("rate", std::string(a.rc_mode == KESTRUM_RC_VBR ? "VBR" : "CBR") + " " +
                             std::to_string(a.bit_rate_kbps) + " kbit/s, GOP " + std::to_string(a.gop))
            .add("wrap", ch->wrap.enable ? "on" : "off");
        if (ch->ref_share.enable) node.add("reference sharing", "on");
        if (ch->de_breath.enable) node.add("de-breathing", "strength " + std::to_string(ch->de_breath.strength));
        std::string state = "not receiving";
        if (ch->receiving) {
            state = "receiving";
            // A limit of -1 has no number to show.
            if (ch->recv_limit >= 0) state += " (" + std::to_string(ch->recv_limit) + " pictures)";
        }
        node.add("state", state);
        // The edge needs the node's id, so it is added before the node is moved away.
        graph.edges.push_back({node.id, std::string(kProgramNode), EdgeKind::Program, "GetStream"});
        block->nodes.push_back(std::move(node));
    }
}

void VencModule::list_unreleased(std::vector<std::string> &out) const {
    for (const auto &ch : channels_) {
        std::lock_guard lock(ch->mutex);
        if (!ch->lent.empty()) {
            out.push_back(std::to_string(ch->lent.size()) + " stream(s) of VENC channel " + std::to_string(ch->id));
        }
    }
}

// One run per reception. A picture that fails costs only itself: exceptions are caught inside the
// loop, because one leaving the thread would end the process.
void VencModule::encoder_loop(std::stop_token stop, Channel &ch) {
    // The queue is closed when the reception stops or ends; until then every wait ends with a frame.
    while (!stop.stop_requested()) {
        // The condition is constantly true, so the wait does not give up because a source has gone
        // quiet.
        std::optional<FramePtr> frame = ch.input.pop(KESTRUM_WAIT_FOREVER, [] { return true; });
        if (!frame) break;
        try {
            encode_one(stop, ch, *frame);
        } catch (const std::bad_alloc &e) {
            // A pack the codec made may have gone with it: the next picture is made a key frame, so
            // that the stream stays decodable.
            {
                std::lock_guard lock(ch.mutex);
                ch.force_key = true;
            }
            ch.lost.lose_for_memory("VENC", "VENC channel %d: a picture is dropped: no memory for it (%s)", ch.id,
                                    e.what());
        } catch (const std::exception &e) {
            ch.lost.lose("VENC", "VENC channel %d: a picture is dropped: %s", ch.id, e.what());
        }
    }
}

// Takes one picture through the codec and hands on whatever streams come out. The state is settled
// under the channel's lock, the encoding runs under the codec's, and the waiting for room in the
// stream queue happens under neither.
void VencModule::encode_one(std::stop_token stop, Channel &ch, const FramePtr &frame) {
    bool force_key = false;
    {
        std::unique_lock lock(ch.mutex);
        if (!ch.receiving) {
            // count_let_go takes this lock itself.
            lock.unlock();
            count_let_go(ch, 1, &Channel::encoding_at_exit);
            return;
        }
        // The request is used up by this picture; if a pack or the memory fails again, it is set
        // anew for the next one.
        force_key = std::exchange(ch.force_key, false);
        // The count of a limited reception: this picture is taken; the last one ends the reception.
        if (ch.recv_limit > 0 && ++ch.recv_taken >= ch.recv_limit) {
            ch.receiving = false;
            ch.stopped += ch.input.close();
        }
    }
    // One call of the codec may give no picture, one or several. They are collected here and
    // queued once the codec's lock is free, so that a full stream queue does not block a change of
    // settings.
    std::vector<Stream> streams;
    std::string error;
    bool encoded = false;
    const int64_t started = slice_start();
    {
        std::unique_lock codec_lock(ch.codec_mutex);
        if (!ch.codec) {
            codec_lock.unlock();
            count_let_go(ch, 1, &Channel::encoding_at_exit);
            return;
        }
        // The streams carry the size the codec was opened with, which stays right even if the
        // channel's attributes change soon after.
        const CodecSettings settings = ch.codec->settings();
        encoded = ch.codec->encode(
            frame, force_key,
            [&](const EncodedPicture &picture) {
                if (std::optional<Stream> s = pack_stream(ch, picture, settings)) streams.push_back(std::move(*s));
            },
            &error);
    }
    if (!encoded) {
        ch.lost.lose("VENC", "VENC channel %d: a picture is dropped: %s", ch.id, error.c_str());
    } else if (Timeline *timeline = kestrum::timeline()) {
        timeline->frame_work("encode", started, journey_mark(*frame), JourneyStep::Next);
    }
    // Waits while the program holds back: a full stream queue stalls the encoder, and the input
    // queue then drops the oldest pictures, so that every stream handed out stays decodable.
    for (size_t i = 0; i < streams.size(); ++i) {
        if (!ch.ready.push_waiting(std::move(streams[i]), stop)) {
            // The stream that could not be queued and those after it are let go: of 3 streams with
            // the second refused, 2 are counted.
            count_let_go(ch, streams.size() - i, &Channel::encoding_at_exit);
            break;
        }
    }
}

// Copies one encoded picture into a memory block of its own, or counts it as lost and returns
// nothing. It runs inside the codec's callback, under codec_mutex, and must not take that lock
// again.
std::optional<VencModule::Stream> VencModule::pack_stream(Channel &ch, const EncodedPicture &picture,
                                                          const CodecSettings &settings) {
    size_t buffer = 0;
    {
        std::lock_guard lock(ch.mutex);
        buffer = stream_buffer_size(ch.attr);
    }
    // Blocks of a few sizes only, so that freed ones are used again.
    BlockPtr block;
    // Sizes are rounded up to a power of two of at least 4096: a pack of 100 bytes takes 4096, one
    // of 5000 takes 8192. A pack over the limit is not allocated at all, and the empty block leads
    // it into the same branch as a lack of memory.
    if (picture.size <= buffer)
        block = platform_.memory().allocate(std::bit_ceil(std::max(picture.size, kMinPackBlock)));
    if (block) std::memcpy(block->data(), picture.data, picture.size);

    std::lock_guard lock(ch.mutex);
    if (!block) {
        // Lost: the stream recovers at the next picture, made a key frame.
        // A pack larger than the stream buffer fails; a smaller one found no memory.
        const bool too_large = picture.size > buffer;
        ++ch.dropped_streams;
        ++(too_large ? ch.drops.failed : ch.drops.out_of_memory);
        ch.force_key = true;
        if (Timeline *timeline = kestrum::timeline()) {
            timeline->drop(BlockName("VENC channel", ch.id), too_large ? "failed" : "out of memory", picture.sequence);
        }
        return std::nullopt;
    }
    Stream s;
    s.block = std::move(block);
    s.length = static_cast<uint32_t>(picture.size);
    s.pts_us = picture.capture_us;
    s.key_frame = picture.key_frame;
    s.width = settings.width;
    s.height = settings.height;
    // Numbered only once the pack has its block, so a lost one leaves no gap in seq. The numbers
    // start at 0 when the channel is created and run on across stop and start.
    s.seq = ch.next_seq++;
    s.journey = picture.journey;
    s.frame_sequence = picture.sequence;
    return s;
}

}  // namespace kestrum

// ---- The C interface ----

using kestrum::block_call;
using kestrum::Call;
using kestrum::record;
using kestrum::VencModule;

extern "C" {

// Like the functions below, it passes the channel number, a record of its arguments and the call
// itself to block_call. Null records are answered by the module's method with ERR_CODE_NULL_PTR.
int32_t QM_MPI_VENC_CreateChn(int32_t chn, const EncoderChannelAttr *attr) {
    return block_call<VencModule>(Call::VENC_CreateChn, {chn}, {record(attr)},
                                  [&](VencModule &venc) { return venc.create_channel(chn, attr); });
}

// Call it after StopRecvFrame and once all streams are released; otherwise it returns
// ERR_CODE_NOT_PERM or ERR_CODE_BUSY and changes nothing.
int32_t QM_MPI_VENC_DestroyChn(int32_t chn) {
    return block_call<VencModule>(Call::VENC_DestroyChn, {chn}, {},
                                  [&](VencModule &venc) { return venc.destroy_channel(chn); });
}

// A second start during a reception returns ERR_CODE_EXIST; one that ended by its count can be
// started again without a stop.
int32_t QM_MPI_VENC_StartRecvFrame(int32_t chn, const EncoderRecvParam *param) {
    return block_call<VencModule>(Call::VENC_StartRecvFrame, {chn}, {record(param)},
                                  [&](VencModule &venc) { return venc.start_receiving(chn, param); });
}

int32_t QM_MPI_VENC_StopRecvFrame(int32_t chn) {
    return block_call<VencModule>(Call::VENC_StopRecvFrame, {chn}, {},
                                  [&](VencModule &venc) { return venc.stop_receiving(chn); });
}

// Each stream obtained here has to go back through ReleaseStream, also after reception has
// stopped.
int32_t QM_MPI_VENC_GetStream(int32_t chn, EncoderStream *stream, int32_t wait_ms) {
    return block_call<VencModule>(Call::VENC_GetStream, {chn, wait_ms}, {record(stream)},
                                  [&](VencModule &venc) { return venc.get_stream(chn, stream, wait_ms); });
}

int32_t QM_MPI_VENC_ReleaseStream(int32_t chn, EncoderStream *stream) {
    return block_call<VencModule>(Call::VENC_ReleaseStream, {chn}, {record(stream)},
                                  [&](VencModule &venc) { return venc.release_stream(chn, stream); });
}

int32_t QM_MPI_VENC_SetChnAttr(int32_t chn, const EncoderChannelAttr *attr) {
    return block_call<VencModule>(Call::VENC_SetChnAttr, {chn}, {record(attr)},
                                  [&](VencModule &venc) { return venc.set_channel_attr(chn, attr); });
}

// Has to come before StartRecvFrame, and switching it on needs a channel created with wrap_input.
int32_t QM_MPI_VENC_SetChnBufWrapAttr(int32_t chn, const EncoderWrapAttr *attr) {
    return block_call<VencModule>(Call::VENC_SetChnBufWrapAttr, {chn}, {record(attr)},
                                  [&](VencModule &venc) { return venc.set_wrap_attr(chn, attr); });
}

int32_t QM_MPI_VENC_SetChnRefBufShareAttr(int32_t chn, const RefShareAttr *attr) {
    return block_call<VencModule>(Call::VENC_SetChnRefBufShareAttr, {chn}, {record(attr)},
                                  [&](VencModule &venc) { return venc.set_ref_share_attr(chn, attr); });
}

int32_t QM_MPI_VENC_SetDeBreathEffect(int32_t chn, const DeBreathAttr *attr) {
    return block_call<VencModule>(Call::VENC_SetDeBreathEffect, {chn}, {record(attr)},
                                  [&](VencModule &venc) { return venc.set_de_breath(chn, attr); });
}

}  // extern "C"
