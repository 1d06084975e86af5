// The digits the platform draws into pictures: the camera's frame counter, the frame number of the
// detector's view. 3x5 bitmaps, one row per entry, bit 2 the left column.
#pragma once

#include <cstdint>

namespace kestrum {

constexpr int kDigitColumns = 3;
constexpr int kDigitRows = 5;

constexpr uint8_t kDigitGlyphs[10][kDigitRows] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Whether column `col`, row `row` of the digit is inked.
constexpr bool digit_inked(int digit, int col, int row) {
    return (kDigitGlyphs[digit][row] & (4 >> col)) != 0;
}

}  // namespace kestrum
