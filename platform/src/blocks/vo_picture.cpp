/*
 * Composes YUV 4:2:0 pictures from camera frames. A pool lends out picture buffers and gets them
 * back when their last reference goes. A drawer then writes a frame into a rectangle of such a
 * picture, converting and scaling straight into place when opaque, or going through a scratch
 * picture when it has to be mixed. The drawer keeps its scratch buffers between calls, so one
 * drawer must not draw on two threads at once.
 */
#include "vo_picture.h"

#include <kestrum/kestrum_vo.h>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

namespace kestrum {

struct FrameDrawer::Planes {
    uint8_t *plane[3];
    int stride[3];
};

namespace {

// Clears the lowest bit, so 683 becomes 682. Chroma has half the resolution, and an even position
// falls on a whole chroma sample.
int32_t even(int64_t v) {
    return static_cast<int32_t>(v & ~int64_t{1});
}

// Adding 127 rounds to nearest. With over 200, under 100 and alpha 128, (25600 + 12700 + 127) /
// 255 gives 150. Alpha must lie in 0 to 255, or a weight turns negative.
uint8_t blend(uint8_t over, uint8_t under, int alpha) {
    return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

}  // namespace

// Integer BT.601 in limited range, ignoring the top byte of `rgb`. White gives luma (56100 + 128
// >> 8) + 16 = 235, and black gives 16, 128, 128.
YuvColour yuv_from_rgb(uint32_t rgb) {
    const int r = static_cast<int>((rgb >> 16) & 0xFF);
    const int g = static_cast<int>((rgb >> 8) & 0xFF);
    const int b = static_cast<int>(rgb & 0xFF);
    const auto byte = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    return {byte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16), byte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

// One buffer holds Y, then U, then V without gaps; `fill` relies on each plane ending where the
// next begins.
Picture::Picture(int32_t width, int32_t height) : width_(width), height_(height) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(chroma_width()) * static_cast<size_t>(chroma_height());
    offset_[0] = 0;
    offset_[1] = luma;
    offset_[2] = luma + chroma;
    bytes_.resize(luma + 2 * chroma);
}

void Picture::fill(YuvColour colour) {
    std::fill(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(offset_[1]), colour.y);
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(offset_[1]), bytes_.begin() + static_cast<ptrdiff_t>(offset_[2]),
              colour.u);
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(offset_[2]), bytes_.end(), colour.v);
}

PicturePool::PicturePool(int32_t width, int32_t height)
    : width_(width), height_(height), idle_(std::make_shared<Idle>()) {}

// A reused picture still holds its old pixels, so the caller must overwrite whatever it does not
// draw on.
std::shared_ptr<Picture> PicturePool::take() {
    std::unique_ptr<Picture> picture;
    {
        std::lock_guard lock(idle_->mutex);
        if (!idle_->pictures.empty()) {
            picture = std::move(idle_->pictures.back());
            idle_->pictures.pop_back();
        }
    }
    if (!picture) picture = std::make_unique<Picture>(width_, height_);
    // The deleter holds its own reference to the idle list, so a picture may outlive the pool.
    return std::shared_ptr<Picture>(picture.release(), [idle = idle_](Picture *p) {
        // Declared before the lock so that it is destroyed after it: a surplus picture is freed
        // with the mutex already released.
        std::unique_ptr<Picture> owned(p);
        std::lock_guard lock(idle->mutex);
        if (idle->pictures.size() < kIdlePictures) idle->pictures.push_back(std::move(owned));
    });
}

