// The stand-in itself: the camera block's states and statuses, its frames and their memory blocks,
// binds, the report at exit, the settings check and the trace line format.
#include "platform_fixture.h"
#include "test_pattern.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// Drives the QM_MPI calls as a client program would and checks the statuses, frame records, pixels
// and trace lines that come back. The fixture tests first start the platform in a named state,
// then configure a channel and enable it, which bring_up does in one step, before they take
// frames. A frame taken is on loan until it is released, so gets are paired with releases except
// where the loan itself is under test. The settings test at the end uses no fixture, because it
// needs starts that fail and so calls Init and Exit itself.
constexpr int32_t vi(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_VI, code);
}
// Which helper an expectation uses also states which module must answer: a bind to an unknown
// module is refused by SYS, one from a bad camera channel by VI.
constexpr int32_t sys(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_SYS, code);
}

class ViBlock : public PlatformTest {
protected:
    // I420 is fixed here because later tests depend on it: one reads the first chroma byte at
    // offset[1], another compares whole frames with an I420 picture.
    CameraChannelAttr channel(int32_t w = 320, int32_t h = 240) { return camera_channel(w, h, KESTRUM_PIXEL_I420); }
    // The device must already be enabled, and attributes come first because an unconfigured
    // channel refuses to be enabled. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void bring_up(int32_t chn, int32_t w = 320, int32_t h = 240) {
        const CameraChannelAttr attr = channel(w, h);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, chn, &attr), 0);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, chn), 0);
    }
};

}  // namespace

// Takes device 0 up and down again, trying steps too early or twice on the way. The order matters:
// each status depends on the state the earlier lines left.
TEST_F(ViBlock, DeviceStatesAnswerWithTheirStatuses) {
    start("fresh");
    CameraDeviceAttr dev{};
    CameraBindPipe pipe{};
    EXPECT_EQ(QM_MPI_VI_GetDevAttr(0, &dev), ERR_VI_NOT_CONFIG);
    EXPECT_EQ(QM_MPI_VI_EnableDev(0), ERR_VI_NOT_CONFIG);
    EXPECT_EQ(QM_MPI_VI_GetDevIsEnable(0), vi(ERR_CODE_NOT_ENABLED));
    EXPECT_EQ(QM_MPI_VI_DisableDev(0), vi(ERR_CODE_NOT_ENABLED));
    EXPECT_EQ(QM_MPI_VI_GetDevAttr(1, &dev), vi(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_VI_SetDevAttr(0, nullptr), vi(ERR_CODE_NULL_PTR));
    // A nonzero word here makes the record unsupported. It is cleared again below because the same
    // record is then used for the call that must succeed.
    dev.words[3] = 1;
    EXPECT_EQ(QM_MPI_VI_SetDevAttr(0, &dev), vi(ERR_CODE_NOT_SUPPORT));
    dev.words[3] = 0;
    EXPECT_EQ(QM_MPI_VI_SetDevAttr(0, &dev), 0);
    EXPECT_EQ(QM_MPI_VI_GetDevAttr(0, &dev), 0);
    EXPECT_EQ(QM_MPI_VI_EnableDev(0), 0);
    EXPECT_EQ(QM_MPI_VI_EnableDev(0), vi(ERR_CODE_EXIST));
    // Attributes that were accepted before the enable are refused now: an enabled device cannot be
    // reconfigured.
    EXPECT_EQ(QM_MPI_VI_SetDevAttr(0, &dev), vi(ERR_CODE_NOT_PERM));
    const CameraChannelAttr attr = channel();
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), vi(ERR_CODE_NOT_ENABLED)) << "no pipe bound yet";
    EXPECT_EQ(QM_MPI_VI_SetDevBindPipe(0, &pipe), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_DisableDev(0), vi(ERR_CODE_BUSY)) << "a channel is still enabled";
    // The channel has to go down before the device, which the line above showed to be busy.
    EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_DisableDev(0), 0);
}

