// The stand-in's display block: its device, layer and channel states with their statuses, the
// record checks, and what reaches an output: frames drawn in the channel's rectangle, scaled,
// mixed, converted from NV12, written to Y4M files.
#include "platform.h"
#include "platform_fixture.h"
#include "vo.h"

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

// Folds the display module's id into a bare error code, so an expected status compares equal to
// the full value a QM_MPI_VO call returns. Some tables below store codes already wrapped, others
// store bare codes and wrap them at the comparison.
constexpr int32_t vo(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_VO, code);
}

// Value initialisation clears the whole record first. That matters because the block refuses a
// record whose reserved words are not zero, as the "record not cleared" cases show. The background
// is a 24-bit RGB value, black by default.
VoPublicAttr public_attr(uint32_t background = 0) {
    VoPublicAttr a{};
    a.background_color = background;
    a.interface_type = VO_INTF_PANEL;
    a.interface_sync = VO_SYNC_PANEL_NATIVE;
    return a;
}

// The image size is the area in which channel rectangles are placed; the display size is what the
// output shows. With 320x240 and 640x480 everything drawn is doubled on its way out. The rate of
// 25 reappears as F25:1 in the Y4M header.
VoLayerAttr layer_attr(int32_t image_w, int32_t image_h, int32_t disp_w, int32_t disp_h) {
    VoLayerAttr a{};
    a.disp_width = disp_w;
    a.disp_height = disp_h;
    a.image_width = image_w;
    a.image_height = image_h;
    a.frame_rate = 25;
    a.pixel_format = VO_LAYER_FORMAT_YUV420;
    a.buffer_mode = VO_LAYER_DOUBLE_BUFFER;
    return a;
}

// The rectangle is given in the layer's image coordinates, not in those of the output. Origin and
// size must be even and stay inside the layer. Alpha runs up to 255, and the default draws the
// frame opaque.
VoChannelAttr channel_attr(int32_t x, int32_t y, int32_t w, int32_t h, int32_t alpha = VO_ALPHA_OPAQUE) {
    VoChannelAttr a{};
    a.priority = 1;
    a.rect_x = x;
    a.rect_y = y;
    a.rect_width = w;
    a.rect_height = h;
    a.alpha = alpha;
    return a;
}

// A Y4M file read back: its header line and its frames' bytes.
struct Y4m {
    std::string header;
    std::vector<std::vector<uint8_t>> frames;
};

// The caller passes the size of one 4:2:0 picture, width * height * 3 / 2, which is 115200 for
// 320x240. A missing file or one without a header line gives an empty result rather than an error,
// so the tests notice it through the header or the frame count.
Y4m read_y4m(const std::string &path, size_t frame_size) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Y4m out;
    size_t pos = bytes.find('\n');
    if (pos == std::string::npos) return out;
    out.header = bytes.substr(0, pos + 1);
    // Reading stops at the first missing marker or at a frame cut short, so a truncated last frame
    // is not counted. Since a step is taken only when the whole frame fits, pos can reach the end
    // of the bytes but not pass it, which keeps compare() from throwing.
    for (++pos; bytes.compare(pos, 6, "FRAME\n") == 0 && pos + 6 + frame_size <= bytes.size(); pos += 6 + frame_size) {
        out.frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(pos + 6),
                                bytes.begin() + static_cast<ptrdiff_t>(pos + 6 + frame_size));
    }
    return out;
}