// Nothing is clipped here: the rectangle must lie inside the picture, with even x and y to keep
// chroma aligned with luma.
void FrameDrawer::draw(const Frame &frame, Picture &picture, Rect rect, int32_t alpha) {
    if (rect.width <= 0 || rect.height <= 0 || alpha <= 0) return;
    Planes at_rect{};
    for (int i = 0; i < 3; ++i) {
        // Chroma offsets are halved: a rectangle at (10, 4) starts at row 2, column 5 of U and V.
        const int shift = i == 0 ? 0 : 1;
        at_rect.stride[i] = picture.stride(i);
        at_rect.plane[i] =
            picture.plane(i) + static_cast<ptrdiff_t>(rect.y >> shift) * at_rect.stride[i] + (rect.x >> shift);
    }
    if (alpha >= VO_ALPHA_OPAQUE) {
        convert_and_scale(frame, at_rect, rect.width, rect.height);
        return;
    }

    // Translucent: the frame at the rectangle's size first, then mixed into what lies below.
    if (!blended_ || blended_->width() != rect.width || blended_->height() != rect.height) {
        blended_ = std::make_unique<Picture>(rect.width, rect.height);
    }
    Planes whole{};
    for (int i = 0; i < 3; ++i) {
        whole.plane[i] = blended_->plane(i);
        whole.stride[i] = blended_->stride(i);
    }
    convert_and_scale(frame, whole, rect.width, rect.height);
    for (int i = 0; i < 3; ++i) {
        // Rounded up, so an odd last row or column still has its chroma mixed.
        const int rows = i == 0 ? rect.height : (rect.height + 1) / 2;
        const int cols = i == 0 ? rect.width : (rect.width + 1) / 2;
        for (int row = 0; row < rows; ++row) {
            const uint8_t *over = whole.plane[i] + static_cast<ptrdiff_t>(row) * whole.stride[i];
            uint8_t *under = at_rect.plane[i] + static_cast<ptrdiff_t>(row) * at_rect.stride[i];
            for (int col = 0; col < cols; ++col) under[col] = blend(over[col], under[col], alpha);
        }
    }
}

// Any format other than NV12 is read as three separate planes.
void FrameDrawer::convert_and_scale(const Frame &frame, const Planes &to, int32_t width, int32_t height) {
    const int src_w = static_cast<int>(frame.width);
    const int src_h = static_cast<int>(frame.height);
    const uint8_t *src[3] = {frame.plane(0), frame.plane(1), frame.plane(2)};
    int src_stride[3] = {static_cast<int>(frame.stride[0]), static_cast<int>(frame.stride[1]),
                         static_cast<int>(frame.stride[2])};
    const bool same_size = src_w == width && src_h == height;

    if (frame.pixel_format == KESTRUM_PIXEL_NV12) {
        if (same_size) {
            libyuv::NV12ToI420(src[0], src_stride[0], src[1], src_stride[1], to.plane[0], to.stride[0], to.plane[1],
                               to.stride[1], to.plane[2], to.stride[2], width, height);
            return;
        }
        // Scaling works on separate chroma planes: split them out first.
        const int cw = (src_w + 1) / 2, ch = (src_h + 1) / 2;
        // Sized before the pointers are taken, since growing may move the buffer. A 5x3 frame
        // needs 15 + 2 * 6 = 27 bytes.
        planar_.resize(static_cast<size_t>(src_w) * static_cast<size_t>(src_h) +
                       2 * static_cast<size_t>(cw) * static_cast<size_t>(ch));
        uint8_t *y = planar_.data();
        uint8_t *u = y + static_cast<ptrdiff_t>(src_w) * src_h;
        uint8_t *v = u + static_cast<ptrdiff_t>(cw) * ch;
        libyuv::NV12ToI420(src[0], src_stride[0], src[1], src_stride[1], y, src_w, u, cw, v, cw, src_w, src_h);
        src[0] = y, src[1] = u, src[2] = v;
        src_stride[0] = src_w, src_stride[1] = src_stride[2] = cw;
    }

    if (same_size) {
        libyuv::I420Copy(src[0], src_stride[0], src[1], src_stride[1], src[2], src_stride[2], to.plane[0], to.stride[0],
                         to.plane[1], to.stride[1], to.plane[2], to.stride[2], width, height);
    } else {
        libyuv::I420Scale(src[0], src_stride[0], src[1], src_stride[1], src[2], src_stride[2], src_w, src_h,
                          to.plane[0], to.stride[0], to.plane[1], to.stride[1], to.plane[2], to.stride[2], width,
                          height, libyuv::kFilterBilinear);
    }
}

// Scales the edges and derives the size from them, so adjoining rectangles still adjoin. From
// width 1920 to 1366, 0..960 becomes 0..682 and 960..1920 becomes 682..1366. A tiny rectangle can
// shrink to zero size, which `draw` skips.
Rect scale_rect(Rect r, int32_t from_width, int32_t from_height, int32_t to_width, int32_t to_height) {
    if (from_width == to_width && from_height == to_height) return r;
    const auto x_at = [&](int64_t x) { return even(x * to_width / from_width); };
    const auto y_at = [&](int64_t y) { return even(y * to_height / from_height); };
    const int32_t left = x_at(r.x), top = y_at(r.y);
    return {left, top, x_at(int64_t{r.x} + r.width) - left, y_at(int64_t{r.y} + r.height) - top};
}

}  // namespace kestrum
