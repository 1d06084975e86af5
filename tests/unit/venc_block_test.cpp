// The stand-in's encoder: channel states and statuses, record checks, packs that really decode (each
// codec, across a size change, from a camera of another size), memory blocks lent only until the
// release, a limited reception, the unbounded get on a channel nothing feeds, falling behind, the bit
// rate a sensor-like picture takes, and the settings kept for the wrap demo.
#include "platform.h"
#include "platform_fixture.h"
#include "venc.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int32_t venc(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_VENC, code);
}

struct Size {
    int width;
    int height;
    bool operator==(const Size &) const = default;
};

void PrintTo(const Size &s, std::ostream *os) {
    *os << s.width << "x" << s.height;
}

// What came out of one GetStream: the pack record and a copy of its bytes.
struct Got {
    EncoderPack pack;
    int32_t seq;
    std::vector<uint8_t> bytes;
};

// Decodes packs with libavcodec: H.264/H.265 as one concatenated Annex-B stream split again by the
// parser (as a player reads a file), MJPEG pack by pack. Returns the size of every decoded picture;
// a decoding error fails the test.
std::vector<Size> decode(int32_t codec_type, const std::vector<Got> &packs) {
    const AVCodecID id = codec_type == CODEC_H264   ? AV_CODEC_ID_H264
                         : codec_type == CODEC_H265 ? AV_CODEC_ID_HEVC
                                                    : AV_CODEC_ID_MJPEG;
    const AVCodec *decoder = avcodec_find_decoder(id);
    AVCodecContext *ctx = avcodec_alloc_context3(decoder);
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    EXPECT_EQ(avcodec_open2(ctx, decoder, nullptr), 0);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    std::vector<Size> sizes;
    const auto send = [&](const AVPacket *p) {
        EXPECT_GE(avcodec_send_packet(ctx, p), 0);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->decode_error_flags, 0);
            sizes.push_back({frame->width, frame->height});
            av_frame_unref(frame);
        }
    };
    if (id == AV_CODEC_ID_MJPEG) {
        for (const Got &g : packs) {
            packet->data = const_cast<uint8_t *>(g.bytes.data());
            packet->size = static_cast<int>(g.bytes.size());
            send(packet);
        }
    } else {
        std::vector<uint8_t> stream;
        for (const Got &g : packs) stream.insert(stream.end(), g.bytes.begin(), g.bytes.end());
        AVCodecParserContext *parser = av_parser_init(id);
        const uint8_t *data = stream.data();
        size_t left = stream.size();
        // A null input at the end flushes the parser's last picture.
        for (bool last = false; !last;) {
            last = left == 0;
            uint8_t *out = nullptr;
            int out_size = 0;
            const int used = av_parser_parse2(parser, ctx, &out, &out_size, last ? nullptr : data,
                                              static_cast<int>(left), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            data += used;
            left -= static_cast<size_t>(used);
            if (out_size > 0) {
                packet->data = out;
                packet->size = out_size;
                send(packet);
            }
        }
        av_parser_close(parser);
    }
    send(nullptr);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return sizes;
}

class VencBlock : public PlatformTest {
protected:
    void SetUp() override { start("enabled"); }

    static EncoderChannelAttr channel(int32_t codec = CODEC_H264, int32_t w = 320, int32_t h = 240) {
        return encoder_channel(codec, w, h);
    }

    // Camera channel 0 at w x h, bound to encoder channel 0.
    static void camera(int32_t w, int32_t h) {
        const CameraChannelAttr attr = camera_channel(w, h);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
    }
    void pipeline(int32_t codec, int32_t w, int32_t h, int32_t recv = -1) {
        camera(w, h);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
        const EncoderChannelAttr attr = channel(codec, w, h);
        ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
        const EncoderRecvParam param{recv};
        ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &param), 0);
        ASSERT_EQ(QM_MPI_SYS_Bind(&kCam, &kEnc), 0);
    }

    // Takes n streams, copies their bytes and gives each back; the block must stop resolving.
    std::vector<Got> take(int n) {
        std::vector<Got> got;
        for (int i = 0; i < n; ++i) {
            EncoderStream stream{};
            stream.pack = &pack_;
            const int32_t st = QM_MPI_VENC_GetStream(0, &stream, 5000);
            EXPECT_EQ(st, 0);
            if (st != 0) break;
            const auto *bytes = static_cast<const uint8_t *>(QM_MPI_MB_Handle2VirAddr(pack_.mb_handle));
            EXPECT_NE(bytes, nullptr);
            if (!bytes) break;
            got.push_back({pack_, stream.seq, std::vector<uint8_t>(bytes, bytes + pack_.length)});
            EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), 0);
            EXPECT_EQ(QM_MPI_MB_Handle2VirAddr(pack_.mb_handle), nullptr) << "resolves after its release";
        }
        return got;
    }

    static kestrum::VencModule &block() { return kestrum::Platform::current()->block<kestrum::VencModule>(); }

    static constexpr BindPoint kCam{MOD_ID_VI, 0, 0};
    static constexpr BindPoint kEnc{MOD_ID_VENC, 0, 0};
    EncoderPack pack_{};
};

}  // namespace