// Gives each test a directory of its own for output files. A test normally calls start_with, then
// bring_up, sends frames it gets from the camera, and calls take_down before it reads a file back.
class VoBlock : public PlatformTest {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/kestrum-vo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // The base class goes first, so whatever it still does with the platform finds the display
        // setting and the output directory in place.
        PlatformTest::TearDown();
        unsetenv("KESTRUM_DISPLAY");
        std::filesystem::remove_all(dir_);
    }

    // The platform with its display going to `display` and camera channel 0 capturing.
    void start_with(const std::string &display, int32_t cam_w = 320, int32_t cam_h = 240,
                    int32_t pixel_format = KESTRUM_PIXEL_I420) {
        // The setting has to be in the environment before the platform starts. The last argument
        // overwrites an older value, which a test needs when it starts the platform more than
        // once.
        setenv("KESTRUM_DISPLAY", display.c_str(), 1);
        start("enabled");
        const CameraChannelAttr attr = camera_channel(cam_w, cam_h, pixel_format);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &attr), 0);
        ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    }

    // Device 0, `layer` and its channel 0 up with the given records.
    void bring_up(int32_t layer, const VoPublicAttr &pub, const VoLayerAttr &lay, const VoChannelAttr &chn) {
        // The order is the block's rule, not a matter of taste: a layer cannot be bound once the
        // device is on, and a channel cannot be configured until its layer is on. A failed ASSERT
        // leaves only this helper, so the calling test still runs on with a path that is half up.
        ASSERT_EQ(QM_MPI_VO_BindLayer(layer, 0, VO_BIND_VIDEO), 0);
        ASSERT_EQ(QM_MPI_VO_SetPubAttr(0, &pub), 0);
        ASSERT_EQ(QM_MPI_VO_Enable(0), 0);
        ASSERT_EQ(QM_MPI_VO_SetLayerAttr(layer, &lay), 0);
        // The splice mode fits only between binding the layer and enabling it: an unbound layer
        // answers UNEXIST, an enabled one NOT_PERM.
        ASSERT_EQ(QM_MPI_VO_SetLayerSpliceMode(layer, VO_SPLICE_TILE), 0);
        ASSERT_EQ(QM_MPI_VO_EnableLayer(layer), 0);
        ASSERT_EQ(QM_MPI_VO_SetChnAttr(layer, 0, &chn), 0);
        ASSERT_EQ(QM_MPI_VO_EnableChn(layer, 0), 0);
    }

    // Undoes bring_up from the channel outwards, because a layer with a channel on, or a device
    // with a layer on, answers BUSY. EXPECT lets the later steps run even if one fails, so less is
    // left up for the rest of the test.
    void take_down(int32_t layer) {
        EXPECT_EQ(QM_MPI_VO_DisableChn(layer, 0), 0);
        EXPECT_EQ(QM_MPI_VO_DisableLayer(layer), 0);
        EXPECT_EQ(QM_MPI_VO_Disable(0), 0);
        EXPECT_EQ(QM_MPI_VO_UnBindLayer(layer, 0), 0);
        EXPECT_EQ(QM_MPI_VO_CloseFd(), 0);
    }

    // The frame is lent by camera channel 0 and the caller has to release it. EXPECT is used
    // because ASSERT cannot return from a function with a result; after a failure the caller still
    // receives the record, and the test is already marked as failed.
    CameraFrame get_frame() {
        CameraFrame f{};
        EXPECT_EQ(QM_MPI_VI_GetChnFrame(0, 0, &f, 2000), 0);
        return f;
    }

    // A lent frame's pixels, through its memory block.
    static uint8_t *pixels(const CameraFrame &f) {
        // The pointer is writable on purpose: the scaling test paints its own picture into the
        // lent frame before sending it. Use it only until the frame is released.
        return static_cast<uint8_t *>(QM_MPI_MB_Handle2VirAddr(f.mb_handle));
    }

    std::string dir_;
};

}  // namespace

TEST_F(VoBlock, PathComesUpAndGoesDownAndComesUpAgain) {
    start_with("none");
    // Both rounds run on the same started platform. If take_down left the layer bound or the
    // device enabled, the second bring_up would be refused, for instance with EXIST from the bind.
    for (int round = 0; round < 2; ++round) {
        bring_up(0, public_attr(), layer_attr(320, 240, 320, 240), channel_attr(0, 0, 320, 240));
        CameraFrame f = get_frame();
        EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, -1), 0) << "round " << round;
        EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
        take_down(0);
    }
}

