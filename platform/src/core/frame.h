// A picture travelling between blocks: 4:2:0 pixels in one memory block, with its capture time.
// A frame is written only by the block that makes it, before it is handed on; after that every
// holder only reads it, so one frame can go to several destinations at once.
#pragma once

#include "mb.h"
#include "timeline.h"

#include <kestrum/kestrum_vi.h>

#include <cstdint>
#include <memory>

namespace kestrum {

struct Frame {
    BlockPtr block;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixel_format = KESTRUM_PIXEL_NV12;
    uint32_t plane_count = 0;
    uint32_t stride[3] = {};
    uint32_t offset[3] = {};
    int64_t pts_us = 0;       // capture time, microseconds of CLOCK_MONOTONIC
    uint32_t sequence = 0;    // frame number of its camera channel since it was enabled
    uint32_t wrap_lines = 0;  // lines of the camera's wrap buffer it passed through; 0: whole-frame buffer
    // Its journey through the pipeline, unique in the run and kept by every picture made of it (a
    // scaled copy, an encoded stream, the detector's results): the timeline draws it as one flow.
    uint64_t journey = 0;

    uint8_t *plane(int i) { return block->data() + offset[i]; }
    const uint8_t *plane(int i) const { return block->data() + offset[i]; }
};

using FramePtr = std::shared_ptr<Frame>;

// A new journey's number, for a frame just captured.
uint64_t next_journey();

// What the timeline says of a frame.
inline JourneyMark journey_mark(const Frame &frame) {
    return {frame.journey, frame.sequence, frame.width, frame.height};
}

bool is_supported_pixel_format(int32_t format);

// Bytes of a frame of the given size with tightly packed planes, in either layout: a luma plane and
// two quarter-size chroma planes (or one plane of both, interleaved).
size_t frame_bytes(uint32_t width, uint32_t height);

// A frame of the given size and layout with tightly packed planes, or null when out of memory.
FramePtr allocate_frame(MemoryBlocks &blocks, uint32_t width, uint32_t height, uint32_t pixel_format);

// The program's view of a frame it is lent.
CameraFrame describe_frame(const Frame &frame);

}  // namespace kestrum
