// What the wrap demo's encoder settings do: pictures from a camera wrap buffer reach only a channel
// whose wrap setting is on, and the de-breath strength makes key frames stand out less from the
// pictures around them.
#include "platform.h"
#include "platform_fixture.h"
#include "test_pattern.h"
#include "venc.h"
#include "venc_codec.h"

#include <vector>

namespace {

constexpr int32_t venc(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_VENC, code);
}
constexpr BindPoint kCam{MOD_ID_VI, 0, 0};
constexpr BindPoint kEnc{MOD_ID_VENC, 0, 0};

class VencWrap : public PlatformTest {
protected:
    void SetUp() override { start("enabled"); }

    // Camera channel 0 at 320x240, in wrap mode with 128 lines when `camera_wrap`, bound to encoder
    // channel 0 created for wrapped input, its wrap setting `encoder_wrap`, receiving.
    void pipeline(bool camera_wrap, bool encoder_wrap) {
        const CameraChannelAttr chn = camera_channel(320, 240);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &chn), 0);
        const CameraWrapAttr band = camera_wrap ? CameraWrapAttr{1, 128, 320 * 128 * 3 / 2} : CameraWrapAttr{};
        ASSERT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &band), 0);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);

        EncoderChannelAttr attr = encoder_channel(CODEC_H264, 320, 240);
        attr.wrap_input = 1;
        ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
        const EncoderWrapAttr wrap{encoder_wrap ? 1 : 0, {0, 0}};
        ASSERT_EQ(QM_MPI_VENC_SetChnBufWrapAttr(0, &wrap), 0);
        const EncoderRecvParam forever{-1};
        ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &forever), 0);
        ASSERT_EQ(QM_MPI_SYS_Bind(&kCam, &kEnc), 0);
    }

    int32_t get_and_release() {
        EncoderPack pack{};
        EncoderStream stream{};
        stream.pack = &pack;
        const int32_t st = QM_MPI_VENC_GetStream(0, &stream, -1);
        if (st == 0) {
            EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), 0);
        }
        return st;
    }

    static kestrum::VencModule &block() { return kestrum::Platform::current()->block<kestrum::VencModule>(); }
};

// Key-frame bytes over the mean bytes of the other pictures, for `frames` pattern pictures encoded at
// a rate low enough that the quantiser is not at its floor.
double key_frame_weight(int32_t codec_type, int32_t de_breath) {
    kestrum::CodecSettings settings;
    settings.codec_type = codec_type;
    settings.width = 320;
    settings.height = 240;
    settings.rc_mode = KESTRUM_RC_CBR;
    settings.gop = 15;
    settings.bit_rate_kbps = 256;
    settings.de_breath = de_breath;
    std::string error;
    auto codec = kestrum::VideoCodec::open(settings, &error);
    EXPECT_TRUE(codec) << error;
    if (!codec) return 0;

    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;
    double key_bytes = 0, other_bytes = 0;
    int keys = 0, others = 0;
    for (uint64_t n = 0; n < 60; ++n) {
        kestrum::FramePtr frame = kestrum::allocate_frame(*blocks, 320, 240, KESTRUM_PIXEL_NV12);
        pattern.draw(n, *frame);
        frame->pts_us = static_cast<int64_t>(n) * 33333;
        EXPECT_TRUE(codec->encode(
            frame, false,
            [&](const kestrum::EncodedPicture &p) {
                (p.key_frame ? key_bytes : other_bytes) += static_cast<double>(p.size);
                ++(p.key_frame ? keys : others);
            },
            &error))
            << error;
    }
    EXPECT_GE(keys, 3);
    EXPECT_GT(others, 0);
    return keys && others ? (key_bytes / keys) / (other_bytes / others) : 0;
}

}  // namespace

// Catches a camera wrap buffer read by an encoder whose wrap setting is off, and a get that then
// waits forever for streams that cannot come.
TEST_F(VencWrap, WrapPicturesReachOnlyAChannelWithWrapOn) {
    pipeline(true, false);
    EXPECT_EQ(get_and_release(), venc(ERR_CODE_NO_DATA)) << "returns, as on a channel nothing feeds";
    EXPECT_GT(block().refused_wrap_frames(0), 0u);
}

TEST_F(VencWrap, ChannelWithWrapOnEncodesWrapAndWholePictures) {
    const struct { bool camera_wrap; } cases[] = {{true}, {false}};
    for (const auto &c : cases) {
        pipeline(c.camera_wrap, true);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(get_and_release(), 0) << "camera wrap " << c.camera_wrap;
        EXPECT_EQ(block().refused_wrap_frames(0), 0u);
        ASSERT_EQ(QM_MPI_SYS_UnBind(&kCam, &kEnc), 0);
        ASSERT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0);
        ASSERT_EQ(QM_MPI_VENC_DestroyChn(0), 0);
        ASSERT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
    }
}

// Catches a de-breath strength that never reaches the codec: at the strongest setting key frames
// take a coarser quantiser, closer to the other pictures', and so fewer bytes relative to them.
TEST(DeBreath, StrongestSettingMakesKeyFramesStandOutLess) {
    for (int32_t codec : {CODEC_H264, CODEC_H265}) {
        const double plain = key_frame_weight(codec, 0);
        const double evened = key_frame_weight(codec, 35);
        EXPECT_LT(evened, plain * 0.99) << "codec " << codec << ": " << plain << " -> " << evened;
    }
}