// Every call, in every state of the walk up and down, answers with the status of its state: the
// faults caught are calls that succeed out of order or leave the path half changed.
TEST_F(VoBlock, EachCallIsRefusedWhereItDoesNotApply) {
    start_with("none");
    const VoPublicAttr pub = public_attr();
    const VoLayerAttr lay = layer_attr(320, 240, 320, 240);
    const VoChannelAttr chn = channel_attr(0, 0, 320, 240);
    // One camera frame serves every SendFrame step of the table. The camera does not depend on the
    // display path, so the frame can be held while that path is still down, and a refused send is
    // then due to the display's state and not to the frame.
    CameraFrame frame = get_frame();

    // The rows form one sequence, and each starts in the state the rows before it left. Moving or
    // inserting a row can therefore change the status expected further down. SetChnAttr, for
    // example, expects NOT_ENABLED with the layer off, 0 once it is on, and NOT_PERM when the
    // channel is on.
    const struct Step {
        const char *call;
        // std::function is needed because some rows capture the records or the frame by reference;
        // those locals must outlive the loop that makes the calls.
        std::function<int32_t()> make;
        // Where two reasons to refuse hold at once, the row also fixes which is found first.
        // EnableLayer with the device off and the layer unconfigured must say NOT_ENABLED, and
        // UnBindLayer with both device and layer on must say BUSY.
        int32_t status;
    } steps[] = {
        // Down: nothing bound, configured or enabled.
        {"DisableChn, never enabled", [] { return QM_MPI_VO_DisableChn(0, 0); }, vo(ERR_CODE_NOT_ENABLED)},
        {"DisableLayer", [] { return QM_MPI_VO_DisableLayer(0); }, vo(ERR_CODE_NOT_ENABLED)},
        {"Disable", [] { return QM_MPI_VO_Disable(0); }, vo(ERR_CODE_NOT_ENABLED)},
        {"UnBindLayer", [] { return QM_MPI_VO_UnBindLayer(0, 0); }, vo(ERR_CODE_UNEXIST)},
        {"CloseFd, nothing open", [] { return QM_MPI_VO_CloseFd(); }, vo(ERR_CODE_UNEXIST)},
        {"Enable, not configured", [] { return QM_MPI_VO_Enable(0); }, vo(ERR_CODE_NOT_CONFIG)},
        {"SetLayerAttr, unbound", [&] { return QM_MPI_VO_SetLayerAttr(0, &lay); }, vo(ERR_CODE_UNEXIST)},
        {"SetLayerSpliceMode, unbound", [] { return QM_MPI_VO_SetLayerSpliceMode(0, 1); }, vo(ERR_CODE_UNEXIST)},
        {"EnableLayer, unbound", [] { return QM_MPI_VO_EnableLayer(0); }, vo(ERR_CODE_UNEXIST)},
        {"SetChnAttr", [&] { return QM_MPI_VO_SetChnAttr(0, 0, &chn); }, vo(ERR_CODE_NOT_ENABLED)},
        {"EnableChn", [] { return QM_MPI_VO_EnableChn(0, 0); }, vo(ERR_CODE_NOT_ENABLED)},
        {"SendFrame, path down", [&] { return QM_MPI_VO_SendFrame(0, 0, &frame, -1); }, vo(ERR_CODE_NOT_ENABLED)},
        // Layer bound.
        {"BindLayer", [] { return QM_MPI_VO_BindLayer(0, 0, 1); }, 0},
        {"BindLayer again", [] { return QM_MPI_VO_BindLayer(0, 0, 1); }, vo(ERR_CODE_EXIST)},
        {"CloseFd, a layer bound", [] { return QM_MPI_VO_CloseFd(); }, vo(ERR_CODE_BUSY)},
        {"EnableLayer, device off", [] { return QM_MPI_VO_EnableLayer(0); }, vo(ERR_CODE_NOT_ENABLED)},
        // Device configured and enabled.
        {"SetPubAttr", [&] { return QM_MPI_VO_SetPubAttr(0, &pub); }, 0},
        {"Enable", [] { return QM_MPI_VO_Enable(0); }, 0},
        {"Enable again", [] { return QM_MPI_VO_Enable(0); }, vo(ERR_CODE_EXIST)},
        {"SetPubAttr, device on", [&] { return QM_MPI_VO_SetPubAttr(0, &pub); }, vo(ERR_CODE_NOT_PERM)},
        {"BindLayer 1, device on", [] { return QM_MPI_VO_BindLayer(1, 0, 1); }, vo(ERR_CODE_NOT_PERM)},
        {"UnBindLayer, device on", [] { return QM_MPI_VO_UnBindLayer(0, 0); }, vo(ERR_CODE_NOT_PERM)},
        {"EnableLayer, not configured", [] { return QM_MPI_VO_EnableLayer(0); }, vo(ERR_CODE_NOT_CONFIG)},
        // Layer configured and enabled.
        {"SetLayerAttr", [&] { return QM_MPI_VO_SetLayerAttr(0, &lay); }, 0},
        {"SetLayerSpliceMode", [] { return QM_MPI_VO_SetLayerSpliceMode(0, 1); }, 0},
        {"EnableLayer", [] { return QM_MPI_VO_EnableLayer(0); }, 0},
        {"EnableLayer again", [] { return QM_MPI_VO_EnableLayer(0); }, vo(ERR_CODE_EXIST)},
        {"SetLayerAttr, layer on", [&] { return QM_MPI_VO_SetLayerAttr(0, &lay); }, vo(ERR_CODE_NOT_PERM)},
        {"SetLayerSpliceMode, layer on", [] { return QM_MPI_VO_SetLayerSpliceMode(0, 0); }, vo(ERR_CODE_NOT_PERM)},
        {"Disable, layer on", [] { return QM_MPI_VO_Disable(0); }, vo(ERR_CODE_BUSY)},
        {"UnBindLayer, layer on", [] { return QM_MPI_VO_UnBindLayer(0, 0); }, vo(ERR_CODE_BUSY)},
        {"EnableChn, not configured", [] { return QM_MPI_VO_EnableChn(0, 0); }, vo(ERR_CODE_NOT_CONFIG)},
        {"SendFrame, channel off", [&] { return QM_MPI_VO_SendFrame(0, 0, &frame, -1); }, vo(ERR_CODE_NOT_ENABLED)},
        // Channel configured and enabled.
        {"SetChnAttr", [&] { return QM_MPI_VO_SetChnAttr(0, 0, &chn); }, 0},
        {"EnableChn", [] { return QM_MPI_VO_EnableChn(0, 0); }, 0},
        {"EnableChn again", [] { return QM_MPI_VO_EnableChn(0, 0); }, vo(ERR_CODE_EXIST)},
        {"SetChnAttr, channel on", [&] { return QM_MPI_VO_SetChnAttr(0, 0, &chn); }, vo(ERR_CODE_NOT_PERM)},
        {"DisableLayer, channel on", [] { return QM_MPI_VO_DisableLayer(0); }, vo(ERR_CODE_BUSY)},
        {"SendFrame", [&] { return QM_MPI_VO_SendFrame(0, 0, &frame, -1); }, 0},
        // Back down.
        {"DisableChn", [] { return QM_MPI_VO_DisableChn(0, 0); }, 0},
        {"DisableChn again", [] { return QM_MPI_VO_DisableChn(0, 0); }, vo(ERR_CODE_NOT_ENABLED)},
        {"SendFrame, channel off again", [&] { return QM_MPI_VO_SendFrame(0, 0, &frame, -1); },
         vo(ERR_CODE_NOT_ENABLED)},
        {"DisableLayer", [] { return QM_MPI_VO_DisableLayer(0); }, 0},
        {"EnableChn, forgotten with its layer", [] { return QM_MPI_VO_EnableChn(0, 0); }, vo(ERR_CODE_NOT_ENABLED)},
        {"Disable", [] { return QM_MPI_VO_Disable(0); }, 0},
        {"UnBindLayer", [] { return QM_MPI_VO_UnBindLayer(0, 0); }, 0},
        {"UnBindLayer again", [] { return QM_MPI_VO_UnBindLayer(0, 0); }, vo(ERR_CODE_UNEXIST)},
        {"CloseFd", [] { return QM_MPI_VO_CloseFd(); }, 0},
        {"CloseFd again", [] { return QM_MPI_VO_CloseFd(); }, vo(ERR_CODE_UNEXIST)},
    };
    // A mismatch does not stop the walk. When several rows fail, look at the first one, since the
    // later ones may only follow from the state it left.
    for (const Step &s : steps) EXPECT_EQ(s.make(), s.status) << s.call;
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &frame), 0);
}

