// The detector's view (KESTRUM_IVS_VIEW): every frame a detector channel analysed, at the channel's
// picture size (the regions' own), with the regions of the result set made for it drawn as
// rectangles and the frame's sequence number in the bottom-left corner (the camera's own counter
// stays readable at the top left). Shown through the display's outputs (vo_sink.h): one window or
// Y4M file per channel.
#pragma once

#include "frame.h"
#include "vo_picture.h"
#include "vo_sink.h"

#include <kestrum/kestrum_ivs.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kestrum {

// ---- Drawing, apart from any output; everything is cut to the picture ----

// The regions' colour (green), the number's ink (yellow) and its box (black).
extern const YuvColour kViewRegionColour;
extern const YuvColour kViewNumberInk;
extern const YuvColour kViewNumberPaper;

// Width of the rectangles' lines and side of the digits' dots, in pixels, for pictures of this height.
int32_t view_scale(int32_t picture_height);

// The outline of `region` (right and bottom exclusive), `line` pixels wide, inside the region's
// bounds; nothing for an empty region.
void draw_outline(Picture &picture, const IvsRegion &region, int32_t line, YuvColour colour);

// Where draw_number puts `number` with dots of `dot` pixels: a dark box at the bottom-left corner,
// one dot of margin around the digits.
Rect number_box(const Picture &picture, uint32_t number, int32_t dot);
void draw_number(Picture &picture, uint32_t number, int32_t dot);

// The view of one analysed frame: the frame scaled to the picture, then the set's regions and the
// frame's sequence number.
void draw_view(const Frame &frame, const IvsResultBlock &block, FrameDrawer &drawer, Picture &picture);

// ---- One channel's view ----

class IvsView {
public:
    // The view of detector channel `chn` on `outputs`, at `frame_rate` / `frame_rate_base` pictures a
    // second: 0, or a status and the reason.
    static int32_t open(DisplayOutputs &outputs, int32_t chn, const IvsChannelAttr &attr, int32_t frame_rate,
                        std::unique_ptr<IvsView> *view, std::string *why);

    // Shows the frame with the regions of its set. A frame that cannot be shown (no memory for its
    // picture, a write that fails) is dropped and counted; the first of each kind is told.
    void show(const Frame &frame, const IvsResultBlock &block) noexcept;
    // Closes the window or file, and tells how many frames were dropped, when some were.
    void close() noexcept;

private:
    IvsView(int32_t chn, int32_t width, int32_t height, std::unique_ptr<LayerSink> sink)
        : chn_(chn), pictures_(width, height), sink_(std::move(sink)) {}

    void drop(const char *what, const char *reason) noexcept;

    const int32_t chn_;
    PicturePool pictures_;
    FrameDrawer drawer_;
    std::unique_ptr<LayerSink> sink_;  // empty once closed
    uint64_t shown_ = 0;
    uint64_t dropped_ = 0;
    bool told_lost_frame_ = false;  // for want of memory, or a failure to draw
};

}  // namespace kestrum
