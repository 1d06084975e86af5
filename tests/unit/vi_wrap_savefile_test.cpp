// The camera channel's wrap-buffer mode and the save-file request: the wrap band's checks against
// the channel's picture, the raw frames written under the platform root, every request whose names
// would lead the writes out of the root refused with nothing written, a root that is not the user's
// own refused, and a file being saved not taken by a second saver.
#include "frame.h"
#include "platform_fixture.h"
#include "test_pattern.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;

namespace {

constexpr int32_t vi(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_VI, code);
}

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3 / 2;

CameraWrapAttr wrap(uint32_t lines, uint32_t buffer_size) {
    return {1, lines, buffer_size};
}
CameraWrapAttr wrap(uint32_t lines) {
    return wrap(lines, kWidth * lines * 3 / 2);
}

SaveFileRequest save_request(int32_t enable, const char *directory, const char *file_name) {
    SaveFileRequest request;
    std::memset(&request, 0, sizeof request);
    request.enable = enable;
    std::strncpy(request.directory, directory, sizeof request.directory - 1);
    std::strncpy(request.file_name, file_name, sizeof request.file_name - 1);
    return request;
}

std::string file_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A platform whose root is a fresh directory of its own, with a place outside that root.
class ViWrapSaveFile : public PlatformTest {
protected:
    void SetUp() override {
        char name[] = "/tmp/kestrum-wrap-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        base_ = name;
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        fs::create_directories(outside_);
        setenv("KESTRUM_ROOT", root_.c_str(), 1);
    }

    void TearDown() override {
        PlatformTest::TearDown();
        unsetenv("KESTRUM_ROOT");
        fs::remove_all(base_);
    }

    void configure(int32_t chn = 0, int32_t width = kWidth, int32_t height = kHeight) {
        const CameraChannelAttr attr = camera_channel(width, height);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, chn, &attr), 0);
    }

    // Takes `count` frames from the unbound channel, so that at least that many were captured.
    void take_frames(int32_t chn, int count) {
        for (int i = 0; i < count; ++i) {
            CameraFrame f{};
            ASSERT_EQ(QM_MPI_VI_GetChnFrame(0, chn, &f, -1), 0);
            ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, chn, &f), 0);
        }
    }

    fs::path base_, root_, outside_;
};

}  // namespace

// Catches a band accepted outside [128, height], a buffer smaller than the band, and a band set
// while the channel captures.
TEST_F(ViWrapSaveFile, WrapBandIsCheckedAgainstTheChannelPicture) {
    start("enabled");
    const CameraWrapAttr fits = wrap(128);
    EXPECT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &fits), vi(ERR_CODE_NOT_CONFIG)) << "no picture size yet";
    configure();

    const struct {
        const char *what;
        CameraWrapAttr attr;
        int32_t status;
    } cases[] = {
        {"127 lines", wrap(127), vi(ERR_CODE_ILLEGAL_PARAM)},
        {"128 lines", wrap(128), 0},
        {"the height", wrap(kHeight), 0},
        {"one above the height", wrap(kHeight + 1), vi(ERR_CODE_ILLEGAL_PARAM)},
        {"-1 lines", wrap(0xFFFFFFFFu, 0xFFFFFFFFu), vi(ERR_CODE_ILLEGAL_PARAM)},
        {"buffer one byte short", wrap(200, kWidth * 200 * 3 / 2 - 1), vi(ERR_CODE_ILLEGAL_PARAM)},
        {"larger buffer", wrap(200, 1u << 20), 0},
        {"on word 2", {2, 200, kWidth * 200 * 3 / 2}, vi(ERR_CODE_ILLEGAL_PARAM)},
        {"off, values ignored", {0, 0, 0}, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &c.attr), c.status) << c.what;

    EXPECT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, nullptr), vi(ERR_CODE_NULL_PTR));
    EXPECT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 3, &fits), vi(ERR_CODE_INVALID_CHNID));
    ASSERT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &fits), 0);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &fits), vi(ERR_CODE_NOT_PERM)) << "while capturing into it";
    take_frames(0, 2);  // a channel in wrap mode still captures
    ASSERT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
}

// Catches a picture size change that leaves the band taller than the picture or larger than its
// buffer.
TEST_F(ViWrapSaveFile, ChannelInWrapModeKeepsAPictureThatHoldsItsBand) {
    start("enabled");
    configure();
    const CameraWrapAttr band = wrap(200);
    ASSERT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &band), 0);
    CameraChannelAttr attr = camera_channel(kWidth, 160);
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), vi(ERR_CODE_ILLEGAL_PARAM)) << "fewer lines than the band";
    attr = camera_channel(640, kHeight);
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), vi(ERR_CODE_ILLEGAL_PARAM)) << "wider than the buffer holds";
    attr = camera_channel(256, 480);
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
    const CameraWrapAttr off{0, 0, 0};
    ASSERT_EQ(QM_MPI_VI_SetChnWrapBufAttr(0, 0, &off), 0);
    attr = camera_channel(640, 160);
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0) << "wrap mode is off again";
}

