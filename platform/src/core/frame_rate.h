// Frame-rate control of a channel: keep dst of every src frames. The camera channels and the scaler
// groups and channels share it.
#pragma once

#include <cstdint>

namespace kestrum {

// A rate is -1 or 0 (not set) or 1..240.
constexpr const char *kFrameRateRange = "-1 or 0 (not set), or 1 to 240";
inline bool valid_frame_rate(int32_t rate) {
    return rate >= -1 && rate <= 240;
}

// Both rates valid, and a channel can only lower its rate.
inline bool valid_frame_rates(int32_t src, int32_t dst) {
    if (!valid_frame_rate(src) || !valid_frame_rate(dst)) return false;
    return !(src > 0 && dst > src);
}

// Whether frame n is kept: dst of every src frames, spread evenly; every frame when either rate is not set.
inline bool keep_frame(uint64_t n, int32_t src, int32_t dst) {
    if (src <= 0 || dst <= 0) return true;
    const auto s = static_cast<uint64_t>(src), d = static_cast<uint64_t>(dst);
    return (n + 1) * d / s > n * d / s;
}

}  // namespace kestrum
