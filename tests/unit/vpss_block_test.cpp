// The stand-in's scaler groups: their states and statuses, the records they take, their ports, what
// they tell the bind graph about being fed, and the pictures they scale.
#include "platform.h"
#include "platform_fixture.h"
#include "scaler.h"
#include "test_pattern.h"
#include "venc.h"
#include "vpss.h"

#include <chrono>
#include <regex>
#include <thread>

namespace {

// Expected statuses carry the id of the module that answers, so a test can tell a refusal by the
// scaler from one by the bind graph.
constexpr int32_t vpss(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_VPSS, code);
}
// Needed where the bind graph itself answers, as for a link that does not exist. A port refused by
// the scaler keeps the scaler's id even though the call was a bind.
constexpr int32_t sys(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_SYS, code);
}

// A good record that the tests spoil one field at a time. The maximum limits the frames the group
// takes in, not the size it puts out, and -1 is the lowest frame rate accepted.
VpssGroupAttr group_attr(int32_t max_w = 4096, int32_t max_h = 4096) {
    VpssGroupAttr attr{};
    attr.max_width = max_w;
    attr.max_height = max_h;
    attr.pixel_format = KESTRUM_PIXEL_NV12;
    attr.src_frame_rate = -1;
    attr.dst_frame_rate = -1;
    return attr;
}

// The size here is that of the output picture. Mode and compression stay at zero, since the
// settings tried beyond that are refused as unsupported.
VpssChannelAttr channel_attr(int32_t w = 1280, int32_t h = 720) {
    VpssChannelAttr attr{};
    attr.width = w;
    attr.height = h;
    attr.src_frame_rate = -1;
    attr.dst_frame_rate = -1;
    return attr;
}

// Tests either drive the group calls alone or build a chain from camera over scaler to encoder. In
// a chain the links are made first and the camera is enabled last, so a test decides when frames
// begin to flow.
class VpssBlock : public PlatformTest {
protected:
    // Looked up on each call, because the module belongs to the platform that is running at that
    // moment.
    kestrum::VpssModule &block() { return kestrum::Platform::current()->block<kestrum::VpssModule>(); }
    // Starting comes last, so the group already has a configured and enabled output when it begins
    // to run. Channel 1 is left unconfigured, which some tests rely on.
    void bring_up_group(int32_t grp, const VpssGroupAttr &g, const VpssChannelAttr &c) {
        ASSERT_EQ(QM_MPI_VPSS_CreateGrp(grp, &g), 0);
        ASSERT_EQ(QM_MPI_VPSS_SetChnAttr(grp, 0, &c), 0);
        ASSERT_EQ(QM_MPI_VPSS_EnableChn(grp, 0), 0);
        ASSERT_EQ(QM_MPI_VPSS_StartGrp(grp), 0);
    }
    void bring_up_camera(int32_t chn, int32_t w, int32_t h) {
        const CameraChannelAttr attr = camera_channel(w, h);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, chn, &attr), 0);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, chn), 0);
    }
    // Camera channel 0 -> group 0 channel 0 -> a receiving MJPEG encoder channel 0, both of w x h;
    // the camera is left to the test.
    void bind_scaler_to_encoder(int32_t w, int32_t h) {
        // The encoder is created and receiving before any link exists, so it can take the first
        // picture that arrives.
        const EncoderChannelAttr venc_attr = encoder_channel(CODEC_MJPEG, w, h);
        const EncoderRecvParam receive_all{-1};
        ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &venc_attr), 0);
        ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &receive_all), 0);
        bring_up_group(0, group_attr(), channel_attr(w, h));
        // Both binds need the group to exist already; binding into a group that was not created
        // answers UNEXIST.
        ASSERT_EQ(QM_MPI_SYS_Bind(&kCamera, &kScaler), 0);
        ASSERT_EQ(QM_MPI_SYS_Bind(&kScaler, &kEncoder), 0);
    }
    void unbind_scaler_from_encoder() {
        // The camera stops first, so no new frames enter while the chain is taken apart. Both
        // links must go before the group is destroyed, which would otherwise answer BUSY, and the
        // group must be stopped, or it would answer NOT_PERM.
        EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
        EXPECT_EQ(QM_MPI_SYS_UnBind(&kScaler, &kEncoder), 0);
        EXPECT_EQ(QM_MPI_SYS_UnBind(&kCamera, &kScaler), 0);
        EXPECT_EQ(QM_MPI_VPSS_StopGrp(0), 0);
        EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), 0);
        EXPECT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0);
        EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), 0);
    }
    // The pack record of encoder channel 0's next stream, given back at once.
    static EncoderPack next_pack() {
        EncoderPack pack{};
        EncoderStream stream{};
        // The stream record only points to the pack, so the pack has to live in this function
        // until the stream is released. The copy returned holds size and time, which remain usable
        // afterwards.
        stream.pack = &pack;
        EXPECT_EQ(QM_MPI_VENC_GetStream(0, &stream, 5000), 0);
        EXPECT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), 0);
        return pack;
    }
    static constexpr BindPoint kCamera{MOD_ID_VI, 0, 0};
    // The same triple names two ports: as the destination of a bind it is group 0's single input,
    // as the source it is the output of channel 0.
    static constexpr BindPoint kScaler{MOD_ID_VPSS, 0, 0};
    static constexpr BindPoint kEncoder{MOD_ID_VENC, 0, 0};

    // Waits, up to a generous bound, until `ready` holds; the test then checks what it needs.
    template <class Ready>
    static bool eventually(Ready ready) {
        // At most 500 waits of 10 ms, about five seconds, and none if the condition holds at once.
        // The condition is evaluated once more for the result, so it must be harmless to repeat.
        for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ready();
    }
};

}  // namespace

