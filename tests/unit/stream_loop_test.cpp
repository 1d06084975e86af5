// The shared encoder stream loop on a live camera-to-encoder pipeline: the budget (compared
// unsigned), the step after every pass, failed gets and failed releases, both output forms.
#include "demo_common.h"
#include "platform_fixture.h"

#include <regex>

namespace {

constexpr int32_t kGetFault = KESTRUM_STATUS(MOD_ID_VENC, ERR_CODE_NO_DATA);

class StreamLoopTest : public PlatformTest {
protected:
    void SetUp() override { quit_flag.store(false); }
    void TearDown() override {
        quit_flag.store(false);
        PlatformTest::TearDown();
    }

    // Camera channel 0 bound to a receiving MJPEG encoder channel 0, both at 64x64.
    void pipeline(const char *faults = "") {
        start("enabled", faults);
        const CameraChannelAttr vi_attr = camera_channel(64, 64);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &vi_attr), 0);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
        const EncoderChannelAttr venc_attr = encoder_channel(CODEC_MJPEG, 64, 64);
        ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &venc_attr), 0);
        const EncoderRecvParam param{-1};
        ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &param), 0);
        const BindPoint cam{MOD_ID_VI, 0, 0}, enc{MOD_ID_VENC, 0, 0};
        ASSERT_EQ(QM_MPI_SYS_Bind(&cam, &enc), 0);
    }

    StreamLoopWiring wiring(const int32_t *budget) {
        StreamLoopWiring w{};
        w.frame_budget = budget;
        w.after_frame_step = [](void *context, int32_t loop_count) {
            static_cast<std::vector<int32_t> *>(context)->push_back(loop_count);
        };
        w.context = &passes_;
        return w;
    }

    // Runs the loop, from a worker of the usual name, and returns its standard output.
    std::string run(const StreamLoopWiring &w) {
        testing::internal::CaptureStdout();
        GetMediaBuffer0(behaviour_, w);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    static void GetMediaBuffer0(const StreamLoopBehaviour &behaviour, const StreamLoopWiring &w) {
        run_stream_loop(&behaviour, &w);
    }

    size_t successful(const char *call) const {
        size_t n = 0;
        for (const TraceCall &c : calls()) n += c.call == call && c.status == 0;
        return n;
    }

    StreamLoopBehaviour behaviour_ = {
        .wait_ms = 2000,
        .use_printf = false,
        .report_failed_get = false,
        .pause_then_leave = false,
        .budget_is_receive_count = false,
        .pass_pause_us = 1000,
    };
    std::vector<int32_t> passes_;  // the frame count at each pass's step after the frame step
};

}  // namespace

TEST_F(StreamLoopTest, BudgetEndsTheLoopOnceMoreFramesThanItWereReceived) {
    pipeline();
    const int32_t budget = 2;
    const std::string out = run(wiring(&budget));
    EXPECT_TRUE(quit_flag.load()) << "the worker sets the flag itself";
    EXPECT_EQ(successful("QM_MPI_VENC_GetStream"), 3u);
    EXPECT_EQ(successful("QM_MPI_VENC_ReleaseStream"), 3u);
    EXPECT_EQ(passes_, (std::vector<int32_t>{1, 2, 3}));
    const std::regex lines(
        "========GetMediaBuffer0========\n"
        "(\\[5\\]\\[GetMediaBuffer0:\\d+\\] chn:0, loopCount:(\\d) enc->seq:\\d+ wd:\\d+ pts=\\d+ "
        "delay=-?\\d+us\n){3}");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
    for (int i = 0; i < 3; ++i) EXPECT_NE(out.find("loopCount:" + std::to_string(i) + " "), std::string::npos);
}

TEST_F(StreamLoopTest, NegativeBudgetNeverEndsTheLoopAndASetFlagEndsItAtOnce) {
    pipeline();
    const int32_t budget = -1;
    quit_flag.store(true);
    StreamLoopWiring w = wiring(&budget);
    EXPECT_EQ(run(w), "========GetMediaBuffer0========\n");
    EXPECT_EQ(successful("QM_MPI_VENC_GetStream"), 0u);

    // Unsigned, -1 is the largest budget: 2^32 - 1 frames. The loop runs on until the flag.
    quit_flag.store(false);
    w.after_frame_step = [](void *context, int32_t loop_count) {
        static_cast<std::vector<int32_t> *>(context)->push_back(loop_count);
        if (loop_count == 5) quit_flag.store(true);
    };
    run(w);
    EXPECT_EQ(passes_.back(), 5);
}

// A failed get costs one pass and is reported only where the program reports it; a failed release
// is reported and the frame still counts.
TEST_F(StreamLoopTest, FailedGetsAndReleasesAreReportedAndCounted) {
    const std::string get_fault = "QM_MPI_VENC_GetStream#1=" + std::to_string(kGetFault);
    pipeline((get_fault + ",QM_MPI_VENC_ReleaseStream#2=-5").c_str());
    const int32_t budget = 1;
    const StreamLoopWiring w = wiring(&budget);
    behaviour_.report_failed_get = true;
    const std::string logged = run(w);
    EXPECT_EQ(passes_, (std::vector<int32_t>{0, 1, 2})) << "the failed get's pass still runs its step";
    EXPECT_TRUE(std::regex_search(
        logged, std::regex("\n\\[2\\]\\[GetMediaBuffer0:\\d+\\] QM_MPI_VENC_GetStream fail a004800e\n")))
        << logged;
    EXPECT_TRUE(std::regex_search(
        logged, std::regex("\n\\[2\\]\\[GetMediaBuffer0:\\d+\\] QM_MPI_VENC_ReleaseStream fail fffffffb\n")))
        << logged;

    // The same with printf, and a failed get that is not reported.
    ASSERT_EQ(kestrum_test_set_faults((get_fault + ",QM_MPI_VENC_ReleaseStream#1=-5").c_str()), 0);
    quit_flag.store(false);
    passes_.clear();
    behaviour_.report_failed_get = false;
    behaviour_.use_printf = true;
    const std::string printed = run(w);
    EXPECT_EQ(passes_, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(printed.find("GetStream"), std::string::npos) << printed;
    EXPECT_TRUE(
        std::regex_search(printed, std::regex("\nchn:0, loopCount:0 enc->seq:\\d+ wd:\\d+ pts=\\d+ delay=-?\\d+us\n"
                                              "QM_MPI_VENC_ReleaseStream fail fffffffb\n")))
        << printed;
}