TEST_F(VencBlock, ChannelStatesAnswerWithTheirStatuses) {
    EncoderChannelAttr attr = channel();
    const EncoderRecvParam forever{-1};
    EncoderPack pack{};
    EncoderStream stream{};
    stream.pack = &pack;

    EXPECT_EQ(QM_MPI_VENC_CreateChn(4, &attr), venc(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_VENC_CreateChn(-1, &attr), venc(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_VENC_CreateChn(0, nullptr), venc(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_VENC_StartRecvFrame(0, &forever), venc(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VENC_StopRecvFrame(0), venc(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), venc(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, 0), venc(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VENC_SetChnAttr(0, &attr), venc(ERR_CODE_UNEXIST));

    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
    EXPECT_EQ(QM_MPI_VENC_CreateChn(0, &attr), venc(ERR_CODE_EXIST));
    EXPECT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0) << "stopping a reception that never started changes nothing";
    EXPECT_EQ(QM_MPI_VENC_StartRecvFrame(0, nullptr), venc(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, nullptr, 0), venc(ERR_CODE_NULL_PTR));
    EncoderStream no_pack{};
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &no_pack, 0), venc(ERR_CODE_NULL_PTR)) << "no pack record to fill";
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -2), venc(ERR_CODE_ILLEGAL_PARAM));
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, 0), venc(ERR_CODE_NO_DATA));
    EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), venc(ERR_CODE_UNEXIST)) << "nothing was lent";

    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &forever), 0);
    EXPECT_EQ(QM_MPI_VENC_StartRecvFrame(0, &forever), venc(ERR_CODE_EXIST));
    EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), venc(ERR_CODE_NOT_PERM)) << "still receiving";

    camera(320, 240);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCam, &kEnc), 0);
    ASSERT_EQ(QM_MPI_VENC_GetStream(0, &stream, 5000), 0);
    EXPECT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0);
    EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), venc(ERR_CODE_BUSY)) << "a stream is still lent";
    EXPECT_EQ(QM_MPI_VENC_ReleaseStream(1, &stream), venc(ERR_CODE_UNEXIST)) << "lent by another channel";
    EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), 0);
    EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), venc(ERR_CODE_UNEXIST)) << "released twice";
    EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), 0);
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, 0), venc(ERR_CODE_UNEXIST));
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0) << "a destroyed channel can be created again";

    EXPECT_EQ(QM_MPI_SYS_Bind(&kEnc, &kCam), venc(ERR_CODE_NOT_SUPPORT)) << "the encoder is no source";
    const BindPoint enc_bad{MOD_ID_VENC, 0, 4};
    const BindPoint cam1{MOD_ID_VI, 0, 1};
    EXPECT_EQ(QM_MPI_SYS_Bind(&cam1, &enc_bad), venc(ERR_CODE_INVALID_CHNID));
}