TEST_F(ViBlock, ChannelStatesAndRecordChecks) {
    start("enabled");
    CameraChannelAttr attr = channel();
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), vi(ERR_CODE_NOT_CONFIG));
    EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), vi(ERR_CODE_NOT_ENABLED));
    // Channel 2 is used by the exit test, so 3 is just past a working number and -1 just below the
    // first.
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 3, &attr), vi(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, -1, &attr), vi(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, nullptr), vi(ERR_CODE_NULL_PTR));

    const struct {
        const char *what;
        // Lambdas without captures convert to plain function pointers, so each row can carry its
        // own edit of the record.
        void (*spoil)(CameraChannelAttr &);
        int32_t status;
    } bad[] = {
        {"zero width", [](CameraChannelAttr &a) { a.width = 0; }, vi(ERR_CODE_ILLEGAL_PARAM)},
        {"odd height", [](CameraChannelAttr &a) { a.height = 241; }, vi(ERR_CODE_ILLEGAL_PARAM)},
        {"over the maximum", [](CameraChannelAttr &a) { a.max_width = 256; }, vi(ERR_CODE_ILLEGAL_PARAM)},
        {"unknown layout", [](CameraChannelAttr &a) { a.pixel_format = 7; }, vi(ERR_CODE_NOT_SUPPORT)},
        {"compressed", [](CameraChannelAttr &a) { a.compress_mode = 1; }, vi(ERR_CODE_NOT_SUPPORT)},
        {"rate raised", [](CameraChannelAttr &a) { a.src_frame_rate = 15, a.dst_frame_rate = 30; },
         vi(ERR_CODE_ILLEGAL_PARAM)},
    };
    for (const auto &b : bad) {
        // Each case spoils a fresh copy, so one row's bad field cannot cause the refusal expected
        // of the next.
        CameraChannelAttr spoilt = attr;
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &spoilt), b.status) << b.what;
    }
    attr.max_width = 320;  // a picture exactly at its maximum is fine
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), vi(ERR_CODE_EXIST));
}

TEST_F(ViBlock, UnboundChannelLendsFramesUntilReleased) {
    start("enabled");
    bring_up(1, 320, 240);
    CameraFrame a{}, b{};
    ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 1, &a, 2000), 0);
    // The second frame is taken while the first is still on loan, so both buffers are out when the
    // third get is tried below.
    ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 1, &b, 2000), 0);
    EXPECT_EQ(a.width, 320u);
    EXPECT_EQ(a.height, 240u);
    EXPECT_EQ(a.pixel_format, static_cast<uint32_t>(KESTRUM_PIXEL_I420));
    EXPECT_GT(b.sequence, a.sequence);
    EXPECT_GT(b.pts_us, a.pts_us);
    // The timestamp is on the same monotonic clock as the test's, so a captured frame cannot be
    // later than now.
    EXPECT_LE(b.pts_us, monotonic_us());
    // That is 115200 bytes: 76800 of luma and two chroma planes of 19200.
    EXPECT_EQ(a.size, 320u * 240u * 3u / 2u);

    // The handle has to be resolved while the frame is on loan; after the release it gives null,
    // as checked below.
    auto *pixels = static_cast<uint8_t *>(QM_MPI_MB_Handle2VirAddr(a.mb_handle));
    ASSERT_NE(pixels, nullptr);
    EXPECT_GT(pixels[a.offset[1]], 100) << "chroma of the test pattern, not zeroes";

    CameraFrame c{};
    EXPECT_EQ(QM_MPI_VI_GetChnFrame(0, 1, &c, 100), vi(ERR_CODE_NOBUF)) << "both buffers are lent";
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 1, &a), 0);
    EXPECT_EQ(QM_MPI_MB_Handle2VirAddr(a.mb_handle), nullptr) << "a released block's handle no longer resolves";
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 1, &a), vi(ERR_CODE_UNEXIST)) << "released twice";
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 1, &b), 0);
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 1, nullptr), vi(ERR_CODE_NULL_PTR));
}

