// Scales a frame into another of any size and 4:2:0 layout. It uses libswscale's area average,
// which bench/scaler_choice measured as fast as libyuv on the camera's sizes while it averages
// exactly where libyuv falls back to bilinear sampling (downscales by less than two).
#pragma once

#include "frame.h"

#include <memory>

struct SwsContext;

namespace kestrum {

class FrameScaler {
public:
    FrameScaler();
    ~FrameScaler();
    FrameScaler(const FrameScaler &) = delete;
    FrameScaler &operator=(const FrameScaler &) = delete;

    // Fills `out` (its size and layout already set) with `in` scaled; false when the library refuses.
    bool scale(const Frame &in, Frame &out);

private:
    struct FreeContext {
        void operator()(SwsContext *context) const;
    };
    std::unique_ptr<SwsContext, FreeContext> context_;
};

}  // namespace kestrum