// Each refusal also names, once, the field refused and what the platform takes there.
TEST_F(VencBlock, RecordsAreChecked) {
    const struct {
        const char *field;
        void (*spoil)(EncoderChannelAttr &);
        int32_t status;
    } bad[] = {
        {"codec_type", [](EncoderChannelAttr &a) { a.codec_type = 7; }, venc(ERR_CODE_NOT_SUPPORT)},
        {"input_compress_mode", [](EncoderChannelAttr &a) { a.input_compress_mode = 1; }, venc(ERR_CODE_NOT_SUPPORT)},
        {"profile", [](EncoderChannelAttr &a) { a.profile = 88; }, venc(ERR_CODE_NOT_SUPPORT)},
        {"width", [](EncoderChannelAttr &a) { a.width = 321; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"height", [](EncoderChannelAttr &a) { a.height = 0; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"width", [](EncoderChannelAttr &a) { a.max_width = 256; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"height", [](EncoderChannelAttr &a) { a.max_height = 200; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"vir_width", [](EncoderChannelAttr &a) { a.vir_width = 300; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"buffer_size", [](EncoderChannelAttr &a) { a.buffer_size = -1; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"stream_depth", [](EncoderChannelAttr &a) { a.stream_depth = 17; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"rc_mode", [](EncoderChannelAttr &a) { a.rc_mode = 0; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"gop", [](EncoderChannelAttr &a) { a.gop = 0; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"bit_rate_kbps", [](EncoderChannelAttr &a) { a.bit_rate_kbps = 15; }, venc(ERR_CODE_ILLEGAL_PARAM)},
        {"wrap_input", [](EncoderChannelAttr &a) { a.wrap_input = 2; }, venc(ERR_CODE_ILLEGAL_PARAM)},
    };
    for (const auto &b : bad) {
        EncoderChannelAttr spoilt = channel();
        b.spoil(spoilt);
        testing::internal::CaptureStdout();
        EXPECT_EQ(QM_MPI_VENC_CreateChn(0, &spoilt), b.status) << b.field;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = std::string(R"(\[3\]\[QM_MPI_VENC_CreateChn:0\] EncoderChannelAttr\.)") + b.field +
                                 R"( is -?\d+: refused, the platform takes [^\n]+\n)";
        EXPECT_TRUE(std::regex_match(out, std::regex(line))) << out;
    }

    // A maximum of 0 is no maximum; a picture exactly at its maximum fits.
    EncoderChannelAttr unlimited = channel(CODEC_MJPEG, 2304, 1296);
    EXPECT_EQ(QM_MPI_VENC_CreateChn(1, &unlimited), 0);
    // Variable bit rate opens for the codecs that have it.
    for (int32_t codec : {CODEC_H264, CODEC_H265}) {
        EncoderChannelAttr vbr = channel(codec);
        vbr.rc_mode = KESTRUM_RC_VBR;
        EXPECT_EQ(QM_MPI_VENC_CreateChn(2, &vbr), 0) << codec;
        EXPECT_EQ(QM_MPI_VENC_DestroyChn(2), 0);
    }
    EncoderChannelAttr at_max = channel(CODEC_H264, 2304, 1296);
    at_max.max_width = 2304;
    at_max.max_height = 1296;
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &at_max), 0);

    // SetChnAttr keeps the maximum and the codec of the creation.
    EncoderChannelAttr change = channel(CODEC_H264, 2560, 1296);
    EXPECT_EQ(QM_MPI_VENC_SetChnAttr(0, &change), venc(ERR_CODE_ILLEGAL_PARAM)) << "over the created maximum";
    change = channel(CODEC_H265, 640, 480);
    EXPECT_EQ(QM_MPI_VENC_SetChnAttr(0, &change), venc(ERR_CODE_NOT_PERM)) << "another codec";
    change = channel(CODEC_H264, 640, 480);
    change.max_width = change.max_height = change.buffer_size = change.stream_depth = 0;
    EXPECT_EQ(QM_MPI_VENC_SetChnAttr(0, &change), 0) << "words of the creation are not read";
    const auto kept = block().channel_attr(0);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->width, 640);
    EXPECT_EQ(kept->max_width, 2304);
    EXPECT_EQ(kept->buffer_size, at_max.buffer_size);
}

// A size inside the record's limits that the codec itself refuses: the creation fails with a status
// and one line naming the codec, the size and libavcodec's reason (the name was once read after the
// failed open had cleared it).
TEST_F(VencBlock, CodecThatRefusesTheSizeFailsTheCreationWithItsReason) {
    const EncoderChannelAttr attr = channel(CODEC_H265, 8192, 16);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QM_MPI_VENC_CreateChn(0, &attr), venc(ERR_CODE_NOT_SUPPORT));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[2\]\[QM_MPI_VENC_CreateChn:0\] channel 0: libx265 does not open )"
                                                 R"(at 8192x16: .+\n)")))
        << out;
    EXPECT_FALSE(block().channel_attr(0).has_value());
}

class VencCodecs : public VencBlock, public testing::WithParamInterface<int32_t> {};

// Each codec's packs, taken through GetStream, decode; their times are the capture times.
TEST_P(VencCodecs, PacksDecodeAndCarryTheirCaptureTimes) {
    testing::internal::CaptureStderr();
    pipeline(GetParam(), 320, 240);
    const int64_t before = monotonic_us();
    const std::vector<Got> got = take(12);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the codec libraries write nothing of their own";

    EXPECT_EQ(got[0].pack.key_frame, 1u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, static_cast<int32_t>(i)) << "no stream lost";
        EXPECT_EQ(got[i].pack.width, 320u);
        EXPECT_EQ(got[i].pack.height, 240u);
        EXPECT_LE(got[i].pack.pts_us, monotonic_us());
        EXPECT_GT(got[i].pack.pts_us, before - 1000000) << "a capture time of this run's clock";
        if (i > 0) {
            EXPECT_GT(got[i].pack.pts_us, got[i - 1].pack.pts_us);
        }
    }
    const std::vector<Size> sizes = decode(GetParam(), got);
    EXPECT_EQ(sizes, std::vector<Size>(12, Size{320, 240}));
}

