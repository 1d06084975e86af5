/*
 * Draws what a detector channel analysed and passes it to a display layer. IvsView::open gets the
 * layer's sink and builds the view around it; show then takes a picture from the pool, has
 * draw_view compose frame, outlines and number in it, and presents it. All boxes and digit dots go
 * through fill, which does the clipping, so the drawing functions need no bounds checks of their
 * own. Failures in show end there as counted drops, which close reports once the sink is gone.
 */
#include "ivs_view.h"

#include "digit_font.h"
#include "log.h"
#include "status.h"

#include <kestrum/kestrum_vo.h>

#include <algorithm>
#include <cstring>

namespace kestrum {
namespace {

// A box in picture pixels, right and bottom exclusive, wide enough for any region's arithmetic.
struct Box {
    // Region edges are 32-bit values that may lie near the limits; in 64 bits, adding a line width
    // to them cannot overflow.
    int64_t left, top, right, bottom;
};

// Fills the part of `box` inside the picture: its pixels' luma, and every chroma sample they touch.
void fill(Picture &picture, Box box, YuvColour colour) {
    const int64_t x0 = std::clamp<int64_t>(box.left, 0, picture.width());
    const int64_t x1 = std::clamp<int64_t>(box.right, 0, picture.width());
    const int64_t y0 = std::clamp<int64_t>(box.top, 0, picture.height());
    const int64_t y1 = std::clamp<int64_t>(box.bottom, 0, picture.height());
    // A box wholly outside the picture clamps to zero width or height and ends here, as does an
    // inverted one; the memset lengths below are therefore positive.
    if (x0 >= x1 || y0 >= y1) return;
    for (int64_t y = y0; y < y1; ++y) {
        std::memset(picture.plane(0) + y * picture.stride(0) + x0, colour.y, static_cast<size_t>(x1 - x0));
    }
    // Chroma has half the resolution both ways, so the start rounds down and the end up: luma
    // columns 3 to 5 (x0 = 3, x1 = 6) give chroma columns 1 and 2.
    const int64_t cx0 = x0 / 2, cx1 = (x1 + 1) / 2;
    for (int64_t cy = y0 / 2; cy < (y1 + 1) / 2; ++cy) {
        std::memset(picture.plane(1) + cy * picture.stride(1) + cx0, colour.u, static_cast<size_t>(cx1 - cx0));
        std::memset(picture.plane(2) + cy * picture.stride(2) + cx0, colour.v, static_cast<size_t>(cx1 - cx0));
    }
}

int decimal_digits(uint32_t number) {
    int digits = 1;
    while (number >= 10) {
        number /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

const YuvColour kViewRegionColour = yuv_from_rgb(0x00FF00);
const YuvColour kViewNumberInk = yuv_from_rgb(0xFFFF00);
const YuvColour kViewNumberPaper = yuv_from_rgb(0x000000);

int32_t view_scale(int32_t picture_height) {
    // A height of 1080 gives 6; anything below 360 gives 1, so lines and dots never vanish.
    return std::max(1, picture_height / 180);
}

void draw_outline(Picture &picture, const IvsRegion &region, int32_t line, YuvColour colour) {
    const Box r{region.left, region.top, region.right, region.bottom};
    if (r.left >= r.right || r.top >= r.bottom) return;
    // Four bars, top, bottom, left and right. The min and max keep each within the region when it
    // is thinner than `line`: with `line` 6 and a height of 4, the top and bottom bars both cover
    // those 4 rows.
    fill(picture, {r.left, r.top, r.right, std::min(r.top + line, r.bottom)}, colour);
    fill(picture, {r.left, std::max(r.bottom - line, r.top), r.right, r.bottom}, colour);
    fill(picture, {r.left, r.top, std::min(r.left + line, r.right), r.bottom}, colour);
    fill(picture, {std::max(r.right - line, r.left), r.top, r.right, r.bottom}, colour);
}

Rect number_box(const Picture &picture, uint32_t number, int32_t dot) {
    // Each digit takes its columns plus one dot of gap; the extra dot is the margin on the left,
    // the last digit's gap being the one on the right.
    const int32_t width = (decimal_digits(number) * (kDigitColumns + 1) + 1) * dot;
    const int32_t height = (kDigitRows + 2) * dot;
    return {2 * dot, picture.height() - 2 * dot - height, width, height};
}

void draw_number(Picture &picture, uint32_t number, int32_t dot) {
    const Rect box = number_box(picture, number, dot);
    fill(picture, {box.x, box.y, int64_t{box.x} + box.width, int64_t{box.y} + box.height}, kViewNumberPaper);
    const int64_t top = int64_t{box.y} + dot;
    // Left edge of the last digit: a three-digit number starts two digit steps to the right of the
    // margin.
    int64_t left = int64_t{box.x} + dot + int64_t{decimal_digits(number) - 1} * (kDigitColumns + 1) * dot;
    // From the last digit to the first.
    for (uint32_t rest = number;; rest /= 10, left -= (kDigitColumns + 1) * dot) {
        const int digit = static_cast<int>(rest % 10);
        for (int row = 0; row < kDigitRows; ++row) {
            for (int col = 0; col < kDigitColumns; ++col) {
                if (!digit_inked(digit, col, row)) continue;
                const int64_t x = left + int64_t{col} * dot, y = top + int64_t{row} * dot;
                fill(picture, {x, y, x + dot, y + dot}, kViewNumberInk);
            }
        }
        // Tested after drawing, so 0 still gets its one digit, matching decimal_digits. For 507
        // the digits drawn are 7, 0, 5.
        if (rest < 10) break;
    }
}

void draw_view(const Frame &frame, const IvsResultBlock &block, FrameDrawer &drawer, Picture &picture) {
    drawer.draw(frame, picture, {0, 0, picture.width(), picture.height()}, VO_ALPHA_OPAQUE);
    const int32_t scale = view_scale(picture.height());
    // Keeps the loop within the block's region array whatever count it carries. The number is
    // drawn after the outlines, so none of them crosses it.
    const uint32_t count = std::min<uint32_t>(block.region_count, KESTRUM_IVS_MAX_REGIONS);
    for (uint32_t i = 0; i < count; ++i) draw_outline(picture, block.regions[i], scale, kViewRegionColour);
    draw_number(picture, block.sequence, scale);
}

int32_t IvsView::open(DisplayOutputs &outputs, int32_t chn, const IvsChannelAttr &attr, int32_t frame_rate,
                      std::unique_ptr<IvsView> *view, std::string *why) {
    LayerFormat format;
    format.layer = chn;
    format.width = attr.width;
    format.height = attr.height;
    format.frame_rate = frame_rate;
    format.frame_rate_base = attr.frame_interval;  // one in this many frames is analysed
    format.owner = "IVS channel";
    format.file_tag = "chn";
    std::unique_ptr<LayerSink> sink;
    if (int32_t st = outputs.open_layer(format, &sink, why)) return st;
    // `view` is set on success alone; on failure it keeps what it held, and `why` goes to
    // open_layer for the reason.
    view->reset(new IvsView(chn, attr.width, attr.height, std::move(sink)));
    return kOk;
}

void IvsView::show(const Frame &frame, const IvsResultBlock &block) noexcept {
    if (!sink_) return;
    try {
        const std::shared_ptr<Picture> picture = pictures_.take();
        draw_view(frame, block, drawer_, *picture);
        // A file that cannot be written has told why; it takes no later frame.
        if (sink_->present(picture) != kOk) {
            ++dropped_;
            return;
        }
        ++shown_;
    } catch (const std::bad_alloc &e) {
        // std::bad_alloc is itself a std::exception, so its handler has to come first to give its
        // own reason.
        drop("no memory for it", e.what());
    } catch (const std::exception &e) {
        drop("it cannot be drawn", e.what());
    }
}

void IvsView::drop(const char *what, const char *reason) noexcept {
    // Both reasons share the flag: the first loss is logged, later ones just add to the count.
    if (!told_lost_frame_) {
        platform_log(2, "IVS", "IVS channel %d: a frame of its view is not shown: %s (%s)", chn_, what, reason);
    }
    told_lost_frame_ = true;
    ++dropped_;
}

void IvsView::close() noexcept {
    // The empty sink marks the view as closed: a second close does nothing, so the totals are
    // logged at most once, and a later show returns without counting.
    if (!sink_) return;
    sink_.reset();
    if (dropped_ > 0) {
        platform_log(2, "IVS", "IVS channel %d: %llu of the %llu frames of its view were dropped", chn_,
                     static_cast<unsigned long long>(dropped_), static_cast<unsigned long long>(dropped_ + shown_));
    }
}

}  // namespace kestrum