// Every call in the wrong state answers with its status and changes nothing.
TEST_F(VpssBlock, GroupAndChannelStatesAnswerWithTheirStatuses) {
    start("enabled");
    const VpssGroupAttr g = group_attr();
    const VpssChannelAttr c = channel_attr();

    // Group 4 is the first id out of range; group 3 is created further down.
    EXPECT_EQ(QM_MPI_VPSS_CreateGrp(4, &g), vpss(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_VPSS_CreateGrp(-1, &g), vpss(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_VPSS_CreateGrp(0, nullptr), vpss(ERR_CODE_NULL_PTR));
    // Nothing works on a group that was not created.
    EXPECT_EQ(QM_MPI_VPSS_SetChnAttr(0, 0, &c), vpss(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VPSS_EnableChn(0, 0), vpss(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VPSS_StartGrp(0), vpss(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VPSS_StopGrp(0), vpss(ERR_CODE_UNEXIST));
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), vpss(ERR_CODE_UNEXIST));

    ASSERT_EQ(QM_MPI_VPSS_CreateGrp(0, &g), 0);
    EXPECT_EQ(QM_MPI_VPSS_CreateGrp(0, &g), vpss(ERR_CODE_EXIST));
    // The group exists but its channel has no record yet, so the answer is NOT_CONFIG, unlike the
    // UNEXIST above.
    EXPECT_EQ(QM_MPI_VPSS_EnableChn(0, 0), vpss(ERR_CODE_NOT_CONFIG));
    // A group has channels 0 and 1, so 2 is the first id refused.
    EXPECT_EQ(QM_MPI_VPSS_SetChnAttr(0, 2, &c), vpss(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_VPSS_SetChnAttr(0, 0, nullptr), vpss(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_VPSS_EnableChn(0, -1), vpss(ERR_CODE_INVALID_CHNID));
    ASSERT_EQ(QM_MPI_VPSS_SetChnAttr(0, 0, &c), 0);
    ASSERT_EQ(QM_MPI_VPSS_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VPSS_EnableChn(0, 0), vpss(ERR_CODE_EXIST));

    EXPECT_EQ(QM_MPI_VPSS_StopGrp(0), vpss(ERR_CODE_NOT_ENABLED)) << "not started yet";
    ASSERT_EQ(QM_MPI_VPSS_StartGrp(0), 0);
    EXPECT_EQ(QM_MPI_VPSS_StartGrp(0), vpss(ERR_CODE_EXIST));
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), vpss(ERR_CODE_NOT_PERM)) << "a running group is stopped first";
    EXPECT_EQ(QM_MPI_VPSS_SetChnAttr(0, 0, &c), 0) << "a running channel may change its size";
    ASSERT_EQ(QM_MPI_VPSS_StopGrp(0), 0);
    ASSERT_EQ(QM_MPI_VPSS_StartGrp(0), 0) << "a stopped group starts again";
    ASSERT_EQ(QM_MPI_VPSS_StopGrp(0), 0);
    // Channel 0 was never disabled: destroying a group requires it to be stopped and unbound, not
    // its channels to be off.
    ASSERT_EQ(QM_MPI_VPSS_DestroyGrp(0), 0);
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), vpss(ERR_CODE_UNEXIST));

    // A group created anew starts with unconfigured channels.
    ASSERT_EQ(QM_MPI_VPSS_CreateGrp(0, &g), 0);
    // This channel was configured and enabled in the earlier group 0, so NOT_CONFIG proves that
    // nothing was carried over.
    EXPECT_EQ(QM_MPI_VPSS_EnableChn(0, 0), vpss(ERR_CODE_NOT_CONFIG));
    // Groups are independent.
    EXPECT_EQ(QM_MPI_VPSS_CreateGrp(3, &g), 0);
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(3), 0);
}

