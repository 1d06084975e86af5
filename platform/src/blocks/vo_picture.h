// What a display layer shows: one 4:2:0 planar picture (I420, tightly packed) of the layer's
// display size, composed from the device's background colour and the frame of its channel.
#pragma once

#include "frame.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrum {

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct YuvColour {
    uint8_t y, u, v;
};

// BT.601, studio range: what the camera's frames use.
YuvColour yuv_from_rgb(uint32_t rgb);

class Picture {
public:
    Picture(int32_t width, int32_t height);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t chroma_width() const { return (width_ + 1) / 2; }
    int32_t chroma_height() const { return (height_ + 1) / 2; }
    uint8_t *plane(int i) { return bytes_.data() + offset_[i]; }
    const uint8_t *plane(int i) const { return bytes_.data() + offset_[i]; }
    int32_t stride(int i) const { return i == 0 ? width_ : chroma_width(); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    void fill(YuvColour colour);

private:
    int32_t width_;
    int32_t height_;
    size_t offset_[3];
    std::vector<uint8_t> bytes_;
};

using PicturePtr = std::shared_ptr<const Picture>;

// Pictures that outlive their use by an output go back to a few idle ones for the next frame, so
// that a steady stream of frames does not allocate per frame.
class PicturePool {
public:
    static constexpr size_t kIdlePictures = 3;

    PicturePool(int32_t width, int32_t height);

    // A picture of the pool's size, its contents those of its last use; std::bad_alloc when there
    // is no memory for a new one.
    std::shared_ptr<Picture> take();

private:
    struct Idle {
        Idle() { pictures.reserve(kIdlePictures); }  // so that giving one back never allocates
        std::mutex mutex;
        std::vector<std::unique_ptr<Picture>> pictures;
    };
    int32_t width_;
    int32_t height_;
    std::shared_ptr<Idle> idle_;
};

// Draws camera frames into pictures; keeps its working buffers from one frame to the next.
class FrameDrawer {
public:
    // Draws `frame` into `rect` of `picture` (even origin and size, inside the picture), scaled to
    // the rectangle's size, over what is there with the given alpha (255: opaque).
    void draw(const Frame &frame, Picture &picture, Rect rect, int32_t alpha);

private:
    struct Planes;
    void convert_and_scale(const Frame &frame, const Planes &to, int32_t width, int32_t height);

    std::vector<uint8_t> planar_;       // an NV12 frame as I420, before scaling
    std::unique_ptr<Picture> blended_;  // the frame at the rectangle's size, before blending
};

// Where a rectangle of a width x height picture lands once the picture is shown at another size;
// origin and size stay even.
Rect scale_rect(Rect r, int32_t from_width, int32_t from_height, int32_t to_width, int32_t to_height);

}  // namespace kestrum