// A size change on the running channel: the stream goes on at the new size, starting with a key
// frame, and decodes as one stream. Pictures of the old size still queued are scaled.
TEST_P(VencCodecs, SizeChangeWhileReceivingStaysDecodable) {
    pipeline(GetParam(), 320, 240);
    std::vector<Got> got = take(5);
    const EncoderChannelAttr bigger = channel(GetParam(), 640, 360);
    ASSERT_EQ(QM_MPI_VENC_SetChnAttr(0, &bigger), 0);
    camera(640, 360);
    // Streams encoded before the change may still be queued; the first one after it is a key frame.
    const std::vector<Got> after = take(10);
    ASSERT_EQ(after.size(), 10u);
    const auto first_new = std::find_if(after.begin(), after.end(), [](const Got &g) { return g.pack.width == 640; });
    ASSERT_NE(first_new, after.end());
    EXPECT_EQ(first_new->pack.key_frame, 1u) << "new parameter sets come with a key frame";
    for (auto it = first_new; it != after.end(); ++it) EXPECT_EQ(it->pack.height, 360u);
    got.insert(got.end(), after.begin(), after.end());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, static_cast<int32_t>(i)) << "the sequence goes on";

    const std::vector<Size> sizes = decode(GetParam(), got);
    ASSERT_EQ(sizes.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(sizes[i], (Size{static_cast<int>(got[i].pack.width), static_cast<int>(got[i].pack.height)})) << i;
    }
}

std::string codec_name(const testing::TestParamInfo<int32_t> &codec) {
    return codec.param == CODEC_H264 ? "H264" : codec.param == CODEC_H265 ? "H265" : "MJPEG";
}

INSTANTIATE_TEST_SUITE_P(EachCodec, VencCodecs, testing::Values(CODEC_H264, CODEC_H265, CODEC_MJPEG), codec_name);

TEST_F(VencBlock, CameraOfAnotherSizeIsScaledToThePictureSize) {
    camera(640, 360);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    const EncoderChannelAttr attr = channel(CODEC_H264, 320, 240);
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
    const EncoderRecvParam param{-1};
    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &param), 0);
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCam, &kEnc), 0);
    const std::vector<Got> got = take(4);
    EXPECT_EQ(decode(CODEC_H264, got), std::vector<Size>(4, Size{320, 240}));
}

// StartRecvFrame(N): N pictures, then reception ends; a get that waits without bound then returns
// after a second, and a new reception can start.
TEST_F(VencBlock, LimitedReceptionEndsAfterItsCount) {
    pipeline(CODEC_H264, 320, 240, 3);
    EXPECT_EQ(take(3).size(), 3u);
    EncoderStream stream{};
    stream.pack = &pack_;
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -1), venc(ERR_CODE_NO_DATA));
    const EncoderRecvParam two{2};
    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &two), 0);
    EXPECT_EQ(take(2).size(), 2u);
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -1), venc(ERR_CODE_NO_DATA));
    EXPECT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0);
    EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), 0);
}

// Without a capturing source bound into it, an unbounded get returns instead of hanging.
TEST_F(VencBlock, UnboundedGetOnAChannelNothingFeedsReturnsNoData) {
    const EncoderChannelAttr attr = channel();
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
    EncoderStream stream{};
    stream.pack = &pack_;
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -1), venc(ERR_CODE_NO_DATA)) << "not receiving";
    const EncoderRecvParam param{-1};
    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &param), 0);
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -1), venc(ERR_CODE_NO_DATA)) << "nothing bound";
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCam, &kEnc), 0);
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -1), venc(ERR_CODE_NO_DATA)) << "bound to a disabled camera";
    camera(320, 240);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, -1), 0) << "a live source: the get waits for the stream";
    EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), 0);
}

