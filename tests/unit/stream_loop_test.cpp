// The shared steps of the encoder stream loop on a live camera-to-encoder pipeline: the budget
// (compared unsigned), failed gets and failed releases, both output forms.
#include "demo_common.h"
#include "platform_fixture.h"

#include <unistd.h>
#include <climits>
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

    // Runs a worker of the usual name, built as the programs build theirs, and returns its standard
    // output: the frame step, then the count recorded (stop_at sets the flag), then the budget.
    std::string run(int32_t budget, int32_t stop_at = -2) {
        testing::internal::CaptureStdout();
        GetMediaBuffer0(behaviour_, budget, stop_at, &passes_, &taken_);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    static void GetMediaBuffer0(const StreamLoopBehaviour &behaviour, int32_t budget, int32_t stop_at,
                                std::vector<int32_t> *passes, std::vector<bool> *taken) {
        StreamLoop loop;
        print_banner(__func__);
        if (stream_loop_open(HERE, &loop, &behaviour, nullptr, nullptr, nullptr, nullptr)) {
            while (!quit_flag.load()) {
                taken->push_back(stream_loop_take_frame(HERE, &loop));
                passes->push_back(loop.loop_count);
                if (loop.loop_count == stop_at) quit_flag.store(true);
                if (frame_count_exceeds(loop.loop_count, budget)) {
                    quit_flag.store(true);
                    break;
                }
                usleep(1000);
            }
        }
        EXPECT_TRUE(stream_loop_close(&loop, false));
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
    };
    std::vector<int32_t> passes_;  // the frame count after each pass's frame step
    std::vector<bool> taken_;      // what each frame step returned: a stream taken and given back
};

}  // namespace

TEST_F(StreamLoopTest, BudgetEndsTheLoopOnceMoreFramesThanItWereReceived) {
    pipeline();
    const std::string out = run(2);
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
    quit_flag.store(true);
    EXPECT_EQ(run(-1), "========GetMediaBuffer0========\n");
    EXPECT_EQ(successful("QM_MPI_VENC_GetStream"), 0u);

    // Unsigned, -1 is the largest budget: 2^32 - 1 frames. The loop runs on until the flag.
    quit_flag.store(false);
    run(-1, 5);
    EXPECT_EQ(passes_.back(), 5);
}

// Compared unsigned: a negative budget is beyond every count.
TEST(FrameBudget, ExceedsComparesUnsigned) {
    const struct {
        int32_t count, budget;
        bool exceeds;
    } cases[] = {
        {0, 0, false}, {1, 0, true},      {4, 5, false},   {5, 5, false},
        {6, 5, true},  {1000, -1, false}, {-1, -1, false}, {INT32_MAX, -2, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(frame_count_exceeds(c.count, c.budget), c.exceeds) << c.count << " " << c.budget;
}

// A failed get costs one pass and is reported only where the program reports it; a failed release is
// reported and the frame still counts. The frame step says which passes failed, and waits for nothing
// after a failure: with a bound of some 25 days, a step that waited out the rest of a failed get's
// bound would never end this test.
TEST_F(StreamLoopTest, FailedGetsAndReleasesAreReportedAndCounted) {
    const std::string get_fault = "QM_MPI_VENC_GetStream#1=" + std::to_string(kGetFault);
    pipeline((get_fault + ",QM_MPI_VENC_ReleaseStream#2=-5").c_str());
    behaviour_.wait_ms = INT32_MAX;
    behaviour_.report_failed_get = true;
    const std::string logged = run(1);
    EXPECT_EQ(passes_, (std::vector<int32_t>{0, 1, 2})) << "the failed get's pass still runs its step";
    EXPECT_EQ(taken_, (std::vector<bool>{false, true, false}));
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
    taken_.clear();
    behaviour_.report_failed_get = false;
    behaviour_.use_printf = true;
    const std::string printed = run(1);
    EXPECT_EQ(passes_, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(taken_, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(printed.find("GetStream"), std::string::npos) << printed;
    EXPECT_TRUE(
        std::regex_search(printed, std::regex("\nchn:0, loopCount:0 enc->seq:\\d+ wd:\\d+ pts=\\d+ delay=-?\\d+us\n"
                                              "QM_MPI_VENC_ReleaseStream fail fffffffb\n")))
        << printed;
}
