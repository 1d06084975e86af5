// Where a camera channel's pictures come from: the built-in test pattern, or a video file.
#pragma once

#include "frame.h"
#include "settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kestrum {

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // Draws the channel's frame n into `frame`, at the frame's size and layout.
    virtual void draw(uint64_t n, Frame &frame) = 0;
};

// The source the settings name, ready to draw; null with `error` set when it cannot be used.
std::unique_ptr<FrameSource> open_frame_source(const PlatformSettings &settings, std::string *error);

}  // namespace kestrum
