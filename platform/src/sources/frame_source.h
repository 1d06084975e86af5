// Where a camera channel's pictures come from: the built-in test pattern, a video file, or a live
// stream or capture device.
#pragma once

#include "frame.h"
#include "settings.h"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace kestrum {

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // Draws the channel's frame n into `frame`, at the frame's size and layout.
    virtual void draw(uint64_t n, Frame &frame) = 0;

    // True for a live source: its pictures come when they arrive, not at the sensor's pace.
    virtual bool paced_by_arrival() const { return false; }

    // A live source's wait for its next picture, drawn next: gives the picture's arrival time
    // (microseconds of CLOCK_MONOTONIC) and how many pictures came meanwhile that this channel
    // missed; false when `stop` came first.
    virtual bool wait_for_picture(std::stop_token, int64_t * /*arrived_us*/, uint64_t * /*missed*/) { return false; }

    // What a channel of this size should be told of the source's pictures: that their shape is not
    // the channel's, so that they come stretched. Empty when they fit.
    virtual std::string shape_note(uint32_t /*width*/, uint32_t /*height*/) const { return {}; }
};

class LiveSource;

// The source the settings name, ready to draw: a view of `live` when the camera is live; null with
// `error` set when it cannot be used.
std::unique_ptr<FrameSource> open_frame_source(const PlatformSettings &settings, LiveSource *live, std::string *error);

}  // namespace kestrum
