// A thread that the system cannot start (no memory for its stack or thread block): each platform call
// that starts one fails with its block's no-memory status and a line that names memory, and leaves
// its block as it was, so that the same call succeeds once threads start again.
#include "platform_fixture.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

std::atomic<bool> g_refuse_threads{false};

}  // namespace

// The process's pthread_create: the executable's definition comes first in every library's lookup,
// the stand-in's std::jthread included. While threads are refused it fails as it does when the
// system has no memory for one.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = [] {
        Create found = nullptr;
        *reinterpret_cast<void **>(&found) = dlsym(RTLD_NEXT, "pthread_create");
        return found;
    }();
    if (g_refuse_threads.load()) return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

namespace fs = std::filesystem;

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;

// One call that starts a thread: what it needs before it, the call, and the call that takes it back.
// Each call answers "exists" when made twice: a refused call that had taken effect would make the
// next one fail.
struct ThreadStart {
    const char *name;
    int32_t module;
    std::function<void()> prepare;
    std::function<int32_t()> call;
    std::function<int32_t()> take_back;
};

class ThreadStarts : public PlatformTest {
protected:
    void SetUp() override {
        char name[] = "/tmp/kestrum-thread-start-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
        setenv("KESTRUM_ROOT", root_.c_str(), 1);
        start("enabled");
    }

    void TearDown() override {
        g_refuse_threads = false;
        PlatformTest::TearDown();
        unsetenv("KESTRUM_ROOT");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The call with threads refused: its status and what it wrote to stdout.
    std::pair<int32_t, std::string> refused(const std::function<int32_t()> &call) {
        testing::internal::CaptureStdout();
        g_refuse_threads = true;
        const int32_t st = call();
        g_refuse_threads = false;
        fflush(stdout);
        return {st, testing::internal::GetCapturedStdout()};
    }

    fs::path root_;
};

void camera_channel_configured() {
    const CameraChannelAttr attr = camera_channel(kWidth, kHeight);
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
}

SaveFileRequest save_request(int32_t enable) {
    SaveFileRequest request;
    std::memset(&request, 0, sizeof request);
    request.enable = enable;
    std::strncpy(request.directory, "/userdata/", sizeof request.directory - 1);
    std::strncpy(request.file_name, "saved.bin", sizeof request.file_name - 1);
    return request;
}

IvsChannelAttr detector(int32_t w, int32_t h) {
    IvsChannelAttr a{};
    a.mode = KESTRUM_IVS_MODE_MOTION;
    a.width = w;
    a.height = h;
    a.threshold = 30;
    a.reference = 1;
    a.min_region_cells = 5;
    a.frame_interval = 1;
    a.join_distance = 1;
    a.learn_shift = 7;
    return a;
}

const ThreadStart kThreadStarts[] = {
    {"QM_MPI_VI_EnableChn", MOD_ID_VI, camera_channel_configured, [] { return QM_MPI_VI_EnableChn(0, 0); },
     [] { return QM_MPI_VI_DisableChn(0, 0); }},
    {"QM_MPI_VENC_StartRecvFrame", MOD_ID_VENC,
     [] {
         const EncoderChannelAttr attr = encoder_channel(CODEC_MJPEG, kWidth, kHeight);
         ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &attr), 0);
     },
     [] {
         const EncoderRecvParam all{-1};
         return QM_MPI_VENC_StartRecvFrame(0, &all);
     },
     [] { return QM_MPI_VENC_StopRecvFrame(0); }},
    {"QM_MPI_VPSS_StartGrp", MOD_ID_VPSS,
     [] {
         VpssGroupAttr group{};
         group.max_width = group.max_height = 4096;
         group.pixel_format = KESTRUM_PIXEL_NV12;
         group.src_frame_rate = group.dst_frame_rate = -1;
         ASSERT_EQ(QM_MPI_VPSS_CreateGrp(0, &group), 0);
     },
     [] { return QM_MPI_VPSS_StartGrp(0); }, [] { return QM_MPI_VPSS_StopGrp(0); }},
    {"QM_MPI_IVS_CreateChn", MOD_ID_IVS, [] {},
     [] {
         const IvsChannelAttr attr = detector(kWidth, kHeight);
         return QM_MPI_IVS_CreateChn(0, &attr);
     },
     [] { return QM_MPI_IVS_DestroyChn(0); }},
    {"QM_MPI_VI_ChnSaveFile", MOD_ID_VI, camera_channel_configured,
     [] {
         const SaveFileRequest on = save_request(1);
         return QM_MPI_VI_ChnSaveFile(0, 0, &on);
     },
     [] {
         const SaveFileRequest off = save_request(0);
         return QM_MPI_VI_ChnSaveFile(0, 0, &off);
     }},
};

}  // namespace

TEST_F(ThreadStarts, CallFailsWithNoMemoryAndLeavesItsBlockAsItWas) {
    for (const ThreadStart &t : kThreadStarts) {
        SCOPED_TRACE(t.name);
        t.prepare();
        const auto [st, out] = refused(t.call);
        EXPECT_EQ(st, KESTRUM_STATUS(t.module, ERR_CODE_NOMEM));
        EXPECT_NE(out.find(std::string("[2][") + t.name + ":0] "), std::string::npos) << out;
        EXPECT_NE(out.find("no memory for its"), std::string::npos) << out;
        ASSERT_EQ(t.call(), 0) << "the same call, once threads start";
        EXPECT_EQ(t.take_back(), 0);
    }
    EXPECT_EQ(QM_MPI_VENC_DestroyChn(0), 0);
    EXPECT_EQ(QM_MPI_VPSS_DestroyGrp(0), 0);
}

// The file a refused request names keeps what it held: it is emptied only once its writer runs.
TEST_F(ThreadStarts, RefusedSaveLeavesTheFileAsItWas) {
    camera_channel_configured();
    fs::create_directories(root_ / "userdata");
    const fs::path file = root_ / "userdata" / "saved.bin";
    { std::ofstream(file) << "an earlier run's frames"; }
    const auto [st, out] = refused([] {
        const SaveFileRequest on = save_request(1);
        return QM_MPI_VI_ChnSaveFile(0, 0, &on);
    });
    EXPECT_EQ(st, KESTRUM_STATUS(MOD_ID_VI, ERR_CODE_NOMEM)) << out;
    EXPECT_EQ(fs::file_size(file), std::string("an earlier run's frames").size());
}