TEST_F(VpssBlock, RecordsAreCheckedAndTheirUnreadWordsIgnored) {
    start("enabled");
    // Plain function pointers are enough because the lambdas capture nothing. Raising the rate
    // from 15 to 30 is refused although both numbers are valid on their own: a group can drop
    // frames but not make new ones.
    const struct {
        const char *what;
        void (*spoil)(VpssGroupAttr &);
        int32_t status;
    } bad_groups[] = {
        {"maximum width 0", [](VpssGroupAttr &a) { a.max_width = 0; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
        {"maximum height too large", [](VpssGroupAttr &a) { a.max_height = 8194; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
        {"unknown layout", [](VpssGroupAttr &a) { a.pixel_format = 1; }, vpss(ERR_CODE_NOT_SUPPORT)},
        {"compressed", [](VpssGroupAttr &a) { a.compress_mode = 1; }, vpss(ERR_CODE_NOT_SUPPORT)},
        {"rate raised", [](VpssGroupAttr &a) { a.src_frame_rate = 15, a.dst_frame_rate = 30; },
         vpss(ERR_CODE_ILLEGAL_PARAM)},
        {"rate below -1", [](VpssGroupAttr &a) { a.dst_frame_rate = -2; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
    };
    // All rows use group 0. If a refused record still created the group, the next row would get
    // EXIST in place of its own status.
    for (const auto &b : bad_groups) {
        VpssGroupAttr spoilt = group_attr();
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_VPSS_CreateGrp(0, &spoilt), b.status) << b.what;
    }
    VpssGroupAttr g = group_attr();
    // Unlike the display's records, these may hold anything in their reserved words. The fill
    // pattern shows that the create call neither reads nor refuses them.
    g.reserved0 = g.reserved1 = 0x5a5a5a5a;
    ASSERT_EQ(QM_MPI_VPSS_CreateGrp(0, &g), 0);

    // 8194 is even and so fails for its size alone, while 719 is a fitting size that fails for
    // being odd.
    const struct {
        const char *what;
        void (*spoil)(VpssChannelAttr &);
        int32_t status;
    } bad_channels[] = {
        {"crop mode", [](VpssChannelAttr &a) { a.mode = 1; }, vpss(ERR_CODE_NOT_SUPPORT)},
        {"width 0", [](VpssChannelAttr &a) { a.width = 0; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
        {"odd height", [](VpssChannelAttr &a) { a.height = 719; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
        {"width too large", [](VpssChannelAttr &a) { a.width = 8194; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
        {"unknown layout", [](VpssChannelAttr &a) { a.pixel_format = 5; }, vpss(ERR_CODE_NOT_SUPPORT)},
        {"compressed", [](VpssChannelAttr &a) { a.compress_mode = 2; }, vpss(ERR_CODE_NOT_SUPPORT)},
        {"rate out of range", [](VpssChannelAttr &a) { a.src_frame_rate = 241; }, vpss(ERR_CODE_ILLEGAL_PARAM)},
    };
    for (const auto &b : bad_channels) {
        VpssChannelAttr spoilt = channel_attr();
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_VPSS_SetChnAttr(0, 0, &spoilt), b.status) << b.what;
    }
    EXPECT_EQ(QM_MPI_VPSS_EnableChn(0, 0), vpss(ERR_CODE_NOT_CONFIG)) << "refused records configure nothing";
    VpssChannelAttr c = channel_attr(16, 16);
    c.reserved0 = c.reserved1 = c.reserved2[2] = -1;
    // The group takes NV12, yet its channel may put out I420, so input and output layouts are set
    // independently.
    c.pixel_format = KESTRUM_PIXEL_I420;
    EXPECT_EQ(QM_MPI_VPSS_SetChnAttr(0, 1, &c), 0);
}

TEST_F(VpssBlock, PortsNameCreatedGroupsAndABoundGroupIsNotDestroyed) {
    start("enabled");
    const BindPoint camera{MOD_ID_VI, 0, 0};
    const BindPoint input{MOD_ID_VPSS, 0, 0};
    const BindPoint second_channel{MOD_ID_VPSS, 0, 1};
    const BindPoint other_group{MOD_ID_VPSS, 5, 0};
    // The bind graph asks the module that owns the port, so the status carries the scaler's id.
    EXPECT_EQ(QM_MPI_SYS_Bind(&camera, &input), vpss(ERR_CODE_UNEXIST)) << "group 0 not created";
    const VpssGroupAttr g = group_attr();
    ASSERT_EQ(QM_MPI_VPSS_CreateGrp(0, &g), 0);
    EXPECT_EQ(QM_MPI_SYS_Bind(&camera, &other_group), vpss(ERR_CODE_INVALID_DEVID));
    // Channel 1 is refused only as a destination; the same point is accepted as a source below.
    EXPECT_EQ(QM_MPI_SYS_Bind(&camera, &second_channel), vpss(ERR_CODE_INVALID_CHNID)) << "one input per group";
    ASSERT_EQ(QM_MPI_SYS_Bind(&camera, &input), 0);
    // The group was never started, so it is the link alone that keeps it from being destroyed.
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), vpss(ERR_CODE_BUSY));
    ASSERT_EQ(QM_MPI_SYS_UnBind(&camera, &input), 0);

    // Its channels are sources: into another group, here.
    ASSERT_EQ(QM_MPI_VPSS_CreateGrp(1, &g), 0);
    const BindPoint input1{MOD_ID_VPSS, 1, 0};
    // Channel 1 has been neither configured nor enabled. A source port needs only its group to
    // exist, which lets links be made before the channels are set up.
    ASSERT_EQ(QM_MPI_SYS_Bind(&second_channel, &input1), 0);
    // A link holds the groups at both of its ends, the source as well as the destination.
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), vpss(ERR_CODE_BUSY));
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(1), vpss(ERR_CODE_BUSY));
    ASSERT_EQ(QM_MPI_SYS_UnBind(&second_channel, &input1), 0);
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), 0);
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(1), 0);
    EXPECT_EQ(QM_MPI_SYS_Bind(&second_channel, &input1), vpss(ERR_CODE_UNEXIST));
    // The link was removed earlier, so there is nothing to find, and the answer comes from the
    // bind graph with its own module id.
    EXPECT_EQ(QM_MPI_SYS_UnBind(&camera, &input), sys(ERR_CODE_UNEXIST));
}

// A channel produces only while its group is started, the channel enabled and the group fed by a
// capturing camera: what lets a get downstream give up instead of waiting forever.
TEST_F(VpssBlock, ChannelProducesOnlyWhileStartedEnabledAndFed) {
    start("enabled");
    // Camera channel 1 and group 2 are used so that code which mixes up the two ids, or assumes
    // zero, gives a wrong answer.
    const BindPoint camera{MOD_ID_VI, 0, 1};
    const BindPoint input{MOD_ID_VPSS, 2, 0};
    const BindPoint out0{MOD_ID_VPSS, 2, 0};
    const BindPoint out1{MOD_ID_VPSS, 2, 1};
    bring_up_group(2, group_attr(), channel_attr(320, 180));
    EXPECT_FALSE(block().produces(out0)) << "nothing bound into it";
    ASSERT_EQ(QM_MPI_SYS_Bind(&camera, &input), 0);
    EXPECT_FALSE(block().produces(out0)) << "the camera channel is not capturing";
    bring_up_camera(1, 640, 360);
    // No wait is needed here: the answer follows from the states of group, channel and camera, not
    // from a frame having arrived.
    EXPECT_TRUE(block().produces(out0));
    EXPECT_FALSE(block().produces(out1)) << "channel 1 is not enabled";
    // From here one condition at a time is taken away while the others hold, so each false answer
    // has a single cause.
    ASSERT_EQ(QM_MPI_VPSS_StopGrp(2), 0);
    EXPECT_FALSE(block().produces(out0));
    ASSERT_EQ(QM_MPI_VPSS_StartGrp(2), 0);
    EXPECT_TRUE(block().produces(out0));
    ASSERT_EQ(QM_MPI_VI_DisableChn(0, 1), 0);
    EXPECT_FALSE(block().produces(out0));
    ASSERT_EQ(QM_MPI_SYS_UnBind(&camera, &input), 0);
}

// Camera -> scaler -> encoder inside the platform: the encoder gets pictures of the scaler's size,
// stamped with the time the camera captured them.
TEST_F(VpssBlock, ScaledFramesReachTheEncoderAtTheOutputSizeWithTheirCaptureTime) {
    start("enabled");
    bind_scaler_to_encoder(320, 180);
    // Taken before the camera is enabled, so every capture time must lie at or after it. The
    // pack's time is compared directly, which needs both to run on the same monotonic clock.
    const int64_t before_capture = monotonic_us();
    bring_up_camera(0, 640, 360);

    for (int i = 0; i < 3; ++i) {
        const EncoderPack pack = next_pack();
        EXPECT_EQ(pack.width, 320u);
        EXPECT_EQ(pack.height, 180u);
        EXPECT_GE(pack.pts_us, before_capture) << "the camera's capture time, kept by the scaler";
        EXPECT_LE(pack.pts_us, monotonic_us());
    }
    unbind_scaler_from_encoder();

    // The chain is already taken apart, but the counts must still appear in the exit summary.
    // Exact numbers depend on timing, so the patterns fix only the wording and that the scaler put
    // out at least one frame. A run too short for a rate may print "no rate".
    const ExitOutput exit = exit_platform();
    EXPECT_TRUE(
        summary_matches(exit.summary, {vi_summary_pattern(0),
                                       "VENC channel 0: frames in \\d+, out \\d+, " + dropped_pattern() +
                                           ", (\\d+\\.\\d/s out|no rate), "
                                           "capture to output \\d+\\.\\d ms mean, \\d+\\.\\d ms worst" +
                                           summary_parts_pattern(true),
                                       "VPSS group 0 channel 0: frames in \\d+, out [1-9]\\d*, " + dropped_pattern() +
                                           ", (\\d+\\.\\d/s out|no rate), "
                                           "capture to output \\d+\\.\\d ms mean, \\d+\\.\\d ms worst" +
                                           summary_parts_pattern(true)}))
        << testing::PrintToString(exit.summary);
}

// A channel of the camera's own size and layout hands the camera's pictures on as they are, as whole
// pictures: an encoder whose wrap setting is off takes them even when the camera captures through its
// wrap buffer.
TEST_F(VpssBlock, PicturesOfTheChannelsOwnSizeGoOnAsWholePictures) {
    start("enabled");
    bind_scaler_to_encoder(320, 180);
    const CameraChannelAttr attr = camera_channel(320, 180);
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
    // The band holds 128 lines of a 320 pixel wide 4:2:0 picture: 320 * 128 * 3 / 2 = 61440 bytes,
    // less than the full 180 lines. It is set between configuring and enabling the channel, which
    // is why bring_up_camera is not used here.
    const CameraWrapAttr band{1, 128, 320 * 128 * 3 / 2};
    ASSERT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &band), 0);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);

    for (int i = 0; i < 3; ++i) {
        const EncoderPack pack = next_pack();
        EXPECT_EQ(pack.width, 320u);
        EXPECT_EQ(pack.height, 180u);
    }
    // The encoder counts pictures it turned away for arriving through a wrap buffer. Zero shows
    // that the scaler passed on whole pictures, even with no scaling to do.
    EXPECT_EQ(kestrum::Platform::current()->block<kestrum::VencModule>().refused_wrap_frames(0), 0u);
    unbind_scaler_from_encoder();
}

