// The encoder's layout conversion: the pictures libswscale makes of the same input, for every pair of
// layouts an encoder channel converts between without scaling, over every 8-bit value.
#include "venc_codec.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Fills one source frame with a fixed byte pattern, converts it once with convert_layout and once
// with libswscale, and compares the two results byte by byte against a tolerance set for each
// pair. A second test checks that pairs outside that table are declined with false. The helpers
// work out plane geometry from kWidth and kHeight, so every frame must have this one size, and
// they know only NV12 and three-plane 4:2:0 layouts.
constexpr int kWidth = 66, kHeight = 38;  // odd chroma sizes: 33x19

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Picture = std::unique_ptr<AVFrame, FrameDeleter>;

Picture picture(AVPixelFormat format) {
    Picture f(av_frame_alloc());
    f->format = format;
    f->width = kWidth;
    f->height = kHeight;
    // Format and size must be set first, as the buffer is laid out from them. Alignment 0 leaves
    // the choice to libavutil, so linesize can exceed the row's bytes. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

int plane_count(int format) {
    return format == AV_PIX_FMT_NV12 ? 2 : 3;
}
int rows(int plane) {
    return plane == 0 ? kHeight : (kHeight + 1) / 2;
}
int row_bytes(int format, int plane) {
    const int chroma = (kWidth + 1) / 2;
    // NV12 interleaves both chroma components in one plane, so a chroma row is 2 * 33 = 66 bytes;
    // the planar layouts have 33 in each of two planes.
    return plane == 0 ? kWidth : format == AV_PIX_FMT_NV12 ? 2 * chroma : chroma;
}

// Every byte value in every plane, also those outside the video range.
Picture input(AVPixelFormat format) {
    Picture f = picture(format);
    for (int p = 0; p < plane_count(format); ++p) {
        for (int y = 0; y < rows(p); ++y) {
            for (int x = 0; x < row_bytes(format, p); ++x) {
                // The cast wraps modulo 256: p=1, y=10, x=20 gives 140 + 310 + 5 = 455, stored as
                // 199.
                f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x * 7 + y * 31 + p * 5);
            }
        }
    }
    return f;
}

// Both frames must share a layout, since only a's format is consulted. Row padding is left out
// because its contents are not part of the picture.
int largest_difference(const AVFrame &a, const AVFrame &b) {
    int largest = 0;
    for (int p = 0; p < plane_count(a.format); ++p) {
        for (int y = 0; y < rows(p); ++y) {
            for (int x = 0; x < row_bytes(a.format, p); ++x) {
                largest =
                    std::max(largest, std::abs(a.data[p][y * a.linesize[p] + x] - b.data[p][y * b.linesize[p] + x]));
            }
        }
    }
    return largest;
}

}  // namespace

// The first two pairs only rearrange samples and so must match exactly. YUVJ420P is full range, so
// luma 16 to 235 is stretched to 0 to 255, and rounding may differ by a level.
TEST(LayoutConversion, MakesThePicturesOfLibswscale) {
    const struct {
        AVPixelFormat from, to;
        int tolerance;  // the range stretch rounds to the nearest level; libswscale's is within one
    } cases[] = {
        {AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, 0},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, 0},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_YUVJ420P, 1},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, 1},
    };
    av_log_set_level(AV_LOG_ERROR);  // libswscale's note that the JPEG layouts are deprecated
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.from)) + " to " + av_get_pix_fmt_name(c.to));
        const Picture in = input(c.from);
        Picture ours = picture(c.to), theirs = picture(c.to);
        ASSERT_TRUE(kestrum::convert_layout(in->data, in->linesize, c.from, ours.get()));
        SwsContext *sws = sws_getContext(kWidth, kHeight, c.from, kWidth, kHeight, c.to,
                                         SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        sws_scale(sws, in->data, in->linesize, 0, kHeight, theirs->data, theirs->linesize);
        sws_freeContext(sws);
        EXPECT_LE(largest_difference(*ours, *theirs), c.tolerance);
    }
}

TEST(LayoutConversion, LeavesOtherPairsToTheScaler) {
    const Picture in = input(AV_PIX_FMT_NV12);
    Picture same = picture(AV_PIX_FMT_NV12);
    EXPECT_FALSE(kestrum::convert_layout(in->data, in->linesize, AV_PIX_FMT_NV12, same.get()));
    Picture rgb = picture(AV_PIX_FMT_RGB24);
    // The RGB24 frame is only allocated, never passed to the plane helpers, which would take it
    // for three 4:2:0 planes.
    EXPECT_FALSE(kestrum::convert_layout(in->data, in->linesize, AV_PIX_FMT_NV12, rgb.get()));
}
