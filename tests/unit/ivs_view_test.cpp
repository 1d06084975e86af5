// The detector's view as it is drawn: a region's outline inside its bounds, cut at every edge of the
// picture (odd sizes included) without running into the next row or past the last one, nothing for
// an empty region or one outside the picture, and the frame number in the digit font at the
// bottom-left corner, readable back dot by dot, and cut where the picture is too small for it.
#include "ivs_view.h"
#include "digit_font.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using kestrum::Picture;
using kestrum::Rect;
using kestrum::YuvColour;

constexpr YuvColour kGround{50, 120, 140};
constexpr YuvColour kPaint{200, 40, 90};

Picture ground(int32_t width, int32_t height) {
    Picture p(width, height);
    p.fill(kGround);
    return p;
}

uint8_t sample(const Picture &p, int plane, int x, int y) {
    return p.plane(plane)[static_cast<size_t>(y) * static_cast<size_t>(p.stride(plane)) + static_cast<size_t>(x)];
}

// The outline's definition, pixel by pixel: inside the region and within `line` of one of its sides.
bool on_outline(const IvsRegion &r, int line, int64_t x, int64_t y) {
    const bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    return inside && (x < int64_t{r.left} + line || x >= int64_t{r.right} - line || y < int64_t{r.top} + line ||
                      y >= int64_t{r.bottom} - line);
}

// A chroma sample takes the colour when any pixel of the picture that it covers does.
bool chroma_painted(const Picture &p, const IvsRegion &r, int line, int cx, int cy) {
    for (int y = 2 * cy; y < std::min(2 * cy + 2, p.height()); ++y) {
        for (int x = 2 * cx; x < std::min(2 * cx + 2, p.width()); ++x) {
            if (on_outline(r, line, x, y)) return true;
        }
    }
    return false;
}

struct OutlineCase {
    const char *what;
    int32_t width, height;
    IvsRegion region;
    int32_t line;
};

const OutlineCase kOutlines[] = {
    {"inside an even picture", 64, 48, {10, 8, 30, 20}, 2},
    {"inside an odd picture, odd corners", 33, 17, {3, 5, 28, 16}, 1},
    {"past every edge of an odd picture", 33, 17, {-4, -3, 40, 20}, 2},
    {"past the left and top edges by less than a line", 33, 17, {-1, -1, 10, 9}, 3},
    {"ending on the last column and row", 33, 17, {20, 10, 33, 17}, 2},
    {"past the right edge by less than a line", 33, 17, {20, 10, 34, 15}, 2},
    {"narrower than two lines: filled", 33, 17, {5, 5, 8, 7}, 2},
    {"one pixel in the last corner", 33, 17, {32, 16, 33, 17}, 2},
    {"a whole picture of one pixel", 1, 1, {0, 0, 1, 1}, 1},
    {"the widest region there is", 33, 17, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 2},
    {"empty: no width", 33, 17, {10, 5, 10, 12}, 2},
    {"empty: no height", 33, 17, {10, 5, 20, 5}, 2},
    {"empty: sides the wrong way round", 33, 17, {20, 12, 10, 5}, 2},
    {"wholly left of the picture", 33, 17, {-20, 2, 0, 10}, 2},
    {"wholly below the picture", 33, 17, {2, 17, 10, 30}, 2},
};

// Catches an outline that is cut wrongly at the picture's edges (wrapping into the next row, running
// past the last one), that spills outside the region, that draws the empty, or whose chroma misses
// or overshoots the pixels it colours.
TEST(IvsView, OutlineLiesInsideItsRegionAndIsCutAtThePictureEdges) {
    for (const OutlineCase &c : kOutlines) {
        SCOPED_TRACE(c.what);
        Picture p = ground(c.width, c.height);
        kestrum::draw_outline(p, c.region, c.line, kPaint);
        for (int y = 0; y < p.height(); ++y) {
            for (int x = 0; x < p.width(); ++x) {
                const uint8_t want = on_outline(c.region, c.line, x, y) ? kPaint.y : kGround.y;
                ASSERT_EQ(sample(p, 0, x, y), want) << "luma at " << x << "," << y;
            }
        }
        for (int cy = 0; cy < p.chroma_height(); ++cy) {
            for (int cx = 0; cx < p.chroma_width(); ++cx) {
                const bool painted = chroma_painted(p, c.region, c.line, cx, cy);
                ASSERT_EQ(sample(p, 1, cx, cy), painted ? kPaint.u : kGround.u) << "U at " << cx << "," << cy;
                ASSERT_EQ(sample(p, 2, cx, cy), painted ? kPaint.v : kGround.v) << "V at " << cx << "," << cy;
            }
        }
    }
}

// The number read back from the picture: each digit's dots, sampled at their middle, matched against
// the font; '?' for a digit that matches none.
std::string read_number(const Picture &p, const Rect &box, int32_t dot) {
    const int digits = (box.width / dot - 1) / (kestrum::kDigitColumns + 1);
    std::string out;
    for (int d = 0; d < digits; ++d) {
        char read = '?';
        for (int digit = 0; digit < 10 && read == '?'; ++digit) {
            bool matches = true;
            for (int row = 0; row < kestrum::kDigitRows && matches; ++row) {
                for (int col = 0; col < kestrum::kDigitColumns && matches; ++col) {
                    const int x = box.x + dot + (d * (kestrum::kDigitColumns + 1) + col) * dot + dot / 2;
                    const int y = box.y + dot + row * dot + dot / 2;
                    const uint8_t want =
                        kestrum::digit_inked(digit, col, row) ? kestrum::kViewNumberInk.y : kestrum::kViewNumberPaper.y;
                    matches = sample(p, 0, x, y) == want;
                }
            }
            if (matches) read = static_cast<char>('0' + digit);
        }
        out += read;
    }
    return out;
}

// Catches a number drawn in the wrong order or font, off its place, without its dark box, or not cut
// at the picture's edges where the picture is too small for it (the sanitizer builds see any write
// past the picture).
TEST(IvsView, NumberReadsBackAtTheBottomLeftCornerAndIsCutToThePicture) {
    const struct {
        uint32_t number;
        int32_t width, height, dot;
        bool whole;  // the picture holds the whole box
    } cases[] = {{0, 64, 48, 1, true},           {7, 65, 49, 2, true},
                 {1234567890, 200, 60, 3, true}, {UINT32_MAX, 181, 181, 1, true},
                 {UINT32_MAX, 1, 1, 2, false},   {UINT32_MAX, 3, 2, 2, false},
                 {UINT32_MAX, 9, 5, 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " in " + std::to_string(c.width) + "x" + std::to_string(c.height));
        Picture p = ground(c.width, c.height);
        kestrum::draw_number(p, c.number, c.dot);
        const Rect box = kestrum::number_box(p, c.number, c.dot);
        EXPECT_EQ(box.x, 2 * c.dot);
        EXPECT_EQ(box.y + box.height, c.height - 2 * c.dot);
        EXPECT_EQ(box.width, (static_cast<int32_t>(std::to_string(c.number).size()) * 4 + 1) * c.dot);
        if (c.whole) {
            EXPECT_EQ(read_number(p, box, c.dot), std::to_string(c.number));
        }
        for (int y = 0; y < p.height(); ++y) {
            for (int x = 0; x < p.width(); ++x) {
                const bool in_box = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
                const uint8_t luma = sample(p, 0, x, y);
                if (in_box) {
                    ASSERT_TRUE(luma == kestrum::kViewNumberInk.y || luma == kestrum::kViewNumberPaper.y)
                        << x << "," << y;
                } else {
                    ASSERT_EQ(luma, kGround.y) << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
