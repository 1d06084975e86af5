// The built-in camera picture: a still, textured background, three objects moving at known speeds,
// and the frame number drawn in the top-left corner. Everything is a function of the frame number
// and the picture size, so a test can tell where each object is in any frame. Handed a buffer that
// holds an earlier picture of its own, it repaints only where the objects were and now are.
//
// With a noise level (KESTRUM_NOISE), every picture gets a camera's grain (sensor_noise.h) on top;
// the clean picture is then kept in a buffer of the pattern's own, repainted as above, and each frame
// is that picture with its grain added.
#pragma once

#include "frame.h"
#include "frame_source.h"
#include "sensor_noise.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

// A rectangle in picture pixels; right and bottom are exclusive.
struct PixelBox {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

constexpr int kPatternObjects = 3;

// Where each moving object is in frame n of a width x height picture.
std::array<PixelBox, kPatternObjects> pattern_objects(uint64_t n, uint32_t width, uint32_t height);

// Where the frame number is drawn; it changes every frame.
PixelBox pattern_counter_box(uint32_t width, uint32_t height);

class TestPattern : public FrameSource {
public:
    TestPattern() = default;
    // A noise level from 1 to SensorNoise::kMaxLevel gives the pictures a camera's grain; 0 none.
    explicit TestPattern(int noise_level);

    void draw(uint64_t n, Frame &frame) override;

private:
    // Picture n into `frame`, which holds `held`: only what differs when that is an earlier picture.
    void paint(uint64_t n, Frame &frame, const BlockContents &held);
    void draw_with_noise(uint64_t n, Frame &frame);
    void prepare_background(const Frame &frame);
    void paint_background(Frame &frame, PixelBox box) const;

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t pixel_format_ = 0;
    // The background in rows: its luma repeats with the checkerboard's two phases, its U samples
    // are the same on every row, and its V samples change every few rows (one chroma row of each
    // V value, interleaved, for NV12).
    std::array<std::vector<uint8_t>, 2> luma_rows_;
    std::vector<uint8_t> u_row_;
    std::vector<uint8_t> v_of_row_;                       // V sample of each chroma row
    std::vector<std::vector<uint8_t>> nv12_chroma_rows_;  // by V level of the ramp

    std::optional<SensorNoise> noise_;
    FramePtr clean_;             // with noise: the clean picture, of the last frame's size and layout
    BlockContents clean_holds_;  // what clean_ holds
};

}  // namespace kestrum
