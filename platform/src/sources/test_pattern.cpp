#include "test_pattern.h"

#include "digit_font.h"

#include <algorithm>
#include <cstring>

namespace kestrum {
namespace {

struct Yuv {
    uint8_t y, u, v;
};

constexpr Yuv kObjectColours[kPatternObjects] = {{210, 16, 146}, {170, 166, 16}, {230, 128, 128}};
constexpr Yuv kCounterInk{235, 128, 128};
constexpr Yuv kCounterPaper{16, 128, 128};

constexpr int kCounterDigits = 8;
// The background's chroma ramps: U from left to right, V from top to bottom, over 32 levels from 112.
constexpr uint32_t kRampBase = 112;
constexpr uint32_t kRampLevels = 32;

// Bounces between 0 and range: position after travelling `distance`.
int bounce(uint64_t distance, int range) {
    if (range <= 0) return 0;
    const uint64_t period = 2 * static_cast<uint64_t>(range);
    const auto m = static_cast<int>(distance % period);
    return m <= range ? m : 2 * range - m;
}

int even(int v) {
    return v & ~1;
}

int counter_scale(uint32_t height) {
    return std::max(1, static_cast<int>(height) / 180);
}

// The box cut to the picture; empty when nothing of it is inside.
PixelBox clipped(PixelBox box, const Frame &frame) {
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    box.left = std::clamp(box.left, 0, w);
    box.right = std::clamp(box.right, 0, w);
    box.top = std::clamp(box.top, 0, h);
    box.bottom = std::clamp(box.bottom, 0, h);
    return box;
}

bool is_empty(const PixelBox &box) {
    return box.left >= box.right || box.top >= box.bottom;
}

// The chroma samples a box of pixels touches, in chroma samples.
PixelBox chroma_of(const PixelBox &box) {
    return {box.left / 2, box.top / 2, (box.right + 1) / 2, (box.bottom + 1) / 2};
}

// The pattern's pictures of one size and layout, as memory block contents.
uint64_t contents_kind(const Frame &frame) {
    constexpr uint64_t kPattern = uint64_t{1} << 63;
    return kPattern | uint64_t{frame.width} << 32 | uint64_t{frame.height} << 8 | frame.pixel_format;
}

size_t at(const Frame &frame, int plane, int x, int y) {
    return static_cast<size_t>(y) * frame.stride[plane] + static_cast<size_t>(x);
}

void fill_box(Frame &frame, PixelBox box, Yuv colour) {
    box = clipped(box, frame);
    if (is_empty(box)) return;
    for (int y = box.top; y < box.bottom; ++y) {
        std::memset(frame.plane(0) + at(frame, 0, box.left, y), colour.y, static_cast<size_t>(box.right - box.left));
    }
    const PixelBox c = chroma_of(box);
    const int cx0 = c.left, cx1 = c.right;
    for (int cy = c.top; cy < c.bottom; ++cy) {
        if (frame.pixel_format == KESTRUM_PIXEL_I420) {
            std::memset(frame.plane(1) + static_cast<size_t>(cy) * frame.stride[1] + cx0, colour.u,
                        static_cast<size_t>(cx1 - cx0));
            std::memset(frame.plane(2) + static_cast<size_t>(cy) * frame.stride[2] + cx0, colour.v,
                        static_cast<size_t>(cx1 - cx0));
        } else {
            uint8_t *row = frame.plane(1) + static_cast<size_t>(cy) * frame.stride[1];
            for (int cx = cx0; cx < cx1; ++cx) {
                row[2 * cx] = colour.u;
                row[2 * cx + 1] = colour.v;
            }
        }
    }
}

void draw_counter(Frame &frame, uint64_t n) {
    const PixelBox area = pattern_counter_box(frame.width, frame.height);
    fill_box(frame, area, kCounterPaper);
    const int cell = counter_scale(frame.height);
    const int x0 = area.left + cell, y0 = area.top + cell;
    uint64_t value = n;
    for (int d = kCounterDigits - 1; d >= 0; --d) {
        const auto digit = static_cast<int>(value % 10);
        value /= 10;
        const int dx = x0 + d * 4 * cell;
        for (int row = 0; row < kDigitRows; ++row) {
            for (int col = 0; col < kDigitColumns; ++col) {
                if (digit_inked(digit, col, row)) {
                    fill_box(frame, {dx + col * cell, y0 + row * cell, dx + (col + 1) * cell, y0 + (row + 1) * cell},
                             kCounterInk);
                }
            }
        }
    }
}

}  // namespace

std::array<PixelBox, kPatternObjects> pattern_objects(uint64_t n, uint32_t width, uint32_t height) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    std::array<PixelBox, kPatternObjects> boxes{};