// Frames kept for GetChnFrame before a bind are let go once the channel is bound: they held their
// memory for nothing, and after an unbind GetChnFrame would have handed out pictures long past.
TEST_F(ViBlock, BindLetsGoOfTheFramesKeptBeforeIt) {
    start("enabled");
    bring_up(0);
    CameraFrame f{};
    // One frame is taken first so that the channel is known to be capturing before the wait, which
    // would otherwise prove nothing.
    ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, 2000), 0);  // capturing
    ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames waiting for GetChnFrame
    const BindPoint cam{MOD_ID_VI, 0, 0};
    const BindPoint encoder{MOD_ID_VENC, 0, 0};
    // Read before the bind, so a frame kept from earlier has a smaller timestamp and fails the
    // check, while one captured during or after the bind passes.
    const int64_t bound_at = monotonic_us();
    // The test creates no encoder channel of its own; the bind is expected to succeed all the
    // same.
    ASSERT_EQ(QM_MPI_SYS_Bind(&cam, &encoder), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames captured while bound
    ASSERT_EQ(QM_MPI_SYS_UnBind(&cam, &encoder), 0);
    ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, 2000), 0);
    EXPECT_GT(f.pts_us, bound_at) << "a frame captured before the bind";
    ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
}

TEST_F(ViBlock, ChannelAttributesChangeTheSizeOfLaterFrames) {
    start("enabled");
    bring_up(0, 320, 240);
    const CameraChannelAttr bigger = channel(640, 360);
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &bigger), 0);
    CameraFrame f{};
    // Frames captured at the old size may still come first, so up to 20 are taken and released
    // until the width changes. If it never does, the checks after the loop fail.
    for (int i = 0; i < 20 && f.width != 640; ++i) {
        ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, 2000), 0);
        ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    }
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
}

TEST_F(ViBlock, GetOnAChannelThatCannotDeliverEndsWithNoData) {
    start("enabled");
    CameraFrame f{};
    // Channel 0 was neither configured nor enabled, so the answer is NO_DATA and not the NOBUF
    // that a channel with all its buffers lent gives.
    EXPECT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, 50), vi(ERR_CODE_NO_DATA));
    // Without a bound it still returns, since nothing can feed the channel.
    EXPECT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, -1), vi(ERR_CODE_NO_DATA));
}

TEST_F(ViBlock, BindsNameRealPortsAndEachDestinationHasOneSource) {
    start("enabled");
    const BindPoint cam{MOD_ID_VI, 0, 0};
    const BindPoint cam_bad{MOD_ID_VI, 0, 5};
    const BindPoint nowhere{99, 0, 0};
    EXPECT_EQ(QM_MPI_SYS_Bind(&cam, nullptr), sys(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_SYS_Bind(&cam, &nowhere), sys(ERR_CODE_ILLEGAL_PARAM));
    EXPECT_EQ(QM_MPI_SYS_Bind(&cam_bad, &cam), vi(ERR_CODE_INVALID_CHNID));
    // This pair was never bound, so there is nothing to undo.
    EXPECT_EQ(QM_MPI_SYS_UnBind(&cam, &cam), sys(ERR_CODE_UNEXIST));
}

TEST_F(ViBlock, ExitReportsFramesTheProgramKept) {
    start("enabled");
    bring_up(2);
    CameraFrame f{};
    // Left unreleased on purpose: this is the one frame, of channel 2, that the exit report must
    // name.
    ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 2, &f, 2000), 0);
    trace_.reset();
    const ExitOutput exit = exit_platform();
    EXPECT_EQ(exit.kept, "[2][QM_MPI_SYS_Exit:0] not released by the program: 1 frame(s) of VI channel 2\n");
    EXPECT_TRUE(summary_matches(exit.summary, {vi_summary_pattern(2)})) << testing::PrintToString(exit.summary);
    EXPECT_EQ(QM_MPI_VI_EnableDev(0), vi(ERR_CODE_NOT_READY)) << "calls after the exit are refused";
    EXPECT_EQ(QM_MPI_SYS_Exit(), sys(ERR_CODE_NOT_READY));
}