// A program that takes no streams: the channel keeps its queue of finished streams and drops the
// oldest waiting pictures instead, so that the streams it hands out still decode in sequence.
TEST_F(VencBlock, ChannelThatFallsBehindDropsPicturesNotStreams) {
    pipeline(CODEC_H264, 320, 240);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (block().dropped_frames(0) < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(block().dropped_frames(0), 5u);
    const std::vector<Got> got = take(6);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, static_cast<int32_t>(i));
    EXPECT_EQ(decode(CODEC_H264, got).size(), 6u);
    EXPECT_EQ(block().dropped_streams(0), 0u);
}

// The platform started by each case with settings of its own.
class VencBitRate : public VencBlock {
protected:
    void SetUp() override {}
};

// The plain test pattern is far easier to encode than a camera's picture; with KESTRUM_NOISE at a
// small sensor's level a 1280x720 H.264 stream takes most of its bit rate, as a camera's does. The
// bytes of the packs over a known number of frames, which the codec counts its time in: no clock.
TEST_F(VencBitRate, SensorLikePictureTakesMostOfTheBitRate) {
    constexpr size_t kFrames = 90;  // three seconds, two key frames
    const struct {
        const char *noise;
        double min_share, max_share;  // of the channel's 10240 kbit/s
    } cases[] = {{"0", 0.0, 0.2},
                 // At most what three seconds at the rate and the one-second buffer hold.
                 {"3", 0.7, 4.0 / 3}};
    for (const auto &c : cases) {
        const ScopedSetting noise("KESTRUM_NOISE", c.noise);
        const ScopedSetting pace("KESTRUM_FPS", "0");  // at the pipeline's pace
        start("enabled");
        pipeline(CODEC_H264, 1280, 720);
        const std::vector<Got> got = take(static_cast<int>(kFrames));
        ASSERT_EQ(got.size(), kFrames);
        size_t bytes = 0;
        for (const Got &g : got) bytes += g.bytes.size();
        const double kbit_per_s = static_cast<double>(bytes) * 8 / 1000 / (kFrames / 30.0);
        EXPECT_GE(kbit_per_s, c.min_share * 10240) << "KESTRUM_NOISE=" << c.noise;
        EXPECT_LE(kbit_per_s, c.max_share * 10240) << "KESTRUM_NOISE=" << c.noise;
        exit_platform();
    }
}

// A pack larger than the channel's stream buffer (here its 16 KiB minimum) never reaches the program.
TEST_F(VencBlock, PackLargerThanTheStreamBufferIsLostAndCounted) {
    camera(2304, 1296);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EncoderChannelAttr attr = channel(CODEC_MJPEG, 2304, 1296);
    attr.buffer_size = 1;
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
    const EncoderRecvParam param{-1};
    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &param), 0);
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCam, &kEnc), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (block().dropped_streams(0) < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(block().dropped_streams(0), 3u);
    EncoderStream stream{};
    stream.pack = &pack_;
    EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, 0), venc(ERR_CODE_NO_DATA));
}