TEST_F(VoBlock, IdsRecordsAndValuesAreChecked) {
    start_with("none");
    const VoPublicAttr pub = public_attr();
    const VoLayerAttr lay = layer_attr(320, 240, 320, 240);
    const VoChannelAttr chn = channel_attr(0, 0, 320, 240);

    // Layers 0 and 1 exist and device 0 is the sole device used here, so layer 2, layer -1 and
    // device 1 are the nearest ids outside the range.
    EXPECT_EQ(QM_MPI_VO_BindLayer(2, 0, 1), vo(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_VO_BindLayer(-1, 0, 1), vo(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_VO_BindLayer(0, 1, 1), vo(ERR_CODE_INVALID_DEVID));
    EXPECT_EQ(QM_MPI_VO_BindLayer(0, 0, 2), vo(ERR_CODE_NOT_SUPPORT));
    EXPECT_EQ(QM_MPI_VO_SetPubAttr(0, nullptr), vo(ERR_CODE_NULL_PTR));
    // Nothing is bound at this point, yet the answer is ILLEGAL_PARAM and not UNEXIST: the mode's
    // value is checked before the layer's binding.
    EXPECT_EQ(QM_MPI_VO_SetLayerSpliceMode(0, 2), vo(ERR_CODE_ILLEGAL_PARAM));

    // Each row spoils a good record in one way. 0x1000000 is the first background above the 24-bit
    // limit of 0xFFFFFF. Out of range values and set reserved words give ILLEGAL_PARAM, while a
    // different interface or timing gives NOT_SUPPORT.
    const struct {
        const char *what;
        std::function<void(VoPublicAttr &)> spoil;
        int32_t status;
    } bad_pub[] = {
        {"background beyond 24 bits", [](VoPublicAttr &a) { a.background_color = 0x1000000; }, ERR_CODE_ILLEGAL_PARAM},
        {"record not cleared", [](VoPublicAttr &a) { a.reserved[12] = 1; }, ERR_CODE_ILLEGAL_PARAM},
        {"another interface", [](VoPublicAttr &a) { a.interface_type = 0x10000; }, ERR_CODE_NOT_SUPPORT},
        {"another timing", [](VoPublicAttr &a) { a.interface_sync = 47; }, ERR_CODE_NOT_SUPPORT},
    };
    for (const auto &b : bad_pub) {
        // A fresh copy for each row keeps one row's damage from hiding in the next row's result.
        VoPublicAttr spoilt = pub;
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_VO_SetPubAttr(0, &spoilt), vo(b.status)) << b.what;
    }

    ASSERT_EQ(QM_MPI_VO_BindLayer(0, 0, 1), 0);
    ASSERT_EQ(QM_MPI_VO_SetPubAttr(0, &pub), 0);
    ASSERT_EQ(QM_MPI_VO_Enable(0), 0);
    EXPECT_EQ(QM_MPI_VO_SetLayerAttr(0, nullptr), vo(ERR_CODE_NULL_PTR));
    // The numbers are chosen so that a single rule refuses each record. 8194 and -2 are even, so
    // it is the limit or the sign that counts and not oddness, while 321 is well within the size
    // limit and fails for being odd.
    const struct {
        const char *what;
        std::function<void(VoLayerAttr &)> spoil;
        int32_t status;
    } bad_layer[] = {
        {"zero width, as -w 0 gives", [](VoLayerAttr &a) { a.disp_width = a.image_width = 0; }, ERR_CODE_ILLEGAL_PARAM},
        {"negative height", [](VoLayerAttr &a) { a.disp_height = a.image_height = -600; }, ERR_CODE_ILLEGAL_PARAM},
        {"odd picture width", [](VoLayerAttr &a) { a.image_width = 321; }, ERR_CODE_ILLEGAL_PARAM},
        {"too wide", [](VoLayerAttr &a) { a.disp_width = 8194; }, ERR_CODE_ILLEGAL_PARAM},
        {"left of the screen", [](VoLayerAttr &a) { a.disp_x = -2; }, ERR_CODE_ILLEGAL_PARAM},
        {"no frame rate", [](VoLayerAttr &a) { a.frame_rate = 0; }, ERR_CODE_ILLEGAL_PARAM},
        {"record not cleared", [](VoLayerAttr &a) { a.reserved0[1] = 1; }, ERR_CODE_ILLEGAL_PARAM},
        {"another pixel format", [](VoLayerAttr &a) { a.pixel_format = 0x10005; }, ERR_CODE_NOT_SUPPORT},
        {"single buffer", [](VoLayerAttr &a) { a.buffer_mode = 0; }, ERR_CODE_NOT_SUPPORT},
    };
    for (const auto &b : bad_layer) {
        VoLayerAttr spoilt = lay;
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_VO_SetLayerAttr(0, &spoilt), vo(b.status)) << b.what;
    }

    // The layer has to be on before channel records can be tested; otherwise SetChnAttr would
    // answer NOT_ENABLED without showing anything about the record.
    ASSERT_EQ(QM_MPI_VO_SetLayerAttr(0, &lay), 0);
    ASSERT_EQ(QM_MPI_VO_EnableLayer(0), 0);
    EXPECT_EQ(QM_MPI_VO_SetChnAttr(0, 1, &chn), vo(ERR_CODE_INVALID_CHNID));
    EXPECT_EQ(QM_MPI_VO_SetChnAttr(0, 0, nullptr), vo(ERR_CODE_NULL_PTR));
    // Every row expects ILLEGAL_PARAM, so there is no status column. The good rectangle fills the
    // 320x240 layer, so a rect_y of 2 makes it end at 242. The odd origin comes with a width of
    // 300, ending at 301, so that it still fits and only the oddness is refused.
    const struct {
        const char *what;
        std::function<void(VoChannelAttr &)> spoil;
    } bad_channel[] = {
        {"wider than the layer", [](VoChannelAttr &a) { a.rect_width = 322; }},
        {"reaching past the bottom", [](VoChannelAttr &a) { a.rect_y = 2; }},
        {"odd origin", [](VoChannelAttr &a) { a.rect_x = 1, a.rect_width = 300; }},
        {"empty", [](VoChannelAttr &a) { a.rect_height = 0; }},
        {"alpha beyond opaque", [](VoChannelAttr &a) { a.alpha = 256; }},
        {"priority out of range", [](VoChannelAttr &a) { a.priority = 8; }},
        {"record not cleared", [](VoChannelAttr &a) { a.reserved1[5] = 1; }},
    };
    for (const auto &b : bad_channel) {
        VoChannelAttr spoilt = chn;
        b.spoil(spoilt);
        EXPECT_EQ(QM_MPI_VO_SetChnAttr(0, 0, &spoilt), vo(ERR_CODE_ILLEGAL_PARAM)) << b.what;
    }
    ASSERT_EQ(QM_MPI_VO_SetChnAttr(0, 0, &chn), 0);
    ASSERT_EQ(QM_MPI_VO_EnableChn(0, 0), 0);
    CameraFrame f = get_frame();
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, nullptr, -1), vo(ERR_CODE_NULL_PTR));
    // -1 is the lowest timeout taken; other tests send with -1, 0 and 1000.
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, -2), vo(ERR_CODE_ILLEGAL_PARAM));
    EXPECT_EQ(QM_MPI_VO_SendFrame(1, 0, &f, -1), vo(ERR_CODE_NOT_ENABLED)) << "layer 1 is not up";
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
}