// Catches a saved file that is not the channel's raw frames in capture order, a directory taken as
// absolute, and a file left open (or cut short) after the request is switched off.
TEST_F(ViWrapSaveFile, SavedFileHoldsTheRawFramesOfTheChannel) {
    start("enabled");
    configure(1);
    const SaveFileRequest on = save_request(1, "/userdata/", "venc_wrap_1.bin");
    ASSERT_EQ(QM_MPI_VI_ChnSaveFile(0, 1, &on), 0);
    const fs::path saved = root_ / "userdata" / "venc_wrap_1.bin";
    EXPECT_TRUE(fs::exists(saved)) << "created at the request, under the root";
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 1, &on), vi(ERR_CODE_EXIST)) << "one save per channel at a time";

    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 1), 0);
    take_frames(1, 6);
    ASSERT_EQ(QM_MPI_VI_DisableChn(0, 1), 0);
    const SaveFileRequest off = save_request(0, "", "");
    ASSERT_EQ(QM_MPI_VI_ChnSaveFile(0, 1, &off), 0);

    const std::string bytes = file_bytes(saved);
    ASSERT_GT(bytes.size(), 0u);
    ASSERT_EQ(bytes.size() % kFrameBytes, 0u) << "whole frames only";

    // Each saved frame is a test pattern frame, later than the one before (the writer may drop
    // frames when it lags, never reorder or mix them).
    auto blocks = kestrum::MemoryBlocks::create();
    kestrum::TestPattern pattern;
    kestrum::FramePtr expected = kestrum::allocate_frame(*blocks, kWidth, kHeight, KESTRUM_PIXEL_NV12);
    uint64_t n = 0;
    for (size_t at = 0; at < bytes.size(); at += kFrameBytes) {
        bool found = false;
        for (; !found && n < 10000; ++n) {
            pattern.draw(n, *expected);
            found = std::memcmp(expected->block->data(), bytes.data() + at, kFrameBytes) == 0;
        }
        ASSERT_TRUE(found) << "saved frame " << at / kFrameBytes << " is no test pattern frame in order";
    }

    // Switched off, it can be switched on again: the file starts anew.
    ASSERT_EQ(QM_MPI_VI_ChnSaveFile(0, 1, &on), 0);
    EXPECT_EQ(fs::file_size(saved), 0u);
}

// Catches a request that writes outside the root: through "..", an absolute file name, a link to
// a directory or file outside, a hard link, or an unterminated name.
TEST_F(ViWrapSaveFile, EscapingRequestsAreRefusedAndWriteNothing) {
    start("enabled");
    configure();
    fs::create_directories(root_ / "userdata");
    fs::create_symlink(outside_, root_ / "out_dir");
    fs::create_symlink(outside_ / "target.bin", root_ / "userdata" / "link.bin");
    std::ofstream(outside_ / "victim.bin") << "keep";
    fs::create_hard_link(outside_ / "victim.bin", root_ / "userdata" / "hard.bin");

    const struct {
        const char *directory;
        const char *file_name;
        int32_t status;
    } cases[] = {
        {"/userdata/../../outside/", "x.bin", vi(ERR_CODE_NOT_PERM)},
        {"../outside", "x.bin", vi(ERR_CODE_NOT_PERM)},
        {"//..//outside", "x.bin", vi(ERR_CODE_NOT_PERM)},
        {"/out_dir/", "x.bin", vi(ERR_CODE_NOT_PERM)},
        {"/out_dir/new/", "x.bin", vi(ERR_CODE_NOT_PERM)},
        {"/userdata/", "link.bin", vi(ERR_CODE_NOT_PERM)},
        {"/userdata/", "hard.bin", vi(ERR_CODE_NOT_PERM)},
        {"/userdata/", "../../outside/x.bin", vi(ERR_CODE_ILLEGAL_PARAM)},
        {"/userdata/", "/tmp/x.bin", vi(ERR_CODE_ILLEGAL_PARAM)},
        {"/userdata/", "..", vi(ERR_CODE_ILLEGAL_PARAM)},
        {"/userdata/", "", vi(ERR_CODE_ILLEGAL_PARAM)},
    };
    for (const auto &c : cases) {
        const SaveFileRequest request = save_request(1, c.directory, c.file_name);
        EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &request), c.status) << c.directory << " " << c.file_name;
    }

    SaveFileRequest unterminated = save_request(1, "/userdata/", "");
    std::memset(unterminated.file_name, 'a', sizeof unterminated.file_name);
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &unterminated), vi(ERR_CODE_ILLEGAL_PARAM));
    const SaveFileRequest on_word_2 = save_request(2, "/userdata/", "x.bin");
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &on_word_2), vi(ERR_CODE_ILLEGAL_PARAM));
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, nullptr), vi(ERR_CODE_NULL_PTR));
    const SaveFileRequest fine = save_request(1, "/userdata/", "x.bin");
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 3, &fine), vi(ERR_CODE_INVALID_CHNID));

    // Nothing of the refused requests is saved, and the channel captures into no file.
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    take_frames(0, 3);
    ASSERT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
    EXPECT_FALSE(fs::exists(outside_ / "target.bin"));
    EXPECT_FALSE(fs::exists(outside_ / "x.bin"));
    EXPECT_FALSE(fs::exists(outside_ / "new"));
    EXPECT_EQ(file_bytes(outside_ / "victim.bin"), "keep");
    EXPECT_FALSE(fs::exists(root_ / "userdata" / "x.bin"));

    // A directory that only passes through ".." and stays inside is fine.
    const SaveFileRequest inside = save_request(1, "/userdata/../userdata/sub", "x.bin");
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &inside), 0);
    EXPECT_TRUE(fs::exists(root_ / "userdata" / "sub" / "x.bin"));
}