TEST_F(VencBlock, WrapReferenceShareAndDeBreathSettingsAreCheckedAndKept) {
    EncoderChannelAttr attr = channel(CODEC_H265, 320, 240);
    const EncoderWrapAttr wrap_on{1, {0, 0}};
    const RefShareAttr share_off{0};
    const DeBreathAttr breath{1, 0, 5};
    EXPECT_EQ(QM_MPI_VENC_SetChnBufWrapAttr(0, &wrap_on), venc(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VENC_SetDeBreathEffect(0, &breath), venc(ERR_CODE_UNEXIST));
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
    EXPECT_EQ(QM_MPI_VENC_SetChnBufWrapAttr(0, &wrap_on), venc(ERR_CODE_NOT_PERM)) << "created without wrap input";
    ASSERT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0);
    ASSERT_EQ(QM_MPI_VENC_DestroyChn(0), 0);

    attr.wrap_input = 1;
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
    const struct {
        const char *what;
        int32_t status;
        int32_t got;
    } checks[] = {
        {"wrap null", venc(ERR_CODE_NULL_PTR), QM_MPI_VENC_SetChnBufWrapAttr(0, nullptr)},
        {"wrap 2", venc(ERR_CODE_ILLEGAL_PARAM),
         [] {
             const EncoderWrapAttr a{2, {0, 0}};
             return QM_MPI_VENC_SetChnBufWrapAttr(0, &a);
         }()},
        {"wrap reserved", venc(ERR_CODE_ILLEGAL_PARAM),
         [] {
             const EncoderWrapAttr a{1, {0, 7}};
             return QM_MPI_VENC_SetChnBufWrapAttr(0, &a);
         }()},
        {"share 3", venc(ERR_CODE_ILLEGAL_PARAM),
         [] {
             const RefShareAttr a{3};
             return QM_MPI_VENC_SetChnRefBufShareAttr(0, &a);
         }()},
        {"de-breath 36", venc(ERR_CODE_ILLEGAL_PARAM),
         [] {
             const DeBreathAttr a{1, 0, 36};
             return QM_MPI_VENC_SetDeBreathEffect(0, &a);
         }()},
        {"de-breath reserved", venc(ERR_CODE_ILLEGAL_PARAM),
         [] {
             const DeBreathAttr a{1, 1, 5};
             return QM_MPI_VENC_SetDeBreathEffect(0, &a);
         }()},
        {"wrap on", 0, QM_MPI_VENC_SetChnBufWrapAttr(0, &wrap_on)},
        {"share off", 0, QM_MPI_VENC_SetChnRefBufShareAttr(0, &share_off)},
        {"de-breath 5", 0, QM_MPI_VENC_SetDeBreathEffect(0, &breath)},
    };
    for (const auto &c : checks) EXPECT_EQ(c.got, c.status) << c.what;
    EXPECT_EQ(block().wrap_attr(0)->enable, 1);
    EXPECT_EQ(block().ref_share_attr(0)->enable, 0);
    EXPECT_EQ(block().de_breath(0)->strength, 5);

    const EncoderRecvParam param{-1};
    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &param), 0);
    EXPECT_EQ(QM_MPI_VENC_SetChnBufWrapAttr(0, &wrap_on), venc(ERR_CODE_NOT_PERM)) << "receiving";
    EXPECT_EQ(QM_MPI_VENC_SetChnRefBufShareAttr(0, &share_off), venc(ERR_CODE_NOT_PERM)) << "receiving";
    const DeBreathAttr off{0, 0, 0};
    EXPECT_EQ(QM_MPI_VENC_SetDeBreathEffect(0, &off), 0) << "de-breath may change while receiving";
    EXPECT_EQ(block().de_breath(0)->enable, 0);
}

// A program that stops taking streams leaves the encoder's pictures on their way at exit: the summary
// says where they were, and every frame either block took in is accounted for.
TEST_F(VencBlock, ExitSummaryAccountsForEveryFrameAndSaysWhereTheLastWere) {
    pipeline(CODEC_MJPEG, 320, 240);
    take(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (block().streams_ready(0) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(block().streams_ready(0), 2u);
    trace_.reset();
    const ExitOutput exit = exit_platform();
    ASSERT_EQ(exit.summary.size(), 2u) << testing::PrintToString(exit.summary);
    for (const std::string &line : exit.summary) EXPECT_EQ(unaccounted_frames(line), "");
    std::smatch ready;
    ASSERT_TRUE(std::regex_search(exit.summary[1], ready,
                                  std::regex("; at exit: \\d+ in flight \\(.*\\b(\\d+) ready for GetStream")))
        << exit.summary[1];
    EXPECT_GE(std::stoul(ready[1].str()), 2u);
}

TEST_F(VencBlock, ExitReportsStreamsTheProgramKept) {
    pipeline(CODEC_MJPEG, 320, 240);
    EncoderStream stream{};
    stream.pack = &pack_;
    ASSERT_EQ(QM_MPI_VENC_GetStream(0, &stream, 5000), 0);
    trace_.reset();
    const ExitOutput exit = exit_platform();
    EXPECT_EQ(exit.kept, "[2][QM_MPI_SYS_Exit:0] not released by the program: 1 stream(s) of VENC channel 0\n");
    EXPECT_TRUE(summary_matches(
        exit.summary,
        {vi_summary_pattern(0), "VENC channel 0: frames in \\d+, out 1, " + dropped_pattern() +
                                    ", no rate, capture to output \\d+\\.\\d ms mean, \\d+\\.\\d ms worst" +
                                    summary_parts_pattern(true)}))
        << testing::PrintToString(exit.summary);
}
