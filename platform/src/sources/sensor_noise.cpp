#include "sensor_noise.h"

#include <algorithm>
#include <cmath>

namespace kestrum {
namespace {

// Rows are taken in stretches of kStretch samples, each starting at one of kOffsets places of its
// table, which holds a stretch beyond the last.
constexpr size_t kStretch = 4096;
constexpr size_t kOffsets = size_t{1} << 16;
constexpr size_t kTableSize = kOffsets + kStretch;

// splitmix64's finaliser: every bit of x stirred into every bit of the result.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Samples of a normal distribution with this standard deviation, rounded to whole levels: each the
// sum of twelve uniform numbers (Irwin and Hall's approximation, in integers: the same table on
// every machine).
std::vector<int8_t> gaussian_table(double deviation, uint64_t seed) {
    std::vector<int8_t> table(kTableSize);
    uint64_t state = seed;
    for (int8_t &value : table) {
        int64_t sum = 0;
        for (int draw = 0; draw < 3; ++draw) {
            const uint64_t bits = mix(state++);
            for (int part = 0; part < 4; ++part) sum += static_cast<int64_t>((bits >> (16 * part)) & 0xffff);
        }
        const double normal = (static_cast<double>(sum) - 12 * 32767.5) / 65536.0;
        value = static_cast<int8_t>(std::clamp(std::lround(deviation * normal), -127L, 127L));
    }
    return table;
}

// Where a stretch of a row starts in its table, for this key: the frame's for the noise, the
// texture's own (the same in every frame) for the texture.
size_t table_offset(uint64_t key, uint32_t plane, uint32_t row, size_t stretch) {
    return mix(key ^ mix(uint64_t{plane} << 56 ^ uint64_t{row} << 24 ^ stretch)) % kOffsets;
}

constexpr uint64_t kTextureKey = 0x7465787475726521ull;

void add_row(const uint8_t *in, uint8_t *out, const int8_t *noise, const int8_t *texture, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const int value = in[i] + noise[i] + texture[i];
        out[i] = static_cast<uint8_t>(std::clamp(value, 0, 255));
    }
}

}  // namespace

SensorNoise::SensorNoise(int level)
    : level_(std::clamp(level, 1, kMaxLevel)),
      luma_{gaussian_table(level_, 1), gaussian_table(kTextureLevel, 2)},
      chroma_{gaussian_table(level_ / 2.0, 3), gaussian_table(kTextureLevel / 2.0, 4)} {}

void SensorNoise::add(uint64_t n, const Frame &clean, Frame &out) const {
    const uint64_t frame_key = mix(n);
    const uint32_t chroma_width = (clean.width + 1) / 2, chroma_height = (clean.height + 1) / 2;
    for (uint32_t plane = 0; plane < clean.plane_count; ++plane) {
        const Tables &tables = plane == 0 ? luma_ : chroma_;
        const uint32_t rows = plane == 0 ? clean.height : chroma_height;
        // NV12's second plane interleaves both chroma samples.
        const size_t row_bytes = plane == 0               ? clean.width
                                 : clean.plane_count == 2 ? 2 * size_t{chroma_width}
                                                          : chroma_width;
        const int p = static_cast<int>(plane);
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t *in = clean.plane(p) + size_t{y} * clean.stride[plane];
            uint8_t *to = out.plane(p) + size_t{y} * out.stride[plane];
            for (size_t x = 0, stretch = 0; x < row_bytes; x += kStretch, ++stretch) {
                add_row(in + x, to + x, tables.noise.data() + table_offset(frame_key, plane, y, stretch),
                        tables.texture.data() + table_offset(kTextureKey, plane, y, stretch),
                        std::min(kStretch, row_bytes - x));
            }
        }
    }
}

}  // namespace kestrum
