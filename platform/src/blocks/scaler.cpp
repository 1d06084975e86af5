/*
 * Converts a 4:2:0 frame to another size or layout through libswscale. The context survives from
 * one call to the next, so an instance carries state and must not be used by two threads at once.
 */
#include "scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kestrum {
namespace {

// Any value other than I420 is taken as NV12.
AVPixelFormat av_format(uint32_t pixel_format) {
    return pixel_format == KESTRUM_PIXEL_I420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

}  // namespace

void FrameScaler::FreeContext::operator()(SwsContext *context) const {
    sws_freeContext(context);
}

FrameScaler::FrameScaler() = default;
FrameScaler::~FrameScaler() = default;

bool FrameScaler::scale(const Frame &in, Frame &out) {
    // The context is kept while sizes and layouts stay the same, and made anew when they change.
    SwsContext *context =
        sws_getCachedContext(context_.release(), static_cast<int>(in.width), static_cast<int>(in.height),
                             av_format(in.pixel_format), static_cast<int>(out.width), static_cast<int>(out.height),
                             av_format(out.pixel_format), SWS_AREA, nullptr, nullptr, nullptr);
    // The library returns or frees the context it is given, so ownership is released before the
    // call; after a failure null is stored and the next call starts afresh.
    context_.reset(context);
    if (!context) return false;
    const uint8_t *src[4] = {};
    int src_stride[4] = {};
    uint8_t *dst[4] = {};
    int dst_stride[4] = {};
    for (uint32_t i = 0; i < in.plane_count; ++i) {
        src[i] = in.plane(static_cast<int>(i));
        src_stride[i] = static_cast<int>(in.stride[i]);
    }
    for (uint32_t i = 0; i < out.plane_count; ++i) {
        dst[i] = out.plane(static_cast<int>(i));
        dst_stride[i] = static_cast<int>(out.stride[i]);
    }
    return sws_scale(context, src, src_stride, 0, static_cast<int>(in.height), dst, dst_stride) ==
           static_cast<int>(out.height);
}

}  // namespace kestrum