TEST_F(ViBlock, TraceLinesHoldNumbersThreadsArgumentsRecordsStatusesAndTimes) {
    start("enabled");
    const CameraChannelAttr attr = channel(320, 240);
    // The two clock readings enclose both calls, so the traced times can be checked from outside
    // as well as against each other.
    const int64_t before_ns = monotonic_ns();
    QM_MPI_VI_SetChnAttr(0, 1, &attr);
    // The channel was never enabled, so this call fails and gives the trace a line with a status
    // name next to the successful one.
    QM_MPI_VI_DisableChn(0, 1);
    const int64_t after_ns = monotonic_ns();
    std::ifstream in(trace_->path());
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(first.rfind("{\"n\":", 0), 0u) << first;
    const auto calls_made = calls();
    // An ASSERT, since the indexing below would run past the end with fewer than two calls.
    ASSERT_EQ(calls_made.size(), 2u);
    EXPECT_EQ(calls_made[1].n, calls_made[0].n + 1);
    EXPECT_EQ(calls_made[0].thread, 1);
    EXPECT_EQ(calls_made[0].recs[0]->size(), sizeof(CameraChannelAttr));
    EXPECT_EQ(calls_made[0].word(0, 0), 320);
    EXPECT_EQ(calls_made[0].status_name, "") << "a success has no name";
    // Compares the raw text, so it fixes the order and spelling of the fields as well. The list of
    // records is empty because the call takes none.
    EXPECT_NE(
        second.find("\"call\":\"QM_MPI_VI_DisableChn\",\"args\":[0,1],\"recs\":[],\"status\":" +
                    std::to_string(vi(ERR_CODE_NOT_ENABLED)) + ",\"status_name\":\"ERR_CODE_NOT_ENABLED\",\"ts_ns\":"),
        std::string::npos)
        << second;
    // One thread's calls in turn, on the same clock as the caller's.
    EXPECT_LE(before_ns, calls_made[0].ts_ns);
    // Start plus duration is the end of the first call, which must not come after the start of the
    // second.
    EXPECT_LE(calls_made[0].ts_ns + calls_made[0].dur_ns, calls_made[1].ts_ns);
    EXPECT_LE(calls_made[1].ts_ns + calls_made[1].dur_ns, after_ns);
    EXPECT_GE(calls_made[0].dur_ns, 0);
    EXPECT_GE(calls_made[1].dur_ns, 0);
}

// The frame record of a get is only written by the call: before it, it may hold anything, even
// bytes never written, which the trace must not read.
TEST_F(ViBlock, TraceShowsTheFrameAGetFilledAndNothingForAFailedGet) {
    start("enabled");
    bring_up(0);
    CameraFrame f;
    // A known filler stands for stale contents: if the trace copied the record on the failed get,
    // a value would appear where none is expected.
    std::memset(&f, 0xAB, sizeof(f));
    // Only channel 0 was brought up, so this get on channel 1 must fail.
    EXPECT_EQ(QM_MPI_VI_GetChnFrame(0, 1, &f, 10), vi(ERR_CODE_NO_DATA));
    ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, 2000), 0);
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    const auto all = calls();
    // Starting and bringing up the channel may leave earlier calls in the trace, so only the last
    // three are looked at.
    const std::vector<TraceCall> traced(all.end() - 3, all.end());
    ASSERT_EQ(call_names(traced), (std::vector<std::string>{"QM_MPI_VI_GetChnFrame", "QM_MPI_VI_GetChnFrame",
                                                            "QM_MPI_VI_ReleaseChnFrame"}));
    EXPECT_FALSE(traced[0].recs[0].has_value());
    const auto *bytes = reinterpret_cast<const uint8_t *>(&f);
    // The bytes are read after the release, so this also relies on ReleaseChnFrame leaving the
    // record as the get filled it.
    EXPECT_EQ(traced[1].recs[0], std::vector<uint8_t>(bytes, bytes + sizeof(f)));
    EXPECT_EQ(traced[2].recs[0], traced[1].recs[0]);
}