TEST_F(VoBlock, SendFrameShowsOnlyFramesTheCameraLends) {
    start_with("none");
    bring_up(0, public_attr(), layer_attr(320, 240, 320, 240), channel_attr(0, 0, 320, 240));
    // The block is reached directly because the shown count is read from the module object here
    // and not through a QM_MPI call.
    auto &display = kestrum::Platform::current()->block<kestrum::VoModule>();

    CameraFrame f = get_frame();
    // The altered records keep the lent frame's memory handle, so a check of the handle alone
    // would let them pass. The block has to compare the layout and the plane offsets with those of
    // the frame as lent.
    CameraFrame altered = f;
    altered.width = 640;
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &altered, -1), vo(ERR_CODE_ILLEGAL_PARAM)) << "layout not as lent";
    altered = f;
    altered.offset[1] += 2;
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &altered, -1), vo(ERR_CODE_ILLEGAL_PARAM)) << "plane not as lent";
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, 0), 0);
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, 1000), 0) << "the same frame may be shown again";
    EXPECT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    // The record still holds the old values; what has ended is the loan of the frame, so the
    // lookup finds nothing.
    EXPECT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, -1), vo(ERR_CODE_UNEXIST)) << "released frames are gone";
    // Two sends succeeded and three were refused, so this also shows that refused frames are not
    // counted.
    EXPECT_EQ(display.counts(0).shown, 2u);
    take_down(0);
    EXPECT_EQ(display.counts(0).shown, 2u) << "the count of the last enabled period stays";
}

