// A camera's grain on a clean picture: temporal noise, new in every frame, and fine texture that
// stays still from frame to frame, so that an encoder spends on the test pattern about what it
// spends on a small sensor's pictures (the clean pattern takes a twentieth of an H.264 stream's
// bit rate). Frame n of a size and layout always gets the same grain: it is a function of the frame
// number and the sample's place only.
//
// No sample is drawn at random: every row adds a stretch of a fixed table of Gaussian values, taken
// at an offset hashed from the frame number, the plane and the row (the texture's from the plane and
// the row only; a row wider than a stretch takes one for each part). To an encoder such a row is as
// random as the table; no motion search finds it in an earlier row, and it costs one saturating add
// per sample.
#pragma once

#include "frame.h"

#include <cstdint>
#include <vector>

namespace kestrum {

class SensorNoise {
public:
    // The level is the standard deviation of the luma noise, in 8-bit levels; chroma gets half of it.
    // A small sensor in ordinary indoor light, after its processor: some 32 dB of signal to noise at
    // mid grey (128 / 3).
    static constexpr int kSmallSensorLevel = 3;
    // A dim room's, 27 dB. Above it, in the motion detector's smallest cells (4 pixels, in pictures up
    // to 1279 wide), the noise would keep a place where something stopped from ever looking still
    // long enough to be forgotten.
    static constexpr int kMaxLevel = 6;
    // The texture's standard deviation whatever the level, luma; chroma gets half of it.
    static constexpr int kTextureLevel = 4;

    // A level from 1 to kMaxLevel (one outside is taken as the nearest).
    explicit SensorNoise(int level);

    // `out` gets `clean` with frame n's grain; both of the same size and layout, and `out` may be
    // `clean` itself.
    void add(uint64_t n, const Frame &clean, Frame &out) const;

    int level() const { return level_; }

private:
    struct Tables {
        std::vector<int8_t> noise;
        std::vector<int8_t> texture;
    };

    int level_;
    Tables luma_;
    Tables chroma_;
};

}  // namespace kestrum
