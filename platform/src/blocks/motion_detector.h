// The motion detector's analysis, apart from any thread or channel: luma averaged over square cells
// (about 1/240 of the frame width: 4 pixels at 640, 8 at 1920, at most 16), each cell compared with
// a reference (a running background, or the previous frame), changed cells joined into regions, and
// only the regions in which something moved within the last few frames reported.
//
// The running background learns the unchanged cells slowly and never the changed ones. A region that
// differs from it but has stood still for a few frames (something that stopped, or the place where
// an object stood when the analysis began) is taken into the background whole, and so is any single
// cell that has stayed still for the background's whole memory.
#pragma once

#include <kestrum/kestrum_ivs.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

struct MotionSettings {
    int threshold = 30;  // luma difference of a changed cell
    bool running_background = true;
    int min_region_cells = 5;
    int join_distance = 1;  // in cells, diagonals counted
    int learn_shift = 7;    // memory of the background: 2^learn_shift frames
};

// The luma plane of a frame, read only.
struct LumaPlane {
    const uint8_t *data = nullptr;
    size_t stride = 0;
    int width = 0;
    int height = 0;
};

class MotionDetector {
public:
    static constexpr int kCellsAcross = 240;
    static constexpr int kMinCell = 4;
    static constexpr int kMaxCell = 16;
    static constexpr int kStillFramesToForget = 4;  // a region still this long becomes background

    // Side of the square cells, in pixels, for frames of this width.
    static int cell_side(int frame_width);

    explicit MotionDetector(MotionSettings settings) : settings_(settings) {}

    // The moving regions of this frame in its own pixels (right and bottom exclusive), at most
    // KESTRUM_IVS_MAX_REGIONS, in the order of their topmost, then leftmost cell. Null for the first
    // frame of a size, which only starts the reference.
    std::optional<std::vector<IvsRegion>> analyse(const LumaPlane &luma);

private:
    // Changed cells joined into one piece.
    struct Component {
        int cells = 0;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounding box in cells, inclusive
        int min_still = 0;                   // the fewest still frames of any of its cells
    };

    void restart(const LumaPlane &luma);
    void measure_cells(const LumaPlane &luma);
    void compare_cells();
    std::vector<Component> join_changed_cells();
    int find_root(int cell);
    void join(int a, int b);
    void forget_still_components(const std::vector<Component> &components);
    void learn_background();
    bool is_moving(const Component &c) const;
    std::vector<IvsRegion> regions_of(const std::vector<Component> &components) const;

    MotionSettings settings_;
    int frame_width_ = 0;
    int frame_height_ = 0;
    int cell_ = kMinCell;
    int cols_ = 0;
    int rows_ = 0;
    // Per cell, in raster order; luma means are kept in steps of 1/65536.
    std::vector<uint16_t> column_sums_;  // of one row of cells
    std::vector<int32_t> current_;
    std::vector<int32_t> previous_;
    std::vector<int32_t> background_;
    std::vector<uint8_t> changed_;
    std::vector<uint8_t> moved_;
    std::vector<uint16_t> still_frames_;
    std::vector<int32_t> parent_;     // union-find over the changed cells
    std::vector<int32_t> component_;  // index of a changed cell's component, else -1
};

}  // namespace kestrum