// The camera's I420 frame reaches the file byte for byte, in a file named for its layer.
TEST_F(VoBlock, Y4mFileHoldsEachFrameAsSent) {
    const std::string path = dir_ + "/out.y4m";
    start_with("y4m:" + path);
    bring_up(0, public_attr(), layer_attr(320, 240, 320, 240), channel_attr(0, 0, 320, 240));
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 3; ++i) {
        CameraFrame f = get_frame();
        // The bytes are copied before the frame is sent and released, because after the release
        // the memory belongs to the camera again and may hold another picture.
        sent.emplace_back(pixels(f), pixels(f) + f.size);
        ASSERT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, -1), 0);
        ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    }
    take_down(0);
    // The file is read only after the path is down, so no frame can still be waiting in an open
    // file's buffer. Layer 0 writes to the path exactly as given; layer 1 gets a name of its own,
    // as the scaling test shows.
    const Y4m file = read_y4m(path, 320 * 240 * 3 / 2);
    EXPECT_EQ(file.header, "YUV4MPEG2 W320 H240 F25:1 Ip A1:1 C420jpeg\n");
    EXPECT_EQ(file.frames, sent);
    // Guards the comparison above: if all captured frames were alike, an output that wrote the
    // same frame three times would pass unnoticed.
    EXPECT_NE(sent[0], sent[2]) << "the pattern moves";
}