// Catches a root that another user could have made or redirected being written in: a link, a folder
// of another user's, one that others may write in. Refused when the platform starts if it is there
// then, and when a channel is saved if it came after.
TEST_F(ViWrapSaveFile, RootThatIsNotTheUsersOwnIsRefused) {
    ASSERT_EQ(geteuid(), 0u) << "a folder of another user's is made by chown, as root";
    const struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const struct {
        const char *what;
        std::function<void(const fs::path &)> make;
    } cases[] = {
        {"a link to a folder", [&](const fs::path &p) { fs::create_symlink(outside_, p); }},
        {"another user's folder",
         [&](const fs::path &p) {
             fs::create_directory(p);
             ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
        {"a folder with mode 777",
         [](const fs::path &p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::all);
         }},
        {"a folder its group may write in",
         [](const fs::path &p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
         }},
        {"a file", [](const fs::path &p) { std::ofstream(p) << "x"; }},
    };
    const SaveFileRequest on = save_request(1, "/userdata/", "venc_wrap_0.bin");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        c.make(root_);
        EXPECT_EQ(QM_MPI_SYS_Init(), KESTRUM_STATUS(MOD_ID_SYS, ERR_CODE_BAD_CONFIG)) << "present at the start";

        fs::remove_all(root_);
        start("enabled");
        configure();
        c.make(root_);  // after the start, before the save
        const int32_t refused = QM_MPI_VI_ChnSaveFile(0, 0, &on);
        EXPECT_TRUE(refused == vi(ERR_CODE_NOT_PERM) || refused == vi(ERR_CODE_IO)) << std::hex << refused;
        ASSERT_EQ(QM_MPI_SYS_Exit(), 0);
        started_ = false;
        EXPECT_TRUE(fs::is_empty(outside_));
    }

    // A missing root is made the user's own, and nothing else can write in it.
    fs::remove_all(root_);
    start("enabled");
    configure();
    ASSERT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &on), 0);
    EXPECT_EQ(fs::status(root_).permissions(), fs::perms::owner_all);
}

// Catches two savers of one file emptying it under each other's writes: the second is refused while
// the first saves, and may save once the first has stopped.
TEST_F(ViWrapSaveFile, FileBeingSavedIsNotTakenBySecondSaver) {
    start("enabled");
    configure(0);
    configure(1);
    const SaveFileRequest on = save_request(1, "/userdata/", "shared.bin");
    const SaveFileRequest off = save_request(0, "", "");
    ASSERT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &on), 0);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    take_frames(0, 2);
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 1, &on), vi(ERR_CODE_BUSY)) << "held by channel 0";
    ASSERT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
    ASSERT_EQ(QM_MPI_VI_ChnSaveFile(0, 0, &off), 0);
    const uintmax_t saved = fs::file_size(root_ / "userdata" / "shared.bin");
    EXPECT_GT(saved, 0u);
    EXPECT_EQ(saved % kFrameBytes, 0u) << "the refused request emptied nothing";
    EXPECT_EQ(QM_MPI_VI_ChnSaveFile(0, 1, &on), 0) << "free again";
}