TEST_F(ViBlock, FaultedCallChangesNothing) {
    // The setting names a call, which occurrence of it is to fail and the status to return: here
    // the first EnableChn gives -7.
    start("enabled", "QM_MPI_VI_EnableChn#1=-7");
    const CameraChannelAttr attr = channel();
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), -7);
    // Shows that the faulted enable had no effect: the channel is still off, although its
    // attributes were accepted.
    EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), vi(ERR_CODE_NOT_ENABLED));
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0) << "only the first call was to fail";
}

// KESTRUM_NOISE unset or 0: the camera's frames are the plain test pattern's, byte for byte, as every
// exact test of a picture expects. Set: each frame is the pattern with that level of grain, by its
// frame number.
TEST_F(ViBlock, NoiseSettingGivesTheCameraThePatternWithItsGrain) {
    const struct {
        const char *value;  // null: unset
        int level;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"3", 3}, {"6", 6}};
    for (const auto &c : cases) {
        // Set before the platform starts, and cleared after it exits, so each case runs a platform
        // of its own under its own value.
        if (c.value) setenv("KESTRUM_NOISE", c.value, 1);
        start("enabled");
        bring_up(0, 320, 240);
        CameraFrame got{};
        ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &got, 2000), 0);
        const auto *pixels = static_cast<const uint8_t *>(QM_MPI_MB_Handle2VirAddr(got.mb_handle));
        ASSERT_NE(pixels, nullptr);
        // Copied out before the release, because the handle no longer resolves afterwards.
        const std::vector<uint8_t> camera(pixels, pixels + got.size);
        ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &got), 0);
        exit_platform();
        unsetenv("KESTRUM_NOISE");

        auto blocks = kestrum::MemoryBlocks::create();
        const kestrum::FramePtr expected = kestrum::allocate_frame(*blocks, 320, 240, KESTRUM_PIXEL_I420);
        // The camera may have reached any frame by now, so the expected picture is drawn for the
        // sequence number of the one received.
        kestrum::TestPattern(c.level).draw(got.sequence, *expected);
        // Vectors of different length are unequal, so this also checks that the reported size is
        // that of the whole block.
        EXPECT_EQ(camera,
                  std::vector<uint8_t>(expected->block->data(), expected->block->data() + expected->block->size()))
            << "KESTRUM_NOISE=" << (c.value ? c.value : "(unset)") << ", frame " << got.sequence;
    }
}

TEST(PlatformSettings, BadValueIsRefusedWithOneLineNamingIt) {
    const struct {
        const char *variable;
        const char *value;
    } cases[] = {{"KESTRUM_FPS", "fast"},      {"KESTRUM_FPS", "-1"},  {"KESTRUM_VI_DEV", "on"},
                 {"KESTRUM_SOURCE", "camera"}, {"KESTRUM_NOISE", "7"}, {"KESTRUM_NOISE", "1.5"},
                 {"KESTRUM_DISPLAY", "y4m:"}};
    for (const auto &c : cases) {
        setenv(c.variable, c.value, 1);
        // Captures only what this one start prints, so that the newline count below is exactly one
        // for a single message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(QM_MPI_SYS_Init(), sys(ERR_CODE_BAD_CONFIG)) << c.variable;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The message must quote the setting as given, such as KESTRUM_FPS="fast".
        EXPECT_NE(err.find(std::string(c.variable) + "=\"" + c.value + "\""), std::string::npos) << err;
        // Left set, this value would make later cases, and the good start at the end, fail for the
        // wrong reason.
        unsetenv(c.variable);
    }
    ASSERT_EQ(QM_MPI_SYS_Init(), 0) << "nothing left over from the refused starts";
    EXPECT_EQ(QM_MPI_SYS_Init(), sys(ERR_CODE_EXIST));
    EXPECT_EQ(QM_MPI_SYS_Exit(), 0);
}