// Frames larger than the group's maximum, or of another layout, are refused, counted and said once;
// while it refuses them the group produces nothing.
TEST_F(VpssBlock, GroupRefusesFramesThatDoNotFitItsInput) {
    start("enabled");
    const BindPoint camera{MOD_ID_VI, 0, 0};
    const BindPoint input{MOD_ID_VPSS, 0, 0};
    // The group accepts at most 320x240 while the camera will deliver 640x360, so no frame fits.
    bring_up_group(0, group_attr(320, 240), channel_attr(160, 120));
    ASSERT_EQ(QM_MPI_SYS_Bind(&camera, &input), 0);
    // Capturing starts before the camera does, because the message may come with the very first
    // frame.
    testing::internal::CaptureStdout();
    bring_up_camera(0, 640, 360);
    // Waiting for three refusals gives the message a chance to be repeated, which the exact
    // comparison of the output would then reveal.
    EXPECT_TRUE(eventually([&] { return block().frames_lost(0) >= 3; }));
    // The point called input also names output channel 0 of the group, and that is how produces()
    // reads it.
    EXPECT_FALSE(block().produces(input));
    QM_MPI_VI_DisableChn(0, 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[2][vpss:0] group 0 refuses 640x360 NV12 frames: it takes NV12 up to 320x240\n");
    QM_MPI_SYS_UnBind(&camera, &input);

    // The exit summary counts every refused frame as dropped for the group's channel.
    const ExitOutput exit = exit_platform();
    ASSERT_EQ(exit.summary.size(), 2u) << testing::PrintToString(exit.summary);
    std::smatch counts;
    ASSERT_TRUE(std::regex_match(exit.summary[1], counts,
                                 std::regex("VPSS group 0 channel 0: frames in (\\d+), out 0, dropped (\\d+) "
                                            "\\((\\d+) refused\\), no rate" +
                                            summary_parts_pattern(false))))
        << exit.summary[1];
    // All frames that came in were dropped, and all dropped ones were refused, so the three
    // numbers must agree whatever their value.
    EXPECT_EQ(counts[1], counts[2]);
    EXPECT_EQ(counts[2], counts[3]);
}

// The scaled picture has the output size and every object of the test pattern where the scale puts
// it, with its colour, in both layouts.
TEST(FrameScaler, ScaledPictureHoldsThePatternsObjectsWhereExpected) {
    auto blocks = kestrum::MemoryBlocks::create();
    // A fixed frame number makes the drawing repeatable, and the object boxes must be asked for
    // with the same number to match it.
    const uint64_t n = 123;
    const auto in = kestrum::allocate_frame(*blocks, 1920, 1080, KESTRUM_PIXEL_NV12);
    kestrum::TestPattern().draw(n, *in);
    const auto src_boxes = kestrum::pattern_objects(n, 1920, 1080);

    // The widths give scales of 2/3, 1/3 and 4/3, so both shrinking and enlarging are covered, and
    // the second output also changes the layout.
    const struct {
        uint32_t w, h, layout;
    } outputs[] = {{1280, 720, KESTRUM_PIXEL_NV12}, {640, 360, KESTRUM_PIXEL_I420}, {2560, 1440, KESTRUM_PIXEL_NV12}};
    kestrum::FrameScaler scaler;  // one scaler for all: it follows the change of size and layout
    for (const auto &o : outputs) {
        SCOPED_TRACE(std::to_string(o.w) + "x" + std::to_string(o.h));
        const auto out = kestrum::allocate_frame(*blocks, o.w, o.h, o.layout);
        ASSERT_TRUE(scaler.scale(*in, *out));
        ASSERT_EQ(out->width, o.w);
        ASSERT_EQ(out->height, o.h);
        const double fx = o.w / 1920.0, fy = o.h / 1080.0;
        // Rows are addressed through the stride, which may be larger than the picture's width.
        const auto luma = [](const kestrum::Frame &f, int x, int y) {
            return static_cast<int>(f.plane(0)[static_cast<size_t>(y) * f.stride[0] + static_cast<size_t>(x)]);
        };
        // I420 keeps U in a plane of its own, one byte per sample. NV12 interleaves U and V, so
        // the sample's index is doubled and U is the first byte of the pair.
        const auto u = [](const kestrum::Frame &f, int x, int y) {
            const size_t row = static_cast<size_t>(y / 2) * f.stride[1];
            return static_cast<int>(f.pixel_format == KESTRUM_PIXEL_I420
                                        ? f.plane(1)[row + static_cast<size_t>(x / 2)]
                                        : f.plane(1)[row + 2 * static_cast<size_t>(x / 2)]);
        };
        for (const kestrum::PixelBox &b : src_boxes) {
            // The centre is found in the source and then scaled. A box from 300 to 420 has its
            // centre at 360, which lands at 240 in the 1280 wide output. Centres keep clear of the
            // blended edges, and the tolerance of 1 allows for rounding.
            const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
            const int sx = static_cast<int>(cx * fx), sy = static_cast<int>(cy * fy);
            EXPECT_NEAR(luma(*out, sx, sy), luma(*in, cx, cy), 1) << "object centre at " << sx << "," << sy;
            EXPECT_NEAR(u(*out, sx, sy), u(*in, cx, cy), 1) << "object colour at " << sx << "," << sy;
            // Just outside its scaled box, left and right, lies the darker background.
            const int left = static_cast<int>(b.left * fx) - 3, right = static_cast<int>(b.right * fx) + 3;
            // An object near the picture's border may have no background on that side, so the
            // point is skipped instead of being read outside the row.
            if (left >= 0) {
                EXPECT_LT(luma(*out, left, sy), 120) << "left of the object";
            }
            if (right < static_cast<int>(o.w)) {
                EXPECT_LT(luma(*out, right, sy), 120) << "right of the object";
            }
        }
    }
}