    // A square crossing the picture from side to side at mid height.
    const int s0 = std::max(8, even(h / 6));
    const int x0 = bounce(n * static_cast<uint64_t>(std::max(1, w / 192)), w - s0);
    boxes[0] = {x0, even(h / 2 - s0 / 2), x0 + s0, even(h / 2 - s0 / 2) + s0};

    // A bar moving up and down near the right edge.
    const int w1 = std::max(8, even(w / 10)), h1 = std::max(8, even(h / 8));
    const int y1 = bounce(n * static_cast<uint64_t>(std::max(1, h / 135)), h - h1);
    boxes[1] = {even(w * 3 / 4), y1, even(w * 3 / 4) + w1, y1 + h1};

    // A smaller square travelling diagonally.
    const int s2 = std::max(8, even(h / 9));
    const int x2 = bounce(n * static_cast<uint64_t>(std::max(1, w / 320)), w - s2);
    const int y2 = bounce(n * static_cast<uint64_t>(std::max(1, h / 270)), h - s2);
    boxes[2] = {x2, y2, x2 + s2, y2 + s2};
    return boxes;
}

PixelBox pattern_counter_box(uint32_t width, uint32_t height) {
    const int cell = counter_scale(height);
    const int left = 2 * cell, top = 2 * cell;
    const int right = std::min(static_cast<int>(width), left + (kCounterDigits * 4 + 1) * cell);
    const int bottom = std::min(static_cast<int>(height), top + 7 * cell);
    return {left, top, right, bottom};
}

// The background: a checkerboard of 32-pixel squares, 24 levels apart, on a left-to-right luma ramp;
// U ramps from left to right and V from top to bottom. The rows of a new size are built aside and
// take the old ones' place only once every one of them could be made: a failed allocation leaves the
// background of the last size, still whole, and the next frame tries again.
void TestPattern::prepare_background(const Frame &frame) {
    if (frame.width == width_ && frame.height == height_ && frame.pixel_format == pixel_format_) return;
    const uint32_t w = frame.width, h = frame.height;
    std::array<std::vector<uint8_t>, 2> luma_rows;
    for (uint32_t phase = 0; phase < 2; ++phase) {
        std::vector<uint8_t> &row = luma_rows[phase];
        row.resize(w);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t checker = ((x >> 5) + phase) & 1;
            row[x] = static_cast<uint8_t>(48 + checker * 24 + x * 32 / w);
        }
    }
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> u_row(cw);
    for (uint32_t cx = 0; cx < cw; ++cx) u_row[cx] = static_cast<uint8_t>(kRampBase + cx * kRampLevels / cw);
    std::vector<uint8_t> v_of_row(ch);
    for (uint32_t cy = 0; cy < ch; ++cy) v_of_row[cy] = static_cast<uint8_t>(kRampBase + cy * kRampLevels / ch);
    std::vector<std::vector<uint8_t>> nv12_chroma_rows;
    if (frame.pixel_format != KESTRUM_PIXEL_I420) {
        nv12_chroma_rows.resize(kRampLevels);
        for (uint32_t level = 0; level < kRampLevels; ++level) {
            std::vector<uint8_t> &row = nv12_chroma_rows[level];
            row.resize(2 * size_t{cw});
            for (uint32_t cx = 0; cx < cw; ++cx) {
                row[2 * cx] = u_row[cx];
                row[2 * cx + 1] = static_cast<uint8_t>(kRampBase + level);
            }
        }
    }
    luma_rows_ = std::move(luma_rows);
    u_row_ = std::move(u_row);
    v_of_row_ = std::move(v_of_row);
    nv12_chroma_rows_ = std::move(nv12_chroma_rows);
    width_ = w;
    height_ = h;
    pixel_format_ = frame.pixel_format;
}

