// vi_dev_init and vi_chn_init on each of their paths: the calls made (order, arguments, record
// bytes, checked on the trace) and the exact lines on standard output.
#include "demo_common.h"
#include "platform_fixture.h"

#include <cstdio>

namespace {

using Names = std::vector<std::string>;

const int32_t kNotPermitted = KESTRUM_STATUS(MOD_ID_VI, ERR_CODE_NOT_PERM);

// Values of the test's own, each word unlike the other's.
const ViChannelValues kPlain = {
    .pixel_format = KESTRUM_PIXEL_I420,
    .src_frame_rate = 30,
    .dst_frame_rate = 15,
    .buffer_count = 3,
    .depth = 5,
    .max_width = 1280,
    .max_height = 720,
};
const ViChannelValues kOther = {
    .pixel_format = KESTRUM_PIXEL_NV12,
    .src_frame_rate = -1,
    .dst_frame_rate = -1,
    .buffer_count = 2,
    .depth = 4,
    .max_width = 0,
    .max_height = 0,
};

std::string hex(int32_t status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", status);
    return buf;
}

class CameraInput : public PlatformTest {
protected:
    int32_t dev_init(std::string *out) {
        testing::internal::CaptureStdout();
        const int32_t ret = vi_dev_init();
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return ret;
    }
};

bool all_zero(const std::optional<std::vector<uint8_t>> &rec) {
    return rec && std::all_of(rec->begin(), rec->end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

TEST_F(CameraInput, FreshDeviceIsConfiguredEnabledAndBound) {
    start("fresh");
    std::string out;
    EXPECT_EQ(dev_init(&out), 0);
    EXPECT_EQ(out, "vi_dev_init\n");
    const auto c = calls();
    EXPECT_EQ(call_names(c), (Names{"QM_MPI_VI_GetDevAttr", "QM_MPI_VI_SetDevAttr", "QM_MPI_VI_GetDevIsEnable",
                                    "QM_MPI_VI_EnableDev", "QM_MPI_VI_SetDevBindPipe"}));
    EXPECT_EQ(c[0].status, ERR_VI_NOT_CONFIG);
    EXPECT_NE(c[2].status, 0);
    for (const TraceCall &call : c) EXPECT_EQ(call.args, (std::vector<int64_t>{0})) << call.call;
    ASSERT_EQ(c[1].recs.size(), 1u);
    EXPECT_EQ(c[1].recs[0]->size(), 64u);
    EXPECT_TRUE(all_zero(c[1].recs[0]));
    EXPECT_EQ(c[4].recs[0]->size(), 136u);
    EXPECT_TRUE(all_zero(c[4].recs[0]));
    EXPECT_EQ(QM_MPI_VI_GetDevIsEnable(0), 0);
}

TEST_F(CameraInput, DeviceLeftUpByAnEarlierRunIsLeftAsItIs) {
    start("enabled");
    std::string out;
    EXPECT_EQ(dev_init(&out), 0);
    EXPECT_EQ(out, "vi_dev_init\nQM_MPI_VI_SetDevAttr already\nQM_MPI_VI_EnableDev already\n");
    EXPECT_EQ(call_names(calls()), (Names{"QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable"}));
}

TEST_F(CameraInput, ConfiguredDeviceIsOnlyEnabledAndBound) {
    start("configured");
    std::string out;
    EXPECT_EQ(dev_init(&out), 0);
    EXPECT_EQ(out, "vi_dev_init\nQM_MPI_VI_SetDevAttr already\n");
    EXPECT_EQ(call_names(calls()), (Names{"QM_MPI_VI_GetDevAttr", "QM_MPI_VI_GetDevIsEnable", "QM_MPI_VI_EnableDev",
                                          "QM_MPI_VI_SetDevBindPipe"}));
}

// Each failing step ends vi_dev_init with -1 and its line; the steps behind it are not tried.
TEST_F(CameraInput, EachFailingDeviceStepStopsTheSetUp) {
    const struct {
        const char *call;
        const char *line;
        size_t calls_made;
    } cases[] = {
        {"QM_MPI_VI_SetDevAttr", "QM_MPI_VI_SetDevAttr", 2},
        {"QM_MPI_VI_EnableDev", "QM_MPI_VI_EnableDev", 4},
        {"QM_MPI_VI_SetDevBindPipe", "QM_MPI_VI_SetDevBindPipe", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        start("fresh", (std::string(c.call) + "=" + std::to_string(kNotPermitted)).c_str());
        std::string out;
        EXPECT_EQ(dev_init(&out), -1);
        EXPECT_EQ(out, "vi_dev_init\n" + std::string(c.line) + " " + hex(kNotPermitted) + "\n");
        EXPECT_EQ(calls().size(), c.calls_made);
        EXPECT_EQ(calls().back().call, c.call);
        TearDown();
    }
}

// Any status of the attribute query but "not configured", failures included, means configured.
TEST_F(CameraInput, FailedAttributeQueryCountsAsConfigured) {
    start("fresh", "QM_MPI_VI_GetDevAttr=-1");
    std::string out;
    dev_init(&out);
    EXPECT_EQ(out, "vi_dev_init\nQM_MPI_VI_SetDevAttr already\nQM_MPI_VI_EnableDev " + hex(ERR_VI_NOT_CONFIG) + "\n");
}

// The program's words, and no other, at their offsets; nothing printed.
TEST_F(CameraInput, ChannelRecordCarriesTheProgramsWords) {
    const struct {
        const ViChannelValues *values;
        int32_t w32, w36, w40, w48, w60, max_w, max_h;
    } cases[] = {
        {&kPlain, 2, 30, 15, 3, 5, 1280, 720},
        {&kOther, 0, -1, -1, 2, 4, 0, 0},
    };
    for (const auto &c : cases) {
        start("enabled");
        testing::internal::CaptureStdout();
        EXPECT_EQ(vi_chn_init(c.values, 2, 640, 480), 0);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const auto trace = calls();
        ASSERT_EQ(call_names(trace), (Names{"QM_MPI_VI_SetChnAttr", "QM_MPI_VI_EnableChn"}));
        EXPECT_EQ(trace[0].args, (std::vector<int64_t>{0, 2}));
        EXPECT_EQ(trace[1].args, (std::vector<int64_t>{0, 2}));
        const TraceCall &set = trace[0];
        ASSERT_EQ(set.recs[0]->size(), 136u);
        const std::vector<std::pair<size_t, int32_t>> expected = {{0, 640},    {4, 480},       {32, c.w32},
                                                                  {36, c.w36}, {40, c.w40},    {48, c.w48},
                                                                  {60, c.w60}, {100, c.max_w}, {104, c.max_h}};
        for (size_t offset = 0; offset < 136; offset += 4) {
            int32_t want = 0;
            for (const auto &[o, v] : expected) {
                if (o == offset) want = v;
            }
            EXPECT_EQ(set.word(0, offset), want) << "offset " << offset;
        }
        vi_chn_deinit(HERE, 2);
        TearDown();
    }
}

TEST_F(CameraInput, RefusedAttributesWithASuccessfulEnableReportTheRefusal) {
    start("enabled");
    CameraChannelAttr attr;
    vi_chn_fill_attr(&attr, &kPlain, 640, 480);
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);  // attributes from before, so the enable works
    ASSERT_EQ(kestrum_test_set_faults("QM_MPI_VI_SetChnAttr=0xA0088003"), 0);
    testing::internal::CaptureStdout();
    const int32_t ret = vi_chn_init(&kPlain, 0, 640, 480);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: create VI error! ret=-1610055677\n");
    EXPECT_EQ(static_cast<uint32_t>(ret), 0xA0088003u);
    EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), 0) << "the channel was enabled all the same";
}

TEST_F(CameraInput, BothChannelCallsFailingReportTheirOr) {
    start("fresh");  // device not enabled: both channel calls are refused
    testing::internal::CaptureStdout();
    const int32_t ret = vi_chn_init(&kPlain, 1, 1024, 600);
    fflush(stdout);
    const int32_t both = KESTRUM_STATUS(MOD_ID_VI, ERR_CODE_NOT_ENABLED);
    EXPECT_EQ(ret, both);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: create VI error! ret=" + std::to_string(both) + "\n");
}

// Each teardown line carries the place the caller gives: the call in the program.
TEST_F(CameraInput, TeardownLogsEachStatusWhateverItIs) {
    start("enabled");
    vi_chn_init(&kPlain, 0, 640, 480);
    testing::internal::CaptureStdout();
    const int first_call_line = __LINE__ + 1;
    EXPECT_EQ(vi_chn_deinit(HERE, 0), 0);
    EXPECT_EQ(vi_dev_deinit(HERE), 0);
    const int32_t not_enabled = KESTRUM_STATUS(MOD_ID_VI, ERR_CODE_NOT_ENABLED);
    EXPECT_EQ(vi_chn_deinit(HERE, 0), not_enabled);
    EXPECT_EQ(vi_dev_deinit(HERE), not_enabled);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string lines[] = {"QM_MPI_VI_DisableChn 0\n", "QM_MPI_VI_DisableDev 0\n",
                                 "QM_MPI_VI_DisableChn " + hex(not_enabled) + "\n",
                                 "QM_MPI_VI_DisableDev " + hex(not_enabled) + "\n"};
    size_t at = 0;
    for (const std::string &line : lines) {
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in\n" << out;
    }
    EXPECT_EQ(out.rfind("[2][TestBody:" + std::to_string(first_call_line) + "] ", 0), 0u) << out;
}