TEST_F(VoBlock, Nv12FramesAreShownWithTheirChromaSplit) {
    const std::string path = dir_ + "/out.y4m";
    start_with("y4m:" + path, 64, 32, KESTRUM_PIXEL_NV12);
    bring_up(0, public_attr(), layer_attr(64, 32, 64, 32), channel_attr(0, 0, 64, 32));
    CameraFrame f = get_frame();
    ASSERT_EQ(f.pixel_format, static_cast<uint32_t>(KESTRUM_PIXEL_NV12));
    // Luma is the same in both layouts, so its 64 * 32 = 2048 bytes are taken over unchanged.
    std::vector<uint8_t> expected(pixels(f), pixels(f) + 64 * 32);
    const uint8_t *uv = pixels(f) + f.offset[1];
    // NV12 stores chroma as 32 * 16 = 512 pairs of U and V. The first pass collects bytes 0, 2, 4
    // and so on, the second 1, 3, 5 and so on, giving two planes of 512 bytes and 3072 bytes for
    // the whole picture.
    for (int plane = 0; plane < 2; ++plane) {
        for (int i = 0; i < 32 * 16; ++i) expected.push_back(uv[2 * i + plane]);
    }
    ASSERT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, -1), 0);
    ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    take_down(0);
    const Y4m file = read_y4m(path, 64 * 32 * 3 / 2);
    ASSERT_EQ(file.frames.size(), 1u);
    EXPECT_EQ(file.frames[0], expected);
}

// A frame of two flat halves (luma 50 | 200) goes into a channel rectangle; the file shows it
// scaled there, with the device's background around it, mixed with it when translucent.
TEST_F(VoBlock, FrameIsScaledIntoItsChannelRectangle) {
    // The channel is in layer image coordinates, but inside is in output pixels. In the second
    // case the 320x240 rectangle is stretched by 640 / 320 = 2 and so covers 640x480; in the other
    // two the scale is 1 and both rectangles agree.
    const struct Case {
        const char *what;
        int32_t image_w, image_h, disp_w, disp_h;
        VoChannelAttr channel;
        kestrum::Rect inside;  // where the frame lands in the file's picture
    } cases[] = {
        {"half size, bottom right quarter", 320, 240, 320, 240, channel_attr(160, 120, 160, 120), {160, 120, 160, 120}},
        {"layer shown at twice its size", 320, 240, 640, 480, channel_attr(0, 0, 320, 240), {0, 0, 640, 480}},
        {"translucent, bottom right quarter",
         320,
         240,
         320,
         240,
         channel_attr(160, 120, 160, 120, 128),
         {160, 120, 160, 120}},
    };
    const uint32_t blue = 0x0000FF;
    // The expected background comes from the program's own conversion, so this test checks where
    // and how the colour is mixed, not the conversion itself.
    const auto background = kestrum::yuv_from_rgb(blue);
    const int layer = 1;  // its file is named for it
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/out.y4m";
        start_with("y4m:" + path);
        bring_up(layer, public_attr(blue), layer_attr(c.image_w, c.image_h, c.disp_w, c.disp_h), c.channel);
        CameraFrame f = get_frame();
        uint8_t *p = pixels(f);
        // Each row of 320 bytes is split at byte 160. The loops rely on the camera's rows
        // following each other without padding.
        for (uint32_t y = 0; y < 240; ++y) {
            std::memset(p + y * 320, 50, 160);
            std::memset(p + y * 320 + 160, 200, 160);
        }
        // Each I420 chroma plane is half as wide and half as high, 160 * 120 bytes, and is filled
        // with one flat value.
        std::memset(p + f.offset[1], 90, 160 * 120);
        std::memset(p + f.offset[2], 160, 160 * 120);
        ASSERT_EQ(QM_MPI_VO_SendFrame(layer, 0, &f, -1), 0);
        ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
        take_down(layer);
        ASSERT_EQ(QM_MPI_SYS_Exit(), 0);
        // The platform was exited by hand so that the next case can start afresh; this tells the
        // fixture that it is no longer running.
        started_ = false;

        const int w = c.disp_w, h = c.disp_h;
        const Y4m file = read_y4m(dir_ + "/out-layer1.y4m", static_cast<size_t>(w * h * 3 / 2));
        ASSERT_EQ(file.frames.size(), 1u);
        EXPECT_EQ(file.header,
                  "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C420jpeg\n");
        const std::vector<uint8_t> &pic = file.frames[0];
        const auto luma = [&](int x, int y) { return pic[static_cast<size_t>(y * w + x)]; };
        // The U plane follows the w * h luma bytes, with rows of w / 2 samples, each shared by a
        // 2x2 block of pixels.
        const auto u = [&](int x, int y) { return pic[static_cast<size_t>(w * h + (y / 2) * (w / 2) + x / 2)]; };
        const int alpha = c.channel.alpha;
        // Adding 127 before dividing by 255 rounds to the nearest value. With alpha 128, 50 over
        // 100 gives (6400 + 12800 - 100 + 127) / 255 = 75, where plain division would give 74.
        // With alpha 255 the result is exactly the frame's value, so one formula serves all cases.
        const auto mixed = [&](int over, int under) { return (over * alpha + under * (255 - alpha) + 127) / 255; };
        const kestrum::Rect &in = c.inside;
        const int mid_y = in.y + in.height / 2;
        // The points lie an eighth of the width from either side, far from the edge between the
        // halves, where scaling may blend 50 and 200. In the first case they are x = 180 and 300,
        // with that edge at 240.
        EXPECT_EQ(luma(in.x + in.width / 8, mid_y), mixed(50, background.y)) << "left half";
        EXPECT_EQ(luma(in.x + in.width * 7 / 8, mid_y), mixed(200, background.y)) << "right half";
        EXPECT_EQ(u(in.x + in.width / 8, mid_y), mixed(90, background.u));
        // A channel that starts at the left edge fills the whole picture in these cases, so there
        // is no background to look at.
        if (in.x > 0) {
            EXPECT_EQ(luma(in.x / 2, mid_y), background.y) << "left of the channel";
            EXPECT_EQ(u(in.x / 2, in.y / 2), background.u) << "above the channel";
        }
    }
}

