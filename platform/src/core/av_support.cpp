#include "av_support.h"

#include <mutex>

namespace kestrum {
namespace {

AVPixelFormat av_layout(uint32_t pixel_format) {
    return pixel_format == KESTRUM_PIXEL_I420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

}  // namespace

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void silence_libraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool PictureConverter::convert(const AVFrame &src, Frame &frame) {
    scaler_.reset(sws_getCachedContext(scaler_.release(), src.width, src.height, static_cast<AVPixelFormat>(src.format),
                                       static_cast<int>(frame.width), static_cast<int>(frame.height),
                                       av_layout(frame.pixel_format), SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return false;
    uint8_t *dst[4] = {};
    int dst_stride[4] = {};
    for (uint32_t i = 0; i < frame.plane_count; ++i) {
        dst[i] = frame.plane(static_cast<int>(i));
        dst_stride[i] = static_cast<int>(frame.stride[i]);
    }
    sws_scale(scaler_.get(), src.data, src.linesize, 0, src.height, dst, dst_stride);
    return true;
}

}  // namespace kestrum