void TestPattern::paint_background(Frame &frame, PixelBox box) const {
    box = clipped(box, frame);
    if (is_empty(box)) return;
    const auto width = static_cast<size_t>(box.right - box.left);
    for (int y = box.top; y < box.bottom; ++y) {
        std::memcpy(frame.plane(0) + at(frame, 0, box.left, y), luma_rows_[(y >> 5) & 1].data() + box.left, width);
    }
    const PixelBox c = chroma_of(box);
    const auto chroma_width = static_cast<size_t>(c.right - c.left);
    for (int cy = c.top; cy < c.bottom; ++cy) {
        const uint8_t v = v_of_row_[static_cast<size_t>(cy)];
        if (pixel_format_ == KESTRUM_PIXEL_I420) {
            std::memcpy(frame.plane(1) + at(frame, 1, c.left, cy), u_row_.data() + c.left, chroma_width);
            std::memset(frame.plane(2) + at(frame, 2, c.left, cy), v, chroma_width);
        } else {
            std::memcpy(frame.plane(1) + at(frame, 1, 2 * c.left, cy),
                        nv12_chroma_rows_[v - kRampBase].data() + 2 * c.left, 2 * chroma_width);
        }
    }
}

TestPattern::TestPattern(int noise_level) {
    if (noise_level > 0) noise_.emplace(noise_level);
}

void TestPattern::draw(uint64_t n, Frame &frame) {
    if (noise_) {
        draw_with_noise(n, frame);
        return;
    }
    paint(n, frame, frame.block->previous_contents());
    frame.block->set_contents({contents_kind(frame), n});
}

// The frame's buffer holds last frames' grain, which no repaint can take back out: the clean picture
// is repainted in a buffer of the pattern's own, and the frame gets it whole with its grain. Without
// memory for that buffer the picture is drawn whole into the frame, and the grain added there.
void TestPattern::draw_with_noise(uint64_t n, Frame &frame) {
    if (clean_ && (clean_->width != frame.width || clean_->height != frame.height ||
                   clean_->pixel_format != frame.pixel_format)) {
        clean_.reset();
    }
    if (!clean_) {
        clean_ = allocate_frame(*MemoryBlocks::create(), frame.width, frame.height, frame.pixel_format);
        clean_holds_ = {};
    }
    if (clean_) {
        paint(n, *clean_, clean_holds_);
        clean_holds_ = {contents_kind(frame), n};
        noise_->add(n, *clean_, frame);
    } else {
        paint(n, frame, {});
        noise_->add(n, frame, frame);
    }
    // No pattern can repaint over grain: the buffer's contents stay unknown (kind 0).
}

void TestPattern::paint(uint64_t n, Frame &frame, const BlockContents &held) {
    prepare_background(frame);
    const uint64_t kind = contents_kind(frame);
    if (held.kind == kind) {
        // The buffer holds an earlier picture of this size and layout: it differs from the background
        // only where that picture's objects were, and in the frame number's box, which is painted over
        // whole below.
        for (const PixelBox &box : pattern_objects(held.picture, frame.width, frame.height)) {
            paint_background(frame, box);
        }
    } else {
        paint_background(frame, {0, 0, static_cast<int>(frame.width), static_cast<int>(frame.height)});
    }
    const auto boxes = pattern_objects(n, frame.width, frame.height);
    for (int i = 0; i < kPatternObjects; ++i) fill_box(frame, boxes[static_cast<size_t>(i)], kObjectColours[i]);
    draw_counter(frame, n);
}

}  // namespace kestrum