TEST_F(VoBlock, LayerWhoseFileCannotBeCreatedIsNotEnabled) {
    // The directory "missing" is never created, so opening the file must fail. Start, bind and
    // device enable still succeed, because the file is first needed when the layer is enabled.
    start_with("y4m:" + dir_ + "/missing/out.y4m");
    ASSERT_EQ(QM_MPI_VO_BindLayer(0, 0, 1), 0);
    const VoPublicAttr pub = public_attr();
    const VoLayerAttr lay = layer_attr(320, 240, 320, 240);
    ASSERT_EQ(QM_MPI_VO_SetPubAttr(0, &pub), 0);
    ASSERT_EQ(QM_MPI_VO_Enable(0), 0);
    ASSERT_EQ(QM_MPI_VO_SetLayerAttr(0, &lay), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(QM_MPI_VO_EnableLayer(0), vo(ERR_CODE_IO));
    // Pushes text still held in the stdio buffer into the capture before it is read.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[2][QM_MPI_VO_EnableLayer:0] VO layer 0: cannot create \"" + dir_ + "/missing/out.y4m\""),
              std::string::npos)
        << out;
    EXPECT_EQ(QM_MPI_VO_DisableLayer(0), vo(ERR_CODE_NOT_ENABLED)) << "the failed enable changed nothing";
}

TEST_F(VoBlock, WindowsWithoutADisplayAreRefusedAtTheBind) {
    const char *display = std::getenv("DISPLAY");
    // A copy is needed because the pointer from getenv may no longer be valid once the environment
    // changes.
    const std::string saved = display ? display : "";
    // With neither variable set, no X11 or Wayland display is named, so the outcome does not
    // depend on the machine the test runs on.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    start_with("window");
    testing::internal::CaptureStdout();
    EXPECT_EQ(QM_MPI_VO_BindLayer(0, 0, 1), vo(ERR_CODE_IO));
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix only, as the reason printed after the colon can
    // differ between systems.
    EXPECT_EQ(out.rfind("[2][QM_MPI_VO_BindLayer:0] cannot open a window: ", 0), 0u) << out;
    // The refused bind must leave no binding behind, or this call would succeed.
    EXPECT_EQ(QM_MPI_VO_UnBindLayer(0, 0), vo(ERR_CODE_UNEXIST));
    if (display) setenv("DISPLAY", saved.c_str(), 1);
}

// A program that stops without taking its display down: the exit closes it, its file complete.
TEST_F(VoBlock, ExitTakesDownWhatIsStillUp) {
    const std::string path = dir_ + "/out.y4m";
    start_with("y4m:" + path);
    bring_up(0, public_attr(), layer_attr(320, 240, 320, 240), channel_attr(0, 0, 320, 240));
    CameraFrame f = get_frame();
    ASSERT_EQ(QM_MPI_VO_SendFrame(0, 0, &f, -1), 0);
    ASSERT_EQ(QM_MPI_VI_ReleaseChnFrame(0, 0, &f), 0);
    // Channel, layer and device are all still on here, the state in which the single calls would
    // answer BUSY.
    EXPECT_EQ(QM_MPI_SYS_Exit(), 0);
    started_ = false;
    EXPECT_EQ(read_y4m(path, 320 * 240 * 3 / 2).frames.size(), 1u);
    // After the exit the answer is NOT_READY, not the NOT_ENABLED that a running platform gives
    // for a channel that is off.
    EXPECT_EQ(QM_MPI_VO_DisableChn(0, 0), vo(ERR_CODE_NOT_READY));
}
