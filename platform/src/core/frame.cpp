/*
 * Lays out 4:2:0 pictures in one memory block and describes them to the program by a handle and
 * plane offsets. allocate_frame sizes the block with frame_bytes, so both must round odd sizes up
 * alike. It leaves sequence, capture time and journey at their defaults for the caller to fill.
 */
#include "frame.h"

#include <atomic>

namespace kestrum {

uint64_t next_journey() {
    static std::atomic<uint64_t> journeys{0};
    // Numbers start at 1, so 0 stays the mark of a frame given no journey; relaxed order still
    // keeps them unique across threads.
    return journeys.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool is_supported_pixel_format(int32_t format) {
    return format == KESTRUM_PIXEL_NV12 || format == KESTRUM_PIXEL_I420;
}

size_t frame_bytes(uint32_t width, uint32_t height) {
    // Odd sizes round chroma up: 5x3 gives 15 + 2 * 3 * 2 = 27 bytes.
    return size_t{width} * height + 2 * ((size_t{width} + 1) / 2) * ((size_t{height} + 1) / 2);
}

FramePtr allocate_frame(MemoryBlocks &blocks, uint32_t width, uint32_t height, uint32_t pixel_format) {
    const size_t luma = size_t{width} * height;
    const size_t chroma_w = (width + 1) / 2;
    const size_t chroma_h = (height + 1) / 2;
    auto frame = std::make_shared<Frame>();
    frame->width = width;
    frame->height = height;
    frame->pixel_format = pixel_format;
    frame->stride[0] = width;
    frame->offset[0] = 0;
    if (pixel_format == KESTRUM_PIXEL_I420) {
        frame->plane_count = 3;
        frame->stride[1] = frame->stride[2] = static_cast<uint32_t>(chroma_w);
        frame->offset[1] = static_cast<uint32_t>(luma);
        frame->offset[2] = static_cast<uint32_t>(luma + chroma_w * chroma_h);
    } else {
        // Every format but I420 lands here. Interleaved chroma takes two bytes per sample pair, so
        // a width of 5 has a stride of 6.
        frame->plane_count = 2;
        frame->stride[1] = static_cast<uint32_t>(2 * chroma_w);
        frame->offset[1] = static_cast<uint32_t>(luma);
    }
    frame->block = blocks.allocate(frame_bytes(width, height));
    if (!frame->block) return nullptr;
    return frame;
}

CameraFrame describe_frame(const Frame &frame) {
    CameraFrame out{};
    out.width = frame.width;
    out.height = frame.height;
    out.pixel_format = frame.pixel_format;
    out.plane_count = frame.plane_count;
    for (int i = 0; i < 3; ++i) {
        out.stride[i] = frame.stride[i];
        out.offset[i] = frame.offset[i];
    }
    out.mb_handle = frame.block->handle();
    out.sequence = frame.sequence;
    out.pts_us = frame.pts_us;
    out.size = static_cast<uint32_t>(frame.block->size());
    return out;
}

}  // namespace kestrum
